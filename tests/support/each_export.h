/*
 * Every export the operation list makes, in one order: EXPORT_4848(name,
 * parameters, arguments) for each of the 4848's, EXPORT_OSC(...) for each of
 * the Osc's, the data-address twins and the journal read of both included.
 * Plain C, so the C programs of the tests expand it too; include vorn.h
 * first.
 */
#ifndef VORN_TEST_EACH_EXPORT_H
#define VORN_TEST_EACH_EXPORT_H

#define VORN_EACH_EXPORT(EXPORT_4848, EXPORT_OSC) \
  VORN_COMMON_OPERATIONS(EXPORT_4848)             \
  VORN_COMMON_OPERATIONS(EXPORT_OSC)              \
  VORN_OSC_ONLY_OPERATIONS(EXPORT_OSC)            \
  VORN_DATA_ADDRESS_OPERATIONS(EXPORT_4848)       \
  VORN_DATA_ADDRESS_OPERATIONS(EXPORT_OSC)        \
  VORN_JOURNAL_OPERATIONS(EXPORT_4848)            \
  VORN_JOURNAL_OPERATIONS(EXPORT_OSC)

#endif /* VORN_TEST_EACH_EXPORT_H */

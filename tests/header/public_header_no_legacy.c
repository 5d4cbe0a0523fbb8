/*
 * With VORN_NO_LEGACY_NAMES the headers declare only prefixed names: the old
 * unprefixed ones stay free for the program's own use, and defining them here
 * does not compile if a header still declares them.
 */
#define VORN_NO_LEGACY_NAMES
#include <vorn/vorn.h>
#include <vorn/vorn_names.h>

typedef long DeviceData;
enum { ResultOk = 40, ResultNotOpen = 41, StateReady = 42 };

int vorn_no_legacy_names_are_free(void);

int vorn_no_legacy_names_are_free(void) {
  const DeviceData own = ResultOk + ResultNotOpen + StateReady;
  VornDeviceData record;
  record.ioSelect = VornSelectOutput;
  return own == 123 && record.ioSelect == 1 && vorn_result_name(VornResultOk) != NULL;
}

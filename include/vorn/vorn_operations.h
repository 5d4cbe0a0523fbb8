/*
 * The operations of both families, as one list. The driver expands it into
 * the definitions of the exports and the tests into the expected export
 * tables, so the two families cannot drift apart; vorn.h writes the same
 * declarations out one by one, and a test checks them against this list.
 *
 * X(Name, (parameter list), (argument list))
 *
 * Every operation is exported as Vorn<Name>_4848 and Vorn<Name>_Osc; the
 * operations of VORN_OSC_ONLY_OPERATIONS exist only as Vorn<Name>_Osc.
 * VORN_DATA_ADDRESS_OPERATIONS are the twins of SendCommand and
 * ReceiveCommand that take the command data block's address as an argument
 * (both families): the record's commandData field is 32 bits wide, so a
 * 64-bit process cannot put its block's address there and uses these; a
 * 32-bit process may use either.
 * VORN_JOURNAL_OPERATIONS read the acquisition journal beside the input ring
 * (both families).
 * Every export returns a 32-bit result code (see VornResult in vorn.h).
 * Include vorn.h first: the lists name its types.
 */
#ifndef VORN_OPERATIONS_H
#define VORN_OPERATIONS_H

/* clang-format off */
#define VORN_COMMON_OPERATIONS(X)                                                                       \
  /* mode 0 open, 1 discovery, 0xF0..0xF9 select, 0xFF on, 0xEF off, else clear assignments */          \
  X(Open, (int32_t number, int32_t linkTimeout, int32_t commandTimeout, int32_t mode),                  \
          (number, linkTimeout, commandTimeout, mode))                                                  \
  X(Close, (int32_t number, int32_t timeout), (number, timeout))                                        \
  /* answers a readiness state (VornState) */                                                           \
  X(GetReady, (int32_t number), (number))                                                               \
  X(GetReadyExt, (int32_t number, int32_t ignored, int32_t* channel), (number, ignored, channel))       \
  X(GetData, (int32_t number, int32_t timeout, VornDeviceData* record), (number, timeout, record))      \
  X(PutData, (int32_t number, int32_t timeout, VornDeviceData* record), (number, timeout, record))      \
  X(GetInfo, (int32_t number, int32_t timeout, VornDeviceData* record), (number, timeout, record))      \
  X(PutInfo, (int32_t number, int32_t timeout, VornDeviceData* record), (number, timeout, record))      \
  X(StopDSP, (int32_t number, int32_t timeout), (number, timeout))                                      \
  X(BufferSize, (int32_t number, int32_t timeout, VornDeviceData* record), (number, timeout, record))   \
  X(Buffer, (int32_t number, int32_t timeout, VornDeviceData* record), (number, timeout, record))       \
  X(RemBuffer, (int32_t number, int32_t timeout, VornDeviceData* record), (number, timeout, record))    \
  X(Start, (int32_t number, int32_t timeout, VornDeviceData* record), (number, timeout, record))        \
  X(Stop, (int32_t number, int32_t timeout, VornDeviceData* record), (number, timeout, record))         \
  X(Flag, (int32_t number, int32_t timeout, VornDeviceData* record), (number, timeout, record))         \
  X(SendCommand, (int32_t number, int32_t timeout, VornDeviceData* record), (number, timeout, record))  \
  X(ReceiveCommand, (int32_t number, int32_t timeout, VornDeviceData* record),                          \
          (number, timeout, record))                                                                    \
  X(LockCommands, (int32_t number), (number))                                                           \
  X(UnLockCommands, (int32_t number), (number))                                                         \
  X(Exclusive1Open, (int32_t number, int32_t timeout), (number, timeout))                               \
  X(Exclusive1Close, (int32_t number, int32_t timeout), (number, timeout))                              \
  X(SetDigOutEnable, (int32_t number, int32_t timeout, VornDeviceData* record),                         \
          (number, timeout, record))                                                                    \
  X(GetDigInput, (int32_t number, int32_t timeout, VornDeviceData* record), (number, timeout, record))  \
  X(SetDigOutput, (int32_t number, int32_t timeout, VornDeviceData* record), (number, timeout, record))

#define VORN_OSC_ONLY_OPERATIONS(X)                                                                     \
  X(Exclusive2Open, (int32_t number, int32_t timeout), (number, timeout))                               \
  X(Exclusive2Close, (int32_t number, int32_t timeout), (number, timeout))
#define VORN_DATA_ADDRESS_OPERATIONS(X)                                                                 \
  X(SendCommandEx, (int32_t number, int32_t timeout, VornDeviceData* record, void* data),               \
          (number, timeout, record, data))                                                              \
  X(ReceiveCommandEx, (int32_t number, int32_t timeout, VornDeviceData* record, void* data),            \
          (number, timeout, record, data))
#define VORN_JOURNAL_OPERATIONS(X)                                                                      \
  X(JournalRead, (int32_t number, VornJournalCursor* cursor, VornJournalEntry* entries),                \
          (number, cursor, entries))
/* clang-format on */

#endif /* VORN_OPERATIONS_H */

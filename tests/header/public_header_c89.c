/*
 * A client of the public headers as the strictest C compilers see it: this
 * file and public_header_no_legacy.c build as C89 with every warning an error.
 * The program also checks that vorn.h declares every export of the operation
 * list with the list's own type, and that the named constants keep the values
 * applications and stored programs already use.
 */
#include <stdio.h>
#include <string.h>

#include <vorn/vorn.h>
#include <vorn/vorn_names.h>

#include "each_export.h"

int vorn_no_legacy_names_are_free(void);

/* One pointer per listed export, of the type the list gives it, taken from
 * the declaration vorn.h writes out: an export vorn.h lacks does not compile,
 * and one declared with other parameters or another result is an incompatible
 * pointer, an error here. */
#define VORN_MEMBER_4848(name, parameters, arguments) uint32_t(VORN_CALL* name##_4848) parameters;
#define VORN_MEMBER_OSC(name, parameters, arguments) uint32_t(VORN_CALL* name##_Osc) parameters;
struct ListedExports {
  VORN_EACH_EXPORT(VORN_MEMBER_4848, VORN_MEMBER_OSC)
};
#undef VORN_MEMBER_4848
#undef VORN_MEMBER_OSC

#define VORN_DECLARED_4848(name, parameters, arguments) Vorn##name##_4848,
#define VORN_DECLARED_OSC(name, parameters, arguments) Vorn##name##_Osc,
const struct ListedExports kDeclaredExports = {VORN_EACH_EXPORT(VORN_DECLARED_4848, VORN_DECLARED_OSC)};
#undef VORN_DECLARED_4848
#undef VORN_DECLARED_OSC

struct NamedValue {
  const char* name;
  long value;
  long expected;
};

#define VORN_VALUE(name, expected) \
  { #name, (long)(name), expected }

/* The values as the record, Open's mode argument, the result codes and the
 * link status have always carried them. */
static const struct NamedValue kValues[] = {
    VORN_VALUE(VornModeOpen, 0),
    VORN_VALUE(VornModeDiscover, 1),
    VORN_VALUE(VornModeSelectFirst, 0xF0),
    VORN_VALUE(VornModeSelectLast, 0xF9),
    VORN_VALUE(VornModeSwitchOn, 0xFF),
    VORN_VALUE(VornModeSwitchOff, 0xEF),
    VORN_VALUE(VornSelectInput, 0),
    VORN_VALUE(VornSelectOutput, 1),
    VORN_VALUE(VornAccessDeviceByte, 0x00FF),
    VORN_VALUE(VornAccessExclusive1, 0x0100),
    VORN_VALUE(VornAccessExclusive2, 0x0200),
    VORN_VALUE(VornAccessExclusiveFlags, 0xFF00),
    VORN_VALUE(VornPutInfoBadInputMask, 3),
    VORN_VALUE(VornPutInfoBadOutputMask, 4),
    VORN_VALUE(VornBufferSizeOutOfRange, 3),
    VORN_VALUE(VornCommandTooShort, 5),
    VORN_VALUE(VornResultOk, 0),
    VORN_VALUE(VornResultNotOpen, 0x800),
    VORN_VALUE(VornResultReplyTimeoutNotTaken, 0x80206),
    VORN_VALUE(VornStateSendFailed, 7),
    VORN_VALUE(VornLinkNoError, 0),
    VORN_VALUE(VornLinkReadRequestNotSent, 4),
    VORN_VALUE(VornLinkReadReplyMissing, 5),
    VORN_VALUE(VornLinkStoppedBeforeWrite, 6),
    VORN_VALUE(VornLinkWriteNotSent, 7),
    VORN_VALUE(VornLinkWriteReplyMissing, 8),
    VORN_VALUE(VornLinkCommandReplyMissing, 10),
    VORN_VALUE(VornLinkCommandNotSent, 11),
    VORN_VALUE(VornLinkEnded, 12),
    VORN_VALUE(VornLinkConnectFailed, 0x40),
    VORN_VALUE(ResultOk, 0),
    VORN_VALUE(ResultNotOpen, 0x800),
    VORN_VALUE(ResultReplyTimeoutNotTaken, 0x80206),
    VORN_VALUE(StateReady, 0),
    VORN_VALUE(StateSendFailed, 7),
    VORN_VALUE(VORN_SLOT_COUNT, 10),
    VORN_VALUE(VORN_COMMAND_BLOCK_BYTES, 512),
    VORN_VALUE(VORN_DIAGNOSTIC_MARKER_OFFSET, 1040),
    VORN_VALUE(sizeof(VornDeviceData), 2048),
    VORN_VALUE(sizeof(DeviceData), 2048),
    VORN_VALUE(offsetof(VornDeviceData, accessWord), 720),
    VORN_VALUE(sizeof(struct ListedExports) / sizeof kDeclaredExports.Open_4848, 56)};

/* The mode that clears the slot assignments must be none of the others. */
static int ClearModeIsNoOtherMode(void) {
  const long mode = VornModeClearAssignments;
  return mode != VornModeOpen && mode != VornModeDiscover && mode != VornModeSwitchOn && mode != VornModeSwitchOff &&
         (mode < VornModeSelectFirst || mode > VornModeSelectLast);
}

int main(void) {
  int failures = 0;
  size_t i;
  for (i = 0; i < sizeof kValues / sizeof kValues[0]; ++i) {
    if (kValues[i].value != kValues[i].expected) {
      fprintf(stderr, "%s is %ld, expected %ld\n", kValues[i].name, kValues[i].value, kValues[i].expected);
      ++failures;
    }
  }
  if (!ClearModeIsNoOtherMode()) {
    fprintf(stderr, "VornModeClearAssignments is another mode's value\n");
    ++failures;
  }
  if (kDeclaredExports.Open_4848 != VornOpen_4848 ||
      kDeclaredExports.ReceiveCommandEx_Osc != VornReceiveCommandEx_Osc ||
      kDeclaredExports.JournalRead_Osc != VornJournalRead_Osc) {
    fprintf(stderr, "the listed exports are not the declared ones\n");
    ++failures;
  }
  if (strcmp(vorn_result_name(VornResultNotOpen), "ResultNotOpen") != 0 ||
      strcmp(vorn_state_name(VornStateLinkDown), "StateLinkDown") != 0) {
    fprintf(stderr, "vorn_result_name or vorn_state_name changed its names\n");
    ++failures;
  }
  if (!vorn_no_legacy_names_are_free()) {
    fprintf(stderr, "VORN_NO_LEGACY_NAMES left a name taken\n");
    ++failures;
  }
  if (failures == 0) printf("the public headers compile as C89 and declare every listed export\n");
  return failures == 0 ? 0 : 1;
}

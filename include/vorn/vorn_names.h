/*
 * Names of the result codes and readiness states, for tools and messages.
 * Header-only, so the library's export table holds nothing but the operations.
 */
#ifndef VORN_NAMES_H
#define VORN_NAMES_H

#include "vorn.h"

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
/* C++ and C from C99 on have the keyword itself. The functions below are also static, so each
   source file that includes this header gets its own copy and linking several of them causes no
   duplicate symbols. */
#define VORN_INLINE inline
#elif defined(__GNUC__)
/* GNU compilers accept this spelling even in strict C89 mode, where plain inline is not a keyword. */
#define VORN_INLINE __inline__
#elif defined(_MSC_VER)
/* Reached only when compiling C that does not announce C99, because C++ has already taken the
   first branch. */
#define VORN_INLINE __inline
#else
#define VORN_INLINE
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The name of a result code ("ResultNotOpen": the name without its Vorn
 * prefix, as messages and logs have always shown it), or NULL for a value that
 * is not one. ResultControlFailed is named for every 0x700 | link status value. */
static VORN_INLINE const char* vorn_result_name(uint32_t code) {
  /* Exact codes are matched first and the masked range test comes after the switch. Each answer is
     a string literal, so it stays valid for the whole run and must not be freed or changed. A new
     result code needs its own case here, otherwise it ends as NULL. */
  switch (code) {
    case VornResultOk: return "ResultOk";
    case VornResultNoSockets: return "ResultNoSockets";
    case VornResultNoRadio: return "ResultNoRadio";
    case VornResultSearchFailed: return "ResultSearchFailed";
    case VornResultNoDevice: return "ResultNoDevice";
    case VornResultBadNumber: return "ResultBadNumber";
    case VornResultRefused: return "ResultRefused";
    case VornResultBadBufferSize: return "ResultBadBufferSize";
    case VornResultBadRecord: return "ResultBadRecord";
    case VornResultThreadsAlive: return "ResultThreadsAlive";
    case VornResultAttachCommandLock: return "ResultAttachCommandLock";
    case VornResultAttachDataLock: return "ResultAttachDataLock";
    case VornResultAttachThreadSignal: return "ResultAttachThreadSignal";
    case VornResultNotPublished: return "ResultNotPublished";
    case VornResultAttachCommandMapping: return "ResultAttachCommandMapping";
    case VornResultAttachCommandView: return "ResultAttachCommandView";
    case VornResultCreateCommandLock: return "ResultCreateCommandLock";
    case VornResultCreateDataLock: return "ResultCreateDataLock";
    case VornResultCreateThreadSignal: return "ResultCreateThreadSignal";
    case VornResultCreateCommandMapping: return "ResultCreateCommandMapping";
    case VornResultCreateCommandView: return "ResultCreateCommandView";
    case VornResultNoReceiveBuffer: return "ResultNoReceiveBuffer";
    case VornResultNoOutputBuffer: return "ResultNoOutputBuffer";
    case VornResultStartControl: return "ResultStartControl";
    case VornResultCreateAdcMapping: return "ResultCreateAdcMapping";
    case VornResultCreateAdcView: return "ResultCreateAdcView";
    case VornResultCreateDacMapping: return "ResultCreateDacMapping";
    case VornResultCreateDacView: return "ResultCreateDacView";
    case VornResultStartReceive: return "ResultStartReceive";
    case VornResultStartOutput: return "ResultStartOutput";
    case VornResultStartSupervisor: return "ResultStartSupervisor";
    case VornResultNotReady: return "ResultNotReady";
    case VornResultOtherWidth: return "ResultOtherWidth";
    case VornResultBadChannel: return "ResultBadChannel";
    case VornResultConnectFailed: return "ResultConnectFailed";
    case VornResultNoCommandChannel: return "ResultNoCommandChannel";
    case VornResultNotOpen: return "ResultNotOpen";
    case VornResultExclusiveHeld: return "ResultExclusiveHeld";
    case VornResultRecordLockTimeout: return "ResultRecordLockTimeout";
    case VornResultLinkLockTimeout: return "ResultLinkLockTimeout";
    case VornResultThreadTimeout: return "ResultThreadTimeout";
    case VornResultReplyTimeout: return "ResultReplyTimeout";
    case VornResultReplyTimeoutSending: return "ResultReplyTimeoutSending";
    case VornResultReplyTimeoutServing: return "ResultReplyTimeoutServing";
    case VornResultReplyTimeoutNotTaken: return "ResultReplyTimeoutNotTaken";
    /* Leaves the switch instead of answering NULL, because a control failure covers 256 values and
       is recognised by the test below. */
    default: break;
  }
  /* Clearing the low byte removes the link status: 0x712 becomes 0x700 and matches, while 0x812
     becomes 0x800 and does not. The status itself is not in the name, so a message that needs it
     must print the code too. */
  if ((code & ~0xFFu) == VornResultControlFailed) return "ResultControlFailed";
  /* Callers must test for this before handing the result to a %s format. */
  return NULL;
}

/* The name of a readiness state ("StateReady"), or NULL. */
static VORN_INLINE const char* vorn_state_name(uint32_t state) {
  /* GetReady answers one of these states through the same 32-bit return that other operations use
     for result codes, so the caller has to pick the lookup that fits the operation it called. */
  switch (state) {
    case VornStateReady: return "StateReady";
    case VornStateClosed: return "StateClosed";
    case VornStateCreating: return "StateCreating";
    case VornStateStarting: return "StateStarting";
    case VornStateLinkDown: return "StateLinkDown";
    case VornStateReceiveNotReady: return "StateReceiveNotReady";
    case VornStateOutputNotReady: return "StateOutputNotReady";
    case VornStateSendFailed: return "StateSendFailed";
    /* States have no range like the control failures, so an unmatched value is answered here
       directly. */
    default: return NULL;
  }
}

#ifdef __cplusplus
}
#endif

#endif /* VORN_NAMES_H */

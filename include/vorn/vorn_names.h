/*
 * Names of the result codes and readiness states, for tools and messages.
 * Header-only, so the library's export table holds nothing but the operations.
 */
#ifndef VORN_NAMES_H
#define VORN_NAMES_H

#include "vorn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The name of a result code ("ResultNotOpen"), or NULL for a value that is not
 * one. ResultControlFailed is named for every 0x700 | link status value. */
static inline const char* vorn_result_name(uint32_t code) {
  switch (code) {
    case ResultOk: return "ResultOk";
    case ResultNoSockets: return "ResultNoSockets";
    case ResultNoRadio: return "ResultNoRadio";
    case ResultSearchFailed: return "ResultSearchFailed";
    case ResultNoDevice: return "ResultNoDevice";
    case ResultBadNumber: return "ResultBadNumber";
    case ResultRefused: return "ResultRefused";
    case ResultBadBufferSize: return "ResultBadBufferSize";
    case ResultBadRecord: return "ResultBadRecord";
    case ResultThreadsAlive: return "ResultThreadsAlive";
    case ResultAttachCommandLock: return "ResultAttachCommandLock";
    case ResultAttachDataLock: return "ResultAttachDataLock";
    case ResultAttachThreadSignal: return "ResultAttachThreadSignal";
    case ResultNotPublished: return "ResultNotPublished";
    case ResultAttachCommandMapping: return "ResultAttachCommandMapping";
    case ResultAttachCommandView: return "ResultAttachCommandView";
    case ResultCreateCommandLock: return "ResultCreateCommandLock";
    case ResultCreateDataLock: return "ResultCreateDataLock";
    case ResultCreateThreadSignal: return "ResultCreateThreadSignal";
    case ResultCreateCommandMapping: return "ResultCreateCommandMapping";
    case ResultCreateCommandView: return "ResultCreateCommandView";
    case ResultNoReceiveBuffer: return "ResultNoReceiveBuffer";
    case ResultNoOutputBuffer: return "ResultNoOutputBuffer";
    case ResultStartControl: return "ResultStartControl";
    case ResultCreateAdcMapping: return "ResultCreateAdcMapping";
    case ResultCreateAdcView: return "ResultCreateAdcView";
    case ResultCreateDacMapping: return "ResultCreateDacMapping";
    case ResultCreateDacView: return "ResultCreateDacView";
    case ResultStartReceive: return "ResultStartReceive";
    case ResultStartOutput: return "ResultStartOutput";
    case ResultStartSupervisor: return "ResultStartSupervisor";
    case ResultNotReady: return "ResultNotReady";
    case ResultOtherWidth: return "ResultOtherWidth";
    case ResultBadChannel: return "ResultBadChannel";
    case ResultConnectFailed: return "ResultConnectFailed";
    case ResultNoCommandChannel: return "ResultNoCommandChannel";
    case ResultNotOpen: return "ResultNotOpen";
    case ResultExclusiveHeld: return "ResultExclusiveHeld";
    case ResultRecordLockTimeout: return "ResultRecordLockTimeout";
    case ResultLinkLockTimeout: return "ResultLinkLockTimeout";
    case ResultThreadTimeout: return "ResultThreadTimeout";
    case ResultReplyTimeout: return "ResultReplyTimeout";
    case ResultReplyTimeoutSending: return "ResultReplyTimeoutSending";
    case ResultReplyTimeoutServing: return "ResultReplyTimeoutServing";
    case ResultReplyTimeoutNotTaken: return "ResultReplyTimeoutNotTaken";
    default: break;
  }
  if ((code & ~0xFFu) == ResultControlFailed) return "ResultControlFailed";
  return NULL;
}

/* The name of a readiness state ("StateReady"), or NULL. */
static inline const char* vorn_state_name(uint32_t state) {
  switch (state) {
    case StateReady: return "StateReady";
    case StateClosed: return "StateClosed";
    case StateCreating: return "StateCreating";
    case StateStarting: return "StateStarting";
    case StateLinkDown: return "StateLinkDown";
    case StateReceiveNotReady: return "StateReceiveNotReady";
    case StateOutputNotReady: return "StateOutputNotReady";
    case StateSendFailed: return "StateSendFailed";
    default: return NULL;
  }
}

#ifdef __cplusplus
}
#endif

#endif /* VORN_NAMES_H */

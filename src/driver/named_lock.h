// The named events used as locks (DataLock, CommandLock, OpenLock) with their
// holder recorded in the shared table, so that a lock survives the death of
// the process holding it.
//
// Whoever takes a lock stores its process identity in the lock's holder word;
// whoever releases it clears the word and then signals the event. A waiter
// looks at the holder word between short waits: when the recorded holder has
// ended, the first waiter to replace the dead identity with its own holds the
// lock (the event stays taken, it is simply handed on). A process killed in
// the moment between taking the event and recording itself (or between
// clearing the word and signalling) leaves the event taken with no holder:
// a waiter that sees that for kOrphanGraceMs takes the lock over as well.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

namespace vorn {

// How often a waiter looks at the holder, and how long a taken lock with no
// holder recorded is left alone: together they bound the recovery time.
inline constexpr std::uint32_t kHolderCheckMs = 50;
inline constexpr std::uint32_t kOrphanGraceMs = 1500;

enum class LockOutcome {
  Obtained,   // the event was signalled and taken
  TakenOver,  // the holder had ended; its hold passed to this caller
  TimedOut,
  Abandoned,  // `stillWanted` said no more (the caller's objects were released)
};

// Waits up to `timeoutMs` (platform::kWaitForever: no limit) for the lock.
// `stillWanted`, when given, is asked between waits; false ends the wait.
LockOutcome TakeNamedLock(platform::Event* event, std::uint64_t& holder, std::uint32_t timeoutMs,
                          bool (*stillWanted)(const void* context) = nullptr, const void* context = nullptr);

inline bool Holds(LockOutcome outcome) { return outcome == LockOutcome::Obtained || outcome == LockOutcome::TakenOver; }

// Clears the holder and signals the event.
void ReleaseNamedLock(platform::Event* event, std::uint64_t& holder);

// A time-out multiplied (or summed) without wrapping: the result saturates
// below platform::kWaitForever, so a long time-out never becomes a short one
// nor a wait without limit.
std::uint32_t SaturatedTimeout(std::uint64_t milliseconds);

}  // namespace vorn

// Named auto-reset events on a futex word shared between processes.
//
// The 32-bit word packs the whole state, so every transition is one CAS:
//   bit 0       signalled: set by a signal that found no waiter to release
//   bits 1-15   registered waiters
//   bits 16-31  grants: signals given to registered waiters, not yet consumed
// A signal grants the event to a registered waiter that has no grant yet, or
// else sets the signalled bit (a second signal then changes nothing). Grants
// are counted, so two quick signals release two waiters. Any waiter may take
// a grant or the signalled bit; a registered waiter that takes a grant leaves.
//
// A waiter killed while registered stays counted: the signal meant for it
// becomes a grant that the next waiter to arrive takes at once. The event
// then works as before, except that it can keep one more signal per such
// dead waiter than a Windows event would.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

namespace vorn::platform::posix {

inline constexpr std::uint32_t kEventSignalled = 1u;
inline constexpr std::uint32_t kEventWaiterUnit = 1u << 1;
inline constexpr std::uint32_t kEventWaiterMask = 0x7FFFu << 1;
inline constexpr std::uint32_t kEventGrantUnit = 1u << 16;

inline constexpr std::uint32_t EventWaiters(std::uint32_t word) { return (word & kEventWaiterMask) >> 1; }

inline constexpr std::uint32_t EventGrants(std::uint32_t word) { return word >> 16; }

// Waiters registered on the event right now, in any process. For tests and
// diagnostics: a test uses it to know that its waiters are asleep.
std::uint32_t RegisteredWaiters(const Event* event);

}  // namespace vorn::platform::posix

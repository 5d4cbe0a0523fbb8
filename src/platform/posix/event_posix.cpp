// Named auto-reset events: the object file's header page holds the futex
// word; waits sleep on it with FUTEX_WAIT_BITSET against an absolute
// CLOCK_MONOTONIC deadline. The futex is shared between processes, so the
// private flag is never used.

#include "platform/posix/event_posix.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "platform/posix/named_object_posix.h"

namespace vorn::platform {

struct Event {
  posix::NamedObject* object;
  void* page;
  std::uint32_t* word;
};

}  // namespace vorn::platform

namespace vorn::platform::posix {
namespace {

using Word = std::atomic_ref<std::uint32_t>;
static_assert(Word::is_always_lock_free);

constexpr ObjectKind kEventKind{ObjectType::Event, kEventLayoutVersion, 0};
constexpr std::uint32_t kMaxWaiters = kEventWaiterMask >> 1;

// A sleeping waiter looks at the word again at least this often, so a wake-up
// lost to a waiter that died or stopped between being woken and taking its
// grant cannot strand the other sleepers for good.
constexpr long long kRecheckNs = 60LL * 1000000000LL;
constexpr long kNsPerMs = 1000000L;

// Before its first sleep a waiter watches the word this long: the driver's
// locks are held for microseconds, and waking a process that went to sleep
// costs more than that.
constexpr long kSpinNs = 20000L;
// A lock is handed on within moments, so its waiter spins briefly before it
// sleeps; a longer wait is a thread sleeping until it has work, which a spin
// would only cost CPU at every wake-up.
constexpr std::uint32_t kLongestSpunWaitMs = 1000;

bool WriteInitialState(int fd, void* context) {
  const std::uint32_t word = *static_cast<const bool*>(context) ? kEventSignalled : 0;
  return pwrite(fd, &word, sizeof word, kEventWordOffset) == static_cast<ssize_t>(sizeof word);
}

Event* MakeEvent(NamedObject* object) {
  void* page = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, MappableDescriptor(object), 0);
  if (page == MAP_FAILED) {
    return nullptr;
  }
  auto* word = reinterpret_cast<std::uint32_t*>(static_cast<char*>(page) + kEventWordOffset);
  auto* event = new (std::nothrow) Event{object, page, word};
  if (event == nullptr) {
    munmap(page, kHeaderBytes);
  }
  return event;
}

Event* OpenEvent(const wchar_t* name, OpenMode mode, bool initiallySignalled) {
  const ObjectLock lock;
  NamedObject* object = OpenNamedObject(name, kEventKind, mode, &WriteInitialState, &initiallySignalled);
  if (object == nullptr) {
    return nullptr;
  }
  Event* event = MakeEvent(object);
  if (event == nullptr) {
    DropHold(object);
  }
  return event;
}

bool HasToken(std::uint32_t word) { return (word & kEventSignalled) != 0 || EventGrants(word) > 0; }

// An arriving waiter prefers the signalled bit; a grant it takes was meant
// for a registered waiter, which then counts as not yet granted again.
std::uint32_t WithoutTokenForArrival(std::uint32_t word) {
  return (word & kEventSignalled) != 0 ? word & ~kEventSignalled : word - kEventGrantUnit;
}

// A registered waiter consumes a grant and leaves; grants never outnumber
// registered waiters. The signalled bit is only set when every registered
// waiter already has a grant, so it is the fallback.
std::uint32_t WithoutTokenForWaiter(std::uint32_t word) {
  const std::uint32_t taken = EventGrants(word) > 0 ? word - kEventGrantUnit : word & ~kEventSignalled;
  return taken - kEventWaiterUnit;
}

enum class Arrival { Taken, Registered, Full, Empty };

// Takes the event if it has a token; otherwise registers as a waiter when
// asked to (and there is room in the count).
Arrival Arrive(Word word, bool registerIfEmpty) {
  std::uint32_t seen = word.load(std::memory_order_relaxed);
  for (;;) {
    std::uint32_t next = 0;
    Arrival outcome = Arrival::Taken;
    if (HasToken(seen)) {
      next = WithoutTokenForArrival(seen);
    } else if (!registerIfEmpty) {
      return Arrival::Empty;
    } else if (EventWaiters(seen) == kMaxWaiters) {
      return Arrival::Full;
    } else {
      next = seen + kEventWaiterUnit;
      outcome = Arrival::Registered;
    }
    if (word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return outcome;
    }
  }
}

struct Deadline {
  bool forever;
  timespec at;
};

timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

timespec AddNs(timespec t, long long ns) {
  t.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  t.tv_nsec += static_cast<long>(ns % 1000000000LL);
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

Deadline DeadlineAfter(std::uint32_t timeoutMs) {
  if (timeoutMs == kWaitForever) {
    return {true, {}};
  }
  return {false, AddNs(Now(), static_cast<long long>(timeoutMs) * kNsPerMs)};
}

bool Passed(const Deadline& deadline) { return !deadline.forever && !Before(Now(), deadline.at); }

void PauseMs(long milliseconds) {
  const timespec pause{0, milliseconds * kNsPerMs};
  nanosleep(&pause, nullptr);
}

// Sleeps while the word still holds `seen`, for at most one recheck period
// and never past the deadline. False when the deadline has already passed.
bool SleepOnWord(std::uint32_t* word, std::uint32_t seen, const Deadline& deadline) {
  const timespec now = Now();
  if (!deadline.forever && !Before(now, deadline.at)) {
    return false;
  }
  timespec until = AddNs(now, kRecheckNs);
  if (!deadline.forever && Before(deadline.at, until)) {
    until = deadline.at;
  }
  const long rc = syscall(SYS_futex, word, FUTEX_WAIT_BITSET, seen, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
  if (rc != 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
    PauseMs(1);  // no futex: degrade to polling rather than spinning
  }
  return true;
}

void WakeOne(std::uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0); }

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

bool SeveralProcessors() {
  static const bool several = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return several;
}

// Watches the word for a short while; true as soon as it shows a token.
bool SpinForToken(const Word word, std::uint32_t& seen) {
  if (!SeveralProcessors()) {
    return false;  // the signaller cannot run while this spins
  }
  const timespec until = AddNs(Now(), kSpinNs);
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      CpuRelax();
      seen = word.load(std::memory_order_acquire);
      if (HasToken(seen)) {
        return true;
      }
    }
    if (!Before(Now(), until)) {
      return false;
    }
  }
}

// After the deadline: a grant that arrived meanwhile is still taken, else
// the waiter deregisters.
WaitResult LeaveAfterDeadline(Word word) {
  std::uint32_t seen = word.load(std::memory_order_relaxed);
  for (;;) {
    const bool granted = HasToken(seen);
    const std::uint32_t next = granted ? WithoutTokenForWaiter(seen) : seen - kEventWaiterUnit;
    if (word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return granted ? WaitResult::Obtained : WaitResult::TimedOut;
    }
  }
}

WaitResult WaitRegistered(std::uint32_t* raw, const Deadline& deadline, bool spin) {
  const Word word(*raw);
  std::uint32_t seen = word.load(std::memory_order_acquire);
  if (spin) {
    SpinForToken(word, seen);
  }
  for (;;) {
    if (HasToken(seen)) {
      if (word.compare_exchange_weak(seen, WithoutTokenForWaiter(seen), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        return WaitResult::Obtained;
      }
      continue;
    }
    if (!SleepOnWord(raw, seen, deadline)) {
      return LeaveAfterDeadline(word);
    }
    seen = word.load(std::memory_order_acquire);
  }
}

}  // namespace

std::uint32_t RegisteredWaiters(const Event* event) {
  return event == nullptr ? 0 : EventWaiters(Word(*event->word).load(std::memory_order_acquire));
}

}  // namespace vorn::platform::posix

namespace vorn::platform {

using posix::Arrival;

Event* CreateNamedEvent(const wchar_t* name, bool initiallySignalled) {
  return posix::OpenEvent(name, posix::OpenMode::CreateOrOpen, initiallySignalled);
}

Event* OpenNamedEvent(const wchar_t* name) { return posix::OpenEvent(name, posix::OpenMode::OpenExisting, false); }

namespace {

WaitResult WaitOnEvent(Event* event, std::uint32_t timeoutMs, bool spin) {
  if (event == nullptr) {
    return WaitResult::TimedOut;
  }
  const posix::Word word(*event->word);
  if (timeoutMs == 0) {
    return posix::Arrive(word, false) == Arrival::Taken ? WaitResult::Obtained : WaitResult::TimedOut;
  }
  const posix::Deadline deadline = posix::DeadlineAfter(timeoutMs);
  for (;;) {
    switch (posix::Arrive(word, true)) {
      case Arrival::Taken: return WaitResult::Obtained;
      case Arrival::Registered: return posix::WaitRegistered(event->word, deadline, spin);
      case Arrival::Full:
      case Arrival::Empty: break;
    }
    // Every waiter slot is taken: poll until one frees or time runs out.
    if (posix::Passed(deadline)) {
      return WaitResult::TimedOut;
    }
    posix::PauseMs(1);
  }
}

}  // namespace

WaitResult WaitEvent(Event* event, std::uint32_t timeoutMs) {
  return WaitOnEvent(event, timeoutMs, timeoutMs <= posix::kLongestSpunWaitMs);
}

WaitResult DozeOnEvent(Event* event, std::uint32_t timeoutMs) { return WaitOnEvent(event, timeoutMs, false); }

void NapOnEvent(Event* event, std::uint32_t timeoutMs) { WaitOnEvent(event, timeoutMs, false); }

void SignalEvent(Event* event) {
  if (event == nullptr) {
    return;
  }
  const posix::Word word(*event->word);
  std::uint32_t seen = word.load(std::memory_order_relaxed);
  for (;;) {
    const bool grant = posix::EventWaiters(seen) > posix::EventGrants(seen);
    if (!grant && (seen & posix::kEventSignalled) != 0) {
      return;  // already signalled: a second signal changes nothing
    }
    const std::uint32_t next = grant ? seen + posix::kEventGrantUnit : seen | posix::kEventSignalled;
    if (word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      if (grant) {
        posix::WakeOne(event->word);
      }
      return;
    }
  }
}

void CloseEvent(Event* event) {
  if (event == nullptr) {
    return;
  }
  const posix::ObjectLock lock;
  munmap(event->page, posix::kHeaderBytes);
  posix::DropHold(event->object);
  delete event;
}

}  // namespace vorn::platform

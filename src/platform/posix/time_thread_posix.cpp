// Threads, sleeping and the system time.

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "platform/kernel.h"

namespace vorn::platform {
namespace {

// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kFileTimeOfUnixEpoch = 116444736000000000ULL;

struct ThreadStart {
  ThreadProc procedure;
  void* argument;
};

void* RunThread(void* context) {
  // Copied to this thread's stack and freed before the procedure runs, so nothing leaks even if
  // the procedure never returns.
  const ThreadStart start = *static_cast<ThreadStart*>(context);
  delete static_cast<ThreadStart*>(context);
  start.procedure(start.argument);
  return nullptr;
}

}  // namespace

bool StartThread(ThreadProc procedure, void* argument) {
  if (procedure == nullptr) {
    return false;
  }
  auto* start = new (std::nothrow) ThreadStart{procedure, argument};
  pthread_attr_t attributes;
  if (start == nullptr || pthread_attr_init(&attributes) != 0) {
    delete start;
    return false;
  }
  pthread_t thread;
  // Detached, since the handle is dropped here and nobody could join it. Once pthread_create
  // succeeds, RunThread owns `start` and may already have freed it, so it is deleted below only on
  // failure.
  const bool started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                       pthread_create(&thread, &attributes, RunThread, start) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    delete start;
  }
  return started;
}

void SleepMs(std::uint32_t milliseconds) {
  // 2500 ms becomes 2 s and 500000000 ns; the nanoseconds stay below one second, as nanosleep
  // requires.
  timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal leaves the unslept time in `remaining`, so the loop sleeps just the rest.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

std::uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

HostTime HostTimeNow() {
  timespec monotonic{};
  timespec utc{};
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  clock_gettime(CLOCK_REALTIME, &utc);
  return {static_cast<std::int64_t>(monotonic.tv_sec) * 1000000000LL + monotonic.tv_nsec,
          static_cast<std::int64_t>(utc.tv_sec) * 1000000000LL + utc.tv_nsec};
}

std::uint64_t SystemTimeAsFileTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // One second is 10000000 intervals: 1.5 s after the Unix epoch gives 116444736015000000.
  return kFileTimeOfUnixEpoch + static_cast<std::uint64_t>(now.tv_sec) * 10000000ULL +
         static_cast<std::uint64_t>(now.tv_nsec) / 100U;
}

}  // namespace vorn::platform

// The check macros of the Win32 test programs: a failed check prints where
// and what, and the program's exit status reports whether any failed.
#pragma once

#include <cstdio>

namespace vorn::win32test {

// The static local of an inline function is one object for the whole program, so checks in
// different source files add to the same count. It is a plain int without a lock.
inline int& FailureCount() {
  static int failures = 0;
  return failures;
}

inline void ReportFailure(const char* file, int line, const char* what) {
  ++FailureCount();
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::fflush(stderr);
}

// Both values arrive widened to unsigned 64 bits, so a signed -1 is printed as
// 18446744073709551615.
inline void ReportMismatch(const char* file, int line, const char* what, unsigned long long actual,
                           unsigned long long expected) {
  ++FailureCount();
  std::fprintf(stderr, "%s:%d: check failed: %s (got %llu, expected %llu)\n", file, line, what, actual, expected);
  std::fflush(stderr);
}

// 0 when every check passed, 1 otherwise.
inline int ExitStatus() { return FailureCount() == 0 ? 0 : 1; }

}  // namespace vorn::win32test

// A failed check only counts and prints; the code after it still runs, so a later line must not
// rely on it. The do/while makes the macro one statement that fits an unbraced if/else.
#define CHECK(condition)                                                                \
  do {                                                                                  \
    if (!(condition)) ::vorn::win32test::ReportFailure(__FILE__, __LINE__, #condition); \
  } while (0)

// The copies evaluate each operand once, even though the failure path uses them again.
#define CHECK_EQ(actual, expected)                                                       \
  do {                                                                                   \
    const auto vorn_actual = (actual);                                                   \
    const auto vorn_expected = (expected);                                               \
    if (!(vorn_actual == vorn_expected))                                                 \
      ::vorn::win32test::ReportMismatch(__FILE__, __LINE__, #actual " == " #expected,    \
                                        static_cast<unsigned long long>(vorn_actual),    \
                                        static_cast<unsigned long long>(vorn_expected)); \
  } while (0)

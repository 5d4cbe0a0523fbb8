// How vornctl ends on the exception that ended a run: what it says on
// stderr and the exit status it answers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "interrupt.h"
#include "results.h"

namespace vornctl {
namespace {

template <typename Failure>
int ReportOf(const Failure& failure, std::string& said) {
  testing::internal::CaptureStderr();
  int status = -1;
  try {
    throw failure;
  } catch (const std::exception&) {
    status = ReportFailure();
  }
  said = testing::internal::GetCapturedStderr();
  return status;
}

TEST(FailureReport, AnInterruptEndsWith130AndAnyOtherFailureWith1SayingWhy) {
  std::string said;
  EXPECT_EQ(ReportOf(InterruptedError(), said), kInterruptedExit);
  EXPECT_EQ(said, "vornctl: interrupted\n");
  EXPECT_EQ(ReportOf(std::runtime_error("the device is gone"), said), 1);
  EXPECT_EQ(said, "vornctl: the device is gone\n");
}

}  // namespace
}  // namespace vornctl

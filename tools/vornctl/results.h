// What vornctl says about a result code: its name (vorn_result_name) and what
// to do about it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "family_api.h"

namespace vornctl {

// "ResultNoDevice (0x5)"; a code without a name of its own is shown with the
// meaning it has for `operation` ("result 3 (channel mask rejected)").
std::string ResultText(std::uint32_t code, const std::string& operation);

// One sentence: what the code means here and what the user can do about it.
std::string ResultAdvice(std::uint32_t code, const std::string& operation, const FamilyApi& api, int number);

// A library call that did not succeed. main prints Message() and exits 1.
class CallFailed : public std::runtime_error {
 public:
  CallFailed(const std::string& operation, std::uint32_t code, const FamilyApi& api, int number);
  std::uint32_t code() const { return code_; }

 private:
  std::uint32_t code_;
};

// Throws CallFailed unless `code` is ResultOk.
void Check(const std::string& operation, std::uint32_t code, const FamilyApi& api, int number);

// Inside a catch block of the exception that ended a run: says on stderr
// why it ended and answers vornctl's exit status for it (kInterruptedExit
// for an interrupt, 1 for any other failure).
int ReportFailure();

}  // namespace vornctl

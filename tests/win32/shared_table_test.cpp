// The families' shared tables in vorn.dll, seen through the exports only.
//
// For each family F (the other one being O), from a state where no process has
// the library loaded:
//   1. client A switches F on (VornOpen mode 0xFF, which answers 257) and
//      keeps the library loaded;
//   2. client B, while A still runs, opens F with mode 0: not refused (257),
//      since F is on in the table it shares with A (B runs with another
//      VORN_NAMESPACE: the table is per library, not per namespace);
//   3. client B' opens O with mode 0: refused, O is still off (the families
//      have a table each);
//   4. A ends; client C then opens F with mode 0: refused again, because the
//      table went away with the last process and C starts from a fresh one.
//
// This coordinator never loads vorn.dll; the clients do (a C program linked
// with the import library, which also proves that library and vorn.h).

#include <windows.h>

#include <cstdint>
#include <string>

#include "table_test_protocol.h"
#include "vorn/vorn.h"
#include "win32_check.h"
#include "win32_process.h"

namespace vorn::win32test {
namespace {

struct FamilyCase {
  const wchar_t* family;
  const wchar_t* other;
};

class Coordinator {
 public:
  bool Ready() const { return results_ != nullptr && held_ != nullptr && release_ != nullptr; }

  // Starts a client that stores the answer of VornOpen_<family>(0,0,0,mode).
  HANDLE Start(const wchar_t* family, const wchar_t* mode, const wchar_t* nameSpace, bool hold) {
    SetChildNamespace(nameSpace);
    HANDLE client = StartProgram(SiblingPath(L"vorn_win32_table_client.exe"),
                                 {family, mode, std::to_wstring(next_), hold ? L"hold" : L""});
    SetChildNamespace(nullptr);
    lastIndex_ = next_++;
    return client;
  }

  // Runs a client to its end; returns its answer, or kNoAnswer.
  std::uint32_t Run(const wchar_t* family, const wchar_t* mode, const wchar_t* nameSpace) {
    const DWORD status = WaitForExit(Start(family, mode, nameSpace, false));
    CHECK_EQ(status, 0u);
    return AnswerOf(lastIndex_);
  }

  std::uint32_t AnswerOf(int index) const {
    const TableTestEntry& entry = results_->entry[index];
    return InterlockedCompareExchange(const_cast<volatile LONG*>(&entry.done), 0, 0) == kTableTestDone ? entry.answer
                                                                                                       : kNoAnswer;
  }

  int lastIndex() const { return lastIndex_; }
  HANDLE held() const { return held_; }
  HANDLE release() const { return release_; }

  static constexpr std::uint32_t kNoAnswer = 0xFFFFFFFFu;

  Coordinator() {
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TableTestResults),
                                  kTableTestResultsName);
    if (mapping_ != nullptr) {
      results_ = static_cast<TableTestResults*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 0));
    }
    held_ = CreateEventW(nullptr, FALSE, FALSE, kTableTestHeldName);
    release_ = CreateEventW(nullptr, TRUE, FALSE, kTableTestReleaseName);
  }
  ~Coordinator() {
    if (results_ != nullptr) UnmapViewOfFile(results_);
    for (HANDLE handle : {mapping_, held_, release_}) {
      if (handle != nullptr) CloseHandle(handle);
    }
  }

 private:
  HANDLE mapping_ = nullptr;
  TableTestResults* results_ = nullptr;
  HANDLE held_ = nullptr;
  HANDLE release_ = nullptr;
  int next_ = 0;
  int lastIndex_ = 0;
};

constexpr DWORD kHeldGuardMs = 90000;  // hang guard only

void RunFamilyCase(Coordinator& coordinator, const FamilyCase& c) {
  std::fprintf(stderr, "family %ls\n", c.family);
  ResetEvent(coordinator.release());

  HANDLE holder = coordinator.Start(c.family, L"0xFF", L"vorn-test.A", true);
  const int holderIndex = coordinator.lastIndex();
  CHECK(holder != nullptr);
  CHECK_EQ(WaitForSingleObject(coordinator.held(), kHeldGuardMs), WAIT_OBJECT_0);
  CHECK_EQ(coordinator.AnswerOf(holderIndex), static_cast<std::uint32_t>(ResultRefused));

  const std::uint32_t whileOn = coordinator.Run(c.family, L"0", L"vorn-test.B");
  CHECK(whileOn != Coordinator::kNoAnswer);
  CHECK(whileOn != static_cast<std::uint32_t>(ResultRefused));
  CHECK_EQ(coordinator.Run(c.other, L"0", L"vorn-test.B"), static_cast<std::uint32_t>(ResultRefused));

  SetEvent(coordinator.release());
  CHECK_EQ(WaitForExit(holder), 0u);

  CHECK_EQ(coordinator.Run(c.family, L"0", L"vorn-test.C"), static_cast<std::uint32_t>(ResultRefused));
}

int Run() {
  Coordinator coordinator;
  CHECK(coordinator.Ready());
  if (!coordinator.Ready()) return ExitStatus();
  const FamilyCase cases[] = {{L"4848", L"Osc"}, {L"Osc", L"4848"}};
  for (const FamilyCase& c : cases) RunFamilyCase(coordinator, c);
  return ExitStatus();
}

}  // namespace
}  // namespace vorn::win32test

int main() { return vorn::win32test::Run(); }

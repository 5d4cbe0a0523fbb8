// The Windows backend of kernel.h, across real Win32 processes.
//
//   vorn_win32_kernel_test <case>      runs one case (one CTest test each)
//   vorn_win32_kernel_test child-...   a child role, started by a case
//
// Cases:
//   event-lock      two processes take and release one named auto-reset event
//                   many times; a counter in a named mapping shows that never
//                   two are inside at once and that no update is lost
//   event-states    auto-reset, initial state, create-or-open keeping the
//                   state, open of a missing name, names taken by another kind
//   mapping         a named mapping written by both of two processes, each
//                   seeing the other's writes; the child's VORN_NAMESPACE is in
//                   front of the name it uses
//   namespace       the values of VORN_NAMESPACE that are accepted, and that a
//                   refused one makes every named object fail
//   table-attach    AttachSharedTable: what it refuses, one block per family,
//                   and `initialise` run once across processes (the backend is
//                   linked into this program, so its shared section is this
//                   program's and shared by its instances)
//   thread-time     a started thread runs the procedure with its argument; the
//                   system time is the OS's FILETIME, both halves in place
//   low-views       64-bit: with the address space below 4 GiB taken, a view
//                   placed Anywhere lands above it, a Low4GiB view fails, and
//                   in a hole it lands in the hole: through MapView and
//                   through the free-range fallback alone
//   hang            never ends (checks the runner's time-out)

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "low_address_space.h"
#include "platform/kernel.h"
#include "platform/win32/low_views_win32.h"
#include "win32_check.h"
#include "win32_process.h"

namespace vorn::win32test {
namespace {

namespace kernel = vorn::platform;

// ---- event-lock -----------------------------------------------------------------

constexpr const wchar_t* kLockName = L"VornTestLock";
constexpr const wchar_t* kReadyName = L"VornTestLockReady";
constexpr const wchar_t* kCountersName = L"VornTestLockCounters";
constexpr int kRounds = 3000;
// Long enough never to end a healthy wait; only keeps a broken lock from
// hanging the test.
constexpr std::uint32_t kLockGuardMs = 30000;

struct LockCounters {
  volatile LONG inside;    // holders right now
  volatile LONG overlaps;  // times a holder found another one inside
  volatile LONG total;     // incremented without atomics, under the lock only
};

// Takes and releases the lock kRounds times; each time inside, checks that it
// is alone and makes a read-modify-write of `total` that a second holder
// would spoil. Returns the number of rounds that got the lock.
int ContendForLock(kernel::Event* lock, LockCounters& counters) {
  int obtained = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (kernel::WaitEvent(lock, kLockGuardMs) != kernel::WaitResult::Obtained) break;
    ++obtained;
    if (InterlockedIncrement(&counters.inside) != 1) InterlockedIncrement(&counters.overlaps);
    const LONG seen = counters.total;
    Sleep(0);  // let the other process run while this one is inside
    counters.total = seen + 1;
    InterlockedDecrement(&counters.inside);
    kernel::SignalEvent(lock);
  }
  return obtained;
}

LockCounters* MapCounters(kernel::Mapping*& mapping) {
  mapping = kernel::CreateNamedMapping(kCountersName);
  return mapping == nullptr ? nullptr
                            : static_cast<LockCounters*>(kernel::MapView(mapping, kernel::Placement::Anywhere));
}

int ChildEventLock() {
  kernel::Event* lock = kernel::OpenNamedEvent(kLockName);
  kernel::Event* ready = kernel::OpenNamedEvent(kReadyName);
  kernel::Mapping* mapping = nullptr;
  LockCounters* counters = MapCounters(mapping);
  if (lock == nullptr || ready == nullptr || counters == nullptr) return 3;
  kernel::SignalEvent(ready);
  const int obtained = ContendForLock(lock, *counters);
  kernel::UnmapView(counters);
  kernel::CloseMapping(mapping);
  kernel::CloseEvent(ready);
  kernel::CloseEvent(lock);
  return obtained == kRounds ? 0 : 4;
}

void CaseEventLock() {
  kernel::Event* lock = kernel::CreateNamedEvent(kLockName, true);
  kernel::Event* ready = kernel::CreateNamedEvent(kReadyName, false);
  kernel::Mapping* mapping = nullptr;
  LockCounters* counters = MapCounters(mapping);
  CHECK(lock != nullptr);
  CHECK(ready != nullptr);
  CHECK(counters != nullptr);
  if (lock == nullptr || ready == nullptr || counters == nullptr) return;

  HANDLE child = StartProgram(OwnPath(), {L"child-event-lock"});
  CHECK(child != nullptr);
  // Start contending only once the child holds its handles and is about to.
  CHECK(kernel::WaitEvent(ready, kLockGuardMs) == kernel::WaitResult::Obtained);
  CHECK_EQ(ContendForLock(lock, *counters), kRounds);
  CHECK_EQ(WaitForExit(child), 0u);

  CHECK_EQ(counters->overlaps, 0);
  CHECK_EQ(counters->total, 2 * kRounds);
  CHECK_EQ(counters->inside, 0);
  // The last release left the lock free.
  CHECK(kernel::WaitEvent(lock, 0) == kernel::WaitResult::Obtained);

  kernel::UnmapView(counters);
  kernel::CloseMapping(mapping);
  kernel::CloseEvent(ready);
  kernel::CloseEvent(lock);
}

// ---- event-states -------------------------------------------------------------------

bool IsSignalled(kernel::Event* event) { return kernel::WaitEvent(event, 0) == kernel::WaitResult::Obtained; }

void CaseEventStates() {
  // Initial states, and auto-reset: an obtained wait leaves the event clear.
  kernel::Event* clear = kernel::CreateNamedEvent(L"VornTestStateClear", false);
  kernel::Event* set = kernel::CreateNamedEvent(L"VornTestStateSet", true);
  CHECK(clear != nullptr && set != nullptr);
  if (clear == nullptr || set == nullptr) return;
  CHECK(!IsSignalled(clear));
  CHECK(IsSignalled(set));
  CHECK(!IsSignalled(set));

  // A signal with nobody waiting stays until one wait takes it; a second
  // signal before that changes nothing.
  kernel::SignalEvent(clear);
  kernel::SignalEvent(clear);
  CHECK(IsSignalled(clear));
  CHECK(!IsSignalled(clear));

  // Creating an existing name opens that event with its current state (clear
  // here, although "signalled" is asked for); both handles are one event.
  kernel::Event* again = kernel::CreateNamedEvent(L"VornTestStateClear", true);
  CHECK(again != nullptr);
  CHECK(!IsSignalled(again));
  kernel::SignalEvent(again);
  CHECK(IsSignalled(clear));

  // Open finds existing events only, with the rights to wait and to signal.
  kernel::Event* opened = kernel::OpenNamedEvent(L"VornTestStateSet");
  CHECK(opened != nullptr);
  kernel::SignalEvent(opened);
  CHECK(IsSignalled(set));
  CHECK(kernel::OpenNamedEvent(L"VornTestStateMissing") == nullptr);

  // Events and mappings share one namespace: a name taken by one kind is not
  // available to the other.
  kernel::Mapping* mapping = kernel::CreateNamedMapping(L"VornTestStateMapping");
  CHECK(mapping != nullptr);
  CHECK(kernel::CreateNamedEvent(L"VornTestStateMapping", false) == nullptr);
  CHECK(kernel::OpenNamedEvent(L"VornTestStateMapping") == nullptr);
  CHECK(kernel::CreateNamedMapping(L"VornTestStateSet") == nullptr);

  kernel::CloseMapping(mapping);
  kernel::CloseEvent(opened);
  kernel::CloseEvent(again);
  kernel::CloseEvent(set);
  kernel::CloseEvent(clear);
}

// ---- mapping ---------------------------------------------------------------------------

constexpr const wchar_t* kChildNamespace = L"vorn-test.Ns_1";
constexpr const wchar_t* kSharedName = L"Shared";
constexpr std::uint32_t kParentWord = 0x50A4E117u;
constexpr std::uint32_t kChildWord = 0xC41D0B5Eu;
constexpr std::size_t kLastWord = kernel::kMappingBytes / 4 - 1;

// Offsets (in 32-bit words) each side writes: the first page, a page in the
// middle, the last word; the child's just after the parent's.
constexpr std::size_t kParentOffsets[] = {0, kernel::kMappingBytes / 8, kLastWord - 1};
constexpr std::size_t kChildOffsets[] = {1, kernel::kMappingBytes / 8 + 1, kLastWord};
constexpr std::size_t kUntouchedOffset = 1024;

int ChildMapping() {
  // The child runs in the namespace kChildNamespace: "Shared" here is the
  // parent's kChildNamespace + "Shared".
  kernel::Mapping* mapping = kernel::CreateNamedMapping(kSharedName);
  auto* words = mapping == nullptr
                    ? nullptr
                    : static_cast<volatile std::uint32_t*>(kernel::MapView(mapping, kernel::Placement::Anywhere));
  if (words == nullptr) return 3;
  int status = 0;
  for (std::size_t offset : kParentOffsets) {
    if (words[offset] != kParentWord) status = 4;
  }
  if (words[kUntouchedOffset] != 0) status = 5;
  for (std::size_t offset : kChildOffsets) words[offset] = kChildWord;
  kernel::UnmapView(const_cast<std::uint32_t*>(words));
  kernel::CloseMapping(mapping);
  return status;
}

void CaseMapping() {
  const std::wstring fullName = std::wstring(kChildNamespace) + kSharedName;
  kernel::Mapping* mapping = kernel::CreateNamedMapping(fullName.c_str());
  auto* words = mapping == nullptr
                    ? nullptr
                    : static_cast<volatile std::uint32_t*>(kernel::MapView(mapping, kernel::Placement::Anywhere));
  CHECK(words != nullptr);
  if (words == nullptr) return;
  // A new mapping is zero-filled, to its last byte.
  CHECK_EQ(words[0], 0u);
  CHECK_EQ(words[kLastWord], 0u);
  for (std::size_t offset : kParentOffsets) words[offset] = kParentWord;

  SetChildNamespace(kChildNamespace);
  const DWORD childStatus = RunProgram(OwnPath(), {L"child-mapping"});
  SetChildNamespace(nullptr);
  CHECK_EQ(childStatus, 0u);

  // The child's writes, seen here; the mapping outlived the child's handle.
  for (std::size_t offset : kChildOffsets) CHECK_EQ(words[offset], kChildWord);
  for (std::size_t offset : kParentOffsets) CHECK_EQ(words[offset], kParentWord);
  kernel::UnmapView(const_cast<std::uint32_t*>(words));
  kernel::CloseMapping(mapping);
}

// ---- namespace ------------------------------------------------------------------------

struct NamespaceCase {
  const wchar_t* value;  // null: not set
  bool accepted;
};

const std::wstring kLongestAccepted(64, L'n');
const std::wstring kOneTooLong(65, L'n');

// Every named object is refused when the prefix is; accepted ones work.
int ChildNamespace(bool expectAccepted) {
  const bool valid = kernel::NamespaceIsValid();
  kernel::Event* event = kernel::CreateNamedEvent(L"VornTestNsEvent", true);
  kernel::Event* opened = kernel::OpenNamedEvent(L"VornTestNsEvent");
  kernel::Mapping* mapping = kernel::CreateNamedMapping(L"VornTestNsMapping");
  const bool allCreated = event != nullptr && opened != nullptr && mapping != nullptr;
  const bool noneCreated = event == nullptr && opened == nullptr && mapping == nullptr;
  kernel::CloseMapping(mapping);
  kernel::CloseEvent(opened);
  kernel::CloseEvent(event);
  if (valid != expectAccepted) return 3;
  return (expectAccepted ? allCreated : noneCreated) ? 0 : 4;
}

void CaseNamespace() {
  const NamespaceCase cases[] = {
      {nullptr, true},
      {L"", true},
      {L"abc_XYZ-0.9", true},
      {kLongestAccepted.c_str(), true},
      {kOneTooLong.c_str(), false},
      {L"Global\\x", false},
      {L"Local\\", false},
      {L"a/b", false},
      {L"sp ace", false},
      {L"colon:", false},
      {L"uml\u00e4ut", false},
  };
  for (const NamespaceCase& c : cases) {
    SetChildNamespace(c.value);
    const DWORD status = RunProgram(OwnPath(), {L"child-namespace", c.accepted ? L"1" : L"0"});
    if (status != 0) {
      std::fprintf(stderr, "VORN_NAMESPACE=\"%ls\" (%s expected): child status %lu\n",
                   c.value == nullptr ? L"<unset>" : c.value, c.accepted ? "accepted" : "refused",
                   static_cast<unsigned long>(status));
    }
    CHECK_EQ(status, 0u);
  }
  SetChildNamespace(nullptr);
}

// ---- table-attach ------------------------------------------------------------------------

struct TestTable {
  std::uint32_t initialisedBy;  // process id of the process that ran `initialise`
  std::uint32_t initialiseRuns;
  std::uint32_t attachers;
};
constexpr std::uint32_t kTestTableLayout = 7;

void InitialiseTestTable(void* block) {
  auto* table = static_cast<TestTable*>(block);
  table->initialisedBy = GetCurrentProcessId();
  ++table->initialiseRuns;
}

TestTable* AttachTestTable(int family) {
  return static_cast<TestTable*>(
      kernel::AttachSharedTable(family, sizeof(TestTable), kTestTableLayout, InitialiseTestTable));
}

int ChildSharedTable() {
  TestTable* table = AttachTestTable(0);
  if (table == nullptr) return 3;
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&table->attachers));
  // The parent initialised the block; this attach did not run `initialise`.
  if (table->initialiseRuns != 1 || table->initialisedBy == GetCurrentProcessId()) return 4;
  return 0;
}

struct AttachCase {
  const char* what;
  int family;
  std::size_t size;
  std::uint32_t layout;
  bool attaches;
};

void CaseSharedTable() {
  TestTable* table = AttachTestTable(0);
  CHECK(table != nullptr);
  if (table == nullptr) return;
  CHECK_EQ(table->initialiseRuns, 1u);
  CHECK_EQ(table->initialisedBy, GetCurrentProcessId());
  CHECK_EQ(reinterpret_cast<std::uintptr_t>(table) % 64, 0u);
  CHECK(AttachTestTable(0) == table);
  CHECK_EQ(table->initialiseRuns, 1u);

  // Two processes at once: the child finds the parent's block.
  CHECK_EQ(RunProgram(OwnPath(), {L"child-table-attach"}), 0u);
  CHECK_EQ(table->attachers, 1u);
  CHECK_EQ(table->initialiseRuns, 1u);

  const AttachCase cases[] = {
      {"same layout again", 0, sizeof(TestTable), kTestTableLayout, true},
      {"another layout version", 0, sizeof(TestTable), kTestTableLayout + 1, false},
      {"another size", 0, sizeof(TestTable) + 4, kTestTableLayout, false},
      {"larger than the capacity", 1, kernel::kSharedTableCapacity + 1, kTestTableLayout, false},
      {"no such family", 2, sizeof(TestTable), kTestTableLayout, false},
      {"negative family", -1, sizeof(TestTable), kTestTableLayout, false},
  };
  for (const AttachCase& c : cases) {
    void* attached = kernel::AttachSharedTable(c.family, c.size, c.layout, InitialiseTestTable);
    if ((attached != nullptr) != c.attaches) std::fprintf(stderr, "attach case: %s\n", c.what);
    CHECK((attached != nullptr) == c.attaches);
  }

  // The other family has a block of its own, as large as the capacity.
  auto* other = static_cast<unsigned char*>(
      kernel::AttachSharedTable(1, kernel::kSharedTableCapacity, kTestTableLayout, nullptr));
  CHECK(other != nullptr);
  if (other == nullptr) return;
  CHECK(other != reinterpret_cast<unsigned char*>(table));
  CHECK_EQ(other[0], 0u);
  CHECK_EQ(other[kernel::kSharedTableCapacity - 1], 0u);
  other[kernel::kSharedTableCapacity - 1] = 0xA5;  // the whole block is writable
  CHECK_EQ(table->initialiseRuns, 1u);
  kernel::DetachSharedTable(0);
  kernel::DetachSharedTable(1);
}

// ---- thread-time ------------------------------------------------------------------------

struct ThreadProbe {
  kernel::Event* done;
  std::uint32_t seen;
  DWORD threadId;
};

std::uint32_t ProbeThread(void* argument) {
  auto* probe = static_cast<ThreadProbe*>(argument);
  probe->seen = 0x7EAD;
  probe->threadId = GetCurrentThreadId();
  kernel::SignalEvent(probe->done);
  return 0;
}

std::uint64_t OsFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

void CaseThreadTime() {
  ThreadProbe probe{kernel::CreateNamedEvent(L"VornTestThreadDone", false), 0, 0};
  CHECK(probe.done != nullptr);
  if (probe.done == nullptr) return;
  CHECK(kernel::StartThread(ProbeThread, &probe));
  CHECK(kernel::WaitEvent(probe.done, kLockGuardMs) == kernel::WaitResult::Obtained);
  CHECK_EQ(probe.seen, 0x7EADu);
  CHECK(probe.threadId != 0 && probe.threadId != GetCurrentThreadId());
  kernel::CloseEvent(probe.done);

  // Read between two readings of the OS clock: in order, and in 100-ns units
  // since 1601 (2020-01-01 is 132223104000000000).
  const std::uint64_t before = OsFileTime();
  const std::uint64_t now = kernel::SystemTimeAsFileTime();
  const std::uint64_t after = OsFileTime();
  CHECK(before <= now);
  CHECK(now <= after);
  CHECK(now > 132223104000000000ull);

  // The journal's clocks: the performance counter and UTC, in ns, each read
  // between two readings of its own OS clock.
  LARGE_INTEGER frequency, counterBefore, counterAfter;
  QueryPerformanceFrequency(&frequency);
  const std::uint64_t utcBefore = OsFileTime();
  QueryPerformanceCounter(&counterBefore);
  const kernel::HostTime host = kernel::HostTimeNow();
  QueryPerformanceCounter(&counterAfter);
  const std::uint64_t utcAfter = OsFileTime();
  auto counterNs = [&](const LARGE_INTEGER& c) {
    return static_cast<double>(c.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart);
  };
  CHECK(static_cast<double>(host.monotonicNs) >= counterNs(counterBefore) - 1e3);
  CHECK(static_cast<double>(host.monotonicNs) <= counterNs(counterAfter) + 1e3);
  constexpr std::int64_t kUnixEpoch = 116444736000000000LL;
  // The precise clock may run a little ahead of the coarse one between its ticks.
  CHECK(host.utcNs >= (static_cast<std::int64_t>(utcBefore) - kUnixEpoch) * 100);
  CHECK(host.utcNs <= (static_cast<std::int64_t>(utcAfter) - kUnixEpoch) * 100 + 20000000);
}

// ---- low-views --------------------------------------------------------------------------

bool Inside(const void* view, const void* hole, std::size_t holeBytes) {
  const auto at = reinterpret_cast<std::uintptr_t>(view);
  const auto start = reinterpret_cast<std::uintptr_t>(hole);
  return at >= start && at + kernel::kMappingBytes <= start + holeBytes;
}

void CaseLowViews() {
  kernel::Mapping* mapping = kernel::CreateNamedMapping(L"VornTestLowViews");
  CHECK(mapping != nullptr);
  if (mapping == nullptr) return;
  const HANDLE section = static_cast<HANDLE>(static_cast<void*>(mapping));
  LowAddressSpace low;
  CHECK(low.ReserveAll() > 0);

  // The fixture works: the system's own choice now lies above 4 GiB.
  auto* anywhere = static_cast<volatile std::uint32_t*>(kernel::MapView(mapping, kernel::Placement::Anywhere));
  CHECK(anywhere != nullptr);
  CHECK(!Below4GiB(const_cast<std::uint32_t*>(anywhere), kernel::kMappingBytes));

  // Nothing free below 4 GiB: the view fails rather than lands high.
  CHECK(kernel::MapView(mapping, kernel::Placement::Low4GiB) == nullptr);
  CHECK(kernel::win32::MapViewInFreeLowRange(section) == nullptr);

  // Room for two views: MapView takes the first, the fallback the second.
  constexpr std::size_t kHoleBytes = 2 * kernel::kMappingBytes;
  void* hole = low.OpenHole(kHoleBytes);
  CHECK(hole != nullptr);
  auto* low1 = static_cast<volatile std::uint32_t*>(kernel::MapView(mapping, kernel::Placement::Low4GiB));
  auto* low2 = static_cast<volatile std::uint32_t*>(kernel::win32::MapViewInFreeLowRange(section));
  CHECK(low1 != nullptr && low2 != nullptr);
  if (low1 != nullptr && low2 != nullptr && anywhere != nullptr) {
    CHECK(Inside(const_cast<std::uint32_t*>(low1), hole, kHoleBytes));
    CHECK(Inside(const_cast<std::uint32_t*>(low2), hole, kHoleBytes));
    CHECK(kernel::win32::EndsBelow4GiB(const_cast<std::uint32_t*>(low1)));
    // All three are views of the one mapping, to its last word.
    low1[0] = 0x10C0FFEEu;
    low2[kernel::kMappingBytes / 4 - 1] = 0x20C0FFEEu;
    CHECK_EQ(anywhere[0], 0x10C0FFEEu);
    CHECK_EQ(anywhere[kernel::kMappingBytes / 4 - 1], 0x20C0FFEEu);
    // The hole is full again.
    CHECK(kernel::MapView(mapping, kernel::Placement::Low4GiB) == nullptr);
  }
  kernel::UnmapView(const_cast<std::uint32_t*>(low1));
  kernel::UnmapView(const_cast<std::uint32_t*>(low2));
  kernel::UnmapView(const_cast<std::uint32_t*>(anywhere));
  kernel::CloseMapping(mapping);
}

// ---- dispatch --------------------------------------------------------------------------

int RunCase(const std::wstring& name) {
  if (name == L"event-lock")
    CaseEventLock();
  else if (name == L"event-states")
    CaseEventStates();
  else if (name == L"mapping")
    CaseMapping();
  else if (name == L"namespace")
    CaseNamespace();
  else if (name == L"table-attach")
    CaseSharedTable();
  else if (name == L"thread-time")
    CaseThreadTime();
  else if (name == L"low-views")
    CaseLowViews();
  else if (name == L"hang")
    Sleep(INFINITE);
  else {
    std::fprintf(stderr, "unknown case %ls\n", name.c_str());
    return 2;
  }
  return ExitStatus();
}

int RunChild(const std::wstring& role, const std::vector<std::wstring>& arguments) {
  if (role == L"child-event-lock") return ChildEventLock();
  if (role == L"child-mapping") return ChildMapping();
  if (role == L"child-table-attach") return ChildSharedTable();
  if (role == L"child-namespace") return ChildNamespace(!arguments.empty() && arguments[0] == L"1");
  return 2;
}

}  // namespace
}  // namespace vorn::win32test

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) {
    std::fprintf(stderr, "usage: vorn_win32_kernel_test <case>\n");
    return 2;
  }
  const std::wstring first = argv[1];
  std::vector<std::wstring> rest(argv + 2, argv + argc);
  if (first.rfind(L"child-", 0) == 0) return vorn::win32test::RunChild(first, rest);
  // The cases name their objects themselves; whatever namespace the test was
  // started with is not theirs.
  vorn::win32test::SetChildNamespace(nullptr);
  return vorn::win32test::RunCase(first);
}

// Mappings seen by other processes, object lifetimes across processes, and
// the shared table's initialisation, layout check and holders.
#include "kernel_posix_fixture.h"

namespace vorn::platform {
namespace {

// ---- mappings ---------------------------------------------------------------

const std::size_t kProbeOffsets[] = {0, 4092, 4096, kMappingBytes / 2, kMappingBytes - 4};

// Both processes must map the same pages. The probe offsets take the last word before and the
// first word after a 4 KiB boundary (4092 and 4096), then the middle and the last word, so a view
// that is too short or joins pages wrongly shows up.
TEST_F(KernelTest, MappingWritesAreSeenByAnotherProcess) {
  MappingHandle mapping = MakeMapping("Shared");
  ASSERT_TRUE(mapping);
  ViewHandle view(MapView(mapping.get(), Placement::Low4GiB));
  ASSERT_TRUE(view);
  auto other = Spawn();
  ASSERT_EQ(other->Call("create-mapping Shared"), "ok");
  ASSERT_EQ(other->Call("map Shared any"), "ok");
  // A new number for each offset keeps a stale reply from passing: the first round stores
  // 0x11110001 (286326785), the helper answers in decimal and writes back 858980355. Even the last
  // product, 0x3333000F, fits in 32 bits.
  std::uint32_t value = 0x11110000;
  for (std::size_t offset : kProbeOffsets) {
    EXPECT_EQ(WordAt(view.get(), offset).load(), 0u) << "new mappings are zero-filled";
    WordAt(view.get(), offset).store(++value);
    EXPECT_EQ(other->Call("read Shared " + std::to_string(offset)), std::to_string(value));
    EXPECT_EQ(other->Call("write Shared " + std::to_string(offset) + " " + std::to_string(value * 3)), "ok");
    EXPECT_EQ(WordAt(view.get(), offset).load(), value * 3) << "offset " << offset;
  }
}

TEST_F(KernelTest, SeveralViewsOfOneMappingShareItsContents) {
  MappingHandle mapping = MakeMapping("Views");
  ASSERT_TRUE(mapping);
  ViewHandle low(MapView(mapping.get(), Placement::Low4GiB));
  ViewHandle anywhere(MapView(mapping.get(), Placement::Anywhere));
  ViewHandle again(MapView(mapping.get(), Placement::Low4GiB));
  ASSERT_TRUE(low && anywhere && again);
  EXPECT_NE(low.get(), again.get());
#if defined(__x86_64__)
  for (void* view : {low.get(), again.get()}) {
    // The sum is the address just past the view, so a view may end exactly at 4 GiB. A 16 MiB view
    // can therefore start at 0xFF000000 at the latest.
    EXPECT_LE(reinterpret_cast<std::uintptr_t>(view) + kMappingBytes, std::uintptr_t{1} << 32);
  }
#endif
  WordAt(low.get(), kMappingBytes - 4).store(0xC0FFEE);
  EXPECT_EQ(WordAt(anywhere.get(), kMappingBytes - 4).load(), 0xC0FFEEu);
  EXPECT_EQ(WordAt(again.get(), kMappingBytes - 4).load(), 0xC0FFEEu);
  UnmapView(nullptr);  // harmless
}

TEST_F(KernelTest, ViewKeepsItsMappingAliveAfterTheHandleIsClosed) {
  auto holder = Spawn();
  ASSERT_EQ(holder->Call("create-mapping Kept"), "ok");
  ASSERT_EQ(holder->Call("map Kept any"), "ok");
  ASSERT_EQ(holder->Call("write Kept 8 4321"), "ok");
  // From here the view is the holder's only claim on the object. The name must outlast both this
  // close and the second process's coming and going, and must vanish with the last unmap.
  ASSERT_EQ(holder->Call("close-mapping Kept"), "ok");
  EXPECT_TRUE(Exists("Kept"));
  auto other = Spawn();
  ASSERT_EQ(other->Call("create-mapping Kept"), "ok");
  ASSERT_EQ(other->Call("map Kept any"), "ok");
  EXPECT_EQ(other->Call("read Kept 8"), "4321") << "the same mapping, not a new one";
  EXPECT_EQ(other->Call("unmap Kept"), "ok");
  EXPECT_EQ(other->Call("close-mapping Kept"), "ok");
  EXPECT_TRUE(Exists("Kept")) << "the first process's view still holds it";
  EXPECT_EQ(holder->Call("unmap Kept"), "ok");
  EXPECT_FALSE(Exists("Kept"));
}

// A mapping commits memory only for the pages written: an open device does
// not take 16 MiB of shared memory for each ring it may never fill.
TEST_F(KernelTest, MappingCommitsOnlyThePagesWritten) {
  const auto committed = [&] {
    struct stat st {};
    // Blocks are counted in units of 512 bytes. A failed stat gives the largest value, so the
    // upper bound on a fresh mapping fails instead of passing on a missing file.
    return stat(Path("Sparse").c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : ~0ull;
  };
  MappingHandle mapping = MakeMapping("Sparse");
  ASSERT_TRUE(mapping);
  ViewHandle view(MapView(mapping.get(), Placement::Anywhere));
  ASSERT_TRUE(view);
  const std::uint64_t fresh = committed();
  EXPECT_LE(fresh, 64u * 1024) << "a new mapping commits its header, not its " << kMappingBytes << " bytes";
  for (std::size_t offset : {kMappingBytes / 4, kMappingBytes / 2, kMappingBytes - 4}) {
    WordAt(view.get(), offset).store(7);
  }
  const std::uint64_t written = committed();
  EXPECT_GE(written, fresh + 3 * 4096) << "each page written is committed";
  // Three words in three distant pages must cost at least 3 * 4096 = 12288 bytes. The upper bound
  // of 64 KiB for each leaves room for larger pages.
  EXPECT_LE(written, fresh + 3 * 64u * 1024);
  // This read comes after the last count, so a page it may touch cannot alter the figures.
  EXPECT_EQ(WordAt(view.get(), 4096).load(), 0u) << "pages not written read as zeros";
}

// Backing gives storage to the pages asked for, and never grows the object
// beyond its mapping.
TEST_F(KernelTest, BackingGivesStorageToThePagesAskedFor) {
  const auto committed = [&] {
    struct stat st {};
    return stat(Path("Backed").c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : ~0ull;
  };
  MappingHandle mapping = MakeMapping("Backed");
  ASSERT_TRUE(mapping);
  const std::uint64_t fresh = committed();
  ASSERT_TRUE(BackMappingPages(mapping.get(), 1u << 20));
  EXPECT_GE(committed(), fresh + (1u << 20));
  EXPECT_LE(committed(), fresh + (1u << 20) + 64u * 1024);
  ASSERT_TRUE(BackMappingPages(mapping.get(), ~std::size_t{0})) << "asked for more: the whole mapping";
  EXPECT_GE(committed(), kMappingBytes);
  EXPECT_LE(committed(), kMappingBytes + 64u * 1024);
  struct stat st {};
  ASSERT_EQ(stat(Path("Backed").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), posix::kPayloadOffset + kMappingBytes);
}

// A pre-faulted view is written without a page fault per page, and keeps
// what the mapping held. The faults are counted for this thread alone.
TEST_F(KernelTest, APrefaultedViewIsWrittenWithoutPageFaultsAndKeepsItsContents) {
  const auto faultsOfThisThread = [] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
  };
  constexpr std::size_t kBytes = 1u << 20;
  constexpr std::size_t kPage = 4096;
  MappingHandle mapping = MakeMapping("Prefaulted");
  ASSERT_TRUE(mapping);
  ASSERT_TRUE(BackMappingPages(mapping.get(), kBytes));
  ViewHandle writer(MapView(mapping.get(), Placement::Anywhere));
  ViewHandle view(MapView(mapping.get(), Placement::Anywhere));
  ASSERT_TRUE(writer && view);
  for (std::size_t offset = 0; offset < kBytes; offset += kPage)
    WordAt(writer.get(), offset + 8).store(0xA5000000u + offset);
  PrefaultView(view.get(), kBytes);
  const long before = faultsOfThisThread();
  for (std::size_t offset = 0; offset < kBytes; offset += kPage) WordAt(view.get(), offset).store(1);
  const long faults = faultsOfThisThread() - before;
  // A sanitizer's shadow of the view may fault meanwhile: one page of it
  // covers eight of the view.
  EXPECT_LT(faults, static_cast<long>(kBytes / kPage / 4)) << "of " << kBytes / kPage << " pages written";
  for (std::size_t offset = 0; offset < kBytes; offset += kPage) {
    ASSERT_EQ(WordAt(view.get(), offset + 8).load(), 0xA5000000u + offset) << "offset " << offset;
  }
}

// Two sparse mappings fit where only one can have its storage: the second
// back answers no room and takes none, and the pages of the first, backed
// before the file system filled, are written all the same.
TEST_F(KernelTest, ABackThatDoesNotFitAnswersNoRoomAndTakesNothing) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root for a private, small /dev/shm";
  }
  auto confined = Spawn();
  const std::string mounted = confined->Call("small-shm 20");
  if (mounted != "ok") {
    GTEST_SKIP() << "no private mount namespace here: " << mounted;
  }
  ASSERT_EQ(confined->Call("create-mapping First"), "ok");
  ASSERT_EQ(confined->Call("create-mapping Second"), "ok") << "a sparse mapping takes no room";
  EXPECT_EQ(confined->Call("back First"), "ok");
  EXPECT_EQ(confined->Call("back Second"), "no-room");
  EXPECT_LE(std::stoull(confined->Call("blocks " + Path("Second"))), 64u * 1024) << "the failed back took nothing";
  ASSERT_EQ(confined->Call("map First any"), "ok");
  EXPECT_EQ(confined->Call("write First " + std::to_string(kMappingBytes - 4) + " 7"), "ok");
  EXPECT_EQ(confined->Call("read First " + std::to_string(kMappingBytes - 4)), "7");
}

TEST_F(KernelTest, MappingThatDoesNotFitIsNotCreated) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root for a private, small /dev/shm";
  }
  auto confined = Spawn();
  const std::string mounted = confined->Call("small-shm 8");
  if (mounted != "ok") {
    GTEST_SKIP() << "no private mount namespace here: " << mounted;
  }
  EXPECT_EQ(confined->Call("create-mapping TooBig"), "null") << "16 MiB do not fit in 8";
  // The look-up goes through the helper because its private /dev/shm is not the one this process
  // sees.
  EXPECT_EQ(confined->Call("probe-open " + Path("TooBig")), "ENOENT") << "nothing left behind";
  // A small object in the same directory must still succeed, which shows that the refusal above
  // came from the size and not from an unusable directory.
  EXPECT_EQ(confined->Call("create-event StillFits 0"), "ok");
  EXPECT_EQ(confined->Call("probe-open " + Path("StillFits")), "opened");
}

// ---- lifetime ------------------------------------------------------------------

TEST_F(KernelTest, ObjectOutlivesItsCreatorWhileAnotherProcessHoldsIt) {
  auto creator = Spawn();
  ASSERT_EQ(creator->Call("create-event Life 1"), "ok");
  ASSERT_EQ(creator->Call("create-mapping LifeData"), "ok");
  ASSERT_EQ(creator->Call("map LifeData any"), "ok");
  ASSERT_EQ(creator->Call("write LifeData 0 77"), "ok");
  auto holder = Spawn();
  ASSERT_EQ(holder->Call("open-event Life"), "ok");
  ASSERT_EQ(holder->Call("create-mapping LifeData"), "ok");
  EXPECT_EQ(creator->Finish(), 0);

  EXPECT_TRUE(Exists("Life"));
  EXPECT_TRUE(Exists("LifeData"));
  auto visitor = Spawn();
  EXPECT_EQ(visitor->Call("open-event Life"), "ok");
  // A visitor's close must drop only its own hold. The holder has not yet mapped the data or
  // waited on the event, so both checks after this read what the dead creator left.
  EXPECT_EQ(visitor->Call("close-event Life"), "ok");
  EXPECT_EQ(holder->Call("wait Life 0"), "obtained") << "the state the creator left";
  EXPECT_EQ(holder->Call("map LifeData any"), "ok");
  EXPECT_EQ(holder->Call("read LifeData 0"), "77");
  EXPECT_EQ(holder->Finish(), 0);

  EXPECT_FALSE(Exists("Life"));
  EXPECT_FALSE(Exists("LifeData"));
  EXPECT_EQ(OpenNamedEvent(L"Life"), nullptr);
}

// ---- the shared table ----------------------------------------------------------

TEST_F(KernelTest, TableIsInitialisedOnceAndAfreshAfterEveryHolderLeft) {
  auto first = Spawn();
  auto second = Spawn();
  ASSERT_EQ(first->Call("attach 0 64 1"), "ok");
  // The initialiser adds one to the word at offset 0 instead of storing a one, so a second run on
  // the same table would read as 2.
  EXPECT_EQ(first->Call("table-read 0 0"), "1") << "initialiser ran once";
  EXPECT_EQ(first->Call("table-read 0 4"), "1000");
  EXPECT_EQ(first->Call("table-write 0 12 5"), "ok");
  ASSERT_EQ(second->Call("attach 0 64 1"), "ok");
  EXPECT_EQ(second->Call("table-read 0 0"), "1") << "not again for the second process";
  EXPECT_EQ(second->Call("table-read 0 12"), "5");
  EXPECT_EQ(second->Call("table-read 0 8"), "30000");
  EXPECT_TRUE(Exists("Vorn4848Table"));

  EXPECT_EQ(first->Call("detach 0"), "ok");
  EXPECT_EQ(second->Call("table-read 0 12"), "5") << "still held by the second";
  EXPECT_EQ(second->Finish(), 0) << "leaves without detaching";
  EXPECT_EQ(first->Finish(), 0);
  EXPECT_FALSE(Exists("Vorn4848Table"));

  void* table = AttachSharedTable(0, 64, 1, InitialiseTestTable);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(g_tableInitRuns.load(), 1);
  EXPECT_EQ(WordAt(table, 0).load(), 1u);
  EXPECT_EQ(WordAt(table, 4).load(), 1000u);
  // The first generation had 5 at this offset and the initialiser does not write there, so a zero
  // proves fresh memory.
  EXPECT_EQ(WordAt(table, 12).load(), 0u) << "nothing of the previous table";
  DetachSharedTable(0);
  EXPECT_FALSE(Exists("Vorn4848Table"));
}

TEST_F(KernelTest, TableOfAnotherLayoutIsRefusedWhileHeldAndReplacedWhenNot) {
  auto holder = Spawn();
  ASSERT_EQ(holder->Call("attach 1 64 1"), "ok");
  EXPECT_EQ(AttachSharedTable(1, 64, 2, InitialiseTestTable), nullptr) << "another layout version";
  EXPECT_EQ(AttachSharedTable(1, 128, 1, InitialiseTestTable), nullptr) << "another size";
  // A refused attach must stop before the initialiser, or it would write into a table that another
  // process is using.
  EXPECT_EQ(g_tableInitRuns.load(), 0);
  EXPECT_EQ(holder->Call("table-read 1 0"), "1") << "the holder's table is untouched";
  // SIGKILL allows no detach and no exit handler, so the table of layout 1 is still in the
  // directory when layout 2 is asked for.
  holder->Kill();  // a left-over nobody holds

  void* table = AttachSharedTable(1, 64, 2, InitialiseTestTable);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(g_tableInitRuns.load(), 1);
  EXPECT_EQ(WordAt(table, 0).load(), 1u);
  auto reader = Spawn();
  EXPECT_EQ(reader->Call("attach 1 64 1"), "null") << "now layout 1 is the stranger";
  EXPECT_EQ(reader->Call("attach 1 64 2"), "ok");
  EXPECT_EQ(reader->Call("table-read 1 0"), "1");
  DetachSharedTable(1);
}

TEST_F(KernelTest, TableAttachedTwiceIsHeldUntilTheLastDetach) {
  void* table = AttachSharedTable(0, 256, 3, InitialiseTestTable);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(AttachSharedTable(0, 256, 3, InitialiseTestTable), table);
  // This refusal must not count as a hold. Two attaches succeeded, and if the third were counted
  // too, the name would survive the two detaches below.
  EXPECT_EQ(AttachSharedTable(0, 256, 4, InitialiseTestTable), nullptr) << "the same process, another layout";
  EXPECT_EQ(g_tableInitRuns.load(), 1);
  WordAt(table, 16).store(99);
  DetachSharedTable(0);
  auto other = Spawn();
  ASSERT_EQ(other->Call("attach 0 256 3"), "ok");
  EXPECT_EQ(other->Call("table-read 0 16"), "99") << "one detach of two keeps it";
  EXPECT_EQ(other->Call("detach 0"), "ok");
  DetachSharedTable(0);
  EXPECT_FALSE(Exists("Vorn4848Table"));
  DetachSharedTable(0);  // one detach too many changes nothing
  EXPECT_FALSE(Exists("VornOscTable")) << "the other family was never made";
}

struct TableArguments {
  const char* label;
  int family;
  std::size_t size;
  bool accepted;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the label in its reports.
// Without it the parameter would be printed as raw bytes.
void PrintTo(const TableArguments& c, std::ostream* os) { *os << c.label; }

class TableArgumentsTest : public KernelTest, public ::testing::WithParamInterface<TableArguments> {};

// A size of c.size puts the last word at c.size - 4, which is worked out only for an accepted
// table, so the case of size 0 never reaches that subtraction. An accepted table is detached by
// hand, because no handle type owns it.
TEST_P(TableArgumentsTest, FamilyAndSizeAreChecked) {
  const TableArguments& c = GetParam();
  void* table = AttachSharedTable(c.family, c.size, 1, InitialiseTestTable);
  EXPECT_EQ(table != nullptr, c.accepted);
  if (table != nullptr) {
    WordAt(table, c.size - 4).store(1);  // the whole size is usable
    DetachSharedTable(c.family);
  }
}

// The rows sit on both sides of each limit: the capacity itself is allowed and one byte more is
// not, and families 0 and 1 exist while -1 and 2 do not.
INSTANTIATE_TEST_SUITE_P(Kernel, TableArgumentsTest,
                         ::testing::Values(TableArguments{"Capacity", 0, kSharedTableCapacity, true},
                                           TableArguments{"OverCapacity", 0, kSharedTableCapacity + 1, false},
                                           TableArguments{"Empty", 1, 0, false},
                                           TableArguments{"FamilyOne", 1, 4096, true},
                                           TableArguments{"NegativeFamily", -1, 64, false},
                                           TableArguments{"ThirdFamily", 2, 64, false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::platform

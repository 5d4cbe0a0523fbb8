// The one namespace of events, mappings and tables: names taken by another
// kind, names outside the alphabet, links in place of objects, and headers
// of another layout.
#include "kernel_posix_fixture.h"

namespace vorn::platform {
namespace {

// ---- one namespace for events, mappings and tables -----------------------------

enum class Kind { Event, Mapping, Table };

void PrintTo(Kind kind, std::ostream* os) {
  *os << (kind == Kind::Event ? "event" : kind == Kind::Mapping ? "mapping" : "table");
}
// The second process's attempt. There is no table entry here, because a table is attached by
// family number and not by a name the caller chooses.
enum class SecondOpen { CreateEvent, OpenEvent, CreateMapping };

struct KindCase {
  const char* label;
  Kind first;
  SecondOpen second;
  bool opens;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.label; }

class ObjectKinds : public KernelTest, public ::testing::WithParamInterface<KindCase> {};

// One process makes the first object and keeps it while a helper asks for the same name. Only a
// request for the same kind may succeed. A table's name is fixed by its family, so the table rows
// use the name of family 0 instead of "Taken".
TEST_P(ObjectKinds, NameTakenByAnotherKindIsRefused) {
  const KindCase& c = GetParam();
  const std::string name = c.first == Kind::Table ? "Vorn4848Table" : "Taken";
  EventHandle event;
  MappingHandle mapping;
  if (c.first == Kind::Event) {
    event = MakeEvent(name, true);
    ASSERT_TRUE(event);
  } else if (c.first == Kind::Mapping) {
    mapping = MakeMapping(name);
    ASSERT_TRUE(mapping);
  } else {
    ASSERT_NE(AttachSharedTable(0, 64, 1, nullptr), nullptr);
  }
  auto other = Spawn();
  const char* command = c.second == SecondOpen::CreateEvent ? "create-event "
                        : c.second == SecondOpen::OpenEvent ? "open-event "
                                                            : "create-mapping ";
  EXPECT_EQ(other->Call(command + name + (c.second == SecondOpen::CreateEvent ? " 0" : "")), c.opens ? "ok" : "null");
  if (c.opens && c.first == Kind::Event) {
    // The event was made signalled, and in the create-event row the helper asked for a
    // non-signalled one. A wait that succeeds at once shows that the existing state won over the
    // second creator's wish.
    EXPECT_EQ(other->Call("wait " + name + " 0"), "obtained") << "opened with its current state";
  }
  EXPECT_TRUE(Exists(name)) << "the first object is untouched";
  // Events and mappings are released by their handles, but a table is held by a count in this
  // process, so it has to be given back before the next test.
  if (c.first == Kind::Table) {
    DetachSharedTable(0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, ObjectKinds,
    ::testing::Values(KindCase{"EventThenCreateEvent", Kind::Event, SecondOpen::CreateEvent, true},
                      KindCase{"EventThenOpenEvent", Kind::Event, SecondOpen::OpenEvent, true},
                      KindCase{"EventThenCreateMapping", Kind::Event, SecondOpen::CreateMapping, false},
                      KindCase{"MappingThenCreateEvent", Kind::Mapping, SecondOpen::CreateEvent, false},
                      KindCase{"MappingThenOpenEvent", Kind::Mapping, SecondOpen::OpenEvent, false},
                      KindCase{"MappingThenCreateMapping", Kind::Mapping, SecondOpen::CreateMapping, true},
                      KindCase{"TableThenCreateEvent", Kind::Table, SecondOpen::CreateEvent, false},
                      KindCase{"TableThenCreateMapping", Kind::Table, SecondOpen::CreateMapping, false}),
    [](const auto& info) { return std::string(info.param.label); });

struct NameCase {
  const char* label;
  std::wstring name;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class ObjectNames : public KernelTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ObjectNames, NameOutsideTheAlphabetIsRefused) {
  // The parameter is a wide string so that it can hold characters no narrow name could. All three
  // entry points must refuse it, since each of them turns a name into a file name.
  const std::wstring& name = GetParam().name;
  EXPECT_EQ(CreateNamedEvent(name.c_str(), false), nullptr);
  EXPECT_EQ(OpenNamedEvent(name.c_str()), nullptr);
  EXPECT_EQ(CreateNamedMapping(name.c_str()), nullptr);
  EXPECT_EQ(CreateNamedEvent(nullptr, false), nullptr);
  EXPECT_TRUE(PathExists(DirectoryPath() + "/" + posix::kDirectoryLockName))
      << "the directory's lock file is never taken for an object";
}

// U+00E9 fits in one byte but is not ASCII. U+4E00 does not fit, and its low byte is zero, so
// cutting it to a byte would end the name early. 256 characters exceed the 255 that Linux allows
// in a file name even before a prefix is added.
INSTANTIATE_TEST_SUITE_P(Kernel, ObjectNames,
                         ::testing::Values(NameCase{"Empty", L""}, NameCase{"Slash", L"a/b"}, NameCase{"Space", L"a b"},
                                           NameCase{"Backslash", L"a\\b"}, NameCase{"NonAscii", L"Vorn\u00e9"},
                                           NameCase{"WideOnly", L"Vorn\u4e00"},
                                           NameCase{"TooLong", std::wstring(256, L'n')}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(KernelTest, LongestNameFitsAndDirectoryEntriesAreNotNames) {
  // The prefix counts towards the file name's limit, so a longer namespace leaves less room for
  // the caller's name. The test takes exactly the room left, then one character more.
  const std::size_t room = posix::kMaxFileNameLength - ns_.size();
  EventHandle longest(CreateNamedEvent(std::wstring(room, L'n').c_str(), false));
  EXPECT_TRUE(longest);
  EXPECT_EQ(CreateNamedEvent(std::wstring(room + 1, L'n').c_str(), false), nullptr);
  // With an empty prefix these would name the directory or its lock file.
  if (ns_.empty()) {
    EXPECT_EQ(CreateNamedEvent(L".lock", false), nullptr);
    EXPECT_EQ(CreateNamedEvent(L"..", false), nullptr);
  }
}

TEST_F(KernelTest, LinkInPlaceOfAnObjectIsNotFollowed) {
  EventHandle target = MakeEvent("Target", true);
  ASSERT_TRUE(target);
  ASSERT_EQ(symlink(Path("Target").c_str(), Path("Linked").c_str()), 0);
  EXPECT_EQ(CreateNamedEvent(L"Linked", false), nullptr);
  EXPECT_EQ(OpenNamedEvent(L"Linked"), nullptr);
  // The target was made signalled and neither refused call may take that state. An open that
  // followed the link would have reached this very event.
  EXPECT_EQ(WaitEvent(target.get(), 0), WaitResult::Obtained) << "the target is untouched";
  // The link is not an object of the library, so no handle removes it.
  unlink(Path("Linked").c_str());
}

// ---- headers of another layout -----------------------------------------------

struct HeaderField {
  const char* label;
  std::size_t offset;
  std::uint64_t value;
  // How many bytes of value are written. A 4-byte field takes the first four, which on a
  // little-endian machine are the low half.
  std::size_t bytes;
};

void PrintTo(const HeaderField& c, std::ostream* os) { *os << c.label; }

// Each row spoils one field and leaves the others right, so every field must be checked for
// itself. The Type row holds a real type, Table, that is wrong for events and mappings alike.
const HeaderField kForeignFields[] = {
    {"Magic", offsetof(posix::ObjectHeader, magic), 0x0BADF00Du, 4},
    {"HeaderVersion", offsetof(posix::ObjectHeader, headerVersion), posix::kHeaderVersion + 1, 4},
    {"Type", offsetof(posix::ObjectHeader, type), static_cast<std::uint32_t>(posix::ObjectType::Table), 4},
    {"LayoutVersion", offsetof(posix::ObjectHeader, layoutVersion), 7, 4},
    {"PayloadSize", offsetof(posix::ObjectHeader, payloadBytes), 4096, 8},
};

void OverwriteFile(const std::string& path, std::size_t offset, const void* bytes, std::size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(pwrite(fd, bytes, size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
  close(fd);
}

class ForeignHeader : public KernelTest, public ::testing::WithParamInterface<std::tuple<HeaderField, Kind>> {};

TEST_P(ForeignHeader, HeldObjectOfAnotherLayoutIsRefused) {
  const auto& [field, kind] = GetParam();
  EventHandle event;
  MappingHandle mapping;
  if (kind == Kind::Event) {
    event = MakeEvent("Foreign", false);
    ASSERT_TRUE(event);
  } else {
    mapping = MakeMapping("Foreign");
    ASSERT_TRUE(mapping);
  }
  // The object must be held while its header is spoilt. Without a holder it would be a left-over,
  // which create replaces instead of refusing.
  OverwriteFile(Path("Foreign"), field.offset, &field.value, field.bytes);

  auto other = Spawn();
  const std::string open = kind == Kind::Event ? "create-event Foreign 0" : "create-mapping Foreign";
  EXPECT_EQ(other->Call(open), "null") << "another process";
  if (kind == Kind::Event) {
    EXPECT_EQ(other->Call("open-event Foreign"), "null");
    EXPECT_EQ(CreateNamedEvent(L"Foreign", false), nullptr) << "this process";
  } else {
    EXPECT_EQ(CreateNamedMapping(L"Foreign"), nullptr) << "this process";
  }
  EXPECT_TRUE(Exists("Foreign")) << "a refused opener removes nothing";
  // Only one of the two handles is set, and resetting the empty one does nothing. The last close
  // must remove the name although the header no longer matches.
  event.reset();
  mapping.reset();
  EXPECT_FALSE(Exists("Foreign")) << "the last holder removes it";
}

INSTANTIATE_TEST_SUITE_P(Kernel, ForeignHeader,
                         ::testing::Combine(::testing::ValuesIn(kForeignFields),
                                            ::testing::Values(Kind::Event, Kind::Mapping)),
                         [](const auto& info) {
                           // Five fields and two kinds give ten cases, with names such as
                           // "Magic_Event" that have to be unique within the suite.
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) == Kind::Event ? "_Event" : "_Mapping");
                         });

// A file nobody holds, as a process of another layout could leave it: bytes
// 0xAB everywhere, an event word with every bit set.
void PlantLeftOver(const std::string& path, std::size_t size) {
  // O_EXCL makes the planting fail if the name already exists, so the test cannot spoil an object
  // by mistake.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  const std::vector<unsigned char> bytes(size, 0xAB);
  EXPECT_EQ(write(fd, bytes.data(), size), static_cast<ssize_t>(size));
  const std::uint32_t allBits = 0xFFFFFFFFu;
  EXPECT_EQ(pwrite(fd, &allBits, sizeof allBits, posix::kEventWordOffset), 4);
  close(fd);
}

TEST_F(KernelTest, UnheldLeftOverOfAnotherLayoutIsReplacedByCreate) {
  // This process's first use of the directory sweeps it. Planting the files earlier would let that
  // sweep remove them, and the replacement by create would go untested.
  EventHandle first = MakeEvent("FirstUse", false);  // the directory exists and was swept
  ASSERT_TRUE(first);
  PlantLeftOver(Path("OldEvent"), posix::kHeaderBytes);
  // The file has the full size of a real mapping, so only its contents are foreign. Any byte that
  // was kept would show below as part of 0xABABABAB instead of zero.
  PlantLeftOver(Path("OldMapping"), posix::kPayloadOffset + kMappingBytes);
  PlantLeftOver(Path("OldOpened"), posix::kHeaderBytes);

  EventHandle event = MakeEvent("OldEvent", false);
  ASSERT_TRUE(event);
  EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::TimedOut) << "a fresh, non-signalled event";
  EXPECT_EQ(posix::RegisteredWaiters(event.get()), 0u);

  MappingHandle mapping = MakeMapping("OldMapping");
  ASSERT_TRUE(mapping);
  ViewHandle view(MapView(mapping.get(), Placement::Anywhere));
  ASSERT_TRUE(view);
  for (std::size_t offset : {std::size_t{0}, kMappingBytes / 2, kMappingBytes - 4}) {
    EXPECT_EQ(WordAt(view.get(), offset).load(), 0u) << "offset " << offset;
  }

  EXPECT_EQ(OpenNamedEvent(L"OldOpened"), nullptr) << "open never takes a left-over";
  EXPECT_FALSE(Exists("OldOpened")) << "and removes it";
}

}  // namespace
}  // namespace vorn::platform

// Isolation from other users: the objects' modes, the private object
// directory and the runtime directory, and the VORN_NAMESPACE prefix.
#include "kernel_posix_fixture.h"

namespace vorn::platform {
namespace {

// ---- other users -----------------------------------------------------------------

constexpr unsigned kNobody = 65534;

// lstat keeps a symlink from answering for its target. The mask drops the file type bits, and a
// failed lookup gives 0, which equals neither 0700 nor 0600, so a missing path fails the
// comparisons below.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Failure gives the largest uid_t, not 0, because 0 is root and a missing path would then pass as
// root's.
uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST_F(KernelTest, AnotherUserCannotOpenTheObjects) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a child as another user";
  }
  EventHandle event = MakeEvent("Private", true);
  MappingHandle mapping = MakeMapping("PrivateData");
  // The checks below look at the paths of these two objects, so going on without them would tell
  // nothing.
  ASSERT_TRUE(event && mapping);
  EXPECT_EQ(ModeOf(DirectoryPath()), 0700u);
  EXPECT_EQ(OwnerOf(DirectoryPath()), 0u);
  EXPECT_EQ(ModeOf(Path("Private")), 0600u);
  EXPECT_EQ(ModeOf(Path("PrivateData")), 0600u);

  auto stranger = Spawn();
  // The helper has to start as root, since only a privileged process can switch to an arbitrary
  // uid.
  ASSERT_EQ(stranger->Call("become " + std::to_string(kNobody)), "ok");
  // These probes go straight to the path, without the library's name lookup. The 0700 directory
  // already stops uid 65534 from reaching the files, so EACCES here says nothing about the files'
  // own 0600, which is why the modes are compared separately above.
  EXPECT_EQ(stranger->Call("probe-open " + Path("Private")), "EACCES");
  EXPECT_EQ(stranger->Call("probe-open " + Path("PrivateData")), "EACCES");
  EXPECT_EQ(stranger->Call("probe-list " + DirectoryPath()), "EACCES");
  EXPECT_EQ(stranger->Call("open-event Private"), "null") << "its own directory has no such event";
  // A zero timeout polls, so a lost signal fails the test at once instead of hanging it.
  EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::Obtained) << "still signalled: nobody touched it";
}

// What a case finds at the directory's path before the library looks.
enum class Planted {
  Nothing,
  OwnedByAnotherUser,
  GroupReadable,
  WorldWritable,
  LinkToPrivateDirectory,
  RegularFile,
};

struct DirectoryCase {
  const char* label;
  Planted planted;
  bool asRoot;  // the player stays root, else it becomes kPlayer
  // Octal text passed to the helper; an empty string leaves its umask alone.
  const char* umask;
  // One expectation for the event, the mapping and the attach alike: all succeed or all give null.
  bool usable;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.label; }

constexpr unsigned kPlayer = 64000;
constexpr unsigned kSomeoneElse = 64001;

// Each case runs in a helper with a private /dev/shm of its own, so what it
// plants there is seen by nobody else and goes away with the helper.
class ObjectDirectoryCheck : public KernelTest, public ::testing::WithParamInterface<DirectoryCase> {
 protected:
  // Each planted directory is wrong in one respect only: another user's keeps mode 0700, while the
  // open ones keep the right owner. A refusal therefore points at one check. For WorldWritable and
  // kPlayer the command is "plant-dir /dev/shm/vorn-64000 64000 0777".
  static std::string PlantCommand(Planted planted, const std::string& path, unsigned player) {
    const std::string owner = std::to_string(player);
    switch (planted) {
      case Planted::Nothing: return "";
      case Planted::OwnedByAnotherUser: return "plant-dir " + path + " " + std::to_string(kSomeoneElse) + " 0700";
      case Planted::GroupReadable: return "plant-dir " + path + " " + owner + " 0750";
      case Planted::WorldWritable: return "plant-dir " + path + " " + owner + " 0777";
      case Planted::LinkToPrivateDirectory: return "plant-link " + path + " " + owner;
      case Planted::RegularFile: return "plant-file " + path + " " + owner;
    }
    return "";
  }
};

TEST_P(ObjectDirectoryCheck, OnlyAPrivateDirectoryOfTheUserIsUsed) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to play other users and plant their directories";
  }
  const DirectoryCase& c = GetParam();
  auto player = Spawn();
  // This comes before any planting, because a mount made later would hide what was planted, and
  // before "become", because mounting needs privilege.
  const std::string mounted = player->Call("small-shm 64");
  if (mounted != "ok") {
    GTEST_SKIP() << "no private mount namespace here: " << mounted;
  }
  const unsigned user = c.asRoot ? 0 : kPlayer;
  // The uid is part of the path, so a player that becomes 64000 looks at /dev/shm/vorn-64000 and
  // one that stays root at /dev/shm/vorn-0.
  const std::string path = "/dev/shm/vorn-" + std::to_string(user);
  const std::string plant = PlantCommand(c.planted, path, user);
  // Planting is done while the helper is still root, as an ordinary user cannot give a directory
  // to someone else.
  if (!plant.empty()) {
    ASSERT_EQ(player->Call(plant), "ok");
  }
  if (!c.asRoot) {
    ASSERT_EQ(player->Call("become " + std::to_string(kPlayer)), "ok");
  }
  // Set after planting, so it bears only on what the library creates. Under 0277 a plain creation
  // with 0700 would end as 0500 and one with 0600 as 0400; the stat checks below still expect 700
  // and 600.
  if (c.umask[0] != '\0') {
    ASSERT_EQ(player->Call(std::string("umask ") + c.umask), "ok");
  }
  const std::string expected = c.usable ? "ok" : "null";
  EXPECT_EQ(player->Call("create-event Probe 0"), expected);
  EXPECT_EQ(player->Call("create-mapping ProbeData"), expected);
  EXPECT_EQ(player->Call("attach 0 64 1"), expected);
  if (c.usable) {
    const std::string owner = " " + std::to_string(user);
    // The reply is the octal mode without a leading zero, then the owner, as in "700 64000".
    EXPECT_EQ(player->Call("stat " + path), "700" + owner);
    EXPECT_EQ(player->Call("stat " + path + "/" + ns_ + "Probe"), "600" + owner);
    EXPECT_EQ(player->Call("stat " + path + "/" + ns_ + "ProbeData"), "600" + owner);
  }
}

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores. The root variants matter because root passes ordinary permission checks: a
// refusal there has to come from an explicit check of owner, mode or file type.
INSTANTIATE_TEST_SUITE_P(
    Kernel, ObjectDirectoryCheck,
    ::testing::Values(DirectoryCase{"MadeByTheLibrary", Planted::Nothing, false, "", true},
                      DirectoryCase{"MadeByTheLibraryForRoot", Planted::Nothing, true, "", true},
                      DirectoryCase{"MadeUnderATightUmask", Planted::Nothing, false, "0277", true},
                      DirectoryCase{"OwnedByAnotherUser", Planted::OwnedByAnotherUser, false, "", false},
                      // Root could use it; only the owner check refuses it.
                      DirectoryCase{"RootsOwnedByAnotherUser", Planted::OwnedByAnotherUser, true, "", false},
                      DirectoryCase{"GroupReadable", Planted::GroupReadable, false, "", false},
                      DirectoryCase{"WorldWritable", Planted::WorldWritable, false, "", false},
                      DirectoryCase{"RootsWorldWritable", Planted::WorldWritable, true, "", false},
                      DirectoryCase{"SymlinkToAPrivateDirectory", Planted::LinkToPrivateDirectory, false, "", false},
                      DirectoryCase{"RootsSymlinkToAPrivateDirectory", Planted::LinkToPrivateDirectory, true, "",
                                    false},
                      DirectoryCase{"RegularFile", Planted::RegularFile, false, "", false}),
    [](const auto& info) { return std::string(info.param.label); });

// With XDG_RUNTIME_DIR naming a private directory of the user, the objects
// live in its "vorn" directory, and what another user planted at the
// /dev/shm path does not matter; a runtime directory that is not the user's
// own private one is passed over for the /dev/shm path.
struct RuntimeDirectoryCase {
  const char* label;
  unsigned runtimeOwner;  // kPlayer or kSomeoneElse
  const char* runtimeMode;
  bool plantedAtShm;  // another user's directory at /dev/shm/vorn-<uid>
  bool usable;
  // Read only when usable is true; a refused case has no objects to locate.
  bool inRuntime;  // the objects are in $XDG_RUNTIME_DIR/vorn
};

void PrintTo(const RuntimeDirectoryCase& c, std::ostream* os) { *os << c.label; }

class RuntimeDirectory : public KernelTest, public ::testing::WithParamInterface<RuntimeDirectoryCase> {};

TEST_P(RuntimeDirectory, APrivateRuntimeDirectoryOfTheUserIsUsedFirst) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to play other users and plant their directories";
  }
  const RuntimeDirectoryCase& c = GetParam();
  auto player = Spawn();
  const std::string mounted = player->Call("small-shm 64");
  if (mounted != "ok") {
    GTEST_SKIP() << "no private mount namespace here: " << mounted;
  }
  const std::string shm = "/dev/shm/vorn-" + std::to_string(kPlayer);
  // Placed under the helper's private /dev/shm, so it too vanishes with the helper.
  const std::string runtime = "/dev/shm/run-" + std::to_string(kPlayer);
  if (c.plantedAtShm) {
    ASSERT_EQ(player->Call("plant-dir " + shm + " " + std::to_string(kSomeoneElse) + " 0700"), "ok");
  }
  ASSERT_EQ(player->Call("plant-dir " + runtime + " " + std::to_string(c.runtimeOwner) + " " + c.runtimeMode), "ok");
  // The variable has to be in place before the first creation below, which is where the choice of
  // directory shows.
  ASSERT_EQ(player->Call("setenv XDG_RUNTIME_DIR " + runtime), "ok");
  ASSERT_EQ(player->Call("become " + std::to_string(kPlayer)), "ok");
  const std::string expected = c.usable ? "ok" : "null";
  EXPECT_EQ(player->Call("create-event Probe 0"), expected);
  EXPECT_EQ(player->Call("attach 0 64 1"), expected);
  if (c.usable) {
    const std::string owner = " " + std::to_string(kPlayer);
    // With mode 0700 and owner 64000 the objects are expected in /dev/shm/run-64000/vorn; with
    // mode 0755 they are expected in /dev/shm/vorn-64000.
    const std::string directory = c.inRuntime ? runtime + "/vorn" : shm;
    EXPECT_EQ(player->Call("stat " + directory), "700" + owner);
    EXPECT_EQ(player->Call("stat " + directory + "/" + ns_ + "Probe"), "600" + owner);
  }
}

// The last case shows that the fallback gets no leniency: 0755 rules out the runtime directory,
// the /dev/shm path belongs to 64001, and creation gives null.
INSTANTIATE_TEST_SUITE_P(
    Kernel, RuntimeDirectory,
    ::testing::Values(
        RuntimeDirectoryCase{"AnotherUsersShmDirectoryWithAPrivateRuntimeDirectory", kPlayer, "0700", true, true, true},
        RuntimeDirectoryCase{"APrivateRuntimeDirectoryAlone", kPlayer, "0700", false, true, true},
        RuntimeDirectoryCase{"AnOpenRuntimeDirectoryIsPassedOver", kPlayer, "0755", false, true, false},
        RuntimeDirectoryCase{"AnotherUsersRuntimeDirectoryIsPassedOver", kSomeoneElse, "0700", false, true, false},
        RuntimeDirectoryCase{"PassedOverToAnotherUsersShmDirectoryIsRefused", kPlayer, "0755", true, false, false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- VORN_NAMESPACE ---------------------------------------------------------------

struct NamespaceCase {
  const char* label;
  // A std::string, so that the cases at the length limit can be built from a count.
  std::string value;
  bool valid;
};

void PrintTo(const NamespaceCase& c, std::ostream* os) { *os << c.label; }

class Namespaces : public KernelTest, public ::testing::WithParamInterface<NamespaceCase> {};

TEST_P(Namespaces, OnlyAPortablePrefixOfAtMost64IsApplied) {
  const NamespaceCase& c = GetParam();
  // Started with the case's own prefix in place of the fixture's.
  HelperProcess process(c.value);
  // The pid keeps concurrent runs apart, which matters most for the empty prefix, where the bare
  // name lands in the user's real directory.
  const std::string name = "NsProbe" + std::to_string(getpid());
  EXPECT_EQ(process.Call("namespace-valid"), c.valid ? "1" : "0");
  EXPECT_EQ(process.Call("create-event " + name + " 0"), c.valid ? "ok" : "null");
  EXPECT_EQ(process.Call("create-mapping " + name + "Data"), c.valid ? "ok" : "null");
  if (c.valid) {
    // For the prefix "Az09_.-" and pid 123 the file is "Az09_.-NsProbe123", with no separator
    // added.
    EXPECT_TRUE(PathExists(DirectoryPath() + "/" + c.value + name)) << "prefix + name";
  } else {
    // A bad prefix is neither trimmed nor dropped in favour of bare names: opening and attaching
    // fail as creation does.
    EXPECT_EQ(process.Call("open-event " + name), "null");
    EXPECT_EQ(process.Call("attach 0 64 1"), "null");
  }
}

// Lengths 64 and 65 sit on either side of the limit. The non-ASCII case is one accented letter in
// two UTF-8 bytes, and an empty prefix counts as valid.
INSTANTIATE_TEST_SUITE_P(Kernel, Namespaces,
                         ::testing::Values(NamespaceCase{"Slash", "a/b", false}, NamespaceCase{"Space", "a b", false},
                                           NamespaceCase{"NonAscii", "ns\xc3\xa9", false},
                                           NamespaceCase{"SixtyFiveCharacters", std::string(65, 'n'), false},
                                           NamespaceCase{"SixtyFourCharacters", std::string(64, 'n'), true},
                                           NamespaceCase{"Empty", "", true},
                                           NamespaceCase{"EveryKindOfCharacter", "Az09_.-", true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::platform

// Processes killed while they hold objects, and fork: what the others and
// the next process find.
#include "kernel_posix_fixture.h"

namespace vorn::platform {
namespace {

// ---- processes killed while holding objects -------------------------------------

const char* const kHeldObjects[] = {"Killed", "KilledData", "Vorn4848Table"};

void HoldEverything(HelperProcess& process, bool create) {
  ASSERT_EQ(process.Call(create ? "create-event Killed 1" : "open-event Killed"), "ok");
  ASSERT_EQ(process.Call("create-mapping KilledData"), "ok");
  ASSERT_EQ(process.Call("map KilledData any"), "ok");
  ASSERT_EQ(process.Call("write KilledData 0 99"), "ok");
  ASSERT_EQ(process.Call("attach 0 64 1"), "ok");
}

TEST_F(KernelTest, KilledHolderLeavesNothingOnceTheOthersAreGone) {
  auto victim = Spawn();
  auto survivor = Spawn();
  ASSERT_NO_FATAL_FAILURE(HoldEverything(*victim, true));
  ASSERT_NO_FATAL_FAILURE(HoldEverything(*survivor, false));
  victim->Kill();
  EXPECT_EQ(survivor->Call("wait Killed 0"), "obtained");
  EXPECT_EQ(survivor->Call("read KilledData 0"), "99");
  for (const char* name : kHeldObjects) {
    EXPECT_TRUE(Exists(name)) << name;
  }
  EXPECT_EQ(survivor->Finish(), 0);
  for (const char* name : kHeldObjects) {
    EXPECT_FALSE(Exists(name)) << name;
  }
}

TEST_F(KernelTest, ObjectsOfAKilledLastHolderAreSweptByTheNextProcess) {
  auto victim = Spawn();
  ASSERT_NO_FATAL_FAILURE(HoldEverything(*victim, true));
  for (const char* name : kHeldObjects) {
    ASSERT_TRUE(Exists(name)) << name;
  }
  victim->Kill();
  auto next = Spawn();
  EXPECT_EQ(next->Call("create-event Unrelated 0"), "ok") << "its first use of the directory";
  for (const char* name : kHeldObjects) {
    EXPECT_FALSE(Exists(name)) << name;
  }
}

TEST_F(KernelTest, ObjectsOfAKilledLastHolderAreReplacedByTheNextCreate) {
  EventHandle first = MakeEvent("FirstUse", false);  // the directory exists and was swept
  ASSERT_TRUE(first);
  auto victim = Spawn();
  ASSERT_NO_FATAL_FAILURE(HoldEverything(*victim, true));
  ASSERT_EQ(victim->Call("create-event KilledOpened 1"), "ok");
  victim->Kill();

  EXPECT_EQ(OpenNamedEvent(L"KilledOpened"), nullptr) << "nobody holds it: it is gone";
  EXPECT_FALSE(Exists("KilledOpened"));
  EventHandle event = MakeEvent("Killed", false);
  ASSERT_TRUE(event);
  EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::TimedOut) << "new, not the dead one's signalled event";
  MappingHandle mapping = MakeMapping("KilledData");
  ViewHandle view(MapView(mapping.get(), Placement::Anywhere));
  ASSERT_TRUE(view);
  EXPECT_EQ(WordAt(view.get(), 0).load(), 0u);
  void* table = AttachSharedTable(0, 64, 1, InitialiseTestTable);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(g_tableInitRuns.load(), 1);
  DetachSharedTable(0);
}

// ---- fork -----------------------------------------------------------------------

// Runs `child` in a forked child and returns its exit code.
int InForkedChild(const std::function<int()>& child) {
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(child());
  }
  return pid < 0 ? -1 : Reap(pid, kReplyTimeoutMs);
}

TEST_F(KernelTest, ChildClosingAnInheritedHandleLeavesTheParentHolding) {
  EventHandle event = MakeEvent("Inherited", false);
  ASSERT_TRUE(event);
  Event* inherited = event.get();
  EXPECT_EQ(InForkedChild([inherited] {
              SignalEvent(inherited);  // the handle still works in the child
              CloseEvent(inherited);
              return 0;
            }),
            0);
  EXPECT_TRUE(Exists("Inherited"));
  EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::Obtained) << "the child's signal";
  auto other = Spawn();
  EXPECT_EQ(other->Call("open-event Inherited"), "ok");
}

// A child inherits its parent's open file descriptions; if it kept them, an
// object of a parent that died would stay held for as long as the child lives.
TEST_F(KernelTest, ForkedChildDoesNotKeepTheObjectsOfItsDeadParent) {
  EventHandle first = MakeEvent("FirstUse", false);  // the directory exists and was swept
  ASSERT_TRUE(first);
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const int parentCode = InForkedChild([&release] {
    if (CreateNamedEvent(L"Orphaned", true) == nullptr) {
      return 1;
    }
    const pid_t lingering = fork();
    if (lingering == 0) {
      char byte = 0;
      _exit(read(release[0], &byte, 1) == 1 ? 0 : 1);
    }
    return lingering > 0 ? 0 : 2;  // then _exit, as if killed: no exit handlers
  });
  ASSERT_EQ(parentCode, 0);
  auto other = Spawn();
  EXPECT_EQ(other->Call("open-event Orphaned"), "null") << "nobody holds it any more";
  EXPECT_FALSE(Exists("Orphaned"));
  EXPECT_EQ(write(release[1], "x", 1), 1);
  close(release[0]);
  close(release[1]);
}

}  // namespace
}  // namespace vorn::platform

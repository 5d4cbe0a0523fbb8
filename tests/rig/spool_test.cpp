// The publisher's spool: first in, first out across its memory and its
// file, bounded by both budgets, and nothing of it left on disk.
#include "spool.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace vorn::rig {
namespace {

SpoolEntry Entry(int n, std::size_t payload = 100) {
  SpoolEntry e;
  e.subject = "vorn.r.h.d.data";
  e.messageId = "h.d.1." + std::to_string(n);
  e.payload.assign(payload, static_cast<std::uint8_t>(n));
  return e;
}

class RigSpool : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-spool-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Pops everything, answering the message ids in order.
std::vector<std::string> Drain(Spool& spool) {
  std::vector<std::string> ids;
  for (int i = 0; i < 100000 && !spool.empty(); ++i) {
    const SpoolEntry* front = spool.Front();
    if (front == nullptr) break;
    ids.push_back(front->messageId);
    EXPECT_EQ(front->payload.size(), 100u);
    spool.Pop();
  }
  return ids;
}

TEST_F(RigSpool, KeepsTheOrderAcrossMemoryAndFileAndRefusesPastBothBudgets) {
  const std::size_t one = Entry(0).bytes();
  Spool spool(3 * one, 5 * (one + 12), dir_);
  int pushed = 0;
  for (int n = 0; n < 20; ++n) {
    if (!spool.Push(Entry(n))) break;
    ++pushed;
  }
  EXPECT_EQ(pushed, 3 + 5);
  EXPECT_GT(spool.fileBytes(), 0u);
  // Nothing of the file shows in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  // Two out, two more in: they go behind the file's.
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(spool.Front(), nullptr);
    spool.Pop();
  }
  std::vector<std::string> ids = Drain(spool);
  std::vector<std::string> expected;
  for (int n = 2; n < 8; ++n) expected.push_back("h.d.1." + std::to_string(n));
  EXPECT_EQ(ids, expected);
  EXPECT_TRUE(spool.empty());
  EXPECT_EQ(spool.fileBytes(), 0u);
  // Empty again, it takes as many as at first.
  pushed = 0;
  for (int n = 0; n < 20 && spool.Push(Entry(n)); ++n) ++pushed;
  EXPECT_EQ(pushed, 8);
  EXPECT_EQ(spool.unreadable(), 0u);
}

TEST_F(RigSpool, LaterEntriesFollowTheFileEvenWhenMemoryHasRoomAgain) {
  const std::size_t one = Entry(0).bytes();
  Spool spool(2 * one, 100 * one, dir_);
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(spool.Push(Entry(n)));
  spool.Front();
  spool.Pop();
  spool.Front();
  spool.Pop();
  ASSERT_TRUE(spool.Push(Entry(4)));
  EXPECT_EQ(Drain(spool), (std::vector<std::string>{"h.d.1.2", "h.d.1.3", "h.d.1.4"}));
}

TEST(RigSpoolMemory, WithoutADirectoryItHoldsTheMemoryBudgetOnly) {
  const std::size_t one = Entry(0).bytes();
  Spool spool(2 * one, 1 << 20, "");
  EXPECT_TRUE(spool.Push(Entry(0)));
  EXPECT_TRUE(spool.Push(Entry(1)));
  EXPECT_FALSE(spool.Push(Entry(2)));
  EXPECT_EQ(spool.entries(), 2u);
}

}  // namespace
}  // namespace vorn::rig

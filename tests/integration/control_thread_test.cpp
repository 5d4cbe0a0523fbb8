// The control thread's error codes in LinkStatus, each from the fault of a
// device the test plays itself. The device answers the first connection in
// full, so the open completes; then the test ends that link and sends a
// command (which ends the connection with its own code); the next connection
// fails at the step the case names, and the one after it is answered in full
// again. A watcher samples LinkStatus meanwhile: a code stays there from the
// failed step until the next connect clears it, about a second later.
//
// After the open, the test shortens the family's link time-out, which bounds
// the thread's waits for a reply, below what Open allows, so that a reply
// that never comes is given up within a second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/link_packet.h"
#include "sim_radio.h"
#include "test_seam.h"

namespace vorn {
namespace {

using testing::LoopbackPeer;
using testing::Packet;

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
constexpr std::int32_t kShortLinkTimeout = 1000;
constexpr std::uint64_t kPeerAddress = 0x00A0B0C0D0E2;
constexpr std::uint32_t kClass4848 = 0x882000;

Packet AsPacket(const LinkPacket& p) {
  Packet out;
  std::memcpy(out.data(), p.bytes, out.size());
  return out;
}

// The acknowledgement of any packet; as the answer to a ParamReadRequest it
// carries a plain 4848 device.
Packet Answer(const Packet& in) {
  LinkPacket ack{};
  ack.setD(126, kAckMarker);
  if (LinkPacket::FromBytes(in.data()).d(0) == 0) {
    ack.setW(4, 0x4848);
    ack.setW(5, 1);
    ack.setW(7, 16);
    ack.setW(8, 2);
  }
  return AsPacket(ack);
}

// What the device does on one connection: it answers `answered` packets,
// reads `unanswered` more, then (with `untilDropped`, once the test drops the
// link) closes the link, or resets it.
struct Connection {
  int answered;
  int unanswered;
  bool reset;
  bool untilDropped;
};

// A device of the test's making in a thread of its own, playing its
// connections one after another and staying on the last one.
class PlayedDevice {
 public:
  explicit PlayedDevice(std::vector<Connection> plays)
      : peer_(kPeerAddress, kClass4848), plays_(std::move(plays)), thread_([this] { Play(); }) {}
  ~PlayedDevice() {
    done_ = true;
    thread_.join();
  }
  void DropLink() { drop_ = true; }
  bool failed() const { return failed_.load(); }

 private:
  void Play() {
    try {
      for (std::size_t i = 0; i < plays_.size(); ++i) {
        if (!PlayOne(plays_[i], i + 1 == plays_.size())) return Fail();
        if (done_.load()) return;
      }
    } catch (const std::exception&) {
      Fail();
    }
  }
  bool PlayOne(const Connection& play, bool last) {
    if (!peer_.AwaitHost()) return false;
    Packet in;
    for (int n = 0; n < play.answered; ++n) {
      if (!peer_.Receive(in)) return false;
      peer_.Send(Answer(in));
    }
    for (int n = 0; n < play.unanswered; ++n) {
      if (!peer_.Receive(in)) return false;
    }
    while ((play.untilDropped || last) && !drop_.load() && !done_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    drop_ = false;
    if (play.reset) {
      peer_.ResetConnection();
    } else {
      peer_.CloseConnection();
    }
    return true;
  }
  void Fail() { failed_ = true; }

  LoopbackPeer peer_;
  std::vector<Connection> plays_;
  std::atomic<bool> drop_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;  // last: starts once everything above exists
};

// Samples LinkStatus every millisecond and keeps the codes it saw.
class StatusWatcher {
 public:
  StatusWatcher() : thread_([this] { Watch(); }) {}
  ~StatusWatcher() { Finish(); }
  std::set<std::int32_t> Finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return Seen();
  }
  std::set<std::int32_t> Seen() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }

 private:
  void Watch() {
    while (!done_.load()) {
      const std::int32_t status = Load(testing::TableOf(FamilyId::Adc4848).LinkStatus[0]);
      if (status != 0) {
        std::lock_guard<std::mutex> hold(lock_);
        seen_.insert(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::atomic<bool> done_{false};
  std::mutex lock_;
  std::set<std::int32_t> seen_;
  std::thread thread_;
};

std::uint32_t OpenDevice() {
  if (VornOpen_4848(0, 0, 0, 0xFF) != ResultRefused) return 1;
  if (VornOpen_4848(0, 0, 0, 1) != ResultOk) return 2;
  return VornOpen_4848(0, kLinkTimeout, kTimeout, 0);
}

struct StatusCase {
  const char* name;
  Connection second;  // the connection after the one the command ended
  std::set<std::int32_t> codes;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class ControlThreadStatus : public ::testing::TestWithParam<StatusCase> {
 protected:
  void SetUp() override { testing::SeamReset(FamilyId::Adc4848); }
  void TearDown() override { VornClose_4848(0, kTimeout); }
};

TEST_P(ControlThreadStatus, EachFaultOfAConnectionLeavesItsCode) {
  const StatusCase& c = GetParam();
  const Connection full{2, 0, false, true};
  PlayedDevice device({full, c.second, full});
  ASSERT_EQ(OpenDevice(), ResultOk);
  Store(testing::TableOf(FamilyId::Adc4848).LinkTimeout, kShortLinkTimeout);
  StatusWatcher watcher;
  device.DropLink();
  DeviceData record{};
  EXPECT_NE(VornGetInfo_4848(0, kTimeout, &record), ResultOk) << "the device never answered";
  // The connection after the next comes up after the pauses of the connect
  // steps, twice.
  for (int i = 0; i < 1000 && !(VornGetReady_4848(0) == StateReady && watcher.Seen().size() >= c.codes.size());
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(VornGetReady_4848(0), StateReady);
  EXPECT_EQ(watcher.Finish(), c.codes);
  EXPECT_FALSE(device.failed());
}

const StatusCase kStatusCases[] = {
    // The command is sent over the dropped link; its reply never comes.
    {"CommandReplyMissing", {2, 0, false, true}, {10}},
    // The link is reset as it is accepted: the ParamReadRequest's send fails.
    {"ReadRequestSendFails", {0, 0, true, false}, {10, 4}},
    // The ParamReadRequest is taken but never answered.
    {"ReadReplyMissing", {0, 1, false, false}, {10, 5}},
    // The reply comes and the link is reset: the ParamWrite's send fails.
    {"WriteSendFails", {1, 0, true, false}, {10, 7}},
    // The ParamWrite is taken but never answered.
    {"WriteReplyMissing", {1, 1, false, false}, {10, 8}},
};

INSTANTIATE_TEST_SUITE_P(Faults, ControlThreadStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn

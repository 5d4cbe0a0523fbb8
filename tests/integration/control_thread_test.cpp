// The control thread's error codes in LinkStatus, each from the fault of a
// device the test plays itself, in both families: their handshakes share the
// steps with the family's own packets, and the Osc family's read of a
// command ends at once on a link another thread has marked closed.
// The device answers the first connection in full, so the open completes;
// then the test ends that link and sends a command (the end of the link is
// noticed, code 12, and the command answers a failure); the next connection
// fails at the step the case names, and the one after it is answered in full
// again. A watcher samples LinkStatus meanwhile: a code stays there from the
// failed step until the next connect clears it, about a second later.
//
// A stop between the handshake's two exchanges is placed by a hook of the
// control thread, right after the device's answer to the ParamReadRequest.
//
// After the open, the test shortens the family's link time-out, which bounds
// the thread's waits for a reply, below what Open allows, so that a reply
// that never comes is given up within two seconds (and one that comes, on a
// loaded machine, is still waited for).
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

#include "engine/test_hooks.h"
#include "protocol/link_packet.h"
#include "family_exports.h"
#include "sim_radio.h"
#include "test_seam.h"
#include "link/slot_links.h"
#include "link/test_hooks.h"

namespace vorn {
namespace {

using testing::LoopbackPeer;
using testing::Packet;

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
constexpr std::int32_t kShortLinkTimeout = 2000;
constexpr std::uint64_t kPeerAddress = 0x00A0B0C0D0E2;

using testing::FamilyExports;
const FamilyExports& k4848 = testing::Exports4848();
const FamilyExports& kOsc = testing::ExportsOsc();

// Word 4 of the parameter answer of a plain device of the family.
std::uint16_t IdentityOf(const FamilyExports& family) { return family.id == FamilyId::Osc ? 0x0705 : 0x4848; }

Packet AsPacket(const LinkPacket& p) {
  Packet out;
  std::memcpy(out.data(), p.bytes, out.size());
  return out;
}

// The acknowledgement of any packet; as the answer to a ParamReadRequest it
// carries a plain device of the family.
Packet Answer(const Packet& in, std::uint16_t identity) {
  LinkPacket ack{};
  ack.setD(126, kAckMarker);
  if (LinkPacket::FromBytes(in.data()).d(0) == 0) {
    ack.setW(4, identity);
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
  PlayedDevice(const FamilyExports& family, std::vector<Connection> plays)
      : peer_(kPeerAddress, family.classOfDevice),
        identity_(IdentityOf(family)),
        plays_(std::move(plays)),
        thread_([this] { Play(); }) {}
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
      peer_.Send(Answer(in, identity_));
    }
    for (int n = 0; n < play.unanswered; ++n) {
      if (!peer_.Receive(in)) return false;
    }
    while ((play.untilDropped || last) && !drop_.load() && !done_.load()) {
      // On its last connection the device answers whatever else comes, as a
      // working device does: a request the application gave up on may still
      // reach it there on a slow machine.
      if (last && peer_.Readable(0) && peer_.Receive(in)) peer_.Send(Answer(in, identity_));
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
  const std::uint16_t identity_;
  std::vector<Connection> plays_;
  std::atomic<bool> drop_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;  // last: starts once everything above exists
};

// Samples LinkStatus every millisecond and keeps the codes it saw.
class StatusWatcher {
 public:
  explicit StatusWatcher(FamilyId family) : family_(family), thread_([this] { Watch(); }) {}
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
      const std::int32_t status = Load(testing::TableOf(family_).slots[0].LinkStatus);
      if (status != 0) {
        std::lock_guard<std::mutex> hold(lock_);
        seen_.insert(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const FamilyId family_;
  std::atomic<bool> done_{false};
  std::mutex lock_;
  std::set<std::int32_t> seen_;
  std::thread thread_;
};

struct StatusCase {
  const char* name;
  const FamilyExports* family;
  Connection second;  // the connection after the one the command ended
  std::set<std::int32_t> codes;
  // Instead of dropping the link, the device takes the command without an
  // answer on a link that another thread has marked closed (as it is from the
  // start of a close); the device lets the connection go once the command
  // has answered.
  bool markedClosed = false;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class ControlThreadStatus : public ::testing::TestWithParam<StatusCase> {
 protected:
  void SetUp() override { testing::SeamReset(GetParam().family->id); }
  void TearDown() override { GetParam().family->Close(0, kTimeout); }
};

TEST_P(ControlThreadStatus, EachFaultOfAConnectionLeavesItsCode) {
  const StatusCase& c = GetParam();
  const FamilyExports& family = *c.family;
  const Connection full{2, 0, false, true};
  PlayedDevice device(family, c.markedClosed ? std::vector{full, full} : std::vector{full, c.second, full});
  ASSERT_TRUE(testing::SwitchOnAndOpen(family, 0, kLinkTimeout, kTimeout));
  Store(testing::TableOf(family.id).LinkTimeout, kShortLinkTimeout);
  StatusWatcher watcher(family.id);
  if (c.markedClosed) {
    link::hooks::LinkSeam::MarkDown(LinkSocket(DriverFor(family.id), 0));
  } else {
    device.DropLink();
  }
  DeviceData record{};
  EXPECT_NE(family.GetInfo(0, kTimeout, &record), ResultOk) << "the device never answered";
  if (c.markedClosed) device.DropLink();
  // The connection after the next comes up after the pauses of the connect
  // steps, twice; the limit only keeps a thread that never gets there from
  // hanging the test.
  for (int i = 0; i < 3000 && !(family.GetReady(0) == StateReady && watcher.Seen().size() >= c.codes.size()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(family.GetReady(0), StateReady);
  EXPECT_EQ(watcher.Finish(), c.codes);
  EXPECT_FALSE(device.failed());
}

const StatusCase kStatusCases[] = {
    // The link ends under the command: its end is noticed, not waited out.
    {"LinkEndedUnderACommand", &k4848, {2, 0, false, true}, {12}},
    // The link is reset as it is accepted: the ParamReadRequest's send fails.
    {"ReadRequestSendFails", &k4848, {0, 0, true, false}, {12, 4}},
    // The ParamReadRequest is taken but never answered.
    {"ReadReplyMissing", &k4848, {0, 1, false, false}, {12, 5}},
    // The reply comes and the link is reset: the ParamWrite's send fails.
    {"WriteSendFails", &k4848, {1, 0, true, false}, {12, 7}},
    // The ParamWrite is taken but never answered.
    {"WriteReplyMissing", &k4848, {1, 1, false, false}, {12, 8}},
    // The same faults of an Osc device.
    {"OscLinkEndedUnderACommand", &kOsc, {2, 0, false, true}, {12}},
    {"OscReadRequestSendFails", &kOsc, {0, 0, true, false}, {12, 4}},
    {"OscReadReplyMissing", &kOsc, {0, 1, false, false}, {12, 5}},
    {"OscWriteSendFails", &kOsc, {1, 0, true, false}, {12, 7}},
    {"OscWriteReplyMissing", &kOsc, {1, 1, false, false}, {12, 8}},
    // On a link marked closed the Osc thread gives the command up at once
    // instead of waiting out LinkTimeout, and rebuilds the link as after any
    // end of it. (In the 4848 family the link supervisor takes such a link
    // over and reconnects.)
    {"OscCommandOnALinkMarkedClosed", &kOsc, {}, {12}, true},
};

INSTANTIATE_TEST_SUITE_P(Faults, ControlThreadStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop request that comes between the handshake's read of the device's
// parameters and its ParamWrite ends the connection with code 6 before the
// write; the thread then ends, and a first open answers 0x700 | 6.
FamilyId g_stoppedFamily = FamilyId::Adc4848;

void RaiseControlStop() { Store(testing::TableOf(g_stoppedFamily).slots[0].Control.Stop, 1); }

class ControlThreadStop : public ::testing::TestWithParam<const FamilyExports*> {
 protected:
  void SetUp() override { testing::SeamReset(GetParam()->id); }
  void TearDown() override {
    engine::hooks::afterParameterRead = nullptr;
    GetParam()->Close(0, kTimeout);
  }
};

TEST_P(ControlThreadStop, AStopBetweenTheHandshakesReadAndWriteLeavesCode6) {
  const FamilyExports& family = *GetParam();
  PlayedDevice device(family, {{1, 0, false, false}});  // answers the read; the write never comes
  ASSERT_TRUE(testing::SwitchOn(family));
  g_stoppedFamily = family.id;
  engine::hooks::afterParameterRead = RaiseControlStop;
  EXPECT_EQ(family.Open(0, kLinkTimeout, kTimeout, 0), ResultControlFailed | 6u);
  EXPECT_EQ(Load(testing::TableOf(family.id).slots[0].LinkStatus), 6);
  EXPECT_EQ(family.GetReady(0), StateClosed);
  EXPECT_FALSE(device.failed());
}

INSTANTIATE_TEST_SUITE_P(Families, ControlThreadStop, testing::BothFamilies(), testing::FamilyParamName);

}  // namespace
}  // namespace vorn

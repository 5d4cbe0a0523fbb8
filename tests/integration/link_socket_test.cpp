// CBthSocket over a real loopback connection through the simulated radio,
// with the device played by the test: counts, histories, acknowledgement
// flow control (its pause holding no lock) and the hold of SendPacket while
// the device streams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "link/bth_socket.h"
#include "link/discovery.h"
#include "link/test_hooks.h"
#include "platform/kernel.h"
#include "protocol/link_packet.h"
#include "sim_radio.h"

namespace vorn {
namespace {

using testing::LoopbackPeer;
using testing::Packet;

constexpr std::uint64_t kDeviceAddress = 0x00A0B0C0D0E1;
constexpr std::uint32_t kClass4848 = 0x882000;
constexpr int kPacket = static_cast<int>(kLinkPacketBytes);

Packet AckPacket(std::uint16_t answer = 0) {
  LinkPacket p{};
  p.setW(10, answer);
  p.setD(126, kAckMarker);
  return std::to_array(p.bytes);
}

Packet SamplePacket(std::uint64_t counter) {
  LinkPacket p{};
  p.setW(0, 0x1111);
  p.setD(126, static_cast<std::uint32_t>(counter));
  p.setD(127, static_cast<std::uint32_t>(counter >> 32));
  return std::to_array(p.bytes);
}

// A SamplePacket whose first two samples are 0: with the counter 131073
// (low half 0x00020001) it looks like an AckPacket.
Packet ZeroStartSamplePacket(std::uint64_t counter) {
  LinkPacket p{};
  p.setW(2, 0x2222);
  p.setD(126, static_cast<std::uint32_t>(counter));
  p.setD(127, static_cast<std::uint32_t>(counter >> 32));
  return std::to_array(p.bytes);
}

LinkPacket HostPacket(std::uint16_t firstWord, std::uint16_t marker) {
  LinkPacket p{};
  p.setW(0, firstWord);
  p.setW(7, marker);
  return p;
}

// Bounded wait until at least `bytes` are waiting on the socket.
bool AwaitBytes(CBthSocket& link, std::uint32_t bytes) {
  for (int i = 0; i < testing::kPeerPatienceMs; ++i) {
    std::uint32_t waiting = 0;
    if (platform::BytesWaiting(link.socket(), waiting) == 0 && waiting >= bytes) return true;
    platform::SleepMs(1);
  }
  return false;
}

class LinkSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = std::make_unique<LoopbackPeer>(kDeviceAddress, kClass4848);
    const SocketAddressBytes address = MakeSocketAddress(kDeviceAddress);
    auto connected = std::async(std::launch::async, [&] { return link->ConnectLink(address.bytes); });
    ASSERT_TRUE(peer->AwaitHost());
    ASSERT_EQ(connected.get(), 0);
    ASSERT_EQ(link->CountsNow().connected, 1);
  }

  // Makes the peer send `packets` back to back and has the link read them
  // in one call.
  int ReadAll(std::initializer_list<Packet> packets) {
    for (const Packet& p : packets) peer->Send(p);
    const auto bytes = static_cast<std::uint32_t>(packets.size() * kLinkPacketBytes);
    if (!AwaitBytes(*link, bytes)) return -2;
    return link->ReceivePackets(buffer, static_cast<int>(bytes));
  }

  std::unique_ptr<CBthSocket> link = std::make_unique<CBthSocket>();
  std::unique_ptr<LoopbackPeer> peer;
  alignas(8) std::uint8_t buffer[4 * kLinkPacketBytes] = {};
};

TEST_F(LinkSocket, SendsWholePacketsAndCountsTheAcknowledgedKinds) {
  const LinkPacket command = HostPacket(0x0042, 1);
  const LinkPacket output = HostPacket(kOutputPacketWord, 2);
  ASSERT_EQ(link->SendPacket(command.bytes), kPacket);
  ASSERT_EQ(link->SendPacket(output.bytes), kPacket);
  Packet received;
  ASSERT_TRUE(peer->Receive(received));
  EXPECT_EQ(LinkPacket::FromBytes(received.data()).w(7), 1);
  ASSERT_TRUE(peer->Receive(received));
  EXPECT_EQ(LinkPacket::FromBytes(received.data()).w(7), 2);

  EXPECT_EQ(link->CountsNow().txCount, 2u);
  EXPECT_EQ(link->CountsNow().sentTotal, 2);
  EXPECT_EQ(link->CountsNow().txAckable, 1) << "the OutputPacket is not acknowledged";
  EXPECT_EQ(link->CountsNow().unacked, 1);
  EXPECT_EQ(link->CountsNow().awaitingAck, 1);
  EXPECT_EQ(link->CountsNow().txSlot, 2);
  EXPECT_EQ(LinkPacket::FromBytes(link->SentHistory()[1]).w(7), 1);
  EXPECT_EQ(LinkPacket::FromBytes(link->SentHistory()[2]).w(7), 2);
}

TEST_F(LinkSocket, AcknowledgementsReleasePacketsAndPauseBeforeTheNextPacket) {
  const LinkPacket command = HostPacket(0x0042, 1);
  ASSERT_EQ(link->SendPacket(command.bytes), kPacket);
  ASSERT_EQ(link->SendPacket(command.bytes), kPacket);
  ASSERT_EQ(link->CountsNow().unacked, 2);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(ReadAll({AckPacket(7), AckPacket(8)}), 2 * kPacket);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Each acknowledgement is followed by the protocol's 50 ms pause.
  EXPECT_GE(elapsed, std::chrono::milliseconds(100));
  EXPECT_EQ(link->CountsNow().unacked, 0);
  EXPECT_EQ(link->CountsNow().ackCount, 2);
  EXPECT_EQ(link->CountsNow().awaitingAck, 0);
  EXPECT_EQ(link->CountsNow().peerStreaming, 0) << "an AckPacket is not streaming data";
  EXPECT_EQ(link->CountsNow().rxCount, 1u) << "one read";
  EXPECT_EQ(LinkPacket::FromBytes(link->ReadHistory()[1]).w(10), 7) << "the first 512 bytes of the read";
}

TEST_F(LinkSocket, AnAcknowledgementReadBeforeItsPacketWasCountedGoesBelowZero) {
  ASSERT_EQ(ReadAll({AckPacket()}), kPacket);
  EXPECT_EQ(link->CountsNow().unacked, -1);
}

// The device may answer a counted packet, and another thread read that
// answer, before SendCounted has returned: the packet is counted before it
// goes out, so the answer releases it and nothing is left awaited. (Counted
// after the write, the answer would take the count below zero first and the
// link would then wait for an answer that had already come, with no reader
// looking again.)
struct Answering {
  CBthSocket* link;
  LoopbackPeer* peer;
} answering{};

void ReadTheAnswerAtOnce() {
  Packet received;
  if (!answering.peer->Receive(received)) return;
  answering.peer->Send(AckPacket(9));
  std::uint8_t answer[kLinkPacketBytes];
  if (AwaitBytes(*answering.link, kLinkPacketBytes)) answering.link->ReceivePackets(answer, kPacket);
}

TEST_F(LinkSocket, AnAnswerReadBeforeSendCountedReturnsReleasesItsPacket) {
  answering = {link.get(), peer.get()};
  link::hooks::afterCountedSend = &ReadTheAnswerAtOnce;
  const LinkPacket command = HostPacket(0x0042, 1);
  const int sent = link->SendCounted(command.bytes);
  link::hooks::afterCountedSend = nullptr;
  ASSERT_EQ(sent, kPacket);
  EXPECT_EQ(link->CountsNow().ackCount, 1) << "the answer was read inside the send";
  EXPECT_EQ(link->CountsNow().unacked, 0);
  EXPECT_EQ(link->CountsNow().awaitingAck, 0) << "nothing is awaited: the answer has come";
}

// The pause after an answer the control thread reads holds no lock: the
// receive thread reads the samples behind it meanwhile.
struct PauseReader {
  CBthSocket* link;
  std::atomic<int> readInsidePause{-3};  // the other reader's result, if it returned inside the pause
  std::future<int> read;                 // kept past the pause: a reader held behind it returns only after it
  alignas(8) std::uint8_t packet[kLinkPacketBytes] = {};
} pauseReader{};

void ReadDuringThePause() {
  pauseReader.read =
      std::async(std::launch::async, [] { return pauseReader.link->ReceiveWaiting(pauseReader.packet); });
  if (pauseReader.read.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
    pauseReader.readInsidePause = pauseReader.read.get();
  }
}

TEST_F(LinkSocket, ThePauseAfterAnAnswerLeavesTheLinkToTheOtherReaders) {
  const LinkPacket command = HostPacket(0x0042, 1);
  ASSERT_EQ(link->SendCounted(command.bytes), kPacket);
  peer->Send(AckPacket(7));
  peer->Send(SamplePacket(5));
  ASSERT_TRUE(AwaitBytes(*link, 2 * kLinkPacketBytes));
  pauseReader.link = link.get();
  link::hooks::duringAnswerPause = &ReadDuringThePause;
  const int answered = link->ReceiveAnswer(buffer);
  link::hooks::duringAnswerPause = nullptr;
  if (pauseReader.read.valid()) pauseReader.read.get();
  ASSERT_EQ(answered, kPacket);
  EXPECT_EQ(LinkPacket::FromBytes(buffer).w(10), 7) << "the answer";
  EXPECT_EQ(pauseReader.readInsidePause.load(), kPacket) << "the other reader was held behind the pause";
  EXPECT_EQ(LinkPacket::FromBytes(pauseReader.packet).d(126), 5u) << "the samples behind the answer";
  EXPECT_EQ(link->CountsNow().ackCount, 1);
  EXPECT_EQ(link->CountsNow().unacked, 0);
}

TEST_F(LinkSocket, ASamplePacketMarksTheDeviceAsStreaming) {
  ASSERT_EQ(ReadAll({SamplePacket(1)}), kPacket);
  EXPECT_EQ(link->CountsNow().peerStreaming, 1);
  EXPECT_EQ(link->CountsNow().ackCount, 0);
}

// What looks like an AckPacket while the device streams: the packet that
// carries the counter the stream's next SamplePacket carries is that
// SamplePacket; one that carries any other counter is an answer; once the
// stream has ended the lookalike is an answer again.
TEST_F(LinkSocket, TheNextSamplePacketOfAStreamIsNeverTakenForAnAcknowledgement) {
  constexpr std::uint64_t kLookalike = kAckMarker;
  constexpr std::uint64_t kLap = std::uint64_t{1} << 32;  // d127 = 1
  struct Step {
    const char* what;
    std::vector<Packet> read;  // one read
    bool streamEndsFirst;      // the receive thread saw the stream end before it
    std::int32_t acks;         // counted after the read
    std::uint8_t streaming;
  };
  const Step steps[] = {
      {"the packets before it", {SamplePacket(kLookalike - 2), SamplePacket(kLookalike - 1)}, false, 0, 1},
      {"the lookalike in its place", {ZeroStartSamplePacket(kLookalike)}, false, 0, 1},
      {"an answer between samples", {AckPacket(3)}, false, 1, 1},
      {"the stream goes on", {ZeroStartSamplePacket(kLookalike + 1)}, false, 1, 1},
      {"a lookalike out of its place", {ZeroStartSamplePacket(kLookalike)}, false, 2, 1},
      {"in its place in one read with the packet before it",
       {SamplePacket(kLookalike - 1), ZeroStartSamplePacket(kLookalike)},
       false,
       2,
       1},
      {"the lookalike after the stream has ended", {ZeroStartSamplePacket(kLookalike)}, true, 3, 0},
      {"the next stream's first packet", {SamplePacket(1)}, false, 3, 1},
      {"in its place, the counter's high half too",
       {SamplePacket(kLap + kLookalike - 1), ZeroStartSamplePacket(kLap + kLookalike)},
       false,
       3,
       1},
      {"out of its place by the counter's high half",
       {SamplePacket(kLookalike - 1), ZeroStartSamplePacket(kLap + kLookalike)},
       false,
       4,
       1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.streamEndsFirst) link->MarkStreamEnded();
    for (const Packet& p : step.read) peer->Send(p);
    const auto bytes = static_cast<std::uint32_t>(step.read.size() * kLinkPacketBytes);
    ASSERT_TRUE(AwaitBytes(*link, bytes));
    ASSERT_EQ(link->ReceivePackets(buffer, static_cast<int>(bytes)), static_cast<int>(bytes));
    EXPECT_EQ(link->CountsNow().ackCount, step.acks);
    EXPECT_EQ(link->CountsNow().unacked, -step.acks) << "nothing was sent";
    EXPECT_EQ(link->CountsNow().peerStreaming, step.streaming);
  }
}

TEST_F(LinkSocket, WhileTheDeviceStreamsOnlyOutputPacketsGoOutUncounted) {
  ASSERT_EQ(ReadAll({SamplePacket(1)}), kPacket);
  const LinkPacket output = HostPacket(kOutputPacketWord, 1);
  ASSERT_EQ(link->SendPacket(output.bytes), kPacket) << "an OutputPacket goes out at once";

  std::atomic<bool> returned{false};
  const LinkPacket command = HostPacket(0x0042, 2);
  std::thread sender([&] {
    link->SendPacket(command.bytes);
    returned = true;
  });
  Packet received;
  ASSERT_TRUE(peer->Receive(received));
  ASSERT_TRUE(peer->Receive(received));
  EXPECT_EQ(LinkPacket::FromBytes(received.data()).w(7), 2) << "the command is written at once";
  platform::SleepMs(100);
  EXPECT_FALSE(returned.load()) << "but not counted while the device streams";
  EXPECT_EQ(link->CountsNow().unacked, 0);

  link->MarkStreamEnded();  // the receive thread saw the end of the stream
  sender.join();
  EXPECT_EQ(link->CountsNow().unacked, 1);
  EXPECT_EQ(link->CountsNow().awaitingAck, 1);
}

TEST_F(LinkSocket, AStopEndsTheHoldWithoutCounting) {
  ASSERT_EQ(ReadAll({SamplePacket(1)}), kPacket);
  std::int32_t stop = 0;
  const LinkPacket command = HostPacket(0x0042, 2);
  auto sent = std::async(std::launch::async, [&] { return link->SendPacket(command.bytes, &stop); });
  platform::SleepMs(50);
  std::atomic_ref<std::int32_t>(stop).store(1);
  EXPECT_EQ(sent.get(), kPacket);
  EXPECT_EQ(link->CountsNow().unacked, 0);
}

TEST_F(LinkSocket, AReaderWaitsUntilSomethingCanBeRead) {
  EXPECT_EQ(platform::WaitReadable(link->socket(), 20), platform::kErrorTimedOut) << "nothing sent yet";
  peer->Send(SamplePacket(1));
  EXPECT_EQ(platform::WaitReadable(link->socket(), testing::kPeerPatienceMs), 0);
  ASSERT_TRUE(AwaitBytes(*link, kLinkPacketBytes));
  // Counted already, so held for the next read: still readable.
  EXPECT_EQ(platform::WaitReadable(link->socket(), 20), 0);
  ASSERT_EQ(link->ReceivePackets(buffer, kPacket), kPacket);
  EXPECT_EQ(platform::WaitReadable(link->socket(), 20), platform::kErrorTimedOut) << "all read";
}

TEST_F(LinkSocket, HistoryEntriesWrapAfter1500) {
  std::thread drain([&] {
    Packet sink;
    for (int i = 0; i < 1501 && peer->Receive(sink); ++i) {
    }
  });
  LinkPacket output = HostPacket(kOutputPacketWord, 0);
  for (int i = 1; i <= 1501; ++i) {
    output.setW(7, static_cast<std::uint16_t>(i));
    ASSERT_EQ(link->SendPacket(output.bytes), kPacket);
    if (i == 1) {
      EXPECT_EQ(link->CountsNow().txSlot, 1);
    }
    if (i == 1500) {
      EXPECT_EQ(link->CountsNow().txSlot, 0);
    }
  }
  drain.join();
  EXPECT_EQ(link->CountsNow().txSlot, 1);
  EXPECT_EQ(LinkPacket::FromBytes(link->SentHistory()[0]).w(7), 1500);
  EXPECT_EQ(LinkPacket::FromBytes(link->SentHistory()[1]).w(7), 1501);
}

TEST_F(LinkSocket, AReadOfAClosedLinkCountsButClassifiesNothing) {
  buffer[0] = 0x5A;  // what the buffer held before
  peer->CloseConnection();
  ASSERT_TRUE(AwaitBytes(*link, 0));
  EXPECT_EQ(link->ReceivePackets(buffer, kPacket), 0);
  EXPECT_EQ(link->CountsNow().rxCount, 1u);
  EXPECT_EQ(link->CountsNow().rxSlot, 1);
  EXPECT_EQ(link->ReadHistory()[1][0], 0x5A) << "the buffer's first 512 bytes are recorded";
  EXPECT_EQ(link->CountsNow().peerStreaming, 0);
}

TEST_F(LinkSocket, AFailedSendChangesNothing) {
  const LinkPacket command = HostPacket(0x0042, 1);
  ASSERT_EQ(link->SendPacket(command.bytes), kPacket);
  ASSERT_EQ(link->CloseLink(), 0);
  link->MarkSending();
  const int result = link->SendPacket(command.bytes);
  EXPECT_GE(result, 10000) << "a socket error code";
  EXPECT_EQ(link->CountsNow().sending, 0) << "cleared whatever the result";
  EXPECT_EQ(link->CountsNow().txCount, 1u);
  EXPECT_EQ(link->CountsNow().sentTotal, 1);
  EXPECT_EQ(link->CountsNow().txAckable, 1);
  EXPECT_EQ(link->CountsNow().unacked, 1);
  EXPECT_EQ(link->CountsNow().txSlot, 1);
}

TEST_F(LinkSocket, CloseAndResetKeepOrClearTheRightState) {
  const LinkPacket command = HostPacket(0x0042, 1);
  ASSERT_EQ(link->SendPacket(command.bytes), kPacket);
  EXPECT_EQ(link->CloseLink(), 0);
  EXPECT_EQ(link->CountsNow().connected, 0);
  EXPECT_EQ(link->socket(), platform::kInvalidSocket);
  EXPECT_EQ(link->CountsNow().txCount, 1u) << "the counts survive a close";
  EXPECT_EQ(link->CloseLink(), 0) << "closing without a socket";
  EXPECT_EQ(link->CountsNow().connected, 0);

  link->ResetFlowControl();
  EXPECT_EQ(link->CountsNow().txCount, 0u);
  EXPECT_EQ(link->CountsNow().unacked, 0);
  EXPECT_EQ(link->CountsNow().txAckable, 1) << "only a full reset clears the acknowledged-kind count";
  EXPECT_EQ(link->ResetState(), 0);
  EXPECT_EQ(link->CountsNow().txAckable, 0);
  EXPECT_EQ(link->CountsNow().wsaStarted, 0);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A connect made while another thread is closing the link either waits for
// the close and makes a connection of its own, or answers an error; it never
// answers 0 ("connected") while the link has no socket.
// Another thread rebuilds the link (close and connect) at the moment a close
// of the old generation has found it current; it is given time to finish.
struct Rebuilding {
  CBthSocket* link = nullptr;
  LoopbackPeer* peer = nullptr;
  std::future<int> connected;
} rebuilding;

void RebuildTheLinkMeanwhile() {
  rebuilding.connected = std::async(std::launch::async, [] {
    rebuilding.link->CloseLink();
    const SocketAddressBytes address = MakeSocketAddress(kDeviceAddress);
    auto connected = std::async(std::launch::async, [&] { return rebuilding.link->ConnectLink(address.bytes); });
    const bool hostCame = rebuilding.peer->AwaitHost();
    const int result = connected.get();
    return hostCame ? result : -1;
  });
  rebuilding.connected.wait_for(std::chrono::milliseconds(500));
}

TEST_F(LinkSocket, AGenerationsCloseNeverClosesTheLinkThatReplacedIt) {
  const std::uint32_t old = link->CountsNow().generation;
  peer = std::make_unique<LoopbackPeer>(kDeviceAddress, kClass4848);
  rebuilding = {link.get(), peer.get(), {}};
  link::hooks::onGenerationFound = &RebuildTheLinkMeanwhile;
  link->CloseLinkOfGeneration(old);
  link::hooks::onGenerationFound = nullptr;
  ASSERT_EQ(rebuilding.connected.get(), 0);
  EXPECT_EQ(link->CountsNow().generation, old + 1);
  EXPECT_EQ(link->CountsNow().connected, 1) << "the new link was closed by the old generation's close";
  EXPECT_NE(link->socket(), platform::kInvalidSocket);
}

TEST_F(LinkSocket, AConnectDuringACloseNeverAnswersConnectedWithoutASocket) {
  constexpr std::uint64_t kOtherAddress = 0x00A0B0C0D0E2;
  for (int delayMs : {0, 2, 5, 10}) {
    SCOPED_TRACE(delayMs);
    LoopbackPeer other(kOtherAddress, kClass4848);
    auto closed = std::async(std::launch::async, [&] { return link->CloseLink(); });
    // The connect comes once the close is under way (the link reads as
    // down): one that came before it would find the link still connected,
    // answer 0, and see its link closed after.
    for (int i = 0; i < 5000 && link->CountsNow().connected == 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    const SocketAddressBytes address = MakeSocketAddress(kOtherAddress);
    auto connected = std::async(std::launch::async, [&] { return link->ConnectLink(address.bytes); });
    const bool hostCame = other.AwaitHost();
    const int result = connected.get();
    closed.get();
    if (result == 0) {
      EXPECT_TRUE(hostCame) << "connected, but not to the device";
      EXPECT_NE(link->socket(), platform::kInvalidSocket) << "connected without a socket";
      EXPECT_EQ(link->CountsNow().connected, 1);
    }
    link->CloseLink();
    // The next round connects to the first device's address again.
    peer = std::make_unique<LoopbackPeer>(kDeviceAddress, kClass4848);
    const SocketAddressBytes first = MakeSocketAddress(kDeviceAddress);
    auto again = std::async(std::launch::async, [&] { return link->ConnectLink(first.bytes); });
    ASSERT_TRUE(peer->AwaitHost());
    ASSERT_EQ(again.get(), 0);
  }
}

}  // namespace
}  // namespace vorn

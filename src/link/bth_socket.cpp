#include "link/bth_socket.h"

#include <cstdlib>
#include <cstring>

#include "link/test_hooks.h"
#include "platform/kernel.h"

namespace vorn {

namespace {

constexpr std::uint32_t kRetryPauseMs = 100;
constexpr std::uint32_t kShutdownPauseMs = 20;
constexpr std::uint32_t kAckPauseMs = 50;
constexpr std::uint32_t kStreamPollMs = 10;

}  // namespace

CBthSocket::~CBthSocket() {
  if (m_bConnected.load() == 1) CloseLink();
  if (m_bWsaStarted.load() == 1) platform::StopSockets();
  ResetState();
  std::free(m_txHistory);
  std::free(m_rxHistory);
}

// calloc, not a zero-filled array: a large block comes from fresh pages of
// the OS, which are zero without being written.
CBthSocket::HistoryEntry* CBthSocket::NewHistory() {
  return static_cast<HistoryEntry*>(std::calloc(kHistoryEntries, sizeof(HistoryEntry)));
}

int CBthSocket::ConnectLink(const std::uint8_t* address) {
  // The worker threads may find the link down at the same moment: one of
  // them connects, the others find it connected.
  std::lock_guard<std::mutex> hold(connectLock_);
  if (m_bConnected.load() == 1) return 0;
  if (m_bWsaStarted.load() == 0 && platform::StartSockets() == 0) m_bWsaStarted = 1;
  const platform::Socket socket = platform::OpenLinkSocket();
  if (socket == platform::kInvalidSocket) return platform::LastSocketError();
  if (const int error = platform::ConnectLink(socket, address); error != 0) {
    // Nothing can use a socket whose connect failed: it goes at once.
    platform::CloseSocket(socket);
    return error;
  }
  ClearFlowControl();
  m_socket = socket;
  m_nLinkGeneration.fetch_add(1);
  m_bConnected = 1;
  return 0;
}

void CBthSocket::ClearFlowControl() {
  // Nothing sent on an earlier connection is answered on this one.
  m_nUnacked = 0;
  m_bAwaitingAck = 0;
  m_nNextSampleCounter = 0;
  m_bPeerStreaming = 0;
  m_bSending = 0;
}

void CBthSocket::CloseLinkOfGeneration(std::uint32_t generation) {
  platform::Socket socket = platform::kInvalidSocket;
  {
    // Checked in the same locked step that takes the socket: a link rebuilt
    // meanwhile is never closed in its predecessor's name.
    std::lock_guard<std::mutex> hold(connectLock_);
    if (m_nLinkGeneration.load() != generation) return;
    if (auto hook = link::hooks::onGenerationFound.load()) hook();
    socket = TakeSocket();
  }
  CloseSocket(socket);
}

int CBthSocket::CloseLink() {
  platform::Socket socket = platform::kInvalidSocket;
  {
    // The link reads as down before its socket goes, and both change in one
    // step against a connect: a connect never finds the link connected
    // without a socket, and never has its new socket taken by this close.
    std::lock_guard<std::mutex> hold(connectLock_);
    socket = TakeSocket();
  }
  return CloseSocket(socket);
}

platform::Socket CBthSocket::TakeSocket() {
  m_bConnected = 0;
  return m_socket.exchange(platform::kInvalidSocket);
}

int CBthSocket::CloseSocket(platform::Socket socket) {
  if (socket == platform::kInvalidSocket) return 0;
  if (platform::ShutdownSocket(socket) != 0) {
    platform::SleepMs(kRetryPauseMs);
    platform::ShutdownSocket(socket);
  }
  platform::SleepMs(kShutdownPauseMs);
  const int error = platform::CloseSocket(socket);
  if (error != 0) {
    platform::SleepMs(kRetryPauseMs);
    platform::CloseSocket(socket);
  }
  return error;
}

void CBthSocket::RecordSent(const std::uint8_t* packet) {
  const std::uint32_t count = m_nTxCount.fetch_add(1) + 1;
  const auto slot = static_cast<std::int32_t>(count % kHistoryEntries);
  m_nTxSlot = slot;
  if (m_txHistory != nullptr) std::memcpy(m_txHistory[slot], packet, kLinkPacketBytes);
  m_nSentTotal.fetch_add(1);
}

bool CBthSocket::WaitForStreamEnd(std::int32_t* stop) {
  while (m_bPeerStreaming.load() != 0) {
    if (stop != nullptr && std::atomic_ref<std::int32_t>(*stop).load() != 0) return false;
    platform::SleepMs(kStreamPollMs);
  }
  return true;
}

// SendCounted counts a packet the device acknowledges as outstanding before
// it goes out: its answer may be read by another thread the moment it is
// sent, and a count raised only after that answer had been taken would leave
// the link waiting for an answer that has already come (no reader would look
// again, and the device would be stuck until the link was given up).
void CBthSocket::CountOutstanding() {
  m_nUnacked.fetch_add(1);
  m_bAwaitingAck = 1;
}

void CBthSocket::UncountOutstanding() {
  if (m_nUnacked.fetch_sub(1) <= 1) m_bAwaitingAck = 0;
}

int CBthSocket::SendPacket(const std::uint8_t* packet, std::int32_t* stop) {
  {
    std::lock_guard<std::mutex> hold(sendLock_);
    const int sent =
        platform::SendBytes(m_socket.load(), packet, static_cast<int>(kLinkPacketBytes), platform::kSendOutOfBand);
    m_bSending = 0;
    if (sent < 0) return platform::LastSocketError();
    RecordSent(packet);
    if (IsOutputPacket(packet)) return sent;
    m_nTxAckable.fetch_add(1);
  }
  // Outside the lock: the output thread must go on sending while the device
  // streams.
  if (WaitForStreamEnd(stop)) CountOutstanding();
  return static_cast<int>(kLinkPacketBytes);
}

int CBthSocket::SendCounted(const std::uint8_t* packet) {
  std::lock_guard<std::mutex> hold(sendLock_);
  const bool ackable = !IsOutputPacket(packet);
  if (ackable) CountOutstanding();
  const int sent =
      platform::SendBytes(m_socket.load(), packet, static_cast<int>(kLinkPacketBytes), platform::kSendOutOfBand);
  m_bSending = 0;
  if (sent < 0) {
    if (ackable) UncountOutstanding();
    return platform::LastSocketError();
  }
  if (auto hook = link::hooks::afterCountedSend.load()) hook();
  RecordSent(packet);
  if (ackable) m_nTxAckable.fetch_add(1);
  return sent;
}

int CBthSocket::SendRaw(const std::uint8_t* packet) {
  std::lock_guard<std::mutex> hold(sendLock_);
  const std::uint8_t awaiting = m_bAwaitingAck.exchange(1);
  const int sent =
      platform::SendBytes(m_socket.load(), packet, static_cast<int>(kLinkPacketBytes), platform::kSendOutOfBand);
  m_bSending = 0;
  if (sent < 0) {
    m_bAwaitingAck = awaiting;
    return platform::LastSocketError();
  }
  return sent;
}

int CBthSocket::ReceiveRaw(std::uint8_t* buffer) {
  const int received = platform::ReceiveBytes(m_socket.load(), buffer, static_cast<int>(kLinkPacketBytes));
  if (received <= 0) return received < 0 ? -1 : 0;
  m_bAwaitingAck = 0;
  return received;
}

void CBthSocket::RecordReceived(const std::uint8_t* buffer) {
  const std::uint32_t count = m_nRxCount.fetch_add(1) + 1;
  const auto slot = static_cast<std::int32_t>(count % kHistoryEntries);
  m_nRxSlot = slot;
  if (m_rxHistory != nullptr) std::memcpy(m_rxHistory[slot], buffer, kLinkPacketBytes);
}

void CBthSocket::PauseAfterAnswer() {
  if (auto hook = link::hooks::duringAnswerPause.load()) hook();
  platform::SleepMs(kAckPauseMs);
}

// An answer is followed by a pause before the next packet is looked at; the
// pause after the last packet of the read is left to the caller, to take
// once it holds no lock the other readers need.
bool CBthSocket::CountReceived(const std::uint8_t* buffer, int bytes) {
  bool answered = false;
  for (int offset = 0; offset + static_cast<int>(kLinkPacketBytes) <= bytes;
       offset += static_cast<int>(kLinkPacketBytes)) {
    if (answered) PauseAfterAnswer();
    const std::uint8_t* packet = buffer + offset;
    const std::uint64_t nextSampleCounter = m_nNextSampleCounter.load();
    answered = IsAckPacket(packet, nextSampleCounter);
    if (answered) {
      {
        std::lock_guard<std::mutex> hold(answerLock_);
        std::memcpy(lastAnswer_, packet, kLinkPacketBytes);
      }
      m_nUnacked.fetch_sub(1);
      m_nAckCount.fetch_add(1);
      m_bAwaitingAck = 0;
    } else if (IsStreamingData(packet, nextSampleCounter)) {
      m_nNextSampleCounter = SampleCounterOf(packet) + 1;
      if (m_bPeerStreaming.load() != 1) m_bPeerStreaming = 1;
    }
  }
  return answered;
}

int CBthSocket::ReceivePackets(std::uint8_t* buffer, int size) {
  bool answered = false;
  const int received = TakeReceived(buffer, platform::ReceiveBytes(m_socket.load(), buffer, size), answered);
  if (answered) PauseAfterAnswer();
  return received;
}

int CBthSocket::TakeReceived(std::uint8_t* buffer, int received, bool& answered) {
  if (received < 0) return -1;
  {
    std::lock_guard<std::mutex> hold(receiveLock_);
    RecordReceived(buffer);
  }
  answered = CountReceived(buffer, received);
  return received;
}

int CBthSocket::ReadWholePacket(std::uint8_t* buffer, bool& answered) {
  const int received = platform::ReceiveIfWaiting(m_socket.load(), buffer, static_cast<int>(kLinkPacketBytes));
  return received == platform::kNotWaiting ? kNothingWaiting : TakeReceived(buffer, received, answered);
}

// The read lock is held for the count and the read only: the pause after an
// answer would otherwise keep the receive thread off a streaming link.
int CBthSocket::ReceiveWaiting(std::uint8_t* buffer, bool* answer) {
  bool answered = false;
  int received;
  {
    std::lock_guard<std::mutex> hold(readLock_);
    received = ReadWholePacket(buffer, answered);
  }
  if (answer != nullptr) *answer = answered;
  if (answered) PauseAfterAnswer();
  return received;
}

int CBthSocket::ReceiveAnswer(std::uint8_t* buffer) {
  bool answered = false;
  int received;
  {
    std::lock_guard<std::mutex> hold(readLock_);
    if (m_nUnacked.load() <= 0 || m_bPeerStreaming.load() != 0) return kNothingWaiting;
    received = ReadWholePacket(buffer, answered);
  }
  if (answered) PauseAfterAnswer();
  return received;
}

bool CBthSocket::PeerEnded() {
  std::lock_guard<std::mutex> hold(readLock_);
  const platform::Socket socket = m_socket.load();
  if (socket == platform::kInvalidSocket || m_bConnected.load() == 0) return false;
  if (platform::WaitReadable(socket, 0) != 0) return false;
  std::uint32_t waiting = 0;
  if (platform::BytesWaiting(socket, waiting) != 0) return m_socket.load() == socket;
  return waiting == 0 && m_socket.load() == socket;
}

CBthSocket::Counts CBthSocket::CountsNow() const {
  return Counts{.sentTotal = m_nSentTotal.load(),
                .unacked = m_nUnacked.load(),
                .awaitingAck = m_bAwaitingAck.load(),
                .peerStreaming = m_bPeerStreaming.load(),
                .sending = m_bSending.load(),
                .rxSlot = m_nRxSlot.load(),
                .txSlot = m_nTxSlot.load(),
                .txCount = m_nTxCount.load(),
                .rxCount = m_nRxCount.load(),
                .txAckable = m_nTxAckable.load(),
                .ackCount = m_nAckCount.load(),
                .connected = m_bConnected.load(),
                .wsaStarted = m_bWsaStarted.load(),
                .generation = m_nLinkGeneration.load()};
}

void CBthSocket::CopyLastAnswer(std::uint8_t* out) {
  std::lock_guard<std::mutex> hold(answerLock_);
  std::memcpy(out, lastAnswer_, kLinkPacketBytes);
}

void CBthSocket::ResetFlowControl() {
  m_nSentTotal = 0;
  m_nUnacked = 0;
  m_bAwaitingAck = 0;
  m_nNextSampleCounter = 0;
  m_bPeerStreaming = 0;
  m_bSending = 0;
  m_nRxSlot = 0;
  m_nTxSlot = 0;
  m_nTxCount = 0;
  m_nRxCount = 0;
}

int CBthSocket::ResetState() {
  m_socket = platform::kInvalidSocket;
  m_bWsaStarted = 0;
  m_bConnected = 0;
  ResetFlowControl();
  m_nTxAckable = 0;
  m_nAckCount = 0;
  return 0;
}

}  // namespace vorn

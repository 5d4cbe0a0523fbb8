#include "device_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "packet_dispatch.h"

namespace vorn::devsim {

namespace {

constexpr char kHandshakeTag[4] = {'V', 'S', 'I', 'M'};
constexpr std::size_t kHandshakeBytes = 8;
// How many bytes may wait in the device's own send queue before it stops
// producing samples until the host has read: a device has little memory.
constexpr std::size_t kOutHighWater = 64 * 1024;
// The most packets produced in one pass, so the control channel and the
// host's packets are served between bursts of an unlimited stream.
constexpr int kMaxPacketsPerPass = 64;
// A host that sends on and on without reading what the device answers, or
// that floods a device whose handshake is not answered yet, is taken for a
// broken one and its link is closed, so that no host can make the device
// hold more than this.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxHeldAcks = 4096;
constexpr std::size_t kMaxUnreadBytes = 64 * 1024;
// Longest sleep without a reason to wake: an upper bound, in case a wake-up
// is ever missed.
constexpr long kIdleWaitNanos = 250'000'000;

long NanosUntil(Clock::time_point now, Clock::time_point when) {
  if (when <= now) return 0;
  return static_cast<long>(
      std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(when - now).count(), kIdleWaitNanos));
}

std::int64_t ClockNanos(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

DeviceSession::DeviceSession(Device& device, PortChanged onPortChanged)
    : device_(device), onPortChanged_(std::move(onPortChanged)) {}

DeviceSession::~DeviceSession() { Stop(); }

void DeviceSession::Listen() {
  auto [fd, port] = ListenOnLoopback(0);
  listener_ = std::move(fd);
  std::lock_guard lock(device_.mutex);
  device_.port = port;
  device_.listening = true;
}

void DeviceSession::Start() {
  thread_ = std::thread([this] { Run(); });
}

void DeviceSession::Stop() {
  stopping_ = true;
  wake_.Wake();
  if (thread_.joinable()) thread_.join();
}

void DeviceSession::Run() {
  while (!stopping_) Iterate();
  std::lock_guard lock(device_.mutex);
  if (link_) EndLink(LinkEnd::Shutdown);
  listener_.Reset();
}

void DeviceSession::Iterate() {
  pollfd fds[3] = {{wake_.readFd(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
  long waitNanos;
  {
    std::lock_guard lock(device_.mutex);
    fds[1].fd = listener_.get();
    if (link_) {
      fds[2].fd = link_->fd.get();
      if (link_->Pending() > 0 && !device_.faults.silent) fds[2].events |= POLLOUT;
    }
    waitNanos = WaitNanos(Clock::now());
  }
  const timespec wait{waitNanos / 1'000'000'000, waitNanos % 1'000'000'000};
  if (::ppoll(fds, 3, &wait, nullptr) < 0 && errno != EINTR) return;
  if (fds[0].revents) wake_.Drain();

  std::lock_guard lock(device_.mutex);
  const Clock::time_point now = Clock::now();
  ApplyControl(now);
  // The open link first: what its host sent before a new connection came
  // belongs to it.
  if (link_ && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) Read(now);
  if (fds[1].revents && listener_.valid()) Accept(now);
  Produce(now);
  Flush();
  if (link_ && Overwhelmed()) EndLink(LinkEnd::ByHost);
}

bool DeviceSession::Overwhelmed() const {
  return link_->Pending() > kMaxQueuedBytes || pending_.size() > kMaxHeldAcks || link_->in.size() > kMaxUnreadBytes;
}

long DeviceSession::WaitNanos(Clock::time_point now) const {
  if (!Sending()) return kIdleWaitNanos;
  long wait = kIdleWaitNanos;
  if (!pending_.empty() && (!device_.stream.Running() || device_.faults.ackInStream)) {
    const auto release = pending_.front().receivedAt + std::chrono::milliseconds(device_.faults.slowAckMs);
    wait = std::min(wait, NanosUntil(now, release));
  }
  // A full send queue waits for the socket (POLLOUT), not for the clock.
  if (device_.stream.Running() && link_->Pending() < kOutHighWater) {
    wait = std::min(wait, NanosUntil(now, device_.stream.NextDue()));
  }
  return wait;
}

// Whether the device may put packets on its link now.
bool DeviceSession::Sending() const {
  return link_ && link_->handshakeDone && !link_->closeWhenFlushed && !device_.faults.silent;
}

void DeviceSession::ApplyControl(Clock::time_point now) {
  FaultSet& faults = device_.faults;
  if (faults.dropNow) {
    faults.dropNow = false;
    if (link_) EndLink(LinkEnd::ByFault);
  }
  if (faults.resetNow) {
    faults.resetNow = false;
    if (link_) EndLink(LinkEnd::ResetByFault);
  }
  if (faults.offline && listener_.valid()) {
    listener_.Reset();
    if (link_) EndLink(LinkEnd::ByFault);
  }
  if (!faults.offline && !listener_.valid()) Relisten();
  device_.listening = listener_.valid();
  if (wasSilent_ && !faults.silent) EndSilence(now);
  wasSilent_ = faults.silent;
}

void DeviceSession::EndSilence(Clock::time_point now) {
  // The stream goes on from where it stood, without a burst to make up for
  // the time it was silent, and a handshake that came meanwhile is answered.
  device_.stream.Reschedule(now, device_.rate);
  if (link_ && !link_->handshakeDone) TakeHandshake();
  if (link_ && link_->handshakeDone) TakePackets(now);
}

void DeviceSession::Relisten() {
  // The same port if it is still free, so the device file stays right.
  try {
    listener_ = ListenOnLoopback(device_.port).first;
    return;
  } catch (const std::runtime_error&) {
  }
  try {
    auto [fd, port] = ListenOnLoopback(0);
    listener_ = std::move(fd);
    device_.port = port;
    if (onPortChanged_) onPortChanged_(port);
  } catch (const std::runtime_error&) {
    // No socket to be had now; the next pass tries again.
  }
}

void DeviceSession::Accept(Clock::time_point now) {
  const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  if (link_) Read(now);  // takes what the old host sent, and notices if it is gone
  if (link_) EndLink(LinkEnd::Replaced);
  link_.emplace();
  link_->fd.Reset(fd);
  device_.link = LinkState::Handshake;
}

void DeviceSession::Read(Clock::time_point now) {
  std::uint8_t buffer[16384];
  // Bounded, so a host that floods the link cannot starve the stream.
  for (int pass = 0; pass < 16 && link_; ++pass) {
    const ssize_t n = ::recv(link_->fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      EndLink(LinkEnd::ByHost);
      return;
    }
    link_->in.insert(link_->in.end(), buffer, buffer + n);
    if (!link_->handshakeDone) TakeHandshake();
    if (link_ && link_->handshakeDone) TakePackets(now);
  }
}

void DeviceSession::TakeHandshake() {
  // A silent device does not even answer the handshake (yet).
  if (link_->in.size() < kHandshakeBytes || device_.faults.silent) return;
  const std::uint8_t* bytes = link_->in.data();
  const bool tagged = std::memcmp(bytes, kHandshakeTag, sizeof kHandshakeTag) == 0;
  const bool keyMatches = std::memcmp(bytes + 4, device_.profile.passkey.data(), 4) == 0;
  const bool accept = tagged && keyMatches && !device_.faults.refuse;
  // One byte always fits into a fresh socket's buffer, so it goes out at
  // once, ahead of any packet.
  const char answer = accept ? 'A' : 'R';
  const bool answered = ::send(link_->fd.get(), &answer, 1, MSG_NOSIGNAL) == 1;
  if (!accept) {
    ++device_.seen.connections.refused;
    EndLink(LinkEnd::Refused);
    return;
  }
  if (!answered) {
    EndLink(LinkEnd::ByHost);
    return;
  }
  ++device_.seen.connections.accepted;
  link_->in.erase(link_->in.begin(), link_->in.begin() + kHandshakeBytes);
  link_->handshakeDone = true;
  device_.link = LinkState::Up;
}

void DeviceSession::TakePackets(Clock::time_point now) {
  std::size_t at = 0;
  while (link_ && link_->in.size() - at >= kPacketBytes) {
    Packet packet;
    std::memcpy(packet.data(), link_->in.data() + at, kPacketBytes);
    at += kPacketBytes;
    TakePacket(packet, now);
  }
  if (link_) link_->in.erase(link_->in.begin(), link_->in.begin() + at);
}

void DeviceSession::TakePacket(const Packet& packet, Clock::time_point now) {
  const HostPacketOutcome outcome = HandleHostPacket(device_, packet);
  if (outcome.input == RunChange::Stop) StopStream();
  // A start while the stream runs, or while an earlier start waits for its
  // acknowledgement, starts nothing new.
  const bool startsStream = outcome.input == RunChange::Start && !device_.stream.Running() && !StartPending();
  if (outcome.ack) {
    pending_.push_back(PendingAck{*outcome.ack, now, startsStream});
  } else if (startsStream) {
    StartStream(now);  // no acknowledgement to wait for
  }
  device_.pendingAcks = pending_.size();
}

bool DeviceSession::StartPending() const {
  return std::any_of(pending_.begin(), pending_.end(), [](const PendingAck& a) { return a.startsStream; });
}

void DeviceSession::StartStream(Clock::time_point now) {
  device_.stream.Start(now, device_.rate);
  ++device_.seen.streamRuns;
}

void DeviceSession::StopStream() {
  // A start whose acknowledgement has not gone out yet is called off.
  for (PendingAck& ack : pending_) ack.startsStream = false;
  if (!device_.stream.Running()) return;
  device_.stream.Stop();
  // A silent device does not send the EndPacket either.
  if (!Sending()) return;
  Append(Packet());  // the EndPacket: all 512 bytes 0
  ++device_.seen.sent.ends;
}

void DeviceSession::Produce(Clock::time_point now) {
  if (!Sending()) return;
  ReleaseAcks(now);
  GenerateSamples(now);
}

void DeviceSession::ReleaseAcks(Clock::time_point now) {
  const auto delay = std::chrono::milliseconds(device_.faults.slowAckMs);
  auto held = [&] { return device_.stream.Running() && !device_.faults.ackInStream; };
  while (!pending_.empty() && Sending() && !held() && now >= pending_.front().receivedAt + delay) {
    const PendingAck ack = pending_.front();
    pending_.pop_front();
    Append(ack.packet);
    ++device_.seen.sent.acks;
    if (ack.startsStream) StartStream(now);
  }
  device_.pendingAcks = pending_.size();
}

void DeviceSession::GenerateSamples(Clock::time_point now) {
  FaultSet& faults = device_.faults;
  for (int made = 0; made < kMaxPacketsPerPass && Sending() && link_->Pending() < kOutHighWater; ++made) {
    if (!device_.stream.SlotDue(now)) return;
    const std::uint64_t counter = device_.stream.TakeSlot(faults.restart);
    if (faults.Loses(counter)) {
      device_.seen.RecordLost(counter);
      continue;
    }
    AppendSample(counter);
    ++device_.seen.sent.samples;
    AppendInsertedAfter(counter);
  }
}

// The packets a fault puts into the stream after a counter: an EndPacket the
// host did not ask for, or a packet of no known kind.
void DeviceSession::AppendInsertedAfter(std::uint64_t counter) {
  FaultSet& faults = device_.faults;
  if (faults.endAt == counter) {
    faults.endAt.reset();
    Append(Packet());
    ++device_.seen.sent.ends;
  }
  if (faults.strayAt == counter) {
    faults.strayAt.reset();
    Packet stray;
    stray.SetWord(0, kStrayWord);
    Append(stray);
    ++device_.seen.sent.strays;
  }
}

void DeviceSession::AppendSample(std::uint64_t counter) {
  Append(MakeSamplePacket(counter, device_.waveform, device_.profile.waveformOffset));
  link_->unsentSamples.emplace_back(link_->queuedBytes, counter);
}

// Logs the SamplePackets whose last byte the socket has taken by now, with
// the time of the send that took it: read just before that send, so no host
// can have the packet before the time logged for it.
void DeviceSession::LogSentSamples(const SentPacketTime& sendTime) {
  auto& unsent = link_->unsentSamples;
  SentPacketTime sent = sendTime;
  while (!unsent.empty() && unsent.front().first <= link_->flushedBytes) {
    sent.counter = unsent.front().second;
    device_.seen.sendLog.Record(sent);
    unsent.pop_front();
  }
}

void DeviceSession::Append(const Packet& packet) {
  link_->out.insert(link_->out.end(), packet.data(), packet.data() + kPacketBytes);
  link_->queuedBytes += kPacketBytes;
  std::optional<std::uint64_t>& dropAfter = device_.faults.dropAfter;
  if (dropAfter && --*dropAfter == 0) {
    dropAfter.reset();
    link_->closeWhenFlushed = true;
  }
}

void DeviceSession::Flush() {
  if (!link_ || device_.faults.silent) return;
  while (link_->Pending() > 0) {
    SentPacketTime sendTime;
    if (!link_->unsentSamples.empty()) {
      sendTime.monotonicNs = ClockNanos(CLOCK_MONOTONIC);
      sendTime.utcNs = ClockNanos(CLOCK_REALTIME);
    }
    const ssize_t n = ::send(link_->fd.get(), link_->out.data() + link_->outHead, link_->Pending(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    if (n < 0) {
      EndLink(LinkEnd::ByHost);
      return;
    }
    link_->outHead += static_cast<std::size_t>(n);
    link_->flushedBytes += static_cast<std::uint64_t>(n);
    LogSentSamples(sendTime);
  }
  if (link_->Pending() == 0) {
    link_->out.clear();
    link_->outHead = 0;
    if (link_->closeWhenFlushed) EndLink(LinkEnd::ByFault);
  } else if (link_->outHead > kOutHighWater) {
    link_->out.erase(link_->out.begin(), link_->out.begin() + static_cast<std::ptrdiff_t>(link_->outHead));
    link_->outHead = 0;
  }
}

void DeviceSession::EndLink(LinkEnd why) {
  ConnectionCounts& counts = device_.seen.connections;
  if (link_->handshakeDone) {
    if (why == LinkEnd::ByHost) ++counts.closedByHost;
    if (why == LinkEnd::ByFault || why == LinkEnd::ResetByFault) ++counts.droppedByFault;
    if (why == LinkEnd::Replaced) ++counts.replaced;
    counts.partialBytesDiscarded += link_->in.size();
  }
  device_.seen.sendLog.discarded += link_->unsentSamples.size();
  if (why == LinkEnd::ResetByFault) {
    // A zero linger time makes the close abort the connection: the host
    // gets a reset instead of an orderly end of stream.
    const linger abort{1, 0};
    ::setsockopt(link_->fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else {
    ::shutdown(link_->fd.get(), SHUT_RDWR);
  }
  link_.reset();
  // A device that loses its host stops what it was doing; its configuration
  // stays.
  device_.stream.Stop();
  device_.outputRunning = false;
  device_.link = LinkState::None;
  pending_.clear();
  device_.pendingAcks = 0;
}

}  // namespace vorn::devsim

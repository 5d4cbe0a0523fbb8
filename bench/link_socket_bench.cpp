// CBthSocket's receive path against a bare recv loop, on the same kind of
// stream from the same vorn-devsim in the same run: one simulator plays two
// 4848 devices streaming as fast as the host reads (--rate max); the link
// socket reads one, a plain TCP socket the other.
//
// Every packet is read as 512 bytes, so both sides make the same calls:
// - bare recv loop: recv() into the packet until it is whole;
// - link socket, awaited: as the receive thread does, waits until FIONREAD
//   shows 512 bytes (1 ms pauses while fewer are waiting), then one
//   ReceivePackets(buffer, 512);
// - link socket, straight: ReceivePackets(buffer, 512) until the packet is
//   whole.
// Each reader checks that the packet counters follow one another. The
// acknowledgement of the start is read before any timing: ReceivePackets
// pauses 50 ms after each AckPacket.
//
// The awaited read can stall on loopback TCP: the kernel may hold fewer than
// 512 bytes while the receive buffer's memory is used up, so the window stays
// closed and the rest never comes until those bytes are read. A wait that
// sees fewer than 512 bytes unchanged for kStallMs counts as a stall; the
// reader then takes the bytes that are there and goes on, and reports how
// many stalls it met and the time they cost.
//
// BM_AlternatingSlices gives the ratios: it reads short slices from each
// reader in turn, so that load from elsewhere on the machine falls on all
// of them alike. Nothing here fails on a figure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/bth_socket.h"
#include "link/discovery.h"
#include "platform/bluetooth.h"
#include "platform/kernel.h"
#include "protocol/link_packet.h"
#include "own_settings.h"
#include "sim_radio.h"
#include "waveform.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::kLinkPacketBytes;

constexpr std::uint64_t kLinkDevice = 0x0000000000A1;
constexpr std::uint64_t kBareDevice = 0x0000000000B1;
constexpr int kPacket = static_cast<int>(kLinkPacketBytes);
// Upper bound of every wait on the simulator; reached only when it fails.
constexpr int kPatienceMs = 5000;
constexpr int kStallMs = 20;
constexpr int kSlices = 8;
constexpr auto kSlice = std::chrono::milliseconds(250);

std::unique_ptr<vorn::testing::DevsimProcess> g_sim;

std::uint16_t PortOf(std::uint64_t address) {
  std::ifstream in(vorn::testing::RadioDirectory() + "/" + vorn::testing::AddressText(address) + ".device");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("port=", 0) == 0) return static_cast<std::uint16_t>(std::stoul(line.substr(5)));
  }
  return 0;
}

bool SimulatorUp() { return g_sim && g_sim->running(); }

// ---- packets -----------------------------------------------------------------------

// A ParamWrite whose input run value (w2) is 1: the device acknowledges it,
// then streams.
vorn::LinkPacket StartPacket() {
  vorn::LinkPacket packet{};
  packet.setD(0, vorn::kParamWriteWord);
  packet.setW(2, 1);
  return packet;
}

// Follows a stream's counters; false at the first one out of order.
class CounterCheck {
 public:
  bool Take(const std::uint8_t* packet) {
    const std::uint64_t counter = vorn::LinkPacket::FromBytes(packet).counter();
    const bool inOrder = counter == expected_;
    expected_ = vorn::devsim::NextCounter(counter);
    return inOrder;
  }

 private:
  std::uint64_t expected_ = 1;
};

// ---- the bare recv loop --------------------------------------------------------------

class BareStream {
 public:
  explicit BareStream(std::uint16_t port) : fd_(ConnectAndStart(port)) {}
  ~BareStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  BareStream(const BareStream&) = delete;
  BareStream& operator=(const BareStream&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool Next(std::uint8_t* packet) { return RecvWhole(fd_, packet, kLinkPacketBytes) && counters_.Take(packet); }

 private:
  static bool RecvWhole(int fd, std::uint8_t* out, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::recv(fd, out + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // A plain TCP connection through the device's "VSIM" handshake, with the
  // stream started and its acknowledgement read: the socket, or -1.
  static int ConnectAndStart(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A simulator that goes quiet ends the run instead of hanging it.
    const timeval limit{kPatienceMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(port);
    std::uint8_t answer = 0;
    vorn::LinkPacket packet = StartPacket();
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
                    ::send(fd, "VSIM7193", 8, MSG_NOSIGNAL) == 8 && RecvWhole(fd, &answer, 1) && answer == 'A' &&
                    ::send(fd, packet.bytes, kLinkPacketBytes, MSG_NOSIGNAL) == kPacket &&
                    RecvWhole(fd, packet.bytes, kLinkPacketBytes) && packet.d(126) == vorn::kAckMarker;
    if (!ok) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  int fd_;
  CounterCheck counters_;
};

// ---- the link socket -------------------------------------------------------------------

// Closes the link when reads make no progress for kPatienceMs: a blocked
// ReceivePackets then returns, so a silent simulator cannot hang the run.
class Watchdog {
 public:
  explicit Watchdog(vorn::CBthSocket& link)
      : thread_([this, &link] {
          for (std::uint64_t seen = ~0ull; !done_.load();) {
            const std::uint64_t now = progress_.load();
            if (now == seen && Clock::now() - since_ > std::chrono::milliseconds(kPatienceMs)) {
              link.CloseLink();
              return;
            }
            if (now != seen) {
              seen = now;
              since_ = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }
  void Progress() { progress_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> progress_{0};
  Clock::time_point since_ = Clock::now();
  std::thread thread_;
};

enum class Wait { Ready, Stalled, Quiet };

class LinkStream {
 public:
  explicit LinkStream(std::uint64_t address) { ok_ = ConnectAndStart(address); }
  ~LinkStream() {
    watchdog_.reset();
    link_->CloseLink();
  }
  LinkStream(const LinkStream&) = delete;
  LinkStream& operator=(const LinkStream&) = delete;
  bool ok() const { return ok_; }
  int stalls() const { return stalls_; }
  double stalledSeconds() const { return stalledSeconds_; }

  // As the receive thread reads: a whole packet waiting, then one read.
  bool NextAwaited(std::uint8_t* packet) {
    const Clock::time_point began = Clock::now();
    const Wait waited = AwaitBytes(kLinkPacketBytes);
    if (waited == Wait::Quiet) return false;
    if (waited == Wait::Stalled) return TakeStalled(packet, began);
    return Took(link_->ReceivePackets(packet, kPacket) == kPacket, packet);
  }

  // ReceivePackets until the packet is whole, blocking in the read.
  bool NextStraight(std::uint8_t* packet) {
    for (int done = 0; done < kPacket;) {
      const int n = link_->ReceivePackets(partial_ + done, kPacket - done);
      if (n <= 0) return false;
      done += n;
    }
    std::memcpy(packet, partial_, kLinkPacketBytes);
    return Took(true, packet);
  }

 private:
  // Paired with the device's passkey first, so that the radio's handshake
  // carries it; the start's acknowledgement (and the 50 ms pause after it)
  // is read here, before any timing.
  bool ConnectAndStart(std::uint64_t address) {
    std::uint8_t info[vorn::platform::kBthDeviceInfoBytes] = {};
    for (int i = 0; i < 8; ++i) {
      info[vorn::platform::kDeviceInfoAddressOffset + i] = static_cast<std::uint8_t>(address >> (8 * i));
    }
    vorn::platform::AuthenticateDevice(info, L"7193");
    const vorn::SocketAddressBytes where = vorn::MakeSocketAddress(address);
    if (link_->ConnectLink(where.bytes) != 0) return false;
    watchdog_ = std::make_unique<Watchdog>(*link_);
    const vorn::LinkPacket start = StartPacket();
    alignas(8) std::uint8_t answer[kLinkPacketBytes];
    return link_->SendPacket(start.bytes) == kPacket && AwaitBytes(kLinkPacketBytes) == Wait::Ready &&
           link_->ReceivePackets(answer, kPacket) == kPacket &&
           vorn::LinkPacket::FromBytes(answer).d(126) == vorn::kAckMarker;
  }

  std::uint32_t Waiting() const {
    std::uint32_t waiting = 0;
    return vorn::platform::BytesWaiting(link_->socket(), waiting) == 0 ? waiting : 0;
  }

  // Polls every 1 ms, as the driver does, until `bytes` are waiting; fewer
  // bytes unchanged for kStallMs are a stall.
  Wait AwaitBytes(std::uint32_t bytes) {
    std::uint32_t last = 0;
    int unchanged = 0;
    for (int waited = 0; waited < kPatienceMs; ++waited) {
      const std::uint32_t waiting = Waiting();
      if (waiting >= bytes) return Wait::Ready;
      unchanged = waiting == last ? unchanged + 1 : 0;
      last = waiting;
      if (waiting > 0 && unchanged >= kStallMs) return Wait::Stalled;
      vorn::platform::SleepMs(1);
    }
    return Wait::Quiet;
  }

  // Reads the bytes that are there; the rest of the packet then arrives.
  bool TakeStalled(std::uint8_t* packet, Clock::time_point began) {
    ++stalls_;
    for (int done = 0; done < kPacket;) {
      if (AwaitBytes(1) == Wait::Quiet) return false;
      const int want = std::min<int>(kPacket - done, static_cast<int>(Waiting()));
      const int n = link_->ReceivePackets(partial_ + done, want);
      if (n <= 0) return false;
      done += n;
    }
    std::memcpy(packet, partial_, kLinkPacketBytes);
    stalledSeconds_ += std::chrono::duration<double>(Clock::now() - began).count();
    return Took(true, packet);
  }

  bool Took(bool read, const std::uint8_t* packet) {
    if (!read || !counters_.Take(packet)) return false;
    watchdog_->Progress();
    return true;
  }

  // A packet read in parts. Twice its size: ReceivePackets keeps the 512
  // bytes from where each read starts in its history.
  alignas(8) std::uint8_t partial_[2 * kLinkPacketBytes] = {};
  std::unique_ptr<vorn::CBthSocket> link_ = std::make_unique<vorn::CBthSocket>();
  std::unique_ptr<Watchdog> watchdog_;
  CounterCheck counters_;
  bool ok_ = false;
  int stalls_ = 0;
  double stalledSeconds_ = 0;
};

// ---- reading for a while ----------------------------------------------------------------

struct ReadTotals {
  std::uint64_t packets = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(packets) / seconds : 0; }
};

// Reads from `next` for `span` (to the end of a batch of 256 packets);
// false when the stream failed.
template <typename Next>
bool ReadFor(Next next, Clock::duration span, ReadTotals& totals) {
  alignas(8) std::uint8_t packet[kLinkPacketBytes];
  const Clock::time_point began = Clock::now();
  const Clock::time_point end = began + span;
  std::uint64_t packets = 0;
  bool ok = true;
  while (ok && (packets % 256 != 0 || Clock::now() < end)) {
    ok = next(packet);
    packets += ok ? 1 : 0;
  }
  totals.packets += packets;
  totals.seconds += std::chrono::duration<double>(Clock::now() - began).count();
  return ok;
}

// ---- one reader at a time -------------------------------------------------------------
//
// Each reads for kSingleRead in one benchmark iteration: a read that stalls
// must not make the framework's iteration count stretch the run.

constexpr auto kSingleRead = std::chrono::seconds(1);

template <typename Next>
void ReadAndReport(benchmark::State& state, Next next) {
  ReadTotals totals;
  for (auto _ : state) {
    if (!ReadFor(next, kSingleRead, totals)) {
      return state.SkipWithError("the stream ended, went quiet or skipped a counter");
    }
    state.SetIterationTime(totals.seconds);
  }
  state.counters["packets_per_s"] = totals.rate();
  state.counters["ns_per_packet"] = totals.packets > 0 ? totals.seconds * 1e9 / static_cast<double>(totals.packets) : 0;
}

void BM_BareRecvLoop(benchmark::State& state) {
  BareStream bare(SimulatorUp() ? PortOf(kBareDevice) : 0);
  if (!bare.ok()) return state.SkipWithError("vorn-devsim did not start or refused the plain socket");
  ReadAndReport(state, [&](std::uint8_t* p) { return bare.Next(p); });
}
BENCHMARK(BM_BareRecvLoop)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

template <bool (LinkStream::*Next)(std::uint8_t*)>
void LinkSocketReceive(benchmark::State& state) {
  LinkStream link(kLinkDevice);
  if (!SimulatorUp() || !link.ok()) return state.SkipWithError("vorn-devsim did not start or refused the link");
  ReadAndReport(state, [&](std::uint8_t* p) { return (link.*Next)(p); });
  state.counters["stalls"] = link.stalls();
  state.counters["stalled_s"] = link.stalledSeconds();
}

void BM_LinkSocketAwaitThenReceive(benchmark::State& state) { LinkSocketReceive<&LinkStream::NextAwaited>(state); }
BENCHMARK(BM_LinkSocketAwaitThenReceive)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LinkSocketStraightReceive(benchmark::State& state) { LinkSocketReceive<&LinkStream::NextStraight>(state); }
BENCHMARK(BM_LinkSocketStraightReceive)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the readers in turn ---------------------------------------------------------------

void PrintRatios(const ReadTotals& bare, const ReadTotals& awaited, const ReadTotals& straight,
                 const LinkStream& link) {
  std::printf("\n512-byte packets received, in alternating slices of %lld ms (goal: link socket >= 0.90 of bare):\n",
              static_cast<long long>(kSlice.count()));
  std::printf("  bare recv loop                          %10.0f packets/s\n", bare.rate());
  std::printf("  link socket, FIONREAD wait then receive %10.0f packets/s  ratio %.3f  (%d stalls, %.2f s)\n",
              awaited.rate(), awaited.rate() / bare.rate(), link.stalls(), link.stalledSeconds());
  const double unstalledSeconds = std::max(awaited.seconds - link.stalledSeconds(), 1e-9);
  const double unstalled = static_cast<double>(awaited.packets) / unstalledSeconds;
  std::printf("    the same without the stalls' time       %10.0f packets/s  ratio %.3f\n", unstalled,
              unstalled / bare.rate());
  std::printf("  link socket, straight ReceivePackets    %10.0f packets/s  ratio %.3f\n", straight.rate(),
              straight.rate() / bare.rate());
}

void BM_AlternatingSlices(benchmark::State& state) {
  BareStream bare(SimulatorUp() ? PortOf(kBareDevice) : 0);
  LinkStream link(kLinkDevice);
  if (!bare.ok() || !link.ok()) return state.SkipWithError("vorn-devsim did not start or refused a connection");
  ReadTotals bareTotals, awaitedTotals, straightTotals;
  for (auto _ : state) {
    for (int slice = 0; slice < kSlices; ++slice) {
      if (!ReadFor([&](std::uint8_t* p) { return bare.Next(p); }, kSlice, bareTotals) ||
          !ReadFor([&](std::uint8_t* p) { return link.NextAwaited(p); }, kSlice, awaitedTotals) ||
          !ReadFor([&](std::uint8_t* p) { return link.NextStraight(p); }, kSlice, straightTotals)) {
        return state.SkipWithError("a stream ended, went quiet or skipped a counter");
      }
    }
  }
  state.counters["bare_per_s"] = bareTotals.rate();
  state.counters["awaited_per_s"] = awaitedTotals.rate();
  state.counters["straight_per_s"] = straightTotals.rate();
  state.counters["awaited_ratio"] = awaitedTotals.rate() / bareTotals.rate();
  state.counters["straight_ratio"] = straightTotals.rate() / bareTotals.rate();
  state.counters["stalls"] = link.stalls();
  PrintRatios(bareTotals, awaitedTotals, straightTotals, link);
}
BENCHMARK(BM_AlternatingSlices)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Before the library's first use: it reads both settings once.
  vorn::testing::UseOwnNamespace("bench");
  if (!vorn::testing::UseOwnRadio()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_sim = std::make_unique<vorn::testing::DevsimProcess>(
      std::vector<std::string>{"family=4848,address=" + vorn::testing::AddressText(kLinkDevice),
                               "family=4848,address=" + vorn::testing::AddressText(kBareDevice)},
      std::vector<std::string>{"--rate", "max"});
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_sim.reset();
  return 0;
}

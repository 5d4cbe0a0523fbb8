// What the benchmarks count per thread of this process, from
// /proc/self/task: wake-ups (voluntary and involuntary context switches) and
// CPU time (schedstat, ns); and the bare blocking recv loop they compare the
// driver with: a plain TCP connection to a simulated device through the
// "VSIM" handshake, its stream started, read 512 bytes a call.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "protocol/link_packet.h"
#include "sim_radio.h"

namespace vorn::bench {

inline constexpr int kPatienceSeconds = 5;

inline int ThisThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

// ---- per-thread counts -----------------------------------------------------------

struct ThreadCounts {
  std::uint64_t wakeups = 0;  // voluntary + involuntary context switches
  std::uint64_t cpuNs = 0;
  ThreadCounts& operator+=(const ThreadCounts& other) {
    wakeups += other.wakeups;
    cpuNs += other.cpuNs;
    return *this;
  }
};

inline std::set<int> ThreadIds() {
  std::set<int> ids;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
    }
    ::closedir(tasks);
  }
  return ids;
}

inline ThreadCounts CountsOf(int tid) {
  ThreadCounts counts;
  const std::string base = "/proc/self/task/" + std::to_string(tid);
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      counts.wakeups += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  std::ifstream schedstat(base + "/schedstat");
  schedstat >> counts.cpuNs;
  return counts;
}

inline ThreadCounts CountsOf(const std::set<int>& tids) {
  ThreadCounts total;
  for (const int tid : tids) total += CountsOf(tid);
  return total;
}

inline ThreadCounts Difference(const ThreadCounts& after, const ThreadCounts& before) {
  return {after.wakeups - before.wakeups, after.cpuNs - before.cpuNs};
}

// The threads that came since `before`: the device's worker threads.
inline std::set<int> ThreadsSince(const std::set<int>& before, const std::set<int>& exclude = {}) {
  std::set<int> added;
  for (const int tid : ThreadIds()) {
    if (before.count(tid) == 0 && exclude.count(tid) == 0) added.insert(tid);
  }
  return added;
}

// ---- the bare recv loop ------------------------------------------------------------

inline bool RecvWhole(int fd, std::uint8_t* out, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline std::uint16_t PortOf(std::uint64_t address) {
  std::ifstream in(vorn::testing::RadioDirectory() + "/" + vorn::testing::AddressText(address) + ".device");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("port=", 0) == 0) return static_cast<std::uint16_t>(std::stoul(line.substr(5)));
  }
  return 0;
}

// Whether a bare connection's sends give up after kPatienceSeconds, as its
// reads always do.
enum class SendPatience { Unbounded, Bounded };

// A plain TCP connection through the "VSIM" handshake, the stream started
// with a ParamWrite whose input run value is 1, and its AckPacket read: the
// socket, or -1.
inline int ConnectBareAndStart(std::uint16_t port, SendPatience sends = SendPatience::Unbounded) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval limit{kPatienceSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (sends == SendPatience::Bounded) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  where.sin_port = htons(port);
  vorn::LinkPacket packet{};
  packet.setD(0, vorn::kParamWriteWord);
  packet.setW(2, 1);
  std::uint8_t answer = 0;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
                  ::send(fd, "VSIM7193", 8, MSG_NOSIGNAL) == 8 && RecvWhole(fd, &answer, 1) && answer == 'A' &&
                  ::send(fd, packet.bytes, sizeof packet.bytes, MSG_NOSIGNAL) == sizeof packet.bytes &&
                  RecvWhole(fd, packet.bytes, sizeof packet.bytes) && packet.d(126) == vorn::kAckMarker;
  if (!ok) ::close(fd);
  return ok ? fd : -1;
}

// A thread that reads the bare device's stream, one blocking 512-byte recv
// after another, until told to stop or the stream fails.
class BareLoop {
 public:
  explicit BareLoop(std::uint16_t port, SendPatience sends = SendPatience::Unbounded)
      : fd_(ConnectBareAndStart(port, sends)) {
    if (fd_ >= 0) thread_ = std::thread([this] { Run(); });
    while (fd_ >= 0 && tid_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BareLoop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int tid() const { return tid_.load(); }
  std::uint64_t packets() const { return packets_.load(); }
  // Whether a recv failed (the stream ended or stalled) before the stop.
  bool broken() const { return broken_.load(); }

 private:
  void Run() {
    tid_ = ThisThreadId();
    std::uint8_t packet[vorn::kLinkPacketBytes];
    while (!done_.load()) {
      if (!RecvWhole(fd_, packet, sizeof packet)) {
        broken_ = true;
        return;
      }
      packets_.fetch_add(1);
    }
  }
  int fd_;
  std::atomic<bool> done_{false};
  std::atomic<bool> broken_{false};
  std::atomic<int> tid_{0};
  std::atomic<std::uint64_t> packets_{0};
  std::thread thread_;
};

}  // namespace vorn::bench

// The device simulator's own top stream rate: a vorn-devsim with one device
// streaming as fast as the socket takes (--rate max), read by a plain
// socket host that checks each packet's counter and a sample of its
// waveform. Reports SamplePackets per second and bytes per second.
//
// The path of the simulator comes from the compile definition
// VORN_DEVSIM_PATH.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "waveform.h"

extern char** environ;

namespace {

constexpr const char* kAddress = "00112233AABB";
constexpr std::size_t kPacket = 512;
constexpr std::size_t kBatch = 64;  // packets per read
// Upper bound of every wait on the simulator; reached only when it fails.
constexpr int kPatienceSeconds = 5;

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// A running simulator in a temp directory of its own.
class Simulator {
 public:
  Simulator() {
    char pattern[] = "/tmp/vorn-devsim-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    dir_ = pattern;
    const std::string radio = dir_ + "/radio";
    const std::string control = dir_ + "/control.sock";
    std::string device = std::string("family=4848,address=") + kAddress;
    char program[] = VORN_DEVSIM_PATH;
    std::string args[] = {"--radio", radio, "--control", control, "--device", device, "--rate", "max"};
    char* argv[] = {program,        args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                    args[4].data(), args[5].data(), args[6].data(), args[7].data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, program, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    port_ = WaitForPort(radio + "/" + kAddress + ".device");
  }
  ~Simulator() {
    if (pid_ > 0) Stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::uint16_t port() const { return port_; }

 private:
  // SIGTERM, and SIGKILL when it does not end in time.
  void Stop() {
    ::kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < kPatienceSeconds * 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  static std::uint16_t WaitForPort(const std::string& file) {
    for (int i = 0; i < kPatienceSeconds * 200; ++i) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("port=", 0) == 0) return static_cast<std::uint16_t>(std::stoul(line.substr(5)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }
  std::string dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

bool ReadAll(int fd, std::uint8_t* out, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int ConnectAndStart(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A simulator that stops sending ends the run instead of hanging it.
  const timeval limit{kPatienceSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::uint8_t answer = 0;
  std::uint8_t packet[kPacket] = {};
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::send(fd, "VSIM7193", 8, 0) == 8 && ReadAll(fd, &answer, 1) && answer == 'A';
  if (!ok) {
    ::close(fd);
    return -1;
  }
  packet[0] = 18;  // parameter write, input run value 1
  packet[4] = 1;
  // The acknowledgement of the start comes before the first sample.
  if (::send(fd, packet, kPacket, 0) != static_cast<ssize_t>(kPacket) || !ReadAll(fd, packet, kPacket) ||
      Le32(packet + 504) != 0x00020001) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void BM_DevsimTopStreamRate(benchmark::State& state) {
  Simulator sim;
  const int fd = sim.port() ? ConnectAndStart(sim.port()) : -1;
  if (fd < 0) {
    state.SkipWithError("vorn-devsim did not start or refused the link");
    return;
  }
  static std::uint8_t buffer[kBatch * kPacket];
  std::uint64_t expected = 1;
  std::uint64_t packets = 0;
  for (auto _ : state) {
    if (!ReadAll(fd, buffer, sizeof buffer)) {
      state.SkipWithError("the link ended or went quiet");
      break;
    }
    bool inOrder = true;
    for (std::size_t i = 0; i < kBatch && inOrder; ++i) {
      const std::uint8_t* p = buffer + i * kPacket;
      const std::uint64_t counter = Le32(p + 504) | static_cast<std::uint64_t>(Le32(p + 508)) << 32;
      inOrder = counter == expected && Le16(p + 2 * 17) == vorn::devsim::WaveformSample(counter, 17);
      expected = vorn::devsim::NextCounter(counter);
    }
    if (!inOrder) {
      state.SkipWithError("a packet out of order or with a wrong sample");
      break;
    }
    packets += kBatch;
  }
  ::close(fd);
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(packets * kPacket));
}
BENCHMARK(BM_DevsimTopStreamRate)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

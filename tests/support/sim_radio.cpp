/*
 * Gives a test two kinds of far end on the simulated radio: a LoopbackPeer, whose packets the test
 * itself sends and reads over a loopback TCP socket, and a DevsimProcess, a forked simulator
 * steered through a Unix control socket. Both are registered by a .device file in the radio
 * directory, so the environment must name that directory before either is built. Each read loop
 * takes its deadline once at the start, so data that trickles in cannot stretch the wait.
 */
#include "sim_radio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "deadline.h"

extern char** environ;

namespace vorn::testing {

namespace {

using Clock = std::chrono::steady_clock;

// True means that the next recv will not block, not that data is there: poll also answers 1 when
// the peer has closed or the socket has an error. A negative fd is ignored by poll, so the wait
// then runs to its deadline and answers false.
bool WaitReadable(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, MillisecondsLeft(deadline)) == 1;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The address=... value of a vorn-devsim --device description.
std::string AddressOfDevice(const std::string& device) {
  const std::size_t at = device.find("address=");
  if (at == std::string::npos) return {};
  // In family=osc,address=0000000000ab,rate=8 the value begins 8 characters after the match, the
  // length of the key, and ends at the next comma. With no comma after it, the rest of the text is
  // taken.
  const std::size_t end = device.find(',', at);
  std::string address = device.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
  // The file is looked up under the upper-case name that AddressText gives. The cast to unsigned
  // char is needed because toupper is undefined for negative char values.
  for (char& c : address) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return address;
}

}  // namespace

std::string RadioDirectory() {
  const char* dir = std::getenv("VORN_TEST_RADIO");
  if (dir == nullptr) dir = std::getenv("VORN_BTH_SIM");
  return dir != nullptr ? dir : "";
}

std::string AddressText(std::uint64_t address) {
  // Twelve digits and the terminating zero. The mask drops the bits above 48; without it a larger
  // value would be cut at the end and lose its low digits.
  char text[13];
  std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(address & 0xFFFFFFFFFFFFull));
  return text;
}

std::string DevsimDevice(const char* family, const char* address, const std::string& extra) {
  return std::string("family=") + family + ",address=" + address + (extra.empty() ? "" : "," + extra);
}

void WriteDeviceFile(std::uint64_t address, std::uint32_t classOfDevice, std::uint16_t port, const std::string& name) {
  std::ofstream file(RadioDirectory() + "/" + AddressText(address) + ".device");
  // The stream goes back to decimal before the port, or port 4660 would be written as 1234.
  file << "class=0x" << std::hex << classOfDevice << std::dec << "\nport=" << port << "\n";
  if (!name.empty()) file << "name=" << name << "\n";
}

LoopbackPeer::LoopbackPeer(std::uint64_t address, std::uint32_t classOfDevice, bool accept) : accept_(accept) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and peers in parallel tests do not collide;
  // getsockname then reads back which one it was.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof where;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    throw std::runtime_error("no loopback listener");
  }
  port_ = ntohs(where.sin_port);
  // Registered last: a host that finds the file can connect at once, since the listener is already
  // up.
  WriteDeviceFile(address, classOfDevice, port_);
}

LoopbackPeer::~LoopbackPeer() {
  CloseConnection();
  if (listener_ >= 0) ::close(listener_);
}

bool LoopbackPeer::AwaitHost(std::string* passkey) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPeerPatienceMs);
  if (!WaitReadable(listener_, deadline)) return false;
  connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  std::uint8_t hello[8];
  // The hello is eight bytes, VSIM and four passkey characters, and is answered by one byte, A or
  // R. A peer built to refuse still returns true once its R is sent. Waiting for the connection
  // and reading the hello each have their own kPeerPatienceMs.
  if (connection_ < 0 || !ReadExactly(hello, sizeof hello) || std::memcmp(hello, "VSIM", 4) != 0) return false;
  if (passkey != nullptr) passkey->assign(reinterpret_cast<const char*>(hello) + 4, 4);
  const char answer = accept_ ? 'A' : 'R';
  return ::send(connection_, &answer, 1, MSG_NOSIGNAL) == 1;
}

void LoopbackPeer::Send(const Packet& packet) {
  // MSG_NOSIGNAL turns a send to a closed connection into an error; without it SIGPIPE would end
  // the test process. A short send counts as a failure too.
  if (::send(connection_, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) {
    throw std::runtime_error("peer send failed");
  }
}

bool LoopbackPeer::Receive(Packet& packet) { return ReadExactly(packet.data(), packet.size()); }

bool LoopbackPeer::Readable(int ms) {
  return connection_ >= 0 && WaitReadable(connection_, Clock::now() + std::chrono::milliseconds(ms));
}

void LoopbackPeer::CloseConnection() {
  if (connection_ >= 0) ::close(connection_);
  // Forgotten at once, so that the destructor, after an explicit close, does not close a
  // descriptor number that has since been given to something else.
  connection_ = -1;
}

void LoopbackPeer::ResetConnection() {
  if (connection_ >= 0) {
    const linger abort{1, 0};  // closing with a zero linger time sends a reset
    ::setsockopt(connection_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  CloseConnection();
}

bool LoopbackPeer::ReadExactly(std::uint8_t* out, std::size_t size) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPeerPatienceMs);
  std::size_t got = 0;
  while (got < size) {
    if (!WaitReadable(connection_, deadline)) return false;
    // TCP may deliver a packet in pieces, say 300 bytes and then 212, so each turn asks only for
    // the remainder. An ended connection or an error answers false and leaves `out` partly filled.
    const ssize_t n = ::recv(connection_, out + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

DevsimProcess::DevsimProcess(const std::vector<std::string>& devices, const std::vector<std::string>& options) {
  // Each simulator of a test gets a control socket of its own.
  static int instances = 0;
  control_ = RadioDirectory() + "/devsim-" + std::to_string(++instances) + ".control";
  std::vector<std::string> args = {VORN_DEVSIM_PATH, "--radio", RadioDirectory(), "--control", control_};
  for (const std::string& device : devices) {
    args.push_back("--device");
    args.push_back(device);
  }
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change from here on. Both vectors
  // are built before the fork because allocating in the child could hang on a lock that another
  // thread held at that moment.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec. A test that is killed
    // (at its time-out) takes its simulator with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If the parent ended between
    // fork and prctl, the child already has another parent and leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    ::execve(VORN_DEVSIM_PATH, argv.data(), environ);
    ::_exit(127);
  }
  if (pid_ < 0) return;
  // One deadline for all devices together: three devices still have 10000 ms in total, not each.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPeerPatienceMs);
  for (const std::string& device : devices) {
    const std::string file = RadioDirectory() + "/" + AddressOfDevice(device) + ".device";
    while (!FileExists(file) && MillisecondsLeft(deadline) > 0) ::usleep(5000);
    if (!FileExists(file)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // The child is reaped by now, so the destructor must not signal this number, which the
      // system may give to another process.
      pid_ = -1;
      return;
    }
  }
}

std::string DevsimProcess::Control(const std::string& line) const {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", control_.c_str());
  std::string answer;
  const std::string text = line + "\n";
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    // Read byte by byte up to the newline, which is not part of the answer. If the channel ends or
    // the time runs out first, the caller gets what had come so far.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPeerPatienceMs);
    char c;
    while (WaitReadable(fd, deadline) && ::recv(fd, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

DevsimProcess::~DevsimProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 1000 looks 10 ms apart let the simulator leave on SIGTERM before SIGKILL is used. The waitpid
  // also collects the child, which would otherwise stay a zombie.
  for (int i = 0; i < kPeerPatienceMs / 10; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(10000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace vorn::testing

// The simulated radio through bluetooth.h, with devices the test plays itself:
// a peer thread with a loopback listener that answers the connect handshake
// and echoes 512-byte packets. Every test process has a radio directory of its
// own (test_main.cpp); each test starts with it empty. The choice of backend
// is made once per process, so the cases without the simulated radio run in
// child processes.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/bluetooth.h"
#include "platform/posix/socket_errors_posix.h"

namespace vorn::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Packet = std::array<std::uint8_t, 512>;

constexpr int kPatienceMs = 10000;  // reached only when something fails
constexpr std::uint64_t kDevice = 0x00A0B0C0D0E1;
constexpr std::uint32_t kClass4848 = 0x882000;

// This process's radio directory, as test_main.cpp set it.
std::string RadioDirectory() {
  const char* dir = std::getenv("VORN_BTH_SIM");
  return dir != nullptr ? dir : "";
}

std::string AddressText(std::uint64_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(address));
  return text;
}

void WriteFile(const std::string& name, const std::string& text) {
  std::ofstream(RadioDirectory() + "/" + name, std::ios::binary) << text;
}

void WriteDevice(std::uint64_t address, std::uint32_t classOfDevice, std::uint16_t port, const std::string& name = "") {
  char text[128];
  std::snprintf(text, sizeof text, "class=0x%06X\nport=%u\nname=", classOfDevice, port);
  WriteFile(AddressText(address) + ".device", text + name + "\n");
}

// The 30-byte socket address the link connects with: Bluetooth, the device,
// the Serial Port service class, any port.
std::array<std::uint8_t, kBthAddressBytes> SocketAddress(std::uint64_t device, std::uint16_t family = 32) {
  std::array<std::uint8_t, kBthAddressBytes> address{};
  address[0] = static_cast<std::uint8_t>(family);
  address[1] = static_cast<std::uint8_t>(family >> 8);
  for (int i = 0; i < 8; ++i) address[2 + i] = static_cast<std::uint8_t>(device >> (8 * i));
  const std::uint8_t serialPort[16] = {0x01, 0x11, 0, 0, 0, 0, 0, 0x10, 0x80, 0, 0, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  std::memcpy(address.data() + 10, serialPort, sizeof serialPort);
  for (int i = 0; i < 4; ++i) address[26 + i] = 0xFF;
  return address;
}

bool WaitReadable(int fd, Clock::time_point deadline, const std::atomic<bool>& stop) {
  while (!stop.load() && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) == 1) return true;
  }
  return false;
}

// A device played by a thread: accepts one connection, reads the 8-byte
// handshake, answers it, then echoes every 512-byte packet until the host
// closes. Every wait is bounded.
enum class Answer { ByPasskey, Garbage, HangUp };

struct PeerBehaviour {
  std::string passkey = {};  // the passkey accepted; empty: any
  Answer answer = Answer::ByPasskey;
  bool closeAfterAccept = false;
  // When not 0: instead of echoing, the peer sends this many bytes of a
  // numbered stream (StreamByte), in pieces of pieceBytes.
  std::size_t streamBytes = 0;
  std::size_t pieceBytes = 0;
};

// Byte `offset` of a peer's numbered stream: every packet of it differs from
// its neighbours, so a packet lost, repeated or shifted shows.
std::uint8_t StreamByte(std::size_t offset) {
  return static_cast<std::uint8_t>(offset / 512 * 7 + offset % 512 * 3 + offset / (512 * 256));
}

class Peer {
 public:
  explicit Peer(std::uint64_t address, PeerBehaviour behaviour = {}) : behaviour_(std::move(behaviour)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = ntohs(where.sin_port);
    WriteDevice(address, kClass4848, port_, "peer");
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string SeenPasskey() {
    std::lock_guard hold(lock_);
    return seenPasskey_;
  }

 private:
  bool ReadExactly(std::uint8_t* out, std::size_t size) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    for (std::size_t got = 0; got < size;) {
      if (!WaitReadable(connection_, deadline, stop_)) return false;
      const ssize_t n = ::recv(connection_, out + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Handshake() {
    std::uint8_t hello[8];
    if (!ReadExactly(hello, sizeof hello) || std::memcmp(hello, "VSIM", 4) != 0) return false;
    const std::string passkey(reinterpret_cast<const char*>(hello) + 4, 4);
    {
      std::lock_guard hold(lock_);
      seenPasskey_ = passkey;
    }
    if (behaviour_.answer == Answer::HangUp) return false;
    const bool accept = behaviour_.passkey.empty() || behaviour_.passkey == passkey;
    const char answer = behaviour_.answer == Answer::Garbage ? 'X' : accept ? 'A' : 'R';
    return ::send(connection_, &answer, 1, MSG_NOSIGNAL) == 1 && answer == 'A';
  }
  // The connection ends with the serving, at the latest after kPatienceMs
  // without a packet, so a host read left blocked by a broken build returns.
  void Serve() {
    if (!WaitReadable(listener_, Clock::now() + std::chrono::milliseconds(kPatienceMs), stop_)) return;
    connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection_ < 0) return;
    if (Handshake() && !behaviour_.closeAfterAccept) behaviour_.streamBytes != 0 ? SendStream() : Echo();
    ::close(connection_);
  }
  void SendStream() {
    std::vector<std::uint8_t> piece(behaviour_.pieceBytes);
    for (std::size_t sent = 0; sent < behaviour_.streamBytes && !stop_;) {
      const std::size_t length = std::min(piece.size(), behaviour_.streamBytes - sent);
      for (std::size_t i = 0; i < length; ++i) piece[i] = StreamByte(sent + i);
      if (::send(connection_, piece.data(), length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return;
      sent += length;
    }
    Packet rest;  // until the host closes, or the patience runs out
    ReadExactly(rest.data(), rest.size());
  }
  void Echo() {
    Packet packet;
    while (ReadExactly(packet.data(), packet.size())) {
      if (::send(connection_, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) break;
    }
  }

  PeerBehaviour behaviour_;
  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::string seenPasskey_;
};

Packet NumberedPacket(std::uint8_t number) {
  Packet packet;
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(number + i);
  return packet;
}

// Bounded wait until at least `bytes` are waiting on the socket.
bool AwaitWaiting(Socket socket, std::uint32_t bytes, std::uint32_t& waiting) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  do {
    if (BytesWaiting(socket, waiting) != 0) return false;
    if (waiting >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (Clock::now() < deadline);
  return false;
}

std::uint64_t AddressOfRecord(const std::uint8_t* info) {
  std::uint64_t address = 0;
  for (int i = 7; i >= 0; --i) address = (address << 8) | info[kDeviceInfoAddressOffset + i];
  return address;
}

std::uint32_t ClassOfRecord(const std::uint8_t* info) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | info[kDeviceInfoClassOffset + i];
  return value;
}

std::string AsciiNameOfRecord(const std::uint8_t* info) {
  std::string name;
  for (std::size_t i = 0; i < kDeviceInfoNameChars && info[kDeviceInfoNameOffset + 2 * i] != 0; ++i) {
    name += static_cast<char>(info[kDeviceInfoNameOffset + 2 * i]);
  }
  return name;
}

struct Found {
  std::uint64_t address;
  std::uint32_t classOfDevice;
  std::string name;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& f) {
  return out << std::hex << f.address << "/" << f.classOfDevice << std::dec << "/" << f.name;
}

// Every device a search on the radio reports, in its order.
std::vector<Found> Search() {
  std::vector<Found> found;
  Radio* radio = FindFirstRadio();
  if (radio == nullptr) return found;
  std::uint8_t info[kBthDeviceInfoBytes] = {};
  DeviceSearch* search = FindFirstDevice(radio, info);
  for (bool more = search != nullptr; more; more = FindNextDevice(search, info)) {
    found.push_back({AddressOfRecord(info), ClassOfRecord(info), AsciiNameOfRecord(info)});
  }
  if (search != nullptr) CloseDeviceSearch(search);
  CloseRadio(radio);
  return found;
}

class SimulatedRadio : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(RadioDirectory().empty()) << "test_main gives every test process a radio directory";
    fs::create_directories(RadioDirectory());
    for (const auto& entry : fs::directory_iterator(RadioDirectory())) fs::remove_all(entry.path());
    ASSERT_EQ(StartSockets(), 0);
  }
  void TearDown() override {
    for (Socket s : sockets_) CloseSocket(s);
    StopSockets();
  }

  Socket NewSocket() {
    const Socket s = OpenLinkSocket();
    EXPECT_NE(s, kInvalidSocket);
    sockets_.push_back(s);
    return s;
  }
  // A socket connected to `address` (the test fails if the connect does).
  Socket Connected(std::uint64_t address) {
    const Socket s = NewSocket();
    const auto where = SocketAddress(address);
    EXPECT_EQ(ConnectLink(s, where.data()), 0);
    return s;
  }
  void AuthenticateWith(std::uint64_t address, const wchar_t* passkey) {
    std::uint8_t info[kBthDeviceInfoBytes] = {};
    for (int i = 0; i < 8; ++i) info[kDeviceInfoAddressOffset + i] = static_cast<std::uint8_t>(address >> (8 * i));
    AuthenticateDevice(info, passkey);
  }

  std::vector<Socket> sockets_;
};

TEST_F(SimulatedRadio, TheRadioExistsWhileItsDirectoryDoes) {
  Radio* radio = FindFirstRadio();
  EXPECT_NE(radio, nullptr);
  CloseRadio(radio);
  fs::remove_all(RadioDirectory());
  EXPECT_EQ(FindFirstRadio(), nullptr);
  std::uint8_t info[kBthDeviceInfoBytes] = {};
  EXPECT_EQ(FindFirstDevice(nullptr, info), nullptr);
  fs::create_directories(RadioDirectory());
  radio = FindFirstRadio();
  EXPECT_NE(radio, nullptr);
  CloseRadio(radio);
}

TEST_F(SimulatedRadio, ASearchReportsTheDevicesInAscendingAddressOrder) {
  WriteDevice(0x00000000B001, 0x884000, 1001, "osc");
  WriteDevice(0x0000000000A1, kClass4848, 1002, "first");
  WriteDevice(0xFF0000000001, kClass4848, 1003);
  WriteDevice(0x0000000000A2, 0x000104, 1004, "other");
  const std::vector<Found> expected = {
      {0x0000000000A1, kClass4848, "first"},
      {0x0000000000A2, 0x000104, "other"},
      {0x00000000B001, 0x884000, "osc"},
      {0xFF0000000001, kClass4848, ""},
  };
  EXPECT_EQ(Search(), expected);
}

TEST_F(SimulatedRadio, AnEmptyRadioFindsNothing) {
  std::uint8_t info[kBthDeviceInfoBytes] = {};
  Radio* radio = FindFirstRadio();
  ASSERT_NE(radio, nullptr);
  EXPECT_EQ(FindFirstDevice(radio, info), nullptr);
  CloseRadio(radio);
}

// Entries of the directory that are not a device; each lies beside one good
// device, which alone is reported.
TEST_F(SimulatedRadio, MalformedDeviceFilesAreNotReported) {
  const std::string good = "class=0x882000\nport=4000\n";
  struct Entry {
    const char* label;
    std::function<void(const std::string& path)> make;
  };
  const Entry entries[] = {
      {"missing class", [](const std::string& p) { std::ofstream(p) << "port=4000\n"; }},
      {"missing port", [](const std::string& p) { std::ofstream(p) << "class=0x882000\n"; }},
      {"bad hex", [](const std::string& p) { std::ofstream(p) << "class=0xZZ\nport=4000\n"; }},
      {"empty", [](const std::string& p) { std::ofstream{p}; }},
      {"huge", [&](const std::string& p) { std::ofstream(p) << good << std::string(100000, '#'); }},
      {"binary garbage",
       [&](const std::string& p) { std::ofstream(p, std::ios::binary) << good << std::string(3, '\0'); }},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }},
      {"a pipe", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
      {"a link to a good file",
       [&](const std::string& p) {
         std::ofstream(p + ".target") << good;
         fs::create_symlink(p + ".target", p);
       }},
  };
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.label);
    for (const auto& e : fs::directory_iterator(RadioDirectory())) fs::remove_all(e.path());
    WriteFile("000000000001.device", good);
    entry.make(RadioDirectory() + "/000000000002.device");
    const std::vector<Found> expected = {{0x000000000001, kClass4848, ""}};
    EXPECT_EQ(Search(), expected);
  }
}

TEST_F(SimulatedRadio, OnlyFilesNamedAfterAnAddressAreDevices) {
  const char* const names[] = {"000000000001.device",  "00000000000a.device", "0000000001.device",
                               "0000000000001.device", "000000000001.dev",    ".000000000001.device.1.tmp",
                               "000000000000.device",  "devsim.control"};
  for (const char* name : names) WriteFile(name, "class=0x882000\nport=4000\n");
  const std::vector<Found> expected = {{0x000000000001, kClass4848, ""}};
  EXPECT_EQ(Search(), expected);
}

TEST_F(SimulatedRadio, AnAcceptedConnectCarriesPacketsBothWays) {
  Peer peer(kDevice);
  const Socket s = Connected(kDevice);
  EXPECT_EQ(peer.SeenPasskey(), "----") << "no authentication yet";

  const Packet first = NumberedPacket(1), second = NumberedPacket(2);
  ASSERT_EQ(SendBytes(s, first.data(), 512, kSendOutOfBand), 512);
  ASSERT_EQ(SendBytes(s, second.data(), 512, kSendOutOfBand), 512);
  std::uint32_t waiting = 0;
  ASSERT_TRUE(AwaitWaiting(s, 1024, waiting));
  EXPECT_EQ(waiting, 1024u) << "both echoes, and not a byte of the flags";

  std::array<std::uint8_t, 1024> received{};
  int got = 0;
  while (got < 1024) {
    const int n = ReceiveBytes(s, received.data() + got, 1024 - got);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_TRUE(std::equal(first.begin(), first.end(), received.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), received.begin() + 512));
  ASSERT_EQ(BytesWaiting(s, waiting), 0);
  EXPECT_EQ(waiting, 0u);
}

// A read of exactly so many bytes happens only once all of them wait, and
// takes only them; a socket without them (or not connected) has nothing
// waiting, a closed handle fails.
TEST_F(SimulatedRadio, AReadOfWhatIsWaitingTakesAllOfItOrNothing) {
  Peer peer(kDevice);
  const Socket s = Connected(kDevice);
  Packet received{};
  EXPECT_EQ(ReceiveIfWaiting(s, received.data(), 512), kNotWaiting) << "nothing sent yet";
  const Packet first = NumberedPacket(7);
  ASSERT_EQ(SendBytes(s, first.data(), 512), 512);
  std::uint32_t waiting = 0;
  ASSERT_TRUE(AwaitWaiting(s, 512, waiting));
  std::array<std::uint8_t, 1024> two{};
  EXPECT_EQ(ReceiveIfWaiting(s, two.data(), 1024), kNotWaiting) << "one packet of two";
  ASSERT_EQ(ReceiveIfWaiting(s, received.data(), 512), 512);
  EXPECT_EQ(received, first);
  EXPECT_EQ(ReceiveIfWaiting(s, received.data(), 512), kNotWaiting) << "taken already";

  const Socket fresh = NewSocket();
  EXPECT_EQ(ReceiveIfWaiting(fresh, received.data(), 512), kNotWaiting) << "not connected";
  const Socket closed = OpenLinkSocket();
  ASSERT_EQ(CloseSocket(closed), 0);
  EXPECT_EQ(ReceiveIfWaiting(closed, received.data(), 512), -1);
  EXPECT_EQ(LastSocketError(), kErrorNotSocket);
}

// The packets of a stream that arrives in pieces ending inside packets, and
// more of it than the socket keeps counted at once: each read of a whole
// packet takes the next 512 bytes, none lost, repeated or shifted, although
// every OS read that a count makes can end in the middle of a packet whose
// rest comes only with a later one, and what is left unread is moved to
// make room.
TEST_F(SimulatedRadio, AStreamInPiecesIsReadAsWholePacketsInOrder) {
  constexpr std::size_t kPackets = 1500;  // 750 KiB, several times what a count holds
  PeerBehaviour behaviour;
  behaviour.streamBytes = kPackets * 512;
  behaviour.pieceBytes = 700;
  Peer peer(kDevice, behaviour);
  const Socket s = Connected(kDevice);
  std::uint32_t waiting = 0;
  ASSERT_TRUE(AwaitWaiting(s, 48 * 1024, waiting)) << "a large first read";
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  Packet received{};
  for (std::size_t packet = 0; packet < kPackets; ++packet) {
    int read = kNotWaiting;
    while ((read = ReceiveIfWaiting(s, received.data(), 512)) == kNotWaiting && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(read, 512) << "packet " << packet;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < received.size(); ++i) wrong += received[i] != StreamByte(packet * 512 + i);
    ASSERT_EQ(wrong, 0u) << "packet " << packet << " is not the stream's";
  }
  ASSERT_EQ(BytesWaiting(s, waiting), 0);
  EXPECT_EQ(waiting, 0u) << "nothing beyond the stream";
}

// The passkey the handshake carries is the last authentication's of the
// address; the device accepts only its own.
TEST_F(SimulatedRadio, TheHandshakeCarriesThePasskeyOfTheLastAuthentication) {
  struct Case {
    const char* label;
    std::vector<const wchar_t*> authentications;  // of kDevice, in order
    bool removeAfterwards;
    const char* seen;
    int result;
  };
  const Case cases[] = {
      {"never authenticated", {}, false, "----", kErrorAccess},
      {"the device's passkey", {L"7193"}, false, "7193", 0},
      {"a wrong passkey", {L"1234"}, false, "1234", kErrorAccess},
      {"the last one counts", {L"7193", L"0000"}, false, "0000", kErrorAccess},
      {"corrected", {L"0000", L"7193"}, false, "7193", 0},
      {"pairing removed", {L"7193"}, true, "----", kErrorAccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RemoveDevice(kDevice);
    AuthenticateWith(0x00000000BEEF, L"7193");  // another device's pairing does not count
    for (const wchar_t* passkey : c.authentications) AuthenticateWith(kDevice, passkey);
    if (c.removeAfterwards) RemoveDevice(kDevice);
    Peer peer(kDevice, {.passkey = "7193"});
    const Socket s = NewSocket();
    const auto where = SocketAddress(kDevice);
    EXPECT_EQ(ConnectLink(s, where.data()), c.result);
    EXPECT_EQ(peer.SeenPasskey(), c.seen);
    if (c.result != 0) {
      EXPECT_EQ(LastSocketError(), c.result);
    }
  }
}

TEST_F(SimulatedRadio, ConnectFailuresAnswerWinsockCodes) {
  // A port nobody listens on: taken from a listener closed again.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof where;
  ::bind(probe, reinterpret_cast<sockaddr*>(&where), sizeof where);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&where), &length);
  ::close(probe);
  WriteDevice(0x0000000000D1, kClass4848, ntohs(where.sin_port));
  WriteFile("0000000000D2.device", "class=0x882000\n");  // no port

  struct Case {
    const char* label;
    std::uint64_t address;
    std::uint16_t family;
    int result;
  };
  const Case cases[] = {
      {"no listener", 0x0000000000D1, 32, kErrorConnectionRefused},
      {"no device file", 0x0000000000D9, 32, kErrorTimedOut},
      {"a malformed device file", 0x0000000000D2, 32, kErrorTimedOut},
      {"an address beyond 48 bits", 0x1000000000D1, 32, kErrorTimedOut},
      {"not a Bluetooth address", 0x0000000000D1, 2, kErrorAddressFamily},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Socket s = NewSocket();
    const auto address = SocketAddress(c.address, c.family);
    EXPECT_EQ(ConnectLink(s, address.data()), c.result);
    EXPECT_EQ(LastSocketError(), c.result);
    EXPECT_EQ(SendBytes(s, address.data(), 1), -1) << "still not connected";
    EXPECT_EQ(LastSocketError(), kErrorNotConnected);
  }
}

TEST_F(SimulatedRadio, ADeviceThatDoesNotAnswerAOrRFailsTheConnect) {
  const Answer answers[] = {Answer::Garbage, Answer::HangUp};
  for (const Answer answer : answers) {
    SCOPED_TRACE(answer == Answer::Garbage ? "answers X" : "hangs up");
    Peer peer(kDevice, {.answer = answer});
    const Socket s = NewSocket();
    const auto where = SocketAddress(kDevice);
    EXPECT_EQ(ConnectLink(s, where.data()), kErrorConnectionReset);
  }
}

TEST_F(SimulatedRadio, AfterTheDeviceClosesReadsAnswerZeroAndSendsFailWithoutSignal) {
  Peer peer(kDevice, {.closeAfterAccept = true});
  const Socket s = Connected(kDevice);
  std::uint8_t buffer[512];
  EXPECT_EQ(ReceiveBytes(s, buffer, sizeof buffer), 0);
  // The first writes may still be taken by the kernel; one soon fails, with
  // a code and not with SIGPIPE.
  int sent = 0;
  for (int i = 0; i < 100 && sent >= 0; ++i) sent = SendBytes(s, buffer, sizeof buffer, kSendOutOfBand);
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(LastSocketError(), kErrorConnectionReset);
}

// Bounded wait until thread `tid` of this process sits in the recv system
// call, so the end of the socket comes while the read is blocked.
bool AwaitBlockedInReceive(const std::atomic<pid_t>& tid) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (Clock::now() < deadline) {
    if (tid.load() != 0) {
      std::ifstream syscall("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
      long number = -1;
      if (syscall >> number && (number == SYS_recvfrom || number == SYS_recvmsg)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A read blocked in one thread returns when another thread closes the socket
// (or shuts it down); the bound only keeps a broken build from hanging.
TEST_F(SimulatedRadio, ABlockedReadReturnsWhenAnotherThreadEndsTheSocket) {
  struct Case {
    const char* label;
    int (*end)(Socket);
    int result;
    int error;
  };
  const Case cases[] = {
      {"closed", CloseSocket, -1, kErrorInterrupted},
      {"shut down", ShutdownSocket, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Peer peer(kDevice);
    const Socket s = Connected(kDevice);
    std::atomic<pid_t> reader{0};
    auto read = std::async(std::launch::async, [&] {
      std::uint8_t buffer[512];
      reader = ::gettid();
      const int n = ReceiveBytes(s, buffer, sizeof buffer);
      return std::make_pair(n, n < 0 ? LastSocketError() : 0);
    });
    ASSERT_TRUE(AwaitBlockedInReceive(reader)) << "the reader never blocked";
    EXPECT_EQ(c.end(s), 0);
    ASSERT_EQ(read.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready)
        << "the read did not return";
    EXPECT_EQ(read.get(), std::make_pair(c.result, c.error));
  }
}

int OpenSocketDescriptors() {
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ++sockets;
  }
  return sockets;
}

// Bounded wait until this process holds `count` sockets.
bool AwaitSocketDescriptors(int count) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (OpenSocketDescriptors() != count && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return OpenSocketDescriptors() == count;
}

// A closed handle's OS socket is released: at once when no call uses it,
// when the last call returns when one was blocked on it. (The peer ends its
// side of the connection once it sees the end.)
TEST_F(SimulatedRadio, AClosedHandlesSocketIsReleasedOnceNoCallUsesIt) {
  for (const bool readerBlocked : {false, true}) {
    SCOPED_TRACE(readerBlocked ? "a read blocked" : "no call");
    Peer peer(kDevice);
    const int before = OpenSocketDescriptors();
    const Socket s = OpenLinkSocket();
    const auto where = SocketAddress(kDevice);
    ASSERT_EQ(ConnectLink(s, where.data()), 0);
    std::atomic<pid_t> reader{0};
    std::future<int> read;
    if (readerBlocked) {
      read = std::async(std::launch::async, [&] {
        std::uint8_t buffer[512];
        reader = ::gettid();
        return ReceiveBytes(s, buffer, sizeof buffer);
      });
      ASSERT_TRUE(AwaitBlockedInReceive(reader)) << "the reader never blocked";
    }
    EXPECT_EQ(CloseSocket(s), 0);
    if (readerBlocked) {
      ASSERT_EQ(read.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
      EXPECT_EQ(read.get(), -1);
    }
    EXPECT_TRUE(AwaitSocketDescriptors(before)) << OpenSocketDescriptors() - before << " sockets left";
  }
}

// Handles are never handed out twice while open and keep coming after many
// more sockets than may be open at once have been opened and closed; a
// handle closed long ago stays closed.
TEST_F(SimulatedRadio, HandlesKeepComingAfterManyOpensAndCloses) {
  constexpr int kRounds = 2500;  // more than twice the table's 1024 sockets
  const Socket first = OpenLinkSocket();
  ASSERT_NE(first, kInvalidSocket);
  ASSERT_EQ(CloseSocket(first), 0);
  Socket previous = first;
  for (int round = 0; round < kRounds; ++round) {
    const Socket s = OpenLinkSocket();
    ASSERT_NE(s, kInvalidSocket) << "round " << round << ", error " << LastSocketError();
    ASSERT_NE(s, previous) << "round " << round;
    ASSERT_EQ(CloseSocket(s), 0) << "round " << round;
    previous = s;
  }
  EXPECT_EQ(CloseSocket(first), kErrorNotSocket);
}

// Every socket of this process is close-on-exec: the link's, and the peer's
// (made so by the test), so none leaks into a program the host starts.
TEST_F(SimulatedRadio, TheLinkSocketIsNotInheritedByChildPrograms) {
  Peer peer(kDevice);
  Connected(kDevice);
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket fd " << fd;
  }
  EXPECT_GE(sockets, 3) << "the link's, the peer's listener and connection";
}

TEST_F(SimulatedRadio, HandlesFollowWinsockRules) {
  Peer peer(kDevice);
  const Socket s = Connected(kDevice);
  const auto where = SocketAddress(kDevice);
  EXPECT_EQ(ConnectLink(s, where.data()), kErrorIsConnected) << "connected already";

  const Socket fresh = NewSocket();
  std::uint8_t byte = 0;
  std::uint32_t waiting = 99;
  EXPECT_EQ(ReceiveBytes(fresh, &byte, 1), -1);
  EXPECT_EQ(LastSocketError(), kErrorNotConnected);
  EXPECT_EQ(ShutdownSocket(fresh), kErrorNotConnected);
  EXPECT_EQ(BytesWaiting(fresh, waiting), 0);
  EXPECT_EQ(waiting, 0u);

  EXPECT_EQ(CloseSocket(s), 0);
  EXPECT_EQ(CloseSocket(s), kErrorNotSocket) << "closed twice";
  EXPECT_EQ(SendBytes(s, &byte, 1), -1);
  EXPECT_EQ(LastSocketError(), kErrorNotSocket);
  EXPECT_EQ(ConnectLink(12345, where.data()), kErrorNotSocket);
}

// ---- the backend choice, in processes of their own ------------------------------------

// Exit codes: 0 as expected; 1 a radio where none was expected (or the
// reverse); 2 no socket could be made; 3 its connect did not fail as the
// BlueZ backend's does without a system bus (10050, where the simulated
// radio answers 10060 for a device it does not have).
VORN_CHILD_ROUTINE(expect_backend) {
  const bool radioExpected = args.at(0) == "radio";
  Radio* radio = FindFirstRadio();
  if ((radio != nullptr) != radioExpected) return 1;
  CloseRadio(radio);
  if (radioExpected) {
    // The setting was read once: pointing it elsewhere now changes nothing.
    setenv("VORN_BTH_SIM", "/nonexistent-radio", 1);
    radio = FindFirstRadio();
    if (radio == nullptr) return 1;
    CloseRadio(radio);
    return 0;
  }
  StartSockets();
  const Socket s = OpenLinkSocket();
  if (s == kInvalidSocket) return 2;
  const auto where = SocketAddress(kDevice);
  const int connected = ConnectLink(s, where.data());
  CloseSocket(s);
  return connected == kErrorNetworkDown ? 0 : 3;
}

// Without the setting Linux takes BlueZ, which has no radio here: the child's
// system bus is a socket that does not exist.
TEST_F(SimulatedRadio, WithoutTheSettingLinuxTakesBlueZ) {
  struct Case {
    const char* label;
    const char* value;  // null: unset
    const char* expected;
  };
  const std::string own = RadioDirectory();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + own + "/no-system-bus").c_str(), 1);
  const Case cases[] = {
      {"unset", nullptr, "none"},
      {"empty", "", "none"},
      {"a directory", own.c_str(), "radio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.value == nullptr) {
      unsetenv("VORN_BTH_SIM");
    } else {
      setenv("VORN_BTH_SIM", c.value, 1);
    }
    const int pid = testing::SpawnChild("expect_backend", {c.expected});
    setenv("VORN_BTH_SIM", own.c_str(), 1);
    EXPECT_EQ(testing::WaitChild(pid, kPatienceMs), 0);
  }
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(SocketErrors, ErrnoValuesBecomeTheirWinsockCodes) {
  const std::pair<int, int> cases[] = {
      {ECONNREFUSED, 10061}, {ENOTCONN, 10057},     {ECONNRESET, 10054},   {EPIPE, 10054},         {ETIMEDOUT, 10060},
      {EACCES, 10013},       {EADDRINUSE, 10048},   {EISCONN, 10056},      {EBADF, 10038},         {ENOTSOCK, 10038},
      {EINTR, 10004},        {EINVAL, 10022},       {EAFNOSUPPORT, 10047}, {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065}, {ECONNABORTED, 10053}, {ENOBUFS, 10055},      {EMFILE, 10024},        {EAGAIN, 10035},
      {EINPROGRESS, 10036},  {EALREADY, 10037},     {EMSGSIZE, 10040},     {ESHUTDOWN, 10058},     {EHOSTDOWN, 10064},
      {ENOENT, 10050},
  };
  for (const auto& [errnoValue, winsock] : cases) {
    EXPECT_EQ(posix::WinsockErrorOf(errnoValue), winsock) << std::strerror(errnoValue);
  }
}

}  // namespace
}  // namespace vorn::platform

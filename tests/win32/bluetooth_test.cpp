// bluetooth.h on Windows (under Wine), the backend linked statically.
//
//   vorn_win32_bluetooth_test <case>
//
// Cases:
//   no-sim           without VORN_BTH_SIM: the radio search answers none, and
//                    pairing calls made anyway return without reaching the
//                    Bluetooth API (which has no radio to pair with)
//   sim              VORN_BTH_SIM names a Windows path; a device played by a
//                    Winsock listener thread of this program is found by a
//                    search, refuses the wrong passkey (10013), accepts the
//                    right one, echoes packets; FIONREAD, close of a blocked
//                    read, a send larger than the socket buffers, no
//                    listener (10061), a handle closed twice
//   sim-linux-path   VORN_BTH_SIM names the same kind of directory by its
//                    Linux path, as a Linux program sharing the radio would
//
// The program sets VORN_BTH_SIM itself before its first Bluetooth call (the
// setting is read once), in a directory of its own.

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bluetooth.h"
#include "win32_check.h"

namespace vorn::win32test {
namespace {

namespace bt = vorn::platform;
using Packet = std::array<std::uint8_t, 512>;

constexpr int kPatienceMs = 10000;  // reached only when something fails
constexpr std::uint64_t kPeerAddress = 0x00A0B0C0D0E1;
constexpr std::uint64_t kOscAddress = 0x0000000000A1;
constexpr std::uint64_t kSilentAddress = 0x00F000000001;  // nobody listens

// ---- a device played by a thread ----------------------------------------------------

bool WaitReadable(SOCKET s, const std::atomic<bool>& stop) {
  for (int waited = 0; waited < kPatienceMs && !stop.load(); waited += 20) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval slice{0, 20 * 1000};
    if (select(0, &readable, nullptr, nullptr, &slice) == 1) return true;
  }
  return false;
}

std::uint8_t PatternByte(std::uint64_t at) { return static_cast<std::uint8_t>(at % 251); }

// Takes connections one after another; answers each handshake ('A' for the
// passkey 7193, else 'R'), then echoes 512-byte packets until the host closes
// (or, once asked to, reads and checks the next connection's bytes).
class Peer {
 public:
  Peer() {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof where;
    CHECK(bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0);
    CHECK(listen(listener_, 4) == 0);
    CHECK(getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length) == 0);
    port_ = ntohs(where.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    closesocket(listener_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string SeenPasskey() {
    std::lock_guard<std::mutex> hold(lock_);
    return seenPasskey_;
  }
  void SinkNextConnection() { sinkNext_ = true; }
  // The bytes the sink has read once the host has ended the stream, and
  // whether each was PatternByte of its place.
  std::uint64_t AwaitSunk() {
    for (int waited = 0; waited < kPatienceMs && !sinkEnded_.load(); waited += 10) Sleep(10);
    return sunk_.load();
  }
  bool SinkIntact() const { return sinkIntact_.load(); }

 private:
  bool ReadExactly(SOCKET s, std::uint8_t* out, int size) {
    for (int got = 0; got < size;) {
      if (!WaitReadable(s, stop_)) return false;
      const int n = recv(s, reinterpret_cast<char*>(out) + got, size - got, 0);
      if (n <= 0) return false;
      got += n;
    }
    return true;
  }
  // Echoes until the host's end of the stream, then keeps the connection
  // open until the next host connects (or the patience ends): a host read
  // blocked meanwhile can return only by its own socket's doing.
  void Echo(SOCKET s) {
    Packet packet;
    while (ReadExactly(s, packet.data(), 512)) {
      if (send(s, reinterpret_cast<const char*>(packet.data()), 512, 0) != 512) return;
    }
    WaitReadable(listener_, stop_);
  }
  // Reads until the host ends the stream, in large pieces but no faster
  // than a thread that checks every byte.
  void Sink(SOCKET s) {
    std::vector<char> piece(64 * 1024);
    std::uint64_t at = 0;
    while (WaitReadable(s, stop_)) {
      const int n = recv(s, piece.data(), static_cast<int>(piece.size()), 0);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        if (static_cast<std::uint8_t>(piece[i]) != PatternByte(at + i)) sinkIntact_ = false;
      }
      at += static_cast<std::uint64_t>(n);
      sunk_ = at;
    }
    sinkEnded_ = true;
  }
  void ServeOne(SOCKET s) {
    const bool sink = sinkNext_.exchange(false);
    std::uint8_t hello[8];
    if (!ReadExactly(s, hello, 8) || std::memcmp(hello, "VSIM", 4) != 0) return;
    const std::string passkey(reinterpret_cast<const char*>(hello) + 4, 4);
    {
      std::lock_guard<std::mutex> hold(lock_);
      seenPasskey_ = passkey;
    }
    const char answer = passkey == "7193" ? 'A' : 'R';
    if (send(s, &answer, 1, 0) != 1 || answer != 'A') return;
    if (sink) {
      Sink(s);
    } else {
      Echo(s);
    }
  }
  void Serve() {
    while (WaitReadable(listener_, stop_)) {
      const SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      ServeOne(s);
      closesocket(s);
    }
  }

  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::string seenPasskey_;
  std::atomic<bool> sinkNext_{false};
  std::atomic<bool> sinkEnded_{false};
  std::atomic<bool> sinkIntact_{true};
  std::atomic<std::uint64_t> sunk_{0};
};

// ---- the radio directory ---------------------------------------------------------------

std::wstring MakeRadioDirectory() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring dir = std::wstring(temp) + L"vorn-radio-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                           std::to_wstring(GetTickCount());
  CHECK(CreateDirectoryW(dir.c_str(), nullptr));
  return dir;
}

void WriteTextFile(const std::wstring& path, const std::string& text) {
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  CHECK(file != INVALID_HANDLE_VALUE);
  DWORD written = 0;
  CHECK(WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
  CloseHandle(file);
}

void WriteDevice(const std::wstring& dir, std::uint64_t address, std::uint32_t classOfDevice, unsigned port,
                 const char* name) {
  wchar_t fileName[32];
  std::swprintf(fileName, 32, L"%012llX.device", static_cast<unsigned long long>(address));
  char text[128];
  std::snprintf(text, sizeof text, "class=0x%06X\r\nport=%u\r\nname=%s\r\n", classOfDevice, port, name);
  WriteTextFile(dir + L"\\" + fileName, text);
}

// A loopback port nobody listens on: a listener's, closed again.
unsigned FreePort() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof where;
  bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where);
  getsockname(s, reinterpret_cast<sockaddr*>(&where), &length);
  closesocket(s);
  return ntohs(where.sin_port);
}

// ---- records and addresses -----------------------------------------------------------

std::uint64_t ReadLittleEndian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

std::string NameOf(const std::uint8_t* info) {
  std::string name;
  for (std::size_t i = 0; i < bt::kDeviceInfoNameChars && info[bt::kDeviceInfoNameOffset + 2 * i] != 0; ++i) {
    name += static_cast<char>(info[bt::kDeviceInfoNameOffset + 2 * i]);
  }
  return name;
}

std::array<std::uint8_t, 30> SocketAddress(std::uint64_t device) {
  std::array<std::uint8_t, 30> address{};
  address[0] = 32;
  for (int i = 0; i < 8; ++i) address[2 + i] = static_cast<std::uint8_t>(device >> (8 * i));
  for (int i = 0; i < 4; ++i) address[26 + i] = 0xFF;
  return address;
}

std::array<std::uint8_t, bt::kBthDeviceInfoBytes> RecordOf(std::uint64_t device) {
  std::array<std::uint8_t, bt::kBthDeviceInfoBytes> info{};
  info[0] = static_cast<std::uint8_t>(bt::kBthDeviceInfoBytes);
  info[1] = static_cast<std::uint8_t>(bt::kBthDeviceInfoBytes >> 8);
  for (int i = 0; i < 8; ++i) info[bt::kDeviceInfoAddressOffset + i] = static_cast<std::uint8_t>(device >> (8 * i));
  return info;
}

int ConnectTo(bt::Socket s, std::uint64_t device) {
  const auto address = SocketAddress(device);
  return bt::ConnectLink(s, address.data());
}

// ---- cases ---------------------------------------------------------------------------

// In address order: the malformed 000000000002 is skipped, then osc, the
// peer and the silent device.
void ExpectSearchFinds(const char* firstName) {
  bt::Radio* radio = bt::FindFirstRadio();
  CHECK(radio != nullptr);
  std::uint8_t info[bt::kBthDeviceInfoBytes] = {};
  bt::DeviceSearch* search = bt::FindFirstDevice(radio, info);
  CHECK(search != nullptr);
  if (search == nullptr) return;
  CHECK_EQ(ReadLittleEndian(info, 4), bt::kBthDeviceInfoBytes);
  CHECK_EQ(ReadLittleEndian(info + bt::kDeviceInfoAddressOffset, 8), kOscAddress);
  CHECK_EQ(ReadLittleEndian(info + bt::kDeviceInfoClassOffset, 4), 0x884000u);
  CHECK(NameOf(info) == firstName);
  CHECK(bt::FindNextDevice(search, info));
  CHECK_EQ(ReadLittleEndian(info + bt::kDeviceInfoAddressOffset, 8), kPeerAddress);
  CHECK_EQ(ReadLittleEndian(info + bt::kDeviceInfoClassOffset, 4), 0x882000u);
  CHECK(NameOf(info) == "peer");
  CHECK(bt::FindNextDevice(search, info));
  CHECK_EQ(ReadLittleEndian(info + bt::kDeviceInfoAddressOffset, 8), kSilentAddress);
  CHECK(!bt::FindNextDevice(search, info));  // the malformed file is not a device
  bt::CloseDeviceSearch(search);
  bt::CloseRadio(radio);
}

// The passkey decides: refused before authentication, accepted after it.
bt::Socket ConnectAfterPairing(Peer& peer) {
  const bt::Socket refused = bt::OpenLinkSocket();
  CHECK(refused != bt::kInvalidSocket);
  CHECK_EQ(ConnectTo(refused, kPeerAddress), bt::kErrorAccess);
  CHECK_EQ(bt::LastSocketError(), bt::kErrorAccess);
  CHECK(peer.SeenPasskey() == "----");
  CHECK_EQ(bt::CloseSocket(refused), 0);

  const auto record = RecordOf(kPeerAddress);
  bt::AuthenticateDevice(record.data(), L"7193");
  const bt::Socket s = bt::OpenLinkSocket();
  CHECK_EQ(ConnectTo(s, kPeerAddress), 0);
  CHECK(peer.SeenPasskey() == "7193");
  return s;
}

void ExpectEcho(bt::Socket s) {
  Packet sent;
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
  CHECK_EQ(bt::SendBytes(s, sent.data(), 512, bt::kSendOutOfBand), 512);
  std::uint32_t waiting = 0;
  for (int waited = 0; waited < kPatienceMs && waiting < 512; waited += 5) {
    CHECK_EQ(bt::BytesWaiting(s, waiting), 0);
    if (waiting < 512) Sleep(5);
  }
  CHECK_EQ(waiting, 512u);  // the echo, and not a byte of the flags
  Packet received{};
  int got = 0;
  while (got < 512) {
    const int n = bt::ReceiveBytes(s, received.data() + got, 512 - got);
    CHECK(n > 0);
    if (n <= 0) return;
    got += n;
  }
  CHECK(received == sent);
}

// A read blocked in another thread returns when the socket is closed, while
// the device keeps the connection open.
void ExpectCloseEndsBlockedRead(bt::Socket s) {
  std::atomic<bool> started{false};
  std::atomic<int> result{1}, error{0};
  const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread reader([&] {
    std::uint8_t buffer[512];
    started = true;
    result = bt::ReceiveBytes(s, buffer, sizeof buffer);
    error = bt::LastSocketError();
    SetEvent(done);
  });
  while (!started.load()) Sleep(1);
  Sleep(200);  // into the read; it has nothing to read until the close
  CHECK_EQ(bt::CloseSocket(s), 0);
  // Half the peer's patience: a read that only the peer's giving up ends
  // fails here.
  CHECK(WaitForSingleObject(done, kPatienceMs / 2) == WAIT_OBJECT_0);
  reader.join();
  CloseHandle(done);
  CHECK_EQ(result.load(), -1);
  CHECK_EQ(error.load(), bt::kErrorInterrupted);
  CHECK_EQ(bt::CloseSocket(s), bt::kErrorNotSocket);  // closed twice
}

// A send of more than the sockets' buffers hold goes out whole: the link's
// socket waits for room where the OS has none yet, as a blocking socket does.
void ExpectLongSendGoesWhole(Peer& peer) {
  constexpr int kBytes = 8 << 20;
  std::vector<std::uint8_t> data(kBytes);
  for (int i = 0; i < kBytes; ++i) data[static_cast<std::size_t>(i)] = PatternByte(static_cast<std::uint64_t>(i));
  peer.SinkNextConnection();
  const bt::Socket s = bt::OpenLinkSocket();
  CHECK_EQ(ConnectTo(s, kPeerAddress), 0);
  CHECK_EQ(bt::SendBytes(s, data.data(), kBytes), kBytes);
  CHECK_EQ(bt::ShutdownSocket(s), 0);  // the end of the stream, after every byte
  CHECK_EQ(peer.AwaitSunk(), static_cast<std::uint64_t>(kBytes));
  CHECK(peer.SinkIntact());
  CHECK_EQ(bt::CloseSocket(s), 0);
}

void ExpectRemovalAndNoListener(Peer& peer) {
  bt::RemoveDevice(kPeerAddress);
  const bt::Socket s = bt::OpenLinkSocket();
  CHECK_EQ(ConnectTo(s, kPeerAddress), bt::kErrorAccess);
  CHECK(peer.SeenPasskey() == "----");
  CHECK_EQ(ConnectTo(s, kSilentAddress), bt::kErrorConnectionRefused);
  CHECK_EQ(bt::SendBytes(s, "x", 1), -1);
  CHECK_EQ(bt::LastSocketError(), bt::kErrorNotConnected);
  CHECK_EQ(bt::CloseSocket(s), 0);
}

int RunSimulated(const std::wstring& dir, const std::wstring& setting) {
  CHECK(SetEnvironmentVariableW(L"VORN_BTH_SIM", setting.c_str()));
  CHECK_EQ(bt::StartSockets(), 0);
  {
    Peer peer;
    WriteDevice(dir, kPeerAddress, 0x882000, peer.port(), "peer");
    WriteDevice(dir, kOscAddress, 0x884000, 1, "osc");
    WriteDevice(dir, kSilentAddress, 0x882000, FreePort(), "silent");
    WriteTextFile(dir + L"\\000000000002.device", "class=0x882000\r\n");  // no port
    ExpectSearchFinds("osc");
    const bt::Socket s = ConnectAfterPairing(peer);
    ExpectEcho(s);
    ExpectCloseEndsBlockedRead(s);
    ExpectLongSendGoesWhole(peer);
    ExpectRemovalAndNoListener(peer);
  }
  bt::StopSockets();
  return ExitStatus();
}

int CaseNoSim() {
  CHECK(SetEnvironmentVariableW(L"VORN_BTH_SIM", nullptr));
  CHECK_EQ(bt::StartSockets(), 0);
  CHECK(bt::FindFirstRadio() == nullptr);
  // Without a radio these never reach the Bluetooth API.
  const auto record = RecordOf(kPeerAddress);
  bt::AuthenticateDevice(record.data(), L"7193");
  bt::RemoveDevice(kPeerAddress);
  const bt::Socket s = bt::OpenLinkSocket();
  if (s == bt::kInvalidSocket) {
    CHECK(bt::LastSocketError() != 0);
  } else {
    CHECK_EQ(bt::CloseSocket(s), 0);
  }
  bt::StopSockets();
  return ExitStatus();
}

int CaseSim() {
  const std::wstring dir = MakeRadioDirectory();
  return RunSimulated(dir, dir);
}

// Under Wine a Linux path reaches the same directory, also from a current
// directory on another drive than the one Wine maps to / (where "/tmp/x"
// taken as a Windows path would lead elsewhere).
int CaseSimLinuxPath() {
  using UnixFileName = char*(CDECL*)(const wchar_t*);
  const auto toUnix = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (toUnix == nullptr) {
    std::fprintf(stderr, "sim-linux-path runs under Wine only\n");
    return 1;
  }
  const std::wstring dir = MakeRadioDirectory();
  char* unixPath = toUnix(dir.c_str());
  CHECK(unixPath != nullptr && unixPath[0] == '/');
  if (unixPath == nullptr) return ExitStatus();
  const std::wstring setting(unixPath, unixPath + std::strlen(unixPath));
  HeapFree(GetProcessHeap(), 0, unixPath);
  CHECK(SetCurrentDirectoryW(L"C:\\"));
  return RunSimulated(dir, setting);
}

}  // namespace
}  // namespace vorn::win32test

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "";
  if (name == "no-sim") return vorn::win32test::CaseNoSim();
  if (name == "sim") return vorn::win32test::CaseSim();
  if (name == "sim-linux-path") return vorn::win32test::CaseSimLinuxPath();
  std::fprintf(stderr, "usage: vorn_win32_bluetooth_test no-sim|sim|sim-linux-path\n");
  return 2;
}

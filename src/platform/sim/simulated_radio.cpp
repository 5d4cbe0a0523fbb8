// The simulated radio behind bluetooth.h, the same on every OS (the OS parts
// are radio_host.h and os_streams.h). Anything that follows this contract is
// a device:
//
// - The radio exists while the VORN_BTH_SIM directory does; its devices are
//   the well-formed device files in it (device_file.h), reported by a search
//   in ascending address order.
// - Connect looks up the device file of the address (none, or a malformed
//   one: 10060, as a real connect to a device out of range), connects TCP to
//   127.0.0.1:port (no listener: 10061), sends "VSIM" and the four passkey
//   characters of the last authentication of that address in this process
//   ("----" if none), and reads one byte: 'A' accepts, after which the stream
//   carries the link's packets; 'R' refuses (10013). A device that closes
//   instead, or answers anything else, fails the connect with 10054; one that
//   does not answer within kAnswerTimeoutMs fails it with 10060.
// - The address's service class and port are not looked at: a device file
//   names one service.
// - The radio holds at most the `connections` of its radio.conf at once in
//   this process (device_file.h; no limit without one): a connect beyond
//   them fails at once with 10055, as a radio out of links, and the device
//   never sees it. A link is held from its connect until its handle closes.
//
// The handles, reads, writes and counts are those of every backend whose
// link is an OS stream socket (stream_sockets.h).

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "platform/bluetooth_backend.h"
#include "platform/sim/device_file.h"
#include "platform/os_streams.h"
#include "platform/sim/radio_host.h"
#include "platform/stream_sockets.h"

namespace vorn::platform {
namespace sim {
namespace {

using streams::ConnectLoopback;
using streams::kNoOsStream;
using streams::OpenTcp;
using streams::OsStream;
using streams::ReadWithoutWaiting;
using streams::ReceiveWithin;
using streams::SendAll;

constexpr std::uint16_t kAddressFamilyBluetooth = 32;
constexpr int kAnswerTimeoutMs = 10000;
constexpr std::size_t kMaxSearchEntries = 65536;

using Passkey = std::array<char, 4>;
constexpr Passkey kNoPasskey = {'-', '-', '-', '-'};

std::uint64_t ReadLittleEndian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// ---- passkeys ---------------------------------------------------------------------

// The passkey of the last authentication of each address in this process. It
// lives in memory only and is never logged.
class PasskeyMemory {
 public:
  void Remember(std::uint64_t address, const Passkey& passkey) {
    std::lock_guard hold(lock_);
    try {
      passkeys_[address] = passkey;
    } catch (...) {
      passkeys_.erase(address);  // out of memory: as if never authenticated
    }
  }
  void Forget(std::uint64_t address) {
    std::lock_guard hold(lock_);
    passkeys_.erase(address);
  }
  Passkey Recall(std::uint64_t address) {
    std::lock_guard hold(lock_);
    const auto found = passkeys_.find(address);
    return found != passkeys_.end() ? found->second : kNoPasskey;
  }

 private:
  std::mutex lock_;
  std::map<std::uint64_t, Passkey> passkeys_;
};

// Never destroyed: the link sockets of the library are static objects whose
// destructors may still call in here at unload.
PasskeyMemory& Passkeys() {
  static PasskeyMemory& memory = *new PasskeyMemory;
  return memory;
}

// Four characters as sent in the handshake: printable ASCII as is, anything
// else '?', a passkey shorter than four padded with '-'.
Passkey HandshakePasskey(const wchar_t* passkey) {
  Passkey text = kNoPasskey;
  for (std::size_t i = 0; i < text.size() && passkey[i] != L'\0'; ++i) {
    const wchar_t c = passkey[i];
    text[i] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?';
  }
  return text;
}

// ---- devices and search -----------------------------------------------------------

bool ReadDevice(std::uint64_t address, SimDevice& device) {
  DeviceFileName name;
  if (!MakeDeviceFileName(address, name)) return false;
  char text[kMaxDeviceFileBytes];
  const int length = ReadRadioFile(name.text, text, static_cast<int>(sizeof text));
  if (length < 0) return false;
  device.address = address;
  return ParseDeviceFile(std::string_view(text, static_cast<std::size_t>(length)), device);
}

struct SimSearch {
  std::vector<std::uint64_t> addresses;  // ascending
  std::size_t next = 0;
};

struct Listing {
  std::vector<std::uint64_t>& addresses;
  bool complete = true;
};

// Called between opening and closing the directory, so it must not throw.
void AddEntry(void* context, const char* name) {
  auto& listing = *static_cast<Listing*>(context);
  std::uint64_t address = 0;
  if (listing.addresses.size() >= kMaxSearchEntries || !ParseDeviceFileName(name, address)) return;
  try {
    listing.addresses.push_back(address);
  } catch (...) {
    listing.complete = false;
  }
}

// The addresses the directory's file names stand for, ascending; the files are
// read as the search reaches them, so a device that goes away meanwhile is
// skipped. Null when the directory cannot be read (or memory runs out).
SimSearch* StartSearch() {
  std::unique_ptr<SimSearch> search(new (std::nothrow) SimSearch);
  if (search == nullptr) return nullptr;
  Listing listing{search->addresses};
  if (!ListRadioDirectory(AddEntry, &listing) || !listing.complete) return nullptr;
  std::sort(search->addresses.begin(), search->addresses.end());
  return search.release();
}

bool ReportNext(SimSearch& search, std::uint8_t* info) {
  while (search.next < search.addresses.size()) {
    SimDevice device;
    if (ReadDevice(search.addresses[search.next++], device)) {
      WriteDeviceInfo(device, info);
      return true;
    }
  }
  return false;
}

SimSearch* AsSimSearch(DeviceSearch* search) { return reinterpret_cast<SimSearch*>(search); }

// The one simulated radio; its handle points here.
char g_radioToken;

// ---- the radio's links -------------------------------------------------------------

std::uint32_t ConnectionLimit() {
  char text[kMaxDeviceFileBytes];
  const int length = ReadRadioFile(kRadioFileName, text, static_cast<int>(sizeof text));
  std::uint32_t limit = kNoConnectionLimit;
  if (length >= 0) ParseRadioFile(std::string_view(text, static_cast<std::size_t>(length)), limit);
  return limit;
}

// The handles that hold one of the radio's links: taken before a connect
// dials, so two connects at once never both pass the limit, and given back
// by a failed connect or the handle's close.
class RadioLinks {
 public:
  // False when the radio holds no more links; `taken` tells whether this
  // call took one (a handle that holds one already keeps it).
  bool Take(Socket handle, bool& taken) {
    const std::uint32_t limit = ConnectionLimit();
    std::lock_guard hold(lock_);
    taken = false;
    if (held_.count(handle) != 0) return true;
    if (limit != kNoConnectionLimit && held_.size() >= limit) return false;
    try {
      held_.insert(handle);
    } catch (...) {
      return false;
    }
    taken = true;
    return true;
  }
  void Give(Socket handle) {
    std::lock_guard hold(lock_);
    held_.erase(handle);
  }

 private:
  std::mutex lock_;
  std::set<Socket> held_;
};

// Never destroyed, as the passkeys.
RadioLinks& Links() {
  static RadioLinks& links = *new RadioLinks;
  return links;
}

// ---- connecting -------------------------------------------------------------------

// The device's answer to the handshake.
int AwaitAnswer(OsStream tcp) {
  char answer = 0;
  int error = 0;
  const int received = ReceiveWithin(tcp, &answer, 1, kAnswerTimeoutMs, error);
  if (received < 0) return error;
  if (received == 1 && answer == 'A') return 0;
  if (received == 1 && answer == 'R') return kErrorAccess;
  return kErrorConnectionReset;
}

int Dial(OsStream tcp, const SimDevice& device) {
  if (const int error = ConnectLoopback(tcp, device.port); error != 0) return error;
  const Passkey passkey = Passkeys().Recall(device.address);
  const char hello[8] = {'V', 'S', 'I', 'M', passkey[0], passkey[1], passkey[2], passkey[3]};
  if (const int error = SendAll(tcp, hello, sizeof hello); error != 0) return error;
  if (const int error = AwaitAnswer(tcp); error != 0) return error;
  return ReadWithoutWaiting(tcp);
}

// Opens the loopback TCP socket and runs the handshake on it.
class SimDialer final : public streams::Dialer {
 public:
  explicit SimDialer(const SimDevice& device) : device_(device) {}
  int Open(OsStream& stream) override {
    int error = 0;
    stream = OpenTcp(error);
    return stream == kNoOsStream ? error : 0;
  }
  int Dial(OsStream stream) override { return sim::Dial(stream, device_); }

 private:
  const SimDevice& device_;
};

int Connect(Socket handle, const std::uint8_t* address) {
  if (!streams::IsSocket(handle)) return kErrorNotSocket;
  if (address == nullptr) return kErrorFault;
  if (ReadLittleEndian(address, 2) != kAddressFamilyBluetooth) return kErrorAddressFamily;
  SimDevice device;
  if (!ReadDevice(ReadLittleEndian(address + 2, 8), device)) return kErrorTimedOut;
  bool taken = false;
  if (!Links().Take(handle, taken)) return kErrorNoBuffers;
  SimDialer dialer(device);
  const int error = streams::Connect(handle, dialer);
  if (error != 0 && taken) Links().Give(handle);
  return error;
}

int CloseSocket(Socket handle) {
  Links().Give(handle);
  return streams::Close(handle);
}

// ---- the operations of bluetooth.h ------------------------------------------------

int ConnectSocket(Socket handle, const std::uint8_t* address) { return streams::Report(Connect(handle, address)); }

Radio* FindRadio() { return RadioDirectoryExists() ? reinterpret_cast<Radio*>(&g_radioToken) : nullptr; }

void CloseRadio(Radio*) {}

// Any radio handle will do: there is one simulated radio.
DeviceSearch* FindFirst(Radio*, std::uint8_t* info) {
  if (info == nullptr || !RadioDirectoryExists()) return nullptr;
  SimSearch* search = StartSearch();
  if (search == nullptr) return nullptr;
  if (!ReportNext(*search, info)) {
    delete search;
    return nullptr;
  }
  return reinterpret_cast<DeviceSearch*>(search);
}

bool FindNext(DeviceSearch* search, std::uint8_t* info) {
  return search != nullptr && info != nullptr && ReportNext(*AsSimSearch(search), info);
}

void CloseSearch(DeviceSearch* search) { delete AsSimSearch(search); }

void Authenticate(const std::uint8_t* info, const wchar_t* passkey) {
  if (info == nullptr || passkey == nullptr) return;
  Passkeys().Remember(ReadLittleEndian(info + kDeviceInfoAddressOffset, 8), HandshakePasskey(passkey));
}

void Remove(std::uint64_t address) { Passkeys().Forget(address); }

}  // namespace
}  // namespace sim

const BluetoothBackend& SimulatedBluetooth() {
  static const BluetoothBackend backend = {
      .startSockets = streams::StartStreams,
      .stopSockets = streams::StopStreams,
      .openLinkSocket = streams::OpenSocket,
      .connectLink = sim::ConnectSocket,
      .sendBytes = streams::Send,
      .receiveBytes = streams::Receive,
      .bytesWaiting = streams::BytesWaiting,
      .receiveIfWaiting = streams::ReceiveIfWaiting,
      .waitReadable = streams::WaitReadable,
      .shutdownSocket = streams::Shutdown,
      .closeSocket = sim::CloseSocket,
      .lastSocketError = streams::LastError,
      .findFirstRadio = sim::FindRadio,
      .closeRadio = sim::CloseRadio,
      .findFirstDevice = sim::FindFirst,
      .findNextDevice = sim::FindNext,
      .closeDeviceSearch = sim::CloseSearch,
      .authenticateDevice = sim::Authenticate,
      .removeDevice = sim::Remove,
  };
  return backend;
}

bool SimulatedRadioSelected() { return sim::SimulationSelected(); }

}  // namespace vorn::platform

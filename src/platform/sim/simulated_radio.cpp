// The simulated radio behind bluetooth.h, the same on every OS (the OS part is
// radio_host.h). Anything that follows this contract is a device:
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
// - Send ignores its flags (the link's MSG_OOB would take a byte out of a TCP
//   stream).
//
// Handles are numbers of this process's own socket table, never OS handles,
// so a handle closed twice answers 10038 instead of closing a socket that
// reused its number; the OS socket is released only when no call is using it
// any more. A call blocked on a handle that another thread closes returns
// at once: -1 with 10004, as Winsock's blocking calls ended by closesocket.

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "platform/bluetooth_backend.h"
#include "platform/sim/device_file.h"
#include "platform/sim/radio_host.h"

namespace vorn::platform {
namespace sim {
namespace {

constexpr std::uint16_t kAddressFamilyBluetooth = 32;
constexpr int kAnswerTimeoutMs = 10000;
constexpr std::size_t kMaxSearchEntries = 65536;
constexpr std::size_t kMaxOpenSockets = 1024;
constexpr Socket kFirstHandle = 0x100;
constexpr Socket kLastHandle = 0x7FFFFFFF;

using Passkey = std::array<char, 4>;
constexpr Passkey kNoPasskey = {'-', '-', '-', '-'};

thread_local int t_lastError = 0;

// A failed call that answers -1; the calling thread's last error tells why.
int Fail(int error) {
  t_lastError = error;
  return -1;
}

// A call that answers its error code, which is also the last error then.
int Report(int error) {
  if (error != 0) t_lastError = error;
  return error;
}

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

// ---- sockets ----------------------------------------------------------------------

// Bytes taken from the TCP socket by a count of the waiting bytes and not
// read yet. On loopback a receiver that waits for a whole packet can find
// part of one held while the kernel has shut the window (a socket buffer
// full of small segments' overhead): the count drains what is there, so the
// rest can come, and reports what has arrived.
struct ReceiveQueue {
  static constexpr std::size_t kCapacity = 64 * 1024;
  std::mutex lock;  // also keeps reads in order against the counts
  std::vector<std::uint8_t> bytes;
  std::size_t head = 0;

  std::size_t size() const { return bytes.size() - head; }
  std::size_t Take(void* out, std::size_t length) {
    const std::size_t taken = std::min(length, size());
    std::memcpy(out, bytes.data() + head, taken);
    head += taken;
    if (head == bytes.size()) {
      bytes.clear();
      head = 0;
    }
    return taken;
  }
};

struct SimSocket {
  std::mutex lock;
  TcpSocket tcp = kNoTcpSocket;
  bool connecting = false;
  bool connected = false;
  bool closed = false;
  ReceiveQueue received;

  SimSocket() = default;
  SimSocket(const SimSocket&) = delete;
  SimSocket& operator=(const SimSocket&) = delete;
  ~SimSocket() {
    if (tcp != kNoTcpSocket) CloseTcp(tcp);
  }
};

using SocketRef = std::shared_ptr<SimSocket>;

class SocketTable {
 public:
  // A new handle, or kInvalidSocket with the error set.
  Socket Add(SocketRef socket) {
    std::lock_guard hold(lock_);
    if (sockets_.size() >= kMaxOpenSockets) return Fail(kErrorTooManySockets);
    while (sockets_.count(next_) != 0) next_ = Following(next_);
    try {
      sockets_.emplace(next_, std::move(socket));
    } catch (...) {
      return Fail(kErrorNoBuffers);
    }
    const Socket handle = next_;
    next_ = Following(next_);
    return handle;
  }
  SocketRef Find(Socket handle) {
    std::lock_guard hold(lock_);
    const auto found = sockets_.find(handle);
    return found != sockets_.end() ? found->second : nullptr;
  }
  SocketRef Remove(Socket handle) {
    std::lock_guard hold(lock_);
    const auto found = sockets_.find(handle);
    if (found == sockets_.end()) return nullptr;
    SocketRef socket = std::move(found->second);
    sockets_.erase(found);
    return socket;
  }

 private:
  static Socket Following(Socket handle) { return handle >= kLastHandle ? kFirstHandle : handle + 1; }

  std::mutex lock_;
  std::map<Socket, SocketRef> sockets_;
  Socket next_ = kFirstHandle;
};

// Never destroyed, as the passkeys.
SocketTable& Sockets() {
  static SocketTable& table = *new SocketTable;
  return table;
}

// The TCP socket of a connected handle, held for one call; `error` tells why
// there is none.
struct ConnectedSocket {
  SocketRef socket;
  TcpSocket tcp = kNoTcpSocket;
  int error = 0;
};

ConnectedSocket FindConnected(Socket handle) {
  ConnectedSocket found{Sockets().Find(handle)};
  if (found.socket == nullptr) {
    found.error = kErrorNotSocket;
    return found;
  }
  std::lock_guard hold(found.socket->lock);
  if (found.socket->connected) {
    found.tcp = found.socket->tcp;
  } else {
    found.error = kErrorNotConnected;
  }
  return found;
}

// A call that failed because another thread closed the handle meanwhile was
// interrupted, as Winsock says of a blocking call ended by closesocket.
int ErrorAfterCall(SimSocket& socket, int error) {
  std::lock_guard hold(socket.lock);
  return socket.closed ? kErrorInterrupted : error;
}

// The device's answer to the handshake.
int AwaitAnswer(TcpSocket tcp) {
  char answer = 0;
  int error = 0;
  const int received = ReceiveWithin(tcp, &answer, 1, kAnswerTimeoutMs, error);
  if (received < 0) return error;
  if (received == 1 && answer == 'A') return 0;
  if (received == 1 && answer == 'R') return kErrorAccess;
  return kErrorConnectionReset;
}

int Dial(TcpSocket tcp, const SimDevice& device) {
  if (const int error = ConnectLoopback(tcp, device.port); error != 0) return error;
  const Passkey passkey = Passkeys().Recall(device.address);
  const char hello[8] = {'V', 'S', 'I', 'M', passkey[0], passkey[1], passkey[2], passkey[3]};
  if (const int error = SendAll(tcp, hello, sizeof hello); error != 0) return error;
  return AwaitAnswer(tcp);
}

// Gives the handle a fresh TCP socket for a connect: 0, or the error code.
int BeginConnect(SimSocket& socket, TcpSocket& tcp) {
  std::lock_guard hold(socket.lock);
  if (socket.closed) return kErrorNotSocket;
  if (socket.connected) return kErrorIsConnected;
  if (socket.connecting) return kErrorAlreadyInProgress;
  int error = 0;
  tcp = OpenTcp(error);
  if (tcp == kNoTcpSocket) return error;
  socket.tcp = tcp;
  socket.connecting = true;
  return 0;
}

// A failed connect leaves no TCP connection behind, so the device sees it end
// and a later connect on the handle starts afresh.
int EndConnect(SimSocket& socket, int result) {
  std::lock_guard hold(socket.lock);
  socket.connecting = false;
  if (socket.closed) return kErrorInterrupted;  // the last holder releases the TCP socket
  if (result == 0) {
    socket.connected = true;
  } else {
    CloseTcp(socket.tcp);
    socket.tcp = kNoTcpSocket;
  }
  return result;
}

int Connect(Socket handle, const std::uint8_t* address) {
  const SocketRef socket = Sockets().Find(handle);
  if (socket == nullptr) return kErrorNotSocket;
  if (address == nullptr) return kErrorFault;
  if (ReadLittleEndian(address, 2) != kAddressFamilyBluetooth) return kErrorAddressFamily;
  SimDevice device;
  if (!ReadDevice(ReadLittleEndian(address + 2, 8), device)) return kErrorTimedOut;
  TcpSocket tcp = kNoTcpSocket;
  if (const int error = BeginConnect(*socket, tcp); error != 0) return error;
  return EndConnect(*socket, Dial(tcp, device));
}

// ---- the operations of bluetooth.h ------------------------------------------------

Socket OpenSocket() {
  SocketRef socket;
  try {
    socket = std::make_shared<SimSocket>();
  } catch (...) {
    return Fail(kErrorNoBuffers);
  }
  return Sockets().Add(std::move(socket));
}

int ConnectSocket(Socket handle, const std::uint8_t* address) { return Report(Connect(handle, address)); }

int Send(Socket handle, const void* data, int length, int /*flags: see above*/) {
  const ConnectedSocket found = FindConnected(handle);
  if (found.error != 0) return Fail(found.error);
  if (length < 0 || (data == nullptr && length > 0)) return Fail(length < 0 ? kErrorInvalidArgument : kErrorFault);
  if (const int error = SendAll(found.tcp, data, length); error != 0) {
    return Fail(ErrorAfterCall(*found.socket, error));
  }
  return length;
}

int Receive(Socket handle, void* buffer, int length) {
  const ConnectedSocket found = FindConnected(handle);
  if (found.error != 0) return Fail(found.error);
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(length < 0 ? kErrorInvalidArgument : kErrorFault);
  ReceiveQueue& queue = found.socket->received;
  std::lock_guard hold(queue.lock);
  if (queue.size() > 0) return static_cast<int>(queue.Take(buffer, static_cast<std::size_t>(length)));
  int error = 0;
  const int received = ReceiveSome(found.tcp, buffer, length, error);
  if (received > 0) return received;
  // A read woken by a close in another thread reads as interrupted, not as
  // the device closing the link.
  const int afterCall = ErrorAfterCall(*found.socket, received == 0 ? 0 : error);
  return afterCall == 0 ? 0 : Fail(afterCall);
}

// Moves what the TCP socket holds into the queue: 0, or the error code.
int DrainIntoQueue(TcpSocket tcp, ReceiveQueue& queue) {
  std::uint32_t waiting = 0;
  if (const int error = TcpBytesWaiting(tcp, waiting); error != 0) return error;
  const std::size_t room = ReceiveQueue::kCapacity - queue.size();
  const std::size_t wanted = std::min<std::size_t>(waiting, room);
  if (wanted == 0) return 0;
  const std::size_t end = queue.bytes.size();
  queue.bytes.resize(end + wanted);
  int error = 0;
  // The bytes are there: the read does not block.
  const int received = ReceiveSome(tcp, queue.bytes.data() + end, static_cast<int>(wanted), error);
  queue.bytes.resize(end + static_cast<std::size_t>(std::max(received, 0)));
  return received < 0 ? error : 0;
}

int BytesWaitingOn(Socket handle, std::uint32_t& count) {
  count = 0;
  const ConnectedSocket found = FindConnected(handle);
  if (found.error == kErrorNotConnected) return 0;  // nothing can be waiting yet
  if (found.error != 0) return Report(found.error);
  ReceiveQueue& queue = found.socket->received;
  std::lock_guard hold(queue.lock);
  const int error = DrainIntoQueue(found.tcp, queue);
  count = static_cast<std::uint32_t>(queue.size());
  return Report(error);
}

int WaitReadableOn(Socket handle, std::uint32_t timeoutMs) {
  const ConnectedSocket found = FindConnected(handle);
  if (found.error != 0) return Report(found.error);
  {
    ReceiveQueue& queue = found.socket->received;
    std::lock_guard hold(queue.lock);
    if (queue.size() > 0) return Report(0);
  }
  return Report(WaitTcpReadable(found.tcp, timeoutMs));
}

int Shutdown(Socket handle) {
  const ConnectedSocket found = FindConnected(handle);
  if (found.error != 0) return Report(found.error);
  return Report(ShutdownTcp(found.tcp));
}

int Close(Socket handle) {
  const SocketRef socket = Sockets().Remove(handle);
  if (socket == nullptr) return Report(kErrorNotSocket);
  std::lock_guard hold(socket->lock);
  socket->closed = true;
  if (socket->tcp != kNoTcpSocket) InterruptTcp(socket->tcp);
  return 0;
}

int LastError() { return t_lastError; }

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
      .startSockets = sim::StartTcp,
      .stopSockets = sim::StopTcp,
      .openLinkSocket = sim::OpenSocket,
      .connectLink = sim::ConnectSocket,
      .sendBytes = sim::Send,
      .receiveBytes = sim::Receive,
      .bytesWaiting = sim::BytesWaitingOn,
      .waitReadable = sim::WaitReadableOn,
      .shutdownSocket = sim::Shutdown,
      .closeSocket = sim::Close,
      .lastSocketError = sim::LastError,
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

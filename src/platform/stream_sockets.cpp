#include "platform/stream_sockets.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vorn::platform::streams {
namespace {

constexpr std::size_t kMaxOpenSockets = 1024;
constexpr Socket kFirstHandle = 0x100;
constexpr Socket kLastHandle = 0x7FFFFFFF;

using sim::CloseTcp;
using sim::InterruptTcp;
using sim::ReceiveSome;
using sim::SendAll;
using sim::ShutdownTcp;
using sim::TcpBytesWaiting;
using sim::WaitTcpReadable;

thread_local int t_lastError = 0;

// Bytes taken from the OS socket by a count of the waiting bytes and not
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

struct StreamSocket {
  std::mutex lock;
  TcpSocket tcp = kNoTcpSocket;
  bool connecting = false;
  bool connected = false;
  bool closed = false;
  ReceiveQueue received;

  StreamSocket() = default;
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;
  ~StreamSocket() {
    if (tcp != kNoTcpSocket) CloseTcp(tcp);
  }
};

using SocketRef = std::shared_ptr<StreamSocket>;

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

// The OS socket of a connected handle, held for one call; `error` tells why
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
int ErrorAfterCall(StreamSocket& socket, int error) {
  std::lock_guard hold(socket.lock);
  return socket.closed ? kErrorInterrupted : error;
}

// Marks the handle as connecting: 0, or the error code.
int BeginConnect(StreamSocket& socket) {
  std::lock_guard hold(socket.lock);
  if (socket.closed) return kErrorNotSocket;
  if (socket.connected) return kErrorIsConnected;
  if (socket.connecting) return kErrorAlreadyInProgress;
  socket.connecting = true;
  return 0;
}

// The handle holds the new OS stream from now on. The making of it may take
// long (BlueZ pages the device), so it runs outside the handle's lock; a
// close meanwhile ends the rest of the connect at once.
void AdoptStream(StreamSocket& socket, TcpSocket tcp) {
  std::lock_guard hold(socket.lock);
  socket.tcp = tcp;
  if (socket.closed) InterruptTcp(tcp);
}

// A failed connect leaves no connection behind, so the device sees it end
// and a later connect on the handle starts afresh.
int EndConnect(StreamSocket& socket, int result) {
  std::lock_guard hold(socket.lock);
  socket.connecting = false;
  if (socket.closed) return kErrorInterrupted;  // the last holder releases the OS socket
  if (result == 0) {
    socket.connected = true;
  } else if (socket.tcp != kNoTcpSocket) {
    CloseTcp(socket.tcp);
    socket.tcp = kNoTcpSocket;
  }
  return result;
}

}  // namespace

int Fail(int error) {
  t_lastError = error;
  return -1;
}

int Report(int error) {
  if (error != 0) t_lastError = error;
  return error;
}

bool IsSocket(Socket handle) { return Sockets().Find(handle) != nullptr; }

int Connect(Socket handle, Dialer& dialer) {
  const SocketRef socket = Sockets().Find(handle);
  if (socket == nullptr) return kErrorNotSocket;
  if (const int error = BeginConnect(*socket); error != 0) return error;
  TcpSocket tcp = kNoTcpSocket;
  if (const int error = dialer.Open(tcp); error != 0) return EndConnect(*socket, error);
  AdoptStream(*socket, tcp);
  return EndConnect(*socket, dialer.Dial(tcp));
}

Socket OpenSocket() {
  SocketRef socket;
  try {
    socket = std::make_shared<StreamSocket>();
  } catch (...) {
    return Fail(kErrorNoBuffers);
  }
  return Sockets().Add(std::move(socket));
}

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

int BytesWaiting(Socket handle, std::uint32_t& count) {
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

int WaitReadable(Socket handle, std::uint32_t timeoutMs) {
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

}  // namespace vorn::platform::streams

#include "platform/stream_sockets.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace vorn::platform::streams {
namespace {

constexpr std::size_t kMaxOpenSockets = 1024;
constexpr Socket kFirstHandle = 0x100;
constexpr Socket kLastHandle = 0x7FFFFFFF;

thread_local int t_lastError = 0;

// Bytes taken from the OS socket by a count of the waiting bytes and not
// read yet. On loopback a receiver that waits for a whole packet can find
// part of one held while the kernel has shut the window (a socket buffer
// full of small segments' overhead): the count drains what is there, so the
// rest can come, and reports what has arrived. A count takes everything
// that has arrived (up to 512 packets) in one OS read, and one that finds a
// quarter of that queued already asks the OS nothing, so a receiver makes
// few OS calls even at full speed (under Wine each is a trip to its server).
// The bytes go straight from the OS into the storage and from there to the
// reader: the storage is never cleared, and only the unread rest (under a
// quarter of it) ever moves, when the room behind it runs short.
struct ReceiveQueue {
  static constexpr std::size_t kCapacity = 256 * 1024;
  std::mutex lock;                          // also keeps reads in order against the counts
  std::unique_ptr<std::uint8_t[]> storage;  // made at the first read
  std::size_t head = 0;                     // the first unread byte
  std::size_t tail = 0;                     // one past the last

  std::size_t size() const { return tail - head; }
  // Where the next OS read goes and how much it may take there; null when
  // there is no memory for the storage.
  std::uint8_t* Room(std::size_t& room) {
    if (storage == nullptr) storage.reset(new (std::nothrow) std::uint8_t[kCapacity]);
    if (storage == nullptr) return nullptr;
    if (kCapacity - tail < kCapacity / 2 && head != 0) {
      std::memmove(storage.get(), storage.get() + head, size());
      tail -= head;
      head = 0;
    }
    room = kCapacity - tail;
    return storage.get() + tail;
  }
  std::size_t Take(void* out, std::size_t length) {
    const std::size_t taken = std::min(length, size());
    if (taken != 0) std::memcpy(out, storage.get() + head, taken);
    head += taken;
    if (head == tail) head = tail = 0;
    return taken;
  }
  void Clear() { head = tail = 0; }
};

// One socket of the table. The connect and close steps change it under its
// lock; the calls that use a connected socket read its state without one.
struct StreamSocket {
  std::mutex lock;
  std::atomic<OsStream> tcp{kNoOsStream};
  std::atomic<bool> connected{false};
  std::atomic<bool> closed{false};
  bool connecting = false;
  ReceiveQueue received;

  // Back to a fresh socket, the OS socket released; no call uses it then.
  void Clear() {
    std::lock_guard hold(lock);
    if (const OsStream held = tcp.exchange(kNoOsStream); held != kNoOsStream) CloseStream(held);
    connected = false;
    closed = false;
    connecting = false;
    std::lock_guard holdQueue(received.lock);
    received.Clear();
  }
};

// A place of the table. A handle always lives in the entry its number
// selects, so a call finds its socket without the table's lock. `users`
// counts the open handle as one and each call in progress as one: the OS
// socket of a closed handle is released by whoever ends the last of them.
// Entries and their sockets are never destroyed, so a call that looks at an
// entry whose handle has just been closed (or was never there) reads memory
// that stays valid, finds the number changed, and goes away.
struct Entry {
  std::atomic<Socket> handle{kInvalidSocket};
  std::atomic<std::uint32_t> users{0};
  std::atomic<bool> releasePending{false};
  std::atomic<StreamSocket*> socket{nullptr};
  bool free = true;  // under the table's lock
};

class SocketTable {
 public:
  // A new handle, or kInvalidSocket with the error set.
  Socket Add() {
    std::lock_guard hold(lock_);
    Socket handle = next_;
    std::size_t tried = 0;
    while (!entries_[IndexOf(handle)].free && tried++ < kMaxOpenSockets) handle = Following(handle);
    Entry& entry = entries_[IndexOf(handle)];
    if (!entry.free) return Fail(kErrorTooManySockets);
    if (entry.socket.load() == nullptr) {
      auto* socket = new (std::nothrow) StreamSocket;
      if (socket == nullptr) return Fail(kErrorNoBuffers);
      entry.socket.store(socket);
    }
    entry.free = false;
    entry.users.fetch_add(1);  // the open handle's; a passing look may hold another for a moment
    entry.handle.store(handle);
    next_ = Following(handle);
    return handle;
  }

  // The entry of an open handle, held for one call (Release ends it), or null.
  Entry* Acquire(Socket handle) {
    if (handle < kFirstHandle || handle > kLastHandle) return nullptr;
    Entry& entry = entries_[IndexOf(handle)];
    entry.users.fetch_add(1);
    if (entry.handle.load() == handle) return &entry;
    Release(entry);
    return nullptr;
  }

  void Release(Entry& entry) {
    if (entry.users.fetch_sub(1) == 1 && entry.releasePending.exchange(false)) Recycle(entry);
  }

  bool Contains(Socket handle) {
    return handle >= kFirstHandle && handle <= kLastHandle && entries_[IndexOf(handle)].handle.load() == handle;
  }

  // Takes the handle out of the table: the entry, still held by the open
  // handle's count until Drop, or null when the handle is not open.
  Entry* Remove(Socket handle) {
    if (handle < kFirstHandle || handle > kLastHandle) return nullptr;
    Entry& entry = entries_[IndexOf(handle)];
    Socket expected = handle;
    return entry.handle.compare_exchange_strong(expected, kInvalidSocket) ? &entry : nullptr;
  }

  // Gives up the count of a removed handle.
  void Drop(Entry& entry) {
    entry.releasePending = true;
    Release(entry);
  }

 private:
  static Socket Following(Socket handle) { return handle >= kLastHandle ? kFirstHandle : handle + 1; }
  static std::size_t IndexOf(Socket handle) {
    return static_cast<std::size_t>(handle - kFirstHandle) % kMaxOpenSockets;
  }

  void Recycle(Entry& entry) {
    entry.socket.load()->Clear();
    std::lock_guard hold(lock_);
    entry.free = true;
  }

  std::mutex lock_;  // handing out and recycling entries
  Entry entries_[kMaxOpenSockets];
  Socket next_ = kFirstHandle;
};

// Never destroyed, as the passkeys.
SocketTable& Sockets() {
  static SocketTable& table = *new SocketTable;
  return table;
}

// An entry held for the length of one call.
class HeldSocket {
 public:
  explicit HeldSocket(Socket handle) : entry_(Sockets().Acquire(handle)) {}
  ~HeldSocket() {
    if (entry_ != nullptr) Sockets().Release(*entry_);
  }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;

  explicit operator bool() const { return entry_ != nullptr; }
  StreamSocket& operator*() const { return *entry_->socket.load(); }
  StreamSocket* operator->() const { return entry_->socket.load(); }

 private:
  Entry* entry_;
};

// The OS socket of a connected handle, held for one call; `error` tells why
// there is none.
struct ConnectedSocket {
  explicit ConnectedSocket(Socket handle) : socket(handle) {
    if (!socket) {
      error = kErrorNotSocket;
    } else if (socket->connected.load()) {
      tcp = socket->tcp.load();
    } else {
      error = kErrorNotConnected;
    }
  }
  HeldSocket socket;
  OsStream tcp = kNoOsStream;
  int error = 0;
};

// A call that failed because another thread closed the handle meanwhile was
// interrupted, as Winsock says of a blocking call ended by closesocket.
int ErrorAfterCall(StreamSocket& socket, int error) { return socket.closed.load() ? kErrorInterrupted : error; }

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
void AdoptStream(StreamSocket& socket, OsStream tcp) {
  std::lock_guard hold(socket.lock);
  socket.tcp = tcp;
  if (socket.closed) InterruptStream(tcp);
}

// A failed connect leaves no connection behind, so the device sees it end
// and a later connect on the handle starts afresh.
int EndConnect(StreamSocket& socket, int result) {
  std::lock_guard hold(socket.lock);
  socket.connecting = false;
  if (socket.closed) return kErrorInterrupted;  // the last holder releases the OS socket
  if (result == 0) {
    socket.connected = true;
  } else if (const OsStream held = socket.tcp.exchange(kNoOsStream); held != kNoOsStream) {
    CloseStream(held);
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

bool IsSocket(Socket handle) { return Sockets().Contains(handle); }

int Connect(Socket handle, Dialer& dialer) {
  const HeldSocket socket(handle);
  if (!socket) return kErrorNotSocket;
  if (const int error = BeginConnect(*socket); error != 0) return error;
  OsStream tcp = kNoOsStream;
  if (const int error = dialer.Open(tcp); error != 0) return EndConnect(*socket, error);
  AdoptStream(*socket, tcp);
  return EndConnect(*socket, dialer.Dial(tcp));
}

Socket OpenSocket() { return Sockets().Add(); }

int Send(Socket handle, const void* data, int length, int /*flags: see above*/) {
  const ConnectedSocket found(handle);
  if (found.error != 0) return Fail(found.error);
  if (length < 0 || (data == nullptr && length > 0)) return Fail(length < 0 ? kErrorInvalidArgument : kErrorFault);
  if (const int error = SendAll(found.tcp, data, length); error != 0) {
    return Fail(ErrorAfterCall(*found.socket, error));
  }
  return length;
}

int Receive(Socket handle, void* buffer, int length) {
  const ConnectedSocket found(handle);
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

// Moves what the TCP socket holds into the queue, in one read: 0, or the
// error code.
int DrainIntoQueue(OsStream tcp, ReceiveQueue& queue) {
  // A quarter of the capacity is more than any reader takes at once: the OS
  // is not asked again until the queue runs lower.
  if (queue.size() >= ReceiveQueue::kCapacity / 4) return 0;
  std::size_t room = 0;
  std::uint8_t* into = queue.Room(room);
  if (into == nullptr) return kErrorNoBuffers;
  int error = 0;
  const int received = ReceiveArrived(tcp, into, static_cast<int>(room), error);
  if (received < 0) return error;
  queue.tail += static_cast<std::size_t>(received);
  return 0;
}

int BytesWaiting(Socket handle, std::uint32_t& count) {
  count = 0;
  const ConnectedSocket found(handle);
  if (found.error == kErrorNotConnected) return 0;  // nothing can be waiting yet
  if (found.error != 0) return Report(found.error);
  ReceiveQueue& queue = found.socket->received;
  std::lock_guard hold(queue.lock);
  const int error = DrainIntoQueue(found.tcp, queue);
  count = static_cast<std::uint32_t>(queue.size());
  return Report(error);
}

// Served from the queue while it holds enough; the OS is asked only when it
// does not.
int ReceiveIfWaiting(Socket handle, void* buffer, int length) {
  const ConnectedSocket found(handle);
  if (found.error == kErrorNotConnected) return kNotWaiting;
  if (found.error != 0) return Fail(found.error);
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(length < 0 ? kErrorInvalidArgument : kErrorFault);
  const auto wanted = static_cast<std::size_t>(length);
  ReceiveQueue& queue = found.socket->received;
  std::lock_guard hold(queue.lock);
  if (queue.size() < wanted && DrainIntoQueue(found.tcp, queue) != 0) return kNotWaiting;
  if (queue.size() < wanted) return kNotWaiting;
  return static_cast<int>(queue.Take(buffer, wanted));
}

int WaitReadable(Socket handle, std::uint32_t timeoutMs) {
  const ConnectedSocket found(handle);
  if (found.error != 0) return Report(found.error);
  {
    ReceiveQueue& queue = found.socket->received;
    std::lock_guard hold(queue.lock);
    if (queue.size() > 0) return Report(0);
  }
  return Report(WaitStreamReadable(found.tcp, timeoutMs));
}

int Shutdown(Socket handle) {
  const ConnectedSocket found(handle);
  if (found.error != 0) return Report(found.error);
  return Report(ShutdownStream(found.tcp));
}

// The handle goes at once; its OS socket is ended, so that calls blocked on
// it return, and released once the last of them has.
int Close(Socket handle) {
  Entry* entry = Sockets().Remove(handle);
  if (entry == nullptr) return Report(kErrorNotSocket);
  {
    StreamSocket& socket = *entry->socket.load();
    std::lock_guard hold(socket.lock);
    socket.closed = true;
    if (const OsStream tcp = socket.tcp.load(); tcp != kNoOsStream) InterruptStream(tcp);
  }
  Sockets().Drop(*entry);
  return 0;
}

int LastError() { return t_lastError; }

}  // namespace vorn::platform::streams

// A family's state shared by every process that has the library loaded (the
// DeviceTable), the per-process arrays beside it, and the names of a device's
// named kernel objects.
//
// Items of the table are plain 8-, 16- and 32-bit values read and written by
// many processes and threads without a lock; every access to them goes through
// std::atomic_ref (Shared() below), so each item has its natural alignment.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/family.h"
#include "platform/bluetooth.h"
#include "vorn/vorn.h"

namespace vorn {

namespace platform {
struct Event;
struct Mapping;
}  // namespace platform

inline constexpr int kSlotCount = VORN_SLOT_COUNT;
inline constexpr std::uint32_t kTableLayoutVersion = 5;

inline constexpr std::int32_t kInitialCommandTimeout = 1000;
inline constexpr std::int32_t kInitialLinkTimeout = 30000;

// A slot's device address and device-information record as the Bluetooth
// services take them, and the image of one link packet.
struct SocketAddressBytes {
  std::uint8_t bytes[platform::kBthAddressBytes];
};
struct DeviceInfoBytes {
  std::uint8_t bytes[platform::kBthDeviceInfoBytes];
};
struct PacketBytes {
  alignas(8) std::uint8_t bytes[VORN_COMMAND_BLOCK_BYTES];
};
// The shared record of a slot, aligned so that its fields sit at their natural
// alignment and can be accessed atomically.
struct alignas(8) SharedRecord {
  DeviceData data;
};

// The items of one worker thread of a slot.
struct WorkerFlags {
  std::int32_t Stop;     // 1 asks the thread to end
  std::int32_t Running;  // the thread is in its loop
  std::int32_t Ready;    // its start steps are done (receive and output threads)
  std::int32_t StopAck;  // it moves no data now (receive: input, output: output)
};

// Everything the processes share of one slot (one device).
struct alignas(8) SlotState {
  // The device assigned to the slot.
  SocketAddressBytes Address;
  DeviceInfoBytes DeviceInfo;
  std::int32_t Channel;

  // Lifecycle.
  std::int32_t Opening;
  std::int32_t DeviceOpen;
  std::uint32_t CommandChannelMark;
  std::uint32_t CommandMappingMark;
  std::int32_t LinkStatus;
  // The process whose Open created the device (CurrentProcessIdentity), 0
  // when none: a slot whose owner is gone is recovered by the next Open.
  alignas(8) std::uint64_t OwnerProcess;

  // The holders of the slot's named locks, 0 when free: a waiter that finds
  // the holder gone takes the lock over (driver/named_lock.h). The first-open
  // lock's holder lives in a mapping of its own, which both widths' libraries
  // see (lifecycle/first_open_lock.h).
  alignas(8) std::uint64_t DataLockHolder;
  alignas(8) std::uint64_t CommandLockHolder;

  // The state of the device's own link: a failed send, the socket its
  // control thread last connected, and whether its receive thread moves a
  // stream. One device's link never holds up another's.
  std::int32_t SendFailed;
  std::int32_t PublishedSocket;
  std::uint8_t ReceiveBusy;

  // The worker threads.
  WorkerFlags Control;
  WorkerFlags Receive;
  WorkerFlags Output;
  WorkerFlags Supervisor;
  std::int32_t LinkUp;
  std::int32_t ControlIdle;
  std::uint16_t RequestWord;
  std::int32_t SocketRef;
  // Work buffers of the creating process; meaningful only there. 64 bits so
  // the table has one layout on every build.
  alignas(8) std::uint64_t ReceiveBuffer;
  alignas(8) std::uint64_t OutputBuffer;
  std::int32_t OutputRestart;
  std::int32_t RawReceiveActive;  // used by the Osc family only

  // Device data.
  SharedRecord Record;
  PacketBytes CommandSlot;
  std::uint32_t DiagReportA;
  std::uint32_t DiagReportB;
  std::uint32_t DiagReportC;
  alignas(8) std::uint64_t DiagReportTime;

  // Which request of the command channel is which: an export numbers the
  // request it posts, and the control thread names the one it completes and
  // how (RequestOutcome 0: done; else the request was cut off because its
  // send failed or its link ended). A signal of ThreadSignal that names
  // another request is not this one's completion.
  std::uint32_t RequestSerial;
  std::uint32_t CompletedSerial;
  std::int32_t RequestOutcome;
  // A posted request that sends is sent only while SendPermit still names
  // it: the control thread and an export that gives up on the request both
  // take the permit (compare-and-swap to 0), so a request whose export has
  // answered that nothing was sent is never sent afterwards. HeldSerial names
  // the request the control thread holds back behind an earlier packet's
  // answer.
  std::uint32_t SendPermit;
  std::uint32_t HeldSerial;
  // A request whose answer its export has seen given up for good: it went
  // out while the device streamed, the device has ended its stream since,
  // and the answer did not come. While it is the last packet the control
  // thread sent on its link and answers are still outstanding, the thread
  // ends that connection at once (LinkStatus 10), as after LinkTimeout
  // without an answer: the answers are counted, not numbered, so none that
  // came later could be told apart from the missing one.
  std::uint32_t AnswerGivenUp;

  // Counts the Starts and Stops (either side) and StopDSPs that got past
  // their checks, in any process, each under the DataLock. The link
  // supervisor starts again what ran at a fall only while this still reads
  // as it did then: whatever the application started or stopped since
  // stands.
  std::uint32_t RunIntent;
};

struct DeviceTable {
  // Family-wide values.
  std::int32_t DriverEnabled;
  std::int32_t AliasNumber;
  std::int32_t CommandTimeout;
  std::int32_t LinkTimeout;

  // What the last discovery found, in the order found.
  SocketAddressBytes FoundAddress[kSlotCount];
  DeviceInfoBytes FoundDeviceInfo[kSlotCount];
  std::int32_t FoundChannel[kSlotCount];

  SlotState slots[kSlotCount];
};

// The four worker threads of a slot and where each one's flags are, in the
// order they are asked to stop: the supervisor first, so it rebuilds no link
// that the others are leaving.
enum class WorkerKind { Supervisor, Control, Receive, Output };
inline constexpr WorkerFlags SlotState::*kWorkerFlags[] = {&SlotState::Supervisor, &SlotState::Control,
                                                           &SlotState::Receive, &SlotState::Output};
inline WorkerFlags& FlagsOf(SlotState& slot, WorkerKind kind) { return slot.*kWorkerFlags[static_cast<int>(kind)]; }

// Sets every worker thread's stop flag.
void AskWorkersToStop(SlotState& slot);
// Whether any worker thread of the slot is still in its loop.
bool AnyWorkerRunning(SlotState& slot);

// Sets the values a table holds when the first process loads the library
// (on a zero-filled block).
void InitialiseDeviceTable(void* block);

// Lock-free access to one item of the shared table.
template <typename T>
std::atomic_ref<T> Shared(T& item) {
  return std::atomic_ref<T>(item);
}
template <typename T>
T Load(T& item) {
  return std::atomic_ref<T>(item).load(std::memory_order_acquire);
}
template <typename T, typename V>
void Store(T& item, V value) {
  std::atomic_ref<T>(item).store(static_cast<T>(value), std::memory_order_release);
}

// The 8192-byte work buffer of the receive and the output thread.
using WorkBuffer = std::array<std::uint8_t, 8192>;

// This process's handles and views of one slot, taken out of their entries
// together when they are released.
struct SlotObjects {
  platform::Event* events[7] = {};
  platform::Mapping* mappings[4] = {};
  void* views[4] = {};
};

// This process's entries of one slot.
struct ProcessSlot {
  std::atomic<std::int32_t> OpenCount{0};
  std::atomic<std::int32_t> OwnsDevice{0};
  // Worker threads of the slot running in this process (they may outlive a
  // Close that gave up waiting for them).
  std::atomic<std::int32_t> LiveWorkers{0};
  std::int32_t ThreadArg = 0;
  platform::Event* CommandLock = nullptr;
  platform::Event* DataLock = nullptr;
  platform::Event* ThreadSignal = nullptr;
  platform::Event* RequestPosted = nullptr;
  platform::Event* ReceiveWake = nullptr;
  platform::Event* OutputWake = nullptr;
  platform::Event* SupervisorWake = nullptr;
  // This process's hold of the slot's open mark of its width, from its first
  // open of the slot to its last close.
  platform::Event* OpenMark = nullptr;
  // Signalled by the worker threads as they report ready, for the Open that
  // waits for them in this process.
  std::mutex ReadyLock;
  std::condition_variable ReadyChanged;
  platform::Mapping* CommandMappingHandle = nullptr;
  platform::Mapping* AdcMappingHandle = nullptr;
  platform::Mapping* DacMappingHandle = nullptr;
  // The acquisition journal beside the input ring, mapped by the creating
  // Open and by a reader's first JournalRead; both under Guard.
  platform::Mapping* JournalMappingHandle = nullptr;
  std::atomic<void*> JournalView{nullptr};
  // The views are read by the worker threads, without the lock, to learn
  // whether the device's buffers still exist.
  std::atomic<void*> CommandView{nullptr};
  std::atomic<void*> AdcView{nullptr};
  std::atomic<void*> DacView{nullptr};
  // The worker buffers of a device this process created; a worker thread
  // still running keeps its own reference.
  std::shared_ptr<WorkBuffer> ReceiveWork;
  std::shared_ptr<WorkBuffer> OutputWork;

  // A Close in one thread must not take the objects away from an export that
  // another thread of this process is still running on the slot: exports
  // copy the handles they use under Guard (driver/slot_use.h), and objects
  // released while any export is in flight are retired and released by the
  // last one to leave.
  std::mutex Guard;
  std::int32_t InFlight = 0;               // under Guard
  std::vector<SlotObjects> Retired;        // under Guard
  std::atomic<std::uint32_t> Releases{0};  // counts the releases of the slot's objects
};

// The named objects of a device. OpenLock serialises the first opens of a
// slot across processes, so a slot never gets two sets of worker threads;
// OpenLockHolder is the mapping that records its holder.
// OpenMarkX86 and OpenMarkX64 exist while processes of that width have the
// slot open: each such process holds one, so the kernel drops it with the
// last of them, also when they end without Close. A 32-bit and a 64-bit
// library keep separate tables and so cannot share a device; the mark of the
// other width makes Open refuse the slot.
// RequestPosted wakes the control thread when an export posts a request, and
// ReceiveWake, OutputWake and SupervisorWake the other workers when Start,
// Stop, Close or a change of the link gives them work; a process without one
// of them (it could not be made) leaves its thread to a short poll.
enum class ObjectKind {
  CommandLock,
  DataLock,
  ThreadSignal,
  CommandMapping,
  AdcMapping,
  DacMapping,
  OpenLock,
  RequestPosted,
  ReceiveWake,
  OutputWake,
  SupervisorWake,
  OpenMarkX86,
  OpenMarkX64,
  OpenLockHolder,
  JournalMapping,
};

// "Vorn4848EventData3", "VornOsc_BufADC0": the family's prefix, the object's
// part and the slot number in decimal.
struct ObjectName {
  wchar_t text[48];
};
ObjectName NameOf(const Family& family, ObjectKind kind, int slot);

}  // namespace vorn

// Kernel services the driver core relies on: named auto-reset events used as
// locks, named 16 MiB shared mappings, the per-family shared table, threads,
// sleeping and the system time. One backend per OS implements this header,
// each with one file per concern: event, mapping, shared_table, time_thread,
// process and object_names, suffixed _posix.cpp in posix/ and _win32.cpp in
// win32/; nothing above src/platform/ includes an OS header.
//
// Names passed in are the documented object names (L"Vorn4848EventData3");
// the backend puts the VORN_NAMESPACE prefix in front of every one of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::platform {

// Size of a named mapping unless its creator gives another (the sample
// rings are this size).
inline constexpr std::size_t kMappingBytes = 0x1000000;

// Time-out value that waits without limit.
inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

// Largest shared table a family may use; the Windows backend reserves this
// much in its shared data section.
inline constexpr std::size_t kSharedTableCapacity = 256 * 1024;

// Opaque handles; each backend defines them.
struct Event;
struct Mapping;

enum class WaitResult { Obtained, TimedOut };

// Where a view is placed. Low4GiB keeps the address representable in the
// record's 32-bit address fields on a 64-bit build; where the OS cannot do
// that it behaves as Anywhere.
enum class Placement { Anywhere, Low4GiB };

// ---- events (auto-reset) ----------------------------------------------------

// Creates the named event, or opens an existing one with its current state.
// Null on failure (also when the name is taken by an object of another kind
// or of another layout).
Event* CreateNamedEvent(const wchar_t* name, bool initiallySignalled);

// Opens an existing named event with the rights to wait and to signal; null
// when no event of that name exists.
Event* OpenNamedEvent(const wchar_t* name);

// Waits up to timeoutMs (kWaitForever: no limit). Obtained leaves the event
// non-signalled. Two signals given while two waiters wait release both.
WaitResult WaitEvent(Event* event, std::uint32_t timeoutMs);

// WaitEvent for a thread that sleeps until it has work: it goes to sleep at
// once, where a wait for a lock first spins for a moment (a signal then
// comes within moments, which a sleeper's seldom does).
WaitResult DozeOnEvent(Event* event, std::uint32_t timeoutMs);

// A short pause of a worker that has work again soon whatever happens (a
// streaming receive thread between batches): on Linux DozeOnEvent, so that a
// signal ends it early; on Windows a plain sleep of the thread, which a
// signal does not end. Under Wine a wait on an event is a request to its
// server and a wake-up from it, twice what the rest of the pause costs,
// where Sleep is the thread's own. The caller looks at its stop flag after
// the pause, so a stop is seen within `timeoutMs` either way.
void NapOnEvent(Event* event, std::uint32_t timeoutMs);

// Releases one waiter, or leaves the event signalled when nobody waits.
void SignalEvent(Event* event);

void CloseEvent(Event* event);

// ---- mappings ---------------------------------------------------------------

// Creates the named mapping of `bytes` (zero-filled), or opens an existing
// one with its contents. Null on failure (on POSIX also when the existing one
// has another size). On POSIX a new mapping is sparse: its pages take room
// only once BackMappingPages (or a first touch) gives them some, so that an
// idle device costs little; on Windows the paging file is charged for the
// whole size at creation.
Mapping* CreateNamedMapping(const wchar_t* name, std::size_t bytes = kMappingBytes);

// Gives the first `bytes` of the mapping (all of it when larger) storage of
// their own, so that no later access to them can fail for want of room (on
// POSIX a sparse page first touched on a full file system raises SIGBUS in
// the process that touches it). False when the system has no room for them.
// Pages backed once stay backed while the mapping exists.
bool BackMappingPages(Mapping* mapping, std::size_t bytes);

// Maps the first `bytes` of the mapping (the whole of it when 0 or larger)
// with write access; null on failure.
void* MapView(Mapping* mapping, Placement placement, std::size_t bytes = 0);

// Maps the pages of the first `bytes` of a view into this process at once,
// so that the first write to each costs no page fault later (a receive
// thread writing a fresh ring would otherwise take one every few packets).
// Only for pages that have their storage (BackMappingPages): before Linux
// 5.14 the pages are read, which a page without storage on a full file
// system would not survive. A page that cannot be mapped now is left to its
// fault.
void PrefaultView(void* view, std::size_t bytes);

void UnmapView(void* view);
void CloseMapping(Mapping* mapping);

// ---- the shared table of a family -------------------------------------------

// Returns the family's table of `size` bytes, shared by every process that has
// the library loaded. The first process to attach (when no other process holds
// the table) gets a zero-filled block on which `initialise` runs once before
// any other process can see it. A table left by an incompatible layoutVersion
// is never used. Null on failure. `family` is 0 or 1.
void* AttachSharedTable(int family, std::size_t size, std::uint32_t layoutVersion, void (*initialise)(void* table));

// Gives up this process's hold of the table (at unload). The last holder's
// table disappears; the next attach starts from the initial values.
void DetachSharedTable(int family);

// ---- threads, time ----------------------------------------------------------

using ThreadProc = std::uint32_t (*)(void* argument);

// Starts a detached thread at normal priority with the default stack.
bool StartThread(ThreadProc procedure, void* argument);

void SleepMs(std::uint32_t milliseconds);

// Milliseconds of a clock that only moves forward (not the wall clock), for
// measuring waits.
std::uint64_t MonotonicMs();

// Current time as FILETIME: 100-ns units since 1601-01-01 00:00 UTC.
std::uint64_t SystemTimeAsFileTime();

// The host's two clocks at one moment, in nanoseconds: one that only moves
// forward and reads the same in every process of the machine
// (CLOCK_MONOTONIC; the performance counter on Windows), and UTC since
// 1970-01-01 00:00 at the finest resolution the system gives.
struct HostTime {
  std::int64_t monotonicNs;
  std::int64_t utcNs;
};
HostTime HostTimeNow();

// ---- processes ----------------------------------------------------------------

// This process as the shared table records a holder or an owner: the process
// id in the low 32 bits and a stamp of the process's start time in the high
// 32 bits, so a process id that the OS has handed to a new process is not
// taken for the old one. Never 0.
std::uint64_t CurrentProcessIdentity();

// Whether the process `identity` names has ended (or its id now belongs to a
// process started later). A process this one may not look at counts as
// alive. 0 names no process and is never gone.
bool ProcessIsGone(std::uint64_t identity);

// ---- settings -----------------------------------------------------------------

// The VORN_NAMESPACE prefix as the backend applies it. Read once. A value with
// characters outside [A-Za-z0-9_.-] or longer than 64 characters is refused:
// then every named object fails to be created or opened.
bool NamespaceIsValid();

}  // namespace vorn::platform

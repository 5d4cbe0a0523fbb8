// A scripted process for the kernel tests: it reads one command per line on
// standard input, runs it through the platform's kernel services and answers
// one line on standard output. It exits on "exit" or at end of input, so a
// test that dies takes its helpers with it.
//
//   become UID                 drop root for UID (groups, gid, uid)
//   umask OCTAL                set the file-creation mask
//   namespace-valid            1 or 0
//   create-event NAME 0|1      ok | null
//   open-event NAME            ok | null
//   wait NAME MS|forever       obtained | timedout
//   signal NAME / close-event NAME / waiters NAME
//   create-mapping NAME        ok | null
//   map NAME low|any           ok | null  (one view per name)
//   back NAME                  ok | no-room  (backs the whole mapping)
//   blocks PATH                bytes the file has storage for, or errno name
//   unmap NAME / close-mapping NAME
//   write NAME OFFSET VALUE    32-bit store into the view
//   read NAME OFFSET           32-bit load from the view
//   attach FAMILY SIZE LAYOUT  ok | null  (initialiser: see InitialiseTable)
//   detach FAMILY / table-read FAMILY OFFSET / table-write FAMILY OFFSET VALUE
//   lock-worker EVENT MAPPING ITERATIONS THREADS   done OVERLAPS TIMEOUTS
//   probe-open PATH / probe-list PATH              opened | listed | errno name
//   small-shm MIB              a private mount namespace whose /dev/shm holds MIB
//   plant-dir PATH UID MODE / plant-file PATH UID / plant-link PATH UID
//                              make what a directory test finds at PATH (as root);
//                              the link points to a private directory of UID
//   stat PATH                  "MODE UID" (octal mode) or errno name
//   setenv NAME VALUE          sets an environment variable (before first use)
//   exit
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/posix/event_posix.h"

namespace {

using namespace vorn::platform;

// Offsets in the lock test's mapping: how many are inside right now, and a
// count updated non-atomically (a load and a later store) inside the lock.
constexpr std::size_t kInsideOffset = 0;
constexpr std::size_t kTotalOffset = 64;
constexpr std::uint32_t kLockWaitMs = 30000;

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::atomic_ref<std::uint32_t> WordAt(void* base, std::size_t offset) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(static_cast<char*>(base) + offset));
}

// The tables' initialiser: counts its runs in the table itself and sets two
// initial values, like the driver's CommandTimeout and LinkTimeout.
void InitialiseTable(void* table) {
  WordAt(table, 0).fetch_add(1);
  WordAt(table, 4).store(1000);
  WordAt(table, 8).store(30000);
}

std::string ErrnoName(int error) {
  switch (error) {
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case ELOOP: return "ELOOP";
    default: return "errno" + std::to_string(error);
  }
}

struct Outcome {
  int overlaps = 0;
  int timeouts = 0;
};

// One thread of the lock test: its own handle of the event, the process's
// view of the counters.
void LockLoop(const std::wstring& eventName, void* counters, int iterations, Outcome& outcome) {
  Event* lock = OpenNamedEvent(eventName.c_str());
  if (lock == nullptr) {
    outcome.timeouts = iterations;
    return;
  }
  auto inside = WordAt(counters, kInsideOffset);
  auto total = WordAt(counters, kTotalOffset);
  for (int i = 0; i < iterations; ++i) {
    if (WaitEvent(lock, kLockWaitMs) != WaitResult::Obtained) {
      ++outcome.timeouts;
      continue;
    }
    if (inside.fetch_add(1) != 0) {
      ++outcome.overlaps;
    }
    const std::uint32_t seen = total.load(std::memory_order_relaxed);
    if (i % 16 == 0) {
      sched_yield();  // widen the window a broken lock would let others into
    }
    total.store(seen + 1, std::memory_order_relaxed);
    inside.fetch_sub(1);
    SignalEvent(lock);
  }
  CloseEvent(lock);
}

class Helper {
 public:
  std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "become") return Become(in);
    if (command == "umask") return SetUmask(in);
    if (command == "namespace-valid") return NamespaceIsValid() ? "1" : "0";
    if (command == "create-event") return CreateEvent(in);
    if (command == "open-event") return OpenEvent(in);
    if (command == "wait") return Wait(in);
    if (command == "signal") return Signal(in);
    if (command == "close-event") return CloseNamedEvent(in);
    if (command == "waiters") return Waiters(in);
    if (command == "create-mapping") return CreateMapping(in);
    if (command == "map") return Map(in);
    if (command == "back") return Back(in);
    if (command == "blocks") return Blocks(in);
    if (command == "unmap") return Unmap(in);
    if (command == "close-mapping") return CloseNamedMapping(in);
    if (command == "write") return Write(in);
    if (command == "read") return Read(in);
    if (command == "attach") return Attach(in);
    if (command == "detach") return Detach(in);
    if (command == "table-read") return TableRead(in);
    if (command == "table-write") return TableWrite(in);
    if (command == "lock-worker") return LockWorker(in);
    if (command == "probe-open") return ProbeOpen(in);
    if (command == "probe-list") return ProbeList(in);
    if (command == "small-shm") return SmallShm(in);
    if (command == "plant-dir") return PlantDirectory(in);
    if (command == "plant-file") return PlantFile(in);
    if (command == "plant-link") return PlantLink(in);
    if (command == "stat") return Stat(in);
    if (command == "setenv") return SetEnvironment(in);
    return "unknown " + command;
  }

 private:
  static std::string Become(std::istream& in) {
    unsigned id = 0;
    in >> id;
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
      return ErrnoName(errno);
    }
    return "ok";
  }

  static std::string SetEnvironment(std::istream& in) {
    std::string name;
    std::string value;
    in >> name >> value;
    return setenv(name.c_str(), value.c_str(), 1) == 0 ? "ok" : ErrnoName(errno);
  }

  static std::string SetUmask(std::istream& in) {
    std::string octal;
    in >> octal;
    umask(static_cast<mode_t>(std::stoul(octal, nullptr, 8)));
    return "ok";
  }

  std::string CreateEvent(std::istream& in) {
    std::string name;
    int signalled = 0;
    in >> name >> signalled;
    return Keep(name, CreateNamedEvent(Wide(name).c_str(), signalled != 0));
  }

  std::string OpenEvent(std::istream& in) {
    std::string name;
    in >> name;
    return Keep(name, OpenNamedEvent(Wide(name).c_str()));
  }

  std::string Keep(const std::string& name, Event* event) {
    if (event == nullptr) return "null";
    events_[name] = event;
    return "ok";
  }

  std::string Wait(std::istream& in) {
    std::string name;
    std::string timeout;
    in >> name >> timeout;
    const std::uint32_t ms = timeout == "forever" ? kWaitForever : std::stoul(timeout);
    return WaitEvent(events_[name], ms) == WaitResult::Obtained ? "obtained" : "timedout";
  }

  std::string Signal(std::istream& in) {
    std::string name;
    in >> name;
    SignalEvent(events_[name]);
    return "ok";
  }

  std::string CloseNamedEvent(std::istream& in) {
    std::string name;
    in >> name;
    CloseEvent(events_[name]);
    events_.erase(name);
    return "ok";
  }

  std::string Waiters(std::istream& in) {
    std::string name;
    in >> name;
    return std::to_string(vorn::platform::posix::RegisteredWaiters(events_[name]));
  }

  std::string CreateMapping(std::istream& in) {
    std::string name;
    in >> name;
    Mapping* mapping = CreateNamedMapping(Wide(name).c_str());
    if (mapping == nullptr) return "null";
    mappings_[name] = mapping;
    return "ok";
  }

  std::string Map(std::istream& in) {
    std::string name;
    std::string where;
    in >> name >> where;
    void* view = MapView(mappings_[name], where == "low" ? Placement::Low4GiB : Placement::Anywhere);
    if (view == nullptr) return "null";
    views_[name] = view;
    return "ok";
  }

  std::string Back(std::istream& in) {
    std::string name;
    in >> name;
    return BackMappingPages(mappings_[name], kMappingBytes) ? "ok" : "no-room";
  }

  static std::string Blocks(std::istream& in) {
    std::string path;
    in >> path;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return ErrnoName(errno);
    return std::to_string(static_cast<std::uint64_t>(st.st_blocks) * 512);
  }

  std::string Unmap(std::istream& in) {
    std::string name;
    in >> name;
    UnmapView(views_[name]);
    views_.erase(name);
    return "ok";
  }

  std::string CloseNamedMapping(std::istream& in) {
    std::string name;
    in >> name;
    CloseMapping(mappings_[name]);
    mappings_.erase(name);
    return "ok";
  }

  std::string Write(std::istream& in) {
    std::string name;
    std::size_t offset = 0;
    std::uint32_t value = 0;
    in >> name >> offset >> value;
    WordAt(views_[name], offset).store(value);
    return "ok";
  }

  std::string Read(std::istream& in) {
    std::string name;
    std::size_t offset = 0;
    in >> name >> offset;
    return std::to_string(WordAt(views_[name], offset).load());
  }

  std::string Attach(std::istream& in) {
    int family = 0;
    std::size_t size = 0;
    std::uint32_t layout = 0;
    in >> family >> size >> layout;
    void* table = AttachSharedTable(family, size, layout, InitialiseTable);
    if (table == nullptr) return "null";
    tables_[family] = table;
    return "ok";
  }

  static std::string Detach(std::istream& in) {
    int family = 0;
    in >> family;
    DetachSharedTable(family);
    return "ok";
  }

  std::string TableRead(std::istream& in) {
    int family = 0;
    std::size_t offset = 0;
    in >> family >> offset;
    return std::to_string(WordAt(tables_[family], offset).load());
  }

  std::string TableWrite(std::istream& in) {
    int family = 0;
    std::size_t offset = 0;
    std::uint32_t value = 0;
    in >> family >> offset >> value;
    WordAt(tables_[family], offset).store(value);
    return "ok";
  }

  static std::string LockWorker(std::istream& in) {
    std::string eventName;
    std::string mappingName;
    int iterations = 0;
    int threads = 0;
    in >> eventName >> mappingName >> iterations >> threads;
    Mapping* mapping = CreateNamedMapping(Wide(mappingName).c_str());
    void* counters = MapView(mapping, Placement::Anywhere);
    if (counters == nullptr) return "no-mapping";
    std::vector<Outcome> outcomes(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (Outcome& outcome : outcomes) {
      workers.emplace_back(LockLoop, Wide(eventName), counters, iterations, std::ref(outcome));
    }
    Outcome sum;
    for (std::size_t i = 0; i < workers.size(); ++i) {
      workers[i].join();
      sum.overlaps += outcomes[i].overlaps;
      sum.timeouts += outcomes[i].timeouts;
    }
    UnmapView(counters);
    CloseMapping(mapping);
    return "done " + std::to_string(sum.overlaps) + " " + std::to_string(sum.timeouts);
  }

  static std::string ProbeOpen(std::istream& in) {
    std::string path;
    in >> path;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ErrnoName(errno);
    close(fd);
    return "opened";
  }

  static std::string ProbeList(std::istream& in) {
    std::string path;
    in >> path;
    DIR* listing = opendir(path.c_str());
    if (listing == nullptr) return ErrnoName(errno);
    closedir(listing);
    return "listed";
  }

  // Only this process sees the small /dev/shm, so a full one can be had
  // without filling the machine's.
  static std::string SmallShm(std::istream& in) {
    std::string mebibytes;
    in >> mebibytes;
    const std::string options = "size=" + mebibytes + "m,mode=1777";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, options.c_str()) != 0) {
      return ErrnoName(errno);
    }
    return "ok";
  }

  static std::string MakeDirectory(const std::string& path, unsigned owner, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0 || chown(path.c_str(), owner, owner) != 0 || chmod(path.c_str(), mode) != 0) {
      return ErrnoName(errno);
    }
    return "ok";
  }

  static std::string PlantDirectory(std::istream& in) {
    std::string path;
    unsigned owner = 0;
    std::string mode;
    in >> path >> owner >> mode;
    return MakeDirectory(path, owner, static_cast<mode_t>(std::stoul(mode, nullptr, 8)));
  }

  static std::string PlantFile(std::istream& in) {
    std::string path;
    unsigned owner = 0;
    in >> path >> owner;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || fchown(fd, owner, owner) != 0) {
      return ErrnoName(errno);
    }
    close(fd);
    return "ok";
  }

  static std::string PlantLink(std::istream& in) {
    std::string path;
    unsigned owner = 0;
    in >> path >> owner;
    const std::string target = path + "-target";
    const std::string made = MakeDirectory(target, owner, 0700);
    if (made != "ok") return made;
    return symlink(target.c_str(), path.c_str()) == 0 ? "ok" : ErrnoName(errno);
  }

  static std::string Stat(std::istream& in) {
    std::string path;
    in >> path;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return ErrnoName(errno);
    char text[32];
    std::snprintf(text, sizeof text, "%o %u", static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<unsigned>(st.st_uid));
    return text;
  }

  std::map<std::string, Event*> events_;
  std::map<std::string, Mapping*> mappings_;
  std::map<std::string, void*> views_;
  std::map<int, void*> tables_;
};

}  // namespace

// Never destroyed: "exit" leaves with whatever the script still holds, as a
// process that never closes its handles does, and the handles stay reachable.
Helper* const g_helper = new Helper;

int main() {
  std::string line;
  while (std::getline(std::cin, line) && line != "exit") {
    std::cout << g_helper->Run(line) << std::endl;
  }
  return 0;
}

// Creating, opening and releasing flock-counted named objects, and what
// happens to them at fork and at exit.
//
// fork: a child inherits the parent's descriptors, and with them the parent's
// open file descriptions and their flocks. Left alone, a child's close would
// find "its" shared lock upgradable and remove an object the parent still
// holds, and a long-lived child would keep every inherited object held long
// after the parent is gone. So a fork handler closes the inherited
// descriptors in the child: its handles stay usable for waits, signals and
// existing views (their memory stays mapped, from the unlocked description),
// but the child holds nothing; to hold an object it creates or opens it
// itself. posix_spawn and exec are unaffected: every descriptor is O_CLOEXEC.
//
// exit: objects still held when the process exits are released (removed when
// this process was the last holder) without unmapping anything, since other
// threads may still run. A process that dies without running exit handlers
// leaves its last-held objects behind; the sweep or the next opener of the
// name reclaims them.

#include "platform/posix/named_object_posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/posix/object_directory_posix.h"
#include "platform/posix/object_names_posix.h"

namespace vorn::platform::posix {

// Two open file descriptions of the same file: `lock` carries this handle's
// flock and is never mapped; `map` is what views and pages are mapped from.
// A mapping keeps the open file description it was made from alive, and with
// it any flock on that description, so mapping the locked one would let a
// view, or a forked child's inherited copy of a view, keep the object held
// after its handle was closed.
struct NamedObject {
  int lock = -1;
  int map = -1;
  int holds = 0;
  ObjectFileName fileName{};
  NamedObject* previous = nullptr;
  NamedObject* next = nullptr;
};

namespace {

// A plain pthread mutex: constant-initialised, never destroyed, usable from
// the fork handlers and from exit handlers of any order.
pthread_mutex_t g_objectMutex = PTHREAD_MUTEX_INITIALIZER;

// Every object this process holds, for the fork and exit handlers.
NamedObject* g_objects = nullptr;

void Register(NamedObject* object) {
  object->next = g_objects;
  if (g_objects != nullptr) {
    g_objects->previous = object;
  }
  g_objects = object;
}

void Unregister(NamedObject* object) {
  if (object->previous != nullptr) {
    object->previous->next = object->next;
  } else {
    g_objects = object->next;
  }
  if (object->next != nullptr) {
    object->next->previous = object->previous;
  }
}

struct Descriptors {
  int lock = -1;
  int map = -1;
};

void CloseDescriptors(Descriptors& fds) {
  if (fds.map >= 0) {
    close(fds.map);
  }
  if (fds.lock >= 0) {
    close(fds.lock);
  }
  fds = Descriptors{};
}

int OpenObjectFile(int directory, const char* name, int extraFlags) {
  return openat(directory, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0600);
}

// A second open file description of the file open on `fd`. The directory
// lock keeps the name from changing meanwhile; the inode check makes sure.
int OpenAgain(int directory, const char* name, int fd) {
  const int again = OpenObjectFile(directory, name, 0);
  struct stat first {};
  struct stat second {};
  if (again >= 0 && (fstat(fd, &first) != 0 || fstat(again, &second) != 0 || first.st_dev != second.st_dev ||
                     first.st_ino != second.st_ino)) {
    close(again);
    return -1;
  }
  return again;
}

// Only our own regular files, with no access for anyone else, are used.
bool IsPrivateFile(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0077) == 0;
}

bool WriteHeader(int fd, const ObjectKind& kind) {
  const ObjectHeader header{kObjectMagic, kHeaderVersion, static_cast<std::uint32_t>(kind.type), kind.layoutVersion,
                            kind.payloadBytes};
  return pwrite(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
}

bool HeaderMatches(int fd, const ObjectKind& kind) {
  ObjectHeader header{};
  struct stat st {};
  return pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) && header.magic == kObjectMagic &&
         header.headerVersion == kHeaderVersion && header.type == static_cast<std::uint32_t>(kind.type) &&
         header.layoutVersion == kind.layoutVersion && header.payloadBytes == kind.payloadBytes &&
         fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == kPayloadOffset + kind.payloadBytes;
}

// Bounded: a file system that keeps answering EINTR is taken as full.
constexpr int kBackAttempts = 100;

// Whether the file system has room for every page of the object at all: one
// that could never hold it is refused at once. This reserves nothing (other
// objects and other users of the file system take room too), so what keeps a
// touch of a page from raising SIGBUS is backing it first (BackFileRange).
bool RoomForWholeObject(int fd, off_t total) {
  struct statvfs space {};
  return fstatvfs(fd, &space) == 0 &&
         static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize >= static_cast<std::uint64_t>(total);
}

// The header page (an event keeps its word there) and the whole of a table
// are written through maps as soon as the object exists, so they are backed
// before anyone maps them; a mapping's payload stays sparse until its user
// backs what it will touch, so an idle device takes little room. The header
// is written last: a file whose initialisation did not finish has none.
bool InitialiseFile(int fd, const ObjectKind& kind, Initialiser initialise, void* context) {
  const auto total = static_cast<off_t>(kPayloadOffset + kind.payloadBytes);
  const std::uint64_t backed = kind.type == ObjectType::Table ? kPayloadOffset + kind.payloadBytes : kHeaderBytes;
  return RoomForWholeObject(fd, total) && ftruncate(fd, total) == 0 && BackFileRange(fd, 0, backed) &&
         (initialise == nullptr || initialise(fd, context)) && WriteHeader(fd, kind);
}

struct CreateResult {
  Descriptors fds;
  bool nameTaken;
};

// A new file: this opener is alone with it until it downgrades its lock. Its
// mode is set again, whatever the umask took away.
CreateResult CreateFresh(int directory, const char* name, const ObjectKind& kind, Initialiser initialise,
                         void* context) {
  Descriptors fds;
  fds.lock = OpenObjectFile(directory, name, O_CREAT | O_EXCL);
  if (fds.lock < 0) {
    return {fds, errno == EEXIST};
  }
  if (flock(fds.lock, LOCK_EX | LOCK_NB) != 0 || fchmod(fds.lock, 0600) != 0 ||
      (fds.map = OpenAgain(directory, name, fds.lock)) < 0 || !InitialiseFile(fds.map, kind, initialise, context) ||
      flock(fds.lock, LOCK_SH | LOCK_NB) != 0) {
    UnlinkIfSameFile(directory, name, fds.lock);
    CloseDescriptors(fds);
  }
  return {fds, false};
}

// The file exists. Nobody holding it means a left-over of a process that died
// without closing: it is removed, and replaced by a fresh one when creating.
Descriptors OpenExistingFile(int directory, const char* name, const ObjectKind& kind, OpenMode mode,
                             Initialiser initialise, void* context) {
  Descriptors fds;
  fds.lock = OpenObjectFile(directory, name, 0);
  if (fds.lock < 0 || !IsPrivateFile(fds.lock)) {
    CloseDescriptors(fds);
    return fds;
  }
  if (flock(fds.lock, LOCK_EX | LOCK_NB) == 0) {
    UnlinkIfSameFile(directory, name, fds.lock);
    CloseDescriptors(fds);
    return mode == OpenMode::CreateOrOpen ? CreateFresh(directory, name, kind, initialise, context).fds : fds;
  }
  if (flock(fds.lock, LOCK_SH | LOCK_NB) != 0 || !HeaderMatches(fds.lock, kind) ||
      (fds.map = OpenAgain(directory, name, fds.lock)) < 0) {
    CloseDescriptors(fds);
  }
  return fds;
}

Descriptors AcquireDescriptors(int directory, const char* name, const ObjectKind& kind, OpenMode mode,
                               Initialiser initialise, void* context) {
  if (mode == OpenMode::CreateOrOpen) {
    const CreateResult created = CreateFresh(directory, name, kind, initialise, context);
    if (!created.nameTaken) {
      return created.fds;
    }
  }
  return OpenExistingFile(directory, name, kind, mode, initialise, context);
}

// Gives up this process's hold; removes the file when it was the last one.
void StopHolding(NamedObject* object) {
  const int directory = ObjectDirectory();
  if (directory >= 0) {
    const DirectoryLock lock;
    if (lock.held() && flock(object->lock, LOCK_EX | LOCK_NB) == 0) {
      UnlinkIfSameFile(directory, object->fileName.text, object->lock);
    }
  }
  Descriptors fds{object->lock, object->map};
  CloseDescriptors(fds);
  object->lock = -1;
  object->map = -1;
}

void LockBeforeFork() { pthread_mutex_lock(&g_objectMutex); }

void UnlockInParent() { pthread_mutex_unlock(&g_objectMutex); }

// Only close() and plain stores: the child of a threaded parent may call
// nothing that is not async-signal-safe.
void DropInheritedInChild() {
  for (NamedObject* object = g_objects; object != nullptr; object = object->next) {
    Descriptors fds{object->lock, object->map};
    CloseDescriptors(fds);
    object->lock = -1;
    object->map = -1;
  }
  ForgetDirectoryAfterFork();
  pthread_mutex_unlock(&g_objectMutex);
}

void ReleaseAllAtExit() {
  const ObjectLock lock;
  for (NamedObject* object = g_objects; object != nullptr; object = object->next) {
    if (object->lock >= 0) {
      StopHolding(object);
    }
  }
}

// Registered at load, so that a fork before the first object is harmless too.
struct ProcessHooks {
  ProcessHooks() { pthread_atfork(LockBeforeFork, UnlockInParent, DropInheritedInChild); }
  ~ProcessHooks() { ReleaseAllAtExit(); }
};

const ProcessHooks g_processHooks;

}  // namespace

ObjectLock::ObjectLock() { pthread_mutex_lock(&g_objectMutex); }

ObjectLock::~ObjectLock() { pthread_mutex_unlock(&g_objectMutex); }

NamedObject* OpenNamedObject(const wchar_t* name, const ObjectKind& kind, OpenMode mode, Initialiser initialise,
                             void* context) {
  auto* object = new (std::nothrow) NamedObject;
  if (object == nullptr || !MakeObjectFileName(name, object->fileName)) {
    delete object;
    return nullptr;
  }
  Descriptors fds;
  const int directory = ObjectDirectory();
  if (directory >= 0) {
    const DirectoryLock lock;
    if (lock.held()) {
      fds = AcquireDescriptors(directory, object->fileName.text, kind, mode, initialise, context);
    }
  }
  if (fds.lock < 0) {
    delete object;
    return nullptr;
  }
  object->lock = fds.lock;
  object->map = fds.map;
  object->holds = 1;
  Register(object);
  return object;
}

void AddHold(NamedObject* object) { ++object->holds; }

void DropHold(NamedObject* object) {
  if (--object->holds > 0) {
    return;
  }
  Unregister(object);
  if (object->lock >= 0) {
    StopHolding(object);
  }
  delete object;
}

int MappableDescriptor(const NamedObject* object) { return object->map; }

// fallocate, not posix_fallocate: where the file system cannot preallocate,
// glibc's stand-in writes a zero into every block, which could overwrite
// what another process has just stored there through its view. On such a
// file system (tmpfs and the disk file systems all can) the pages are left
// to be taken as they are touched.
bool BackFileRange(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) {
    return true;
  }
  for (int attempt = 0; attempt < kBackAttempts; ++attempt) {
    if (fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) {
      return true;
    }
    if (errno == EOPNOTSUPP) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
  return false;
}

}  // namespace vorn::platform::posix

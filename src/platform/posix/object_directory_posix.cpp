// The per-user object directory: checking it, its lock file and the sweep of
// objects nobody holds.

#include "platform/posix/object_directory_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/object_names_posix.h"

namespace vorn::platform::posix {
namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr long kLockGiveUpMs = 10000;

// The directory this process uses; guarded by the object lock.
struct DirectoryState {
  int directory = -1;
  int lockFile = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

DirectoryState g_state;

bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// lstat result of the path: a real directory (not a link), ours, mode 0700.
bool IsPrivateDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == kDirectoryMode;
}

void CloseState() {
  if (g_state.lockFile >= 0) {
    close(g_state.lockFile);
  }
  if (g_state.directory >= 0) {
    close(g_state.directory);
  }
  g_state = DirectoryState{};
}

// Opens the path without following a link and checks that the descriptor is
// the directory lstat saw. A directory this call just made gets mode 0700
// whatever the umask took away.
int OpenCheckedDirectory(const char* path, bool justMade) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat opened {};
  struct stat named {};
  if (justMade && fstat(fd, &opened) == 0 && (opened.st_mode & 07777) != kDirectoryMode) {
    fchmod(fd, kDirectoryMode);
  }
  if (fstat(fd, &opened) != 0 || lstat(path, &named) != 0 || !SameInode(opened, named) || !IsPrivateDirectory(named)) {
    close(fd);
    return -1;
  }
  return fd;
}

int OpenLockFile(int directory) {
  const int fd = openat(directory, kDirectoryLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Removes the named file if nobody holds it: its holders keep LOCK_SH, so an
// exclusive lock that succeeds at once proves there are none.
void RemoveIfUnheld(int directory, const char* name) {
  const int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
    UnlinkIfSameFile(directory, name, fd);
  }
  close(fd);
}

// Objects left by processes that died without closing them (SIGKILL, _exit)
// would otherwise stay until someone opens the same name again.
void SweepUnheldObjects(int directory) {
  const int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    return;
  }
  DIR* entries = fdopendir(listing);
  if (entries == nullptr) {
    close(listing);
    return;
  }
  while (const dirent* entry = readdir(entries)) {
    if (IsObjectFileName(entry->d_name)) {
      RemoveIfUnheld(directory, entry->d_name);
    }
  }
  closedir(entries);
}

int OpenDirectory(const char* path) {
  const bool justMade = mkdir(path, kDirectoryMode) == 0;
  const int directory = OpenCheckedDirectory(path, justMade);
  if (directory < 0) {
    return -1;
  }
  const int lockFile = OpenLockFile(directory);
  struct stat st {};
  if (lockFile < 0 || fstat(directory, &st) != 0) {
    if (lockFile >= 0) {
      close(lockFile);
    }
    close(directory);
    return -1;
  }
  g_state = DirectoryState{directory, lockFile, st.st_dev, st.st_ino};
  const DirectoryLock lock;
  if (lock.held()) {
    SweepUnheldObjects(directory);
  }
  return directory;
}

long ElapsedMs(const timespec& since) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

void PauseMicroseconds(long microseconds) {
  const timespec pause{0, microseconds * 1000};
  nanosleep(&pause, nullptr);
}

// The lock is held only for the few system calls of one create, open or
// close, so polling with a short back-off costs little; a holder that never
// lets go (a stopped process) makes the caller fail instead of hang.
bool TakeDirectoryLock(int lockFile) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  long pauseUs = 20;
  for (;;) {
    if (flock(lockFile, LOCK_EX | LOCK_NB) == 0) {
      return true;
    }
    if ((errno != EWOULDBLOCK && errno != EINTR) || ElapsedMs(start) > kLockGiveUpMs) {
      return false;
    }
    PauseMicroseconds(pauseUs);
    pauseUs = pauseUs < 1000 ? pauseUs * 2 : 1000;
  }
}

}  // namespace

namespace {

const char* RuntimeDirectorySetting() {
  static const char* const value = [] {
    const char* text = std::getenv("XDG_RUNTIME_DIR");
    return text != nullptr && text[0] == '/' ? strdup(text) : nullptr;
  }();
  return value;
}

// A runtime directory is used only when it is the user's own and private:
// then nobody else can have put anything at the path inside it.
bool IsPrivateRuntimeDirectory(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0 && IsPrivateDirectory(st);
}

}  // namespace

DirectoryPath ObjectDirectoryPath() {
  DirectoryPath path{};
  const char* runtime = RuntimeDirectorySetting();
  if (runtime != nullptr && IsPrivateRuntimeDirectory(runtime) &&
      std::snprintf(path.text, sizeof path.text, "%s/vorn", runtime) < static_cast<int>(sizeof path.text)) {
    return path;
  }
  std::snprintf(path.text, sizeof path.text, "/dev/shm/vorn-%lu", static_cast<unsigned long>(geteuid()));
  return path;
}

int ObjectDirectory() {
  const DirectoryPath path = ObjectDirectoryPath();
  struct stat named {};
  const bool exists = lstat(path.text, &named) == 0;
  if (g_state.directory >= 0 && exists && named.st_dev == g_state.device && named.st_ino == g_state.inode &&
      IsPrivateDirectory(named)) {
    return g_state.directory;
  }
  CloseState();
  if (exists && !IsPrivateDirectory(named)) {
    return -1;
  }
  return OpenDirectory(path.text);
}

DirectoryLock::DirectoryLock() : held_(g_state.lockFile >= 0 && TakeDirectoryLock(g_state.lockFile)) {}

DirectoryLock::~DirectoryLock() {
  if (held_) {
    flock(g_state.lockFile, LOCK_UN);
  }
}

void UnlinkIfSameFile(int directory, const char* name, int fd) {
  struct stat opened {};
  struct stat named {};
  if (fstat(fd, &opened) == 0 && fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameInode(opened, named)) {
    unlinkat(directory, name, 0);
  }
}

void ForgetDirectoryAfterFork() { CloseState(); }

}  // namespace vorn::platform::posix

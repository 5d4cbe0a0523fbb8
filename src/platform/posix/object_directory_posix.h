// The private per-user directory that holds every named object of the user:
// $XDG_RUNTIME_DIR/vorn/ when XDG_RUNTIME_DIR names a directory of the
// effective user with mode 0700 (no other user can make or replace anything
// in it), else /dev/shm/vorn-<euid>/; mode 0700, owned by the effective user.
// Anything else found at the chosen path (a link, a file, another owner,
// another mode) is refused, and then no named object can be created or
// opened: the library never falls back to a place another user prepared.
//
// Creating, opening and closing objects is serialised between processes by
// an exclusive flock on the lock file in the directory; all functions here
// run under the process's object lock (see named_object_posix.h).
#pragma once

#include <sys/types.h>

namespace vorn::platform::posix {

// The directory's own entry; MakeObjectFileName never produces this name.
inline constexpr const char kDirectoryLockName[] = ".lock";

struct DirectoryPath {
  char text[4096];
};

// The directory for the current effective user: "$XDG_RUNTIME_DIR/vorn" or
// "/dev/shm/vorn-<euid>" (XDG_RUNTIME_DIR is read once).
DirectoryPath ObjectDirectoryPath();

// A descriptor of the checked directory, or -1 when it is refused or cannot
// be made. The path is checked again on every call; when it names another
// directory than last time (first use, another euid, a child after fork),
// the new one is opened and swept of objects nobody holds.
int ObjectDirectory();

// Holds the directory lock for its lifetime when held() is true. Taking it
// is bounded: it gives up after a few seconds instead of hanging behind a
// stopped process.
class DirectoryLock {
 public:
  DirectoryLock();
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Removes `name` from the directory if it still names the file open on `fd`.
void UnlinkIfSameFile(int directory, const char* name, int fd);

// In a child after fork: drops the inherited descriptors (the lock file's
// open file description is shared with the parent, so its flock would not
// exclude the parent). The next use reopens the directory.
void ForgetDirectoryAfterFork();

}  // namespace vorn::platform::posix

/*
 * Picks the directory path, looks at it with lstat and, when it is not private, words the problem
 * and a remedy. It only reads: nothing is created or changed.
 */
#include "shared_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vornctl {

namespace {

// The mask includes the setuid, setgid and sticky bits, so mode 01700 fails too.
bool IsPrivateDirectoryOfUser(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

// A relative, missing or non-private XDG_RUNTIME_DIR leads to the fallback, for user 1000
// /dev/shm/vorn-1000.
std::string ChosenPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime != nullptr && runtime[0] == '/' && lstat(runtime, &st) == 0 && IsPrivateDirectoryOfUser(st)) {
    return std::string(runtime) + "/vorn";
  }
  return "/dev/shm/vorn-" + std::to_string(geteuid());
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Call only after IsPrivateDirectoryOfUser has failed: with type and owner ruled out, the mode
// must be the reason.
std::string ProblemOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link, not a directory";
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (st.st_uid != geteuid()) return "it belongs to user " + std::to_string(st.st_uid) + ", not to you";
  return "its mode is " + ModeText(st.st_mode) + ", not 0700";
}

std::string WayOutOf(const std::string& path, const struct stat& st) {
  if (st.st_uid == geteuid()) {
    if (S_ISDIR(st.st_mode)) return "chmod 700 " + path + " (or remove it: the library makes it again)";
    return "remove it: rm " + path + " (the library makes the directory again)";
  }
  return "another user made it and only they or the administrator can remove it; set XDG_RUNTIME_DIR to a "
         "directory of your own with mode 0700 (the library then keeps its objects in $XDG_RUNTIME_DIR/vorn), "
         "or ask the administrator to remove " +
         path;
}

}  // namespace

SharedDirectoryCheck CheckSharedDirectory() {
  SharedDirectoryCheck check{ChosenPath(), "", ""};
  struct stat st {};
  // lstat does not follow a link, so a link is reported as such. A path it cannot look at, such as
  // a directory not made yet, counts as no problem.
  if (lstat(check.path.c_str(), &st) != 0 || IsPrivateDirectoryOfUser(st)) return check;
  check.problem = ProblemOf(st);
  check.wayOut = WayOutOf(check.path, st);
  return check;
}

}  // namespace vornctl

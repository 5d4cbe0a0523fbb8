// radio_host.h on Linux: the directory through plain system calls.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sim/radio_host.h"
#include "platform/sim/radio_setting.h"

namespace vorn::platform::sim {
namespace {

using SimSetting = RadioSetting<char, PATH_MAX>;

SimSetting ReadSetting() {
  const char* value = std::getenv("VORN_BTH_SIM");
  // An unset variable is passed on as a null pointer with length 0, as strlen must not be given
  // null.
  return CheckRadioSetting<char, PATH_MAX>(value, value != nullptr ? std::strlen(value) : 0);
}

// Read once: a process keeps the backend, and the directory, it started with.
const SimSetting& Setting() {
  // The language runs this initialisation once even when several threads arrive together, so no
  // lock is needed.
  static const SimSetting setting = ReadSetting();
  return setting;
}

// directory/name; false when it does not fit or `name` is not a plain name.
bool EntryPath(const char* name, char (&path)[PATH_MAX]) {
  const SimSetting& setting = Setting();
  // Refusing '/' keeps the path from reaching below or beside the directory. The name ".." gets
  // through, but it opens as a directory, which ReadOpenFile refuses.
  if (!setting.usable || name[0] == '\0' || std::strchr(name, '/') != nullptr) {
    return false;
  }
  // snprintf returns the length it would have needed, so a value of sizeof path or more means the
  // path was cut.
  const int length = std::snprintf(path, sizeof path, "%s/%s", setting.directory, name);
  return length > 0 && static_cast<std::size_t>(length) < sizeof path;
}

bool IsAscii(const char* name) {
  for (const char* c = name; *c != '\0'; ++c) {
    // Plain char may be signed, in which case bytes from 0x80 up would compare as negative without
    // the cast.
    if (static_cast<unsigned char>(*c) >= 0x80) {
      return false;
    }
  }
  return true;
}

// Reads until `capacity` bytes, the end of the file, or an error: the count or -1.
int ReadUpTo(int fd, char* buffer, int capacity) {
  int total = 0;
  while (total < capacity) {
    // A read may return less than asked for, so the loop continues until the buffer is full or the
    // file ends.
    const ssize_t got = ::read(fd, buffer + total, static_cast<std::size_t>(capacity - total));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      break;
    }
    total += static_cast<int>(got);
  }
  return total;
}

int ReadOpenFile(int fd, char* buffer, int capacity) {
  struct stat info {};
  // Checks the open descriptor rather than the path, so the file examined is the one read even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return -1;
  }
  const int length = ReadUpTo(fd, buffer, capacity);
  // One byte more than the limit makes the file too large.
  char more = 0;
  // With a capacity of 4096, a file of 4096 bytes finds the end here and is accepted; one of 4097
  // yields a byte and is refused, not cut short.
  if (length < 0 || ReadUpTo(fd, &more, 1) != 0) {
    return -1;
  }
  return length;
}

}  // namespace

bool SimulationSelected() { return Setting().selected; }

bool RadioDirectoryExists() {
  struct stat info {};
  // stat follows links, so the radio directory itself may be a link, while ReadRadioFile refuses
  // entries that are links.
  return Setting().usable && ::stat(Setting().directory, &info) == 0 && S_ISDIR(info.st_mode);
}

bool ListRadioDirectory(EntryVisitor visit, void* context) {
  if (!Setting().usable) {
    return false;
  }
  DIR* directory = ::opendir(Setting().directory);
  if (directory == nullptr) {
    return false;
  }
  while (const dirent* entry = ::readdir(directory)) {
    if (IsAscii(entry->d_name)) {
      // "." and ".." are passed on as well, so the visitor has to pick out the names it wants. The
      // name belongs to the directory stream; a visitor that keeps it must copy it.
      visit(context, entry->d_name);
    }
  }
  ::closedir(directory);
  return true;
}

int ReadRadioFile(const char* name, char* buffer, int capacity) {
  char path[PATH_MAX];
  if (!EntryPath(name, path)) {
    return -1;
  }
  // Not blocking, so that a pipe planted under a device's name cannot stall
  // a search; the file type is checked once it is open.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return -1;
  }
  const int length = ReadOpenFile(fd, buffer, capacity);
  ::close(fd);
  return length;
}

}  // namespace vorn::platform::sim

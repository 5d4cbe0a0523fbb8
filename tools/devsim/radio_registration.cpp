/*
 * Publishes each device as a small file and takes it back later. Register writes a temporary file,
 * renames it over the device's name and remembers its device and inode numbers. UnregisterAll,
 * which the destructor also runs, compares those numbers with the file now under the name before
 * removing it. One mutex covers both the files and the map.
 */
#include "radio_registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace vorn::devsim {

namespace {

// The pid keeps processes that share the directory from writing to the same temporary file.
std::string TempName(const std::string& name) { return "." + name + "." + std::to_string(::getpid()) + ".tmp"; }

// Writes a temporary file and renames it into place; answers its identity.
struct stat WriteAtomically(int dir, const std::string& name, const std::string& text) {
  const std::string temp = TempName(name);
  ::unlinkat(dir, temp.c_str(), 0);  // a left-over of an earlier process with our pid
  const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + temp + ": " + ErrnoText());
  struct stat info {};
  // The identity is read from the open descriptor before the rename; a rename keeps the inode, so
  // it still holds for the final file.
  const bool written = WriteAll(fd, text) && ::fstat(fd, &info) == 0;
  ::close(fd);
  if (!written || ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    // The reason is saved first because unlinkat may overwrite errno.
    const std::string reason = ErrnoText();
    ::unlinkat(dir, temp.c_str(), 0);
    throw std::runtime_error("cannot write " + name + ": " + reason);
  }
  return info;
}

}  // namespace

std::string DeviceFileName(std::uint64_t address) { return AddressText(address) + ".device"; }

std::string DeviceFileText(const DeviceProfile& profile, std::uint16_t port) {
  char classText[16];
  // Pads to six hex digits: 0x1F00 is written as 0x001F00.
  std::snprintf(classText, sizeof classText, "0x%06X", static_cast<unsigned>(profile.classOfDevice));
  return std::string("class=") + classText + "\nport=" + std::to_string(port) + "\nname=" + profile.name + "\n";
}

RadioDirectory::RadioDirectory(const std::string& path) {
  // An existing path is accepted here; if it is not a directory, O_DIRECTORY makes the open below
  // fail.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create radio directory " + path + ": " + ErrnoText());
  }
  dir_.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_.valid()) throw std::runtime_error("cannot open radio directory " + path + ": " + ErrnoText());
}

RadioDirectory::~RadioDirectory() { UnregisterAll(); }

void RadioDirectory::Register(const DeviceProfile& profile, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  const struct stat info = WriteAtomically(dir_.get(), DeviceFileName(profile.address), DeviceFileText(profile, port));
  // Registering an address again replaces its entry, since the rewritten file has an identity of
  // its own.
  written_[profile.address] = FileId{info.st_dev, info.st_ino};
}

void RadioDirectory::UnregisterAll() {
  std::lock_guard lock(mutex_);
  for (const auto& [address, id] : written_) {
    const std::string name = DeviceFileName(address);
    struct stat info {};
    // Another process may have registered the address since; its file stays.
    const bool ours = ::fstatat(dir_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                      info.st_dev == id.device && info.st_ino == id.inode;
    if (ours) ::unlinkat(dir_.get(), name.c_str(), 0);
  }
  written_.clear();
}

}  // namespace vorn::devsim

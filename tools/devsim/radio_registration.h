// The simulator's entries in a simulated-radio directory: one file
// "<ADDR>.device" per device, with the lines class=, port= and name=.
// Files are written whole (a temporary file renamed into place), so a
// reader sees the old file or the new one, never a part. Only files this
// process wrote are removed, and only while they are still the ones it
// wrote. Names are resolved relative to the directory, never through a
// symbolic link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "device_profile.h"
#include "posix_socket.h"

namespace vorn::devsim {

class RadioDirectory {
 public:
  // Opens the directory, creating it (mode 0700) when it does not exist.
  // Throws std::runtime_error when it is not a usable directory.
  explicit RadioDirectory(const std::string& path);
  ~RadioDirectory();
  RadioDirectory(const RadioDirectory&) = delete;
  RadioDirectory& operator=(const RadioDirectory&) = delete;

  // Writes (or rewrites) the device's file. Throws std::runtime_error.
  void Register(const DeviceProfile& profile, std::uint16_t port);
  // Removes the device files that are still the ones written here.
  void UnregisterAll();

 private:
  struct FileId {
    dev_t device;
    ino_t inode;
  };

  Fd dir_;
  std::mutex mutex_;
  std::map<std::uint64_t, FileId> written_;
};

// The name of a device's file: "00112233AABB.device".
std::string DeviceFileName(std::uint64_t address);

// The text of a device's file.
std::string DeviceFileText(const DeviceProfile& profile, std::uint16_t port);

}  // namespace vorn::devsim

// On Linux the library keeps every shared object of a user in one private directory
// ($XDG_RUNTIME_DIR/vorn when XDG_RUNTIME_DIR is a directory of the user with
// mode 0700, else /dev/shm/vorn-<uid>) and refuses a directory it did not
// find private: then every call answers "not open". This looks at that
// directory the way the library does, so `vornctl status` can say why and
// what to do about it.
#pragma once

#include <string>

namespace vornctl {

struct SharedDirectoryCheck {
  std::string path;
  std::string problem;  // empty when the library can use the directory
  std::string wayOut;
};

SharedDirectoryCheck CheckSharedDirectory();

}  // namespace vornctl

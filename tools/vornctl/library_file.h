// The library file vornctl has loaded, for --version: its path, and its
// version as its file name carries it (libvorn.so.1.0.0).
#pragma once

#include <string>

namespace vornctl {

struct LibraryFile {
  std::string path;     // empty when it cannot be told
  std::string version;  // empty when the name carries none
};

LibraryFile LoadedLibrary();

}  // namespace vornctl

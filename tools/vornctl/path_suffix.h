// A path's suffix, the file kind vornctl reads or writes by its name
// (.csv, .wav, .h5, .svg).
#pragma once

#include <string>

namespace vornctl {

// Whether `path` ends in `suffix` (written in lower case) and has a name
// before it, ignoring the path's case.
bool HasSuffix(const std::string& path, const std::string& suffix);

}  // namespace vornctl

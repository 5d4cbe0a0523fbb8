/*
 * Compares the end of a path with a lower-case suffix, folding only the path's letters, so
 * "RUN.CSV" matches ".csv".
 */
#include "path_suffix.h"

#include <cctype>

namespace vornctl {

bool HasSuffix(const std::string& path, const std::string& suffix) {
  if (path.size() <= suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(path[path.size() - suffix.size() + i])) != suffix[i]) return false;
  }
  return true;
}

}  // namespace vornctl

// Names of kernel objects on Windows: the VORN_NAMESPACE prefix in front of
// the documented name.
#pragma once

#include <cstddef>

#include "platform/namespace_rule.h"

namespace vorn::platform::win32 {

// Longest full object name (prefix and documented name), without the
// terminating zero.
inline constexpr std::size_t kMaxObjectNameLength = 200;

struct ObjectName {
  wchar_t text[kMaxObjectNameLength + 1];
};

// Fills `out` with prefix + name. False when the namespace was refused, or
// the name is empty or too long.
bool MakeObjectName(const wchar_t* name, ObjectName& out);

}  // namespace vorn::platform::win32

// Object names as files: the VORN_NAMESPACE prefix and the documented name,
// both restricted to a portable file-name alphabet.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/namespace_rule.h"

namespace vorn::platform::posix {

// Longest file name the directory holds (NAME_MAX).
inline constexpr std::size_t kMaxFileNameLength = 255;

struct ObjectFileName {
  char text[kMaxFileNameLength + 1];
};

// The prefix as read from VORN_NAMESPACE at first use; empty when unset or
// when the value was refused (see NamespaceIsValid).
std::string_view NamespacePrefix();

// Fills `out` with prefix + name. False when the namespace was refused, the
// name is empty, has a character outside the alphabet, is too long, or is
// one of the directory's own entries (".", "..", and the lock file).
bool MakeObjectFileName(const wchar_t* name, ObjectFileName& out);

// True when `fileName` could have been made by MakeObjectFileName; the sweep
// touches nothing else.
bool IsObjectFileName(const char* fileName);

}  // namespace vorn::platform::posix

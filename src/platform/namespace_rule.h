// VORN_NAMESPACE: a prefix in front of every named object's name, so that
// groups of processes (parallel tests above all) keep their objects apart.
// The rule is the same on every OS; each backend reads the setting its own
// way and hands the text here.
#pragma once

#include <cstddef>

namespace vorn::platform {

// Longest VORN_NAMESPACE value accepted.
inline constexpr std::size_t kMaxNamespaceLength = 64;

// The characters a prefix (and, on Linux, an object's file name) may use:
// [A-Za-z0-9_.-]. A path separator would move an object into another
// directory, a backslash on Windows into another kernel namespace.
constexpr bool IsPortableNameCharacter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_' || c == L'.' ||
         c == L'-';
}

template <class Char>
struct NamespaceSetting {
  bool valid = true;  // false: the value was refused, and no object can be named
  std::size_t length = 0;
  Char prefix[kMaxNamespaceLength + 1] = {};
};

// The setting for a value of `length` characters (no value: length 0, no
// prefix). A value that is too long or has a character outside the alphabet
// is refused; its characters are read only when its length is allowed.
template <class Char>
NamespaceSetting<Char> CheckNamespace(const Char* value, std::size_t length) {
  NamespaceSetting<Char> setting;
  setting.valid = length <= kMaxNamespaceLength;
  for (std::size_t i = 0; setting.valid && i < length; ++i) {
    setting.valid = IsPortableNameCharacter(static_cast<wchar_t>(value[i]));
  }
  if (!setting.valid) return setting;
  for (std::size_t i = 0; i < length; ++i) setting.prefix[i] = value[i];
  setting.length = length;
  return setting;
}

}  // namespace vorn::platform

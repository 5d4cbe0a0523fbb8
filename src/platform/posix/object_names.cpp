// VORN_NAMESPACE and the mapping of documented object names to file names.

#include "platform/posix/object_names.h"

#include <cstdlib>
#include <cstring>

#include "platform/kernel.h"
#include "platform/posix/object_directory.h"

namespace vorn::platform::posix {
namespace {

// Builds an object's file name by putting the VORN_NAMESPACE prefix directly before its name, and
// tells whether a directory entry could be such a file name. The prefix is checked once and
// cached; a refused value leaves it empty with valid false, and then no file name can be made.
// Both directions use the same alphabet and reserved names, so a change to either rule reaches
// both.
struct NamespaceSetting {
  bool valid = true;
  std::size_t length = 0;
  char prefix[kMaxNamespaceLength + 1] = {};
};

NamespaceSetting ReadNamespace() {
  NamespaceSetting setting;
  const char* value = std::getenv("VORN_NAMESPACE");
  if (value == nullptr) {
    return setting;
  }
  const std::size_t length = std::strlen(value);
  setting.valid = length <= kMaxNamespaceLength;
  for (std::size_t i = 0; setting.valid && i < length; ++i) {
    setting.valid = IsNameCharacter(static_cast<unsigned char>(value[i]));
  }
  if (setting.valid) {
    std::memcpy(setting.prefix, value, length);
    setting.length = length;
  }
  return setting;
}

// Read once: the first use of any named object fixes the prefix for the
// life of the process, so every object of the process lives in one namespace.
const NamespaceSetting& Namespace() {
  static const NamespaceSetting setting = ReadNamespace();
  return setting;
}

bool IsReservedFileName(const char* fileName) {
  return std::strcmp(fileName, ".") == 0 || std::strcmp(fileName, "..") == 0 ||
         std::strcmp(fileName, kDirectoryLockName) == 0;
}

}  // namespace

// ASCII only and without a slash, so a name cannot lead out of the directory and narrowing an
// accepted character to char loses nothing.
bool IsNameCharacter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_' || c == L'.' ||
         c == L'-';
}

// Empty for an unset and for a refused value alike; NamespaceIsValid tells them apart.
std::string_view NamespacePrefix() {
  const NamespaceSetting& setting = Namespace();
  return {setting.prefix, setting.length};
}

bool MakeObjectFileName(const wchar_t* name, ObjectFileName& out) {
  const NamespaceSetting& setting = Namespace();
  if (!setting.valid || name == nullptr || name[0] == L'\0') {
    return false;
  }
  // No separator is added: prefix "ab" with name "c" and prefix "a" with name "bc" both give
  // "abc".
  std::memcpy(out.text, setting.prefix, setting.length);
  std::size_t length = setting.length;
  for (const wchar_t* c = name; *c != L'\0'; ++c) {
    // Checking the length before the write keeps index kMaxFileNameLength for the terminator. On
    // failure, out may hold an unterminated part.
    if (!IsNameCharacter(*c) || length == kMaxFileNameLength) {
      return false;
    }
    out.text[length++] = static_cast<char>(*c);
  }
  out.text[length] = '\0';
  // Tested on the joined text, since prefix ".lo" and name "ck" form ".lock" only together.
  return !IsReservedFileName(out.text);
}

// The prefix is not compared, so files of other namespaces match too.
bool IsObjectFileName(const char* fileName) {
  const std::size_t length = std::strlen(fileName);
  if (length == 0 || length > kMaxFileNameLength || IsReservedFileName(fileName)) {
    return false;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (!IsNameCharacter(static_cast<unsigned char>(fileName[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace vorn::platform::posix

namespace vorn::platform {

bool NamespaceIsValid() { return posix::Namespace().valid; }

}  // namespace vorn::platform

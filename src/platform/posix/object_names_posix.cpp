// VORN_NAMESPACE and the mapping of documented object names to file names.

#include "platform/posix/object_names_posix.h"

#include <cstdlib>
#include <cstring>

#include "platform/kernel.h"
#include "platform/posix/object_directory_posix.h"

namespace vorn::platform::posix {
namespace {

using Setting = NamespaceSetting<char>;

Setting ReadNamespace() {
  const char* value = std::getenv("VORN_NAMESPACE");
  return value == nullptr ? Setting{} : CheckNamespace(value, std::strlen(value));
}

// Read once: the first use of any named object fixes the prefix for the
// life of the process, so every object of the process lives in one namespace.
const Setting& Namespace() {
  static const Setting setting = ReadNamespace();
  return setting;
}

bool IsReservedFileName(const char* fileName) {
  return std::strcmp(fileName, ".") == 0 || std::strcmp(fileName, "..") == 0 ||
         std::strcmp(fileName, kDirectoryLockName) == 0;
}

}  // namespace

std::string_view NamespacePrefix() {
  const Setting& setting = Namespace();
  return {setting.prefix, setting.length};
}

bool MakeObjectFileName(const wchar_t* name, ObjectFileName& out) {
  const Setting& setting = Namespace();
  if (!setting.valid || name == nullptr || name[0] == L'\0') {
    return false;
  }
  std::memcpy(out.text, setting.prefix, setting.length);
  std::size_t length = setting.length;
  for (const wchar_t* c = name; *c != L'\0'; ++c) {
    if (!IsPortableNameCharacter(*c) || length == kMaxFileNameLength) {
      return false;
    }
    out.text[length++] = static_cast<char>(*c);
  }
  out.text[length] = '\0';
  return !IsReservedFileName(out.text);
}

bool IsObjectFileName(const char* fileName) {
  const std::size_t length = std::strlen(fileName);
  if (length == 0 || length > kMaxFileNameLength || IsReservedFileName(fileName)) {
    return false;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (!IsPortableNameCharacter(static_cast<unsigned char>(fileName[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace vorn::platform::posix

namespace vorn::platform {

bool NamespaceIsValid() { return posix::Namespace().valid; }

}  // namespace vorn::platform

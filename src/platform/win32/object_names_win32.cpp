// VORN_NAMESPACE on Windows. The prefix is restricted to [A-Za-z0-9_.-]: a
// backslash would move the object into another kernel namespace ("Global\",
// "Session\"), which a prefix meant to keep tests apart must never do.

#include "platform/win32/object_names_win32.h"

#include <windows.h>

#include "platform/kernel.h"

namespace vorn::platform::win32 {
namespace {

struct NamespaceSetting {
  bool valid = true;
  std::size_t length = 0;
  wchar_t prefix[kMaxNamespaceLength + 1] = {};
};

bool IsNamespaceCharacter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_' || c == L'.' ||
         c == L'-';
}

NamespaceSetting ReadNamespace() {
  NamespaceSetting setting;
  // One character more than allowed, so an over-long value is seen as such.
  wchar_t value[kMaxNamespaceLength + 2] = {};
  const DWORD length = GetEnvironmentVariableW(L"VORN_NAMESPACE", value, kMaxNamespaceLength + 2);
  if (length == 0) {
    return setting;  // unset or empty: no prefix
  }
  setting.valid = length <= kMaxNamespaceLength;
  for (DWORD i = 0; setting.valid && i < length; ++i) {
    setting.valid = IsNamespaceCharacter(value[i]);
  }
  if (setting.valid) {
    for (DWORD i = 0; i < length; ++i) setting.prefix[i] = value[i];
    setting.length = length;
  }
  return setting;
}

// Read once: every object of the process lives in one namespace.
const NamespaceSetting& Namespace() {
  static const NamespaceSetting setting = ReadNamespace();
  return setting;
}

}  // namespace

bool MakeObjectName(const wchar_t* name, ObjectName& out) {
  const NamespaceSetting& setting = Namespace();
  if (!setting.valid || name == nullptr || name[0] == L'\0') {
    return false;
  }
  std::size_t length = 0;
  for (std::size_t i = 0; i < setting.length; ++i) out.text[length++] = setting.prefix[i];
  for (const wchar_t* c = name; *c != L'\0'; ++c) {
    if (length == kMaxObjectNameLength) return false;
    out.text[length++] = *c;
  }
  out.text[length] = L'\0';
  return true;
}

}  // namespace vorn::platform::win32

namespace vorn::platform {

bool NamespaceIsValid() { return win32::Namespace().valid; }

}  // namespace vorn::platform

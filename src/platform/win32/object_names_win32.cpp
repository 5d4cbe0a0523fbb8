// VORN_NAMESPACE on Windows, read from the process's environment and held
// to the rule of platform/namespace_rule.h: a backslash would move the object
// into another kernel namespace ("Global\", "Session\"), which a prefix meant
// to keep tests apart must never do.

#include "platform/win32/object_names_win32.h"

#include <windows.h>

#include "platform/kernel.h"

namespace vorn::platform::win32 {
namespace {

using Setting = NamespaceSetting<wchar_t>;

Setting ReadNamespace() {
  // One character more than allowed, so an over-long value is seen as such
  // (a longer one answers the size it needs, above the limit too).
  wchar_t value[kMaxNamespaceLength + 2] = {};
  const DWORD length = GetEnvironmentVariableW(L"VORN_NAMESPACE", value, kMaxNamespaceLength + 2);
  return CheckNamespace(value, length);  // unset or empty: length 0, no prefix
}

// Read once: every object of the process lives in one namespace.
const Setting& Namespace() {
  static const Setting setting = ReadNamespace();
  return setting;
}

}  // namespace

bool MakeObjectName(const wchar_t* name, ObjectName& out) {
  const Setting& setting = Namespace();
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

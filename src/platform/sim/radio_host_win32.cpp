// radio_host.h on Windows: the directory through the Win32 file API.
//
// VORN_BTH_SIM is a path as the file API takes it: a Windows path (C:\radio)
// everywhere, and under Wine also the Linux path of the directory
// (/tmp/radio): Wine resolves a path that starts with '/' and names an
// existing Linux directory to that directory (Z:\tmp\radio, its Z: drive
// mapping /), from whatever current directory. A Linux program and a Windows
// one under Wine can so share one radio directory under the same setting.

#include <windows.h>

#include <cstring>

#include "platform/sim/radio_host.h"
#include "platform/sim/radio_setting.h"

namespace vorn::platform::sim {
namespace {

constexpr DWORD kMaxDirectoryChars = 1024;
constexpr DWORD kMaxPathChars = kMaxDirectoryChars + 64;

using SimSetting = RadioSetting<wchar_t, kMaxDirectoryChars>;

SimSetting ReadSetting() {
  // A value that does not fit answers the size it needs, which the rule
  // refuses without reading the buffer.
  wchar_t value[kMaxDirectoryChars];
  const DWORD length = GetEnvironmentVariableW(L"VORN_BTH_SIM", value, kMaxDirectoryChars);
  return CheckRadioSetting<wchar_t, kMaxDirectoryChars>(value, length);
}

// Read once: a process keeps the backend, and the directory, it started with.
const SimSetting& Setting() {
  static const SimSetting setting = ReadSetting();
  return setting;
}

// directory\name for an ASCII `name` without separators; false otherwise.
bool EntryPath(const char* name, wchar_t (&path)[kMaxPathChars]) {
  const SimSetting& setting = Setting();
  const std::size_t directoryLength = wcslen(setting.directory);
  const std::size_t nameLength = std::strlen(name);
  if (!setting.usable || nameLength == 0 || directoryLength + 1 + nameLength >= kMaxPathChars) return false;
  std::memcpy(path, setting.directory, directoryLength * sizeof(wchar_t));
  path[directoryLength] = L'\\';
  for (std::size_t i = 0; i < nameLength; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80 || c == '\\' || c == '/' || c == ':') return false;
    path[directoryLength + 1 + i] = static_cast<wchar_t>(c);
  }
  path[directoryLength + 1 + nameLength] = L'\0';
  return true;
}

// The ASCII form of a directory entry's name; false for any other name.
bool AsciiName(const wchar_t* wide, char (&name)[MAX_PATH]) {
  std::size_t i = 0;
  for (; wide[i] != L'\0'; ++i) {
    if (wide[i] >= 0x80 || i + 1 >= sizeof name) return false;
    name[i] = static_cast<char>(wide[i]);
  }
  name[i] = '\0';
  return true;
}

bool IsPlainFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)) return false;
  constexpr DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  return (info.dwFileAttributes & kNotPlain) == 0;
}

// Reads until `capacity` bytes or the end of the file: the count, or -1 when
// reading fails or the file holds more.
int ReadPlainFile(HANDLE file, char* buffer, int capacity) {
  int total = 0;
  while (true) {
    char more = 0;
    char* into = total < capacity ? buffer + total : &more;
    const DWORD wanted = total < capacity ? static_cast<DWORD>(capacity - total) : 1;
    DWORD got = 0;
    if (!ReadFile(file, into, wanted, &got, nullptr)) return -1;
    if (got == 0) return total;
    if (into == &more) return -1;
    total += static_cast<int>(got);
  }
}

}  // namespace

bool SimulationSelected() { return Setting().selected; }

bool RadioDirectoryExists() {
  if (!Setting().usable) return false;
  const DWORD attributes = GetFileAttributesW(Setting().directory);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ListRadioDirectory(EntryVisitor visit, void* context) {
  wchar_t pattern[kMaxPathChars];
  if (!EntryPath("*", pattern)) return false;
  WIN32_FIND_DATAW entry{};
  const HANDLE find = FindFirstFileExW(pattern, FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    char name[MAX_PATH];
    if (AsciiName(entry.cFileName, name)) visit(context, name);
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return true;
}

int ReadRadioFile(const char* name, char* buffer, int capacity) {
  wchar_t path[kMaxPathChars];
  if (!EntryPath(name, path)) return -1;
  // A link is opened as itself and so refused below, as on Linux.
  const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  const int length = IsPlainFile(file) ? ReadPlainFile(file, buffer, capacity) : -1;
  CloseHandle(file);
  return length;
}

}  // namespace vorn::platform::sim

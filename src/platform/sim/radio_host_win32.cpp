// radio_host.h on Windows: the directory through the Win32 file API, loopback
// TCP through Winsock 2.2.
//
// VORN_BTH_SIM is a path as the file API takes it: a Windows path (C:\radio)
// everywhere, and under Wine also the Linux path of the directory
// (/tmp/radio): Wine resolves a path that starts with '/' and names an
// existing Linux directory to that directory (Z:\tmp\radio, its Z: drive
// mapping /), from whatever current directory. A Linux program and a Windows
// one under Wine can so share one radio directory under the same setting.

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "platform/sim/radio_host.h"
#include "platform/sim/radio_setting.h"
#include "platform/win32/winsock_calls_win32.h"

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

SOCKET AsSocket(TcpSocket socket) { return static_cast<SOCKET>(socket); }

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

int StartTcp() { return win32::StartWinsock(); }

void StopTcp() { win32::StopWinsock(); }

TcpSocket OpenTcp(int& error) {
  // Overlapped, as InterruptTcp's cancel of a blocked call needs.
  const SOCKET socket = win32::OpenStreamSocket(AF_INET, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) {
    error = win32::LastWinsockError();
    return kNoTcpSocket;
  }
  return static_cast<TcpSocket>(socket);
}

int ConnectLoopback(TcpSocket socket, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return win32::ErrorCodeOf(connect(AsSocket(socket), reinterpret_cast<const sockaddr*>(&where), sizeof where));
}

int SendAll(TcpSocket socket, const void* data, int length) {
  const auto* bytes = static_cast<const char*>(data);
  int sent = 0;
  while (sent < length) {
    const int n = send(AsSocket(socket), bytes + sent, length - sent, 0);
    if (n == SOCKET_ERROR) return win32::LastWinsockError();
    sent += n;
  }
  return 0;
}

int ReceiveSome(TcpSocket socket, void* buffer, int length, int& error) {
  const int n = recv(AsSocket(socket), static_cast<char*>(buffer), length, 0);
  if (n == SOCKET_ERROR) {
    error = win32::LastWinsockError();
    return -1;
  }
  return n;
}

// A blocking socket has no read that never waits, so the count comes first:
// a read of no more than it reported returns at once.
int ReceiveArrived(TcpSocket socket, void* buffer, int length, int& error) {
  std::uint32_t waiting = 0;
  if (const int failed = win32::BytesWaitingOn(AsSocket(socket), waiting); failed != 0) {
    error = failed;
    return -1;
  }
  if (waiting == 0 || length <= 0) return 0;
  return ReceiveSome(socket, buffer,
                     static_cast<int>(std::min<std::uint32_t>(waiting, static_cast<std::uint32_t>(length))), error);
}

int ReceiveWithin(TcpSocket socket, void* buffer, int length, int timeoutMs, int& error) {
  // A receive time-out, rather than select, so that InterruptTcp's cancel
  // ends the wait too. After a time-out the socket is not used again.
  const DWORD limit = static_cast<DWORD>(timeoutMs);
  const DWORD none = 0;
  const auto s = AsSocket(socket);
  if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit) != 0) {
    error = win32::LastWinsockError();
    return -1;
  }
  const int n = ReceiveSome(socket, buffer, length, error);
  if (n >= 0) setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&none), sizeof none);
  return n;
}

int WaitTcpReadable(TcpSocket socket, std::uint32_t timeoutMs) {
  return win32::WaitReadableOn(AsSocket(socket), timeoutMs);
}

int TcpBytesWaiting(TcpSocket socket, std::uint32_t& count) { return win32::BytesWaitingOn(AsSocket(socket), count); }

int ShutdownTcp(TcpSocket socket) { return win32::ShutdownBoth(AsSocket(socket)); }

// shutdown alone leaves a recv blocked in another thread waiting for the
// peer; cancelling the socket's pending I/O ends it.
void InterruptTcp(TcpSocket socket) {
  win32::ShutdownBoth(AsSocket(socket));
  CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

void CloseTcp(TcpSocket socket) { win32::CloseStreamSocket(AsSocket(socket)); }

}  // namespace vorn::platform::sim

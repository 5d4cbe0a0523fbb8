/*
 * Starts child processes and collects their exit status, with the process handle as the only thing
 * passed between the two steps. StartProgram hands that handle to its caller and WaitForExit
 * closes it, so a handle can be waited for once.
 */
#include "win32_process.h"

namespace vorn::win32test {
namespace {

// Only a guard against a hung child; no test depends on how long a child runs.
constexpr DWORD kHangGuardMs = 90000;

}  // namespace

std::wstring OwnPath() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, length);
}

std::wstring SiblingPath(const wchar_t* fileName) {
  std::wstring path = OwnPath();
  const std::size_t separator = path.find_last_of(L"\\/");
  // Keeps the trailing separator; a path without one is erased whole, leaving just the file name.
  path.erase(separator == std::wstring::npos ? 0 : separator + 1);
  return path + fileName;
}

void SetChildNamespace(const wchar_t* value) { SetEnvironmentVariableW(L"VORN_NAMESPACE", value); }

HANDLE StartProgram(const std::wstring& program, const std::vector<std::wstring>& arguments) {
  // Only the program path is quoted, since its directory may contain spaces. CreateProcessW may
  // write to the command line, hence the mutable string.
  std::wstring commandLine = L"\"" + program + L"\"";
  for (const std::wstring& argument : arguments) commandLine += L" " + argument;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

DWORD WaitForExit(HANDLE process) {
  if (process == nullptr) return kChildHung;
  // This value stays in place when the wait fails or times out.
  DWORD status = kChildHung;
  if (WaitForSingleObject(process, kHangGuardMs) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process, &status);
  } else {
    TerminateProcess(process, kChildHung);
  }
  CloseHandle(process);
  return status;
}

DWORD RunProgram(const std::wstring& program, const std::vector<std::wstring>& arguments) {
  return WaitForExit(StartProgram(program, arguments));
}

}  // namespace vorn::win32test

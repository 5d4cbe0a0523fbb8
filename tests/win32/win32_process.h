// Child processes for the Win32 tests: start a program (this one again, or a
// sibling in the same directory) with a few arguments and wait for its exit
// status.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace vorn::win32test {

// The full path of this program.
std::wstring OwnPath();

// The full path of `fileName` in this program's directory.
std::wstring SiblingPath(const wchar_t* fileName);

// Sets (or, with null, removes) VORN_NAMESPACE in this process's environment,
// which the children started afterwards inherit.
void SetChildNamespace(const wchar_t* value);

// Starts `program` with `arguments` (words without spaces). Null on failure.
HANDLE StartProgram(const std::wstring& program, const std::vector<std::wstring>& arguments);

// Exit status of a child that did not end within the hang guard (it is then
// terminated).
inline constexpr DWORD kChildHung = 0xDEAD0001u;

// Waits for the child, closes its handle and returns its exit status; a child
// that has not ended after a generous hang guard is terminated (kChildHung).
DWORD WaitForExit(HANDLE process);

// StartProgram and WaitForExit; kChildHung also when it cannot be started.
DWORD RunProgram(const std::wstring& program, const std::vector<std::wstring>& arguments);

}  // namespace vorn::win32test

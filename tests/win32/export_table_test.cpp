// The export and import tables of vorn.dll, read from the loaded image.
//
// - The export table holds exactly the names made from vorn_operations.h
//   (every common operation for both families, the Osc-only ones for Osc),
//   undecorated, each reachable by GetProcAddress, and nothing else: no
//   decorated duplicate, no runtime symbol, no export without a name.
// - The DLL imports only DLLs every Windows installation has.

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>

#include "expected_exports.h"
#include "vorn/vorn.h"
#include "win32_check.h"

namespace vorn::win32test {
namespace {

// System DLLs vorn.dll may import (compared without regard to case), and the
// API-set prefix whose names all resolve to system DLLs.
const char* const kAllowedImports[] = {
    "kernel32.dll", "msvcrt.dll", "ws2_32.dll", "user32.dll", "advapi32.dll", "bthprops.cpl", "bluetoothapis.dll",
};
const char kApiSetPrefix[] = "api-ms-win-";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool IsAllowedImport(const std::string& dllName) {
  const std::string name = Lower(dllName);
  if (name.rfind(kApiSetPrefix, 0) == 0) return true;
  return std::find(std::begin(kAllowedImports), std::end(kAllowedImports), name) != std::end(kAllowedImports);
}

const IMAGE_DATA_DIRECTORY& Directory(HMODULE module, int entry) {
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->OptionalHeader.DataDirectory[entry];
}

template <typename T>
const T* At(HMODULE module, DWORD rva) {
  return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(module) + rva);
}

void CheckExports(HMODULE module) {
  const IMAGE_DATA_DIRECTORY& directory = Directory(module, IMAGE_DIRECTORY_ENTRY_EXPORT);
  CHECK(directory.VirtualAddress != 0);
  if (directory.VirtualAddress == 0) return;
  const auto* exports = At<IMAGE_EXPORT_DIRECTORY>(module, directory.VirtualAddress);
  const auto* nameTable = At<DWORD>(module, exports->AddressOfNames);

  const std::set<std::string> expected = vorn::testing::ExpectedExportNames();
  std::set<std::string> actual;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) actual.insert(At<char>(module, nameTable[i]));

  CHECK_EQ(expected.size(), 56u);  // 24 + 26, the two data-address twins and the journal read of each family
  CHECK_EQ(exports->NumberOfNames, expected.size());
  CHECK_EQ(exports->NumberOfFunctions, expected.size());  // every export has a name
  for (const std::string& name : expected) {
    if (actual.count(name) == 0) std::fprintf(stderr, "missing export: %s\n", name.c_str());
    CHECK(actual.count(name) == 1);
    CHECK(GetProcAddress(module, name.c_str()) != nullptr);
  }
  for (const std::string& name : actual) {
    if (expected.count(name) == 0) std::fprintf(stderr, "unexpected export: %s\n", name.c_str());
    CHECK(expected.count(name) == 1);
  }
}

void CheckImports(HMODULE module) {
  const IMAGE_DATA_DIRECTORY& directory = Directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
  int count = 0;
  if (directory.VirtualAddress != 0) {
    for (const auto* import = At<IMAGE_IMPORT_DESCRIPTOR>(module, directory.VirtualAddress); import->Name != 0;
         ++import, ++count) {
      const std::string name = At<char>(module, import->Name);
      if (!IsAllowedImport(name)) std::fprintf(stderr, "import of a non-system DLL: %s\n", name.c_str());
      CHECK(IsAllowedImport(name));
    }
  }
  CHECK(count > 0);  // it does import (kernel32 at least): the walk saw the table
  // Delay-loaded DLLs would escape the walk above; there are none.
  CHECK_EQ(Directory(module, IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).VirtualAddress, 0u);
}

int Run() {
  // Mapped as an image without loading what it imports: an import that is
  // not there must show up below by name, not as a failed load.
  HMODULE module = LoadLibraryExW(L"vorn.dll", nullptr, DONT_RESOLVE_DLL_REFERENCES);
  CHECK(module != nullptr);
  if (module == nullptr) {
    std::fprintf(stderr, "vorn.dll could not be loaded (error %lu)\n", GetLastError());
    return ExitStatus();
  }
  CheckExports(module);
  CheckImports(module);
  FreeLibrary(module);
  return ExitStatus();
}

}  // namespace
}  // namespace vorn::win32test

int main() { return vorn::win32test::Run(); }

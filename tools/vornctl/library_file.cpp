#include "library_file.h"

#include <vorn/vorn.h>

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vornctl {

LibraryFile LoadedLibrary() {
  LibraryFile file;
#ifdef _WIN32
  // The exe's import of an export is a thunk of the exe: the DLL by name.
  // vorn.dll carries no version resource, so its version stays unknown.
  HMODULE module = GetModuleHandleW(L"vorn.dll");
  wchar_t path[MAX_PATH] = {};
  if (module != nullptr && GetModuleFileNameW(module, path, MAX_PATH) > 0) {
    file.path = std::filesystem::path(path).string();
  }
#else
  const void* symbol = reinterpret_cast<const void*>(&VornGetReady_4848);
  Dl_info info{};
  if (dladdr(symbol, &info) != 0 && info.dli_fname != nullptr) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(info.dli_fname, error);
    file.path = error ? std::string(info.dli_fname) : real.string();
  }
  // "libvorn.so.1.0.0": the version follows ".so.".
  const std::string name = std::filesystem::path(file.path).filename().string();
  const std::size_t so = name.find(".so.");
  if (so != std::string::npos) file.version = name.substr(so + 4);
#endif
  return file;
}

}  // namespace vornctl

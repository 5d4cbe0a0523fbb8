/*
 * Answers by asking the system about the stream's descriptor; on Windows a yes also leaves the
 * console changed.
 */
#include "terminal.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vornctl {

bool IsTerminal(std::FILE* out) {
#ifdef _WIN32
  if (_isatty(_fileno(out)) == 0) return false;
  HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
  DWORD mode = 0;
  // _isatty also accepts character devices such as NUL, which have no console mode.
  if (!GetConsoleMode(console, &mode)) return false;
  // The monitor's sparkline is UTF-8.
  SetConsoleOutputCP(CP_UTF8);
  return SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
  return ::isatty(::fileno(out)) == 1;
#endif
}

}  // namespace vornctl

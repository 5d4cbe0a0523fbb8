// Whether an output is a terminal, and the terminal's escape sequences
// switched on where the console needs it (Windows).
#pragma once

#include <cstdio>

namespace vornctl {

// True for a terminal (a console on Windows) that understands the cursor
// escapes vornctl draws with.
bool IsTerminal(std::FILE* out);

}  // namespace vornctl

// vornctl view N [N...]: a live scope (Osc family) or strip chart (4848
// family) in the browser. The command has a command line of its own, read
// here: main hands it every argument when the subcommand is `view`.
#pragma once

#include <string>
#include <vector>

namespace vornctl {

// Whether `args` (vornctl's arguments) name the view subcommand.
bool IsViewCommand(const std::vector<std::string>& args);

// Runs it; answers the exit status (2 for a wrong command line).
int RunViewCommand(const std::vector<std::string>& args);

}  // namespace vornctl

// vornctl view N [N...]: a live scope (Osc family) or strip chart (4848
// family) in the browser. The command has a command line of its own, read
// here: main hands it every argument when the subcommand is `view`.
#pragma once

#include <string>
#include <vector>

namespace vornctl {

// Whether `args` (vornctl's arguments) name the view subcommand: their first
// word, after --family and its value. One definition for the builds with
// the view and without it.
inline bool IsViewCommand(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--family") {
      ++i;
      continue;
    }
    return args[i] == "view";
  }
  return false;
}

// Runs it; answers the exit status (2 for a wrong command line).
int RunViewCommand(const std::vector<std::string>& args);

}  // namespace vornctl

// `vorn-devsim ctl`: a client of a running simulator's control socket. It
// sends one command line and prints the answer line, for scripts and for a
// person at a shell:
//
//   vorn-devsim ctl [--control PATH | --radio DIR] COMMAND [ARGUMENT...]
//
// The socket is PATH, else DIR/devsim.control, else that of the radio
// VORN_BTH_SIM names. The words after the options make the command line
// (ping, report, quit, fault FAULT[@ADDR], clear [KIND][@ADDR],
// set KEY=VALUE[@ADDR]). Exit 0 when the simulator answered anything but
// "error ...", 1 for an error answer or an unreachable socket, 2 for a
// wrong command line.
#pragma once

#include <string>
#include <vector>

namespace vorn::devsim {

// Runs the client with the arguments after "ctl"; answers the exit status.
int RunControlClient(const std::vector<std::string>& args);

}  // namespace vorn::devsim

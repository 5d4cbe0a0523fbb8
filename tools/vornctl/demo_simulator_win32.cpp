// The demo's own simulator on Windows: there is none, vorn-devsim runs on
// Linux only. The demo then needs VORN_BTH_SIM naming a simulated radio
// whose devices it can reach on 127.0.0.1 (under Wine on a Linux machine,
// one that vorn-devsim serves there).
#include <stdexcept>

#include "demo_simulator.h"

namespace vornctl {

DemoSimulator::DemoSimulator(Family) {
  throw std::runtime_error(
      "the demo starts its own simulator only on Linux (vorn-devsim is Linux only): set VORN_BTH_SIM to a "
      "simulated radio whose devices this machine reaches, e.g. one vorn-devsim serves for a vornctl.exe run "
      "under Wine");
}

DemoSimulator::~DemoSimulator() = default;

bool DemoSimulator::Stop() { return true; }

}  // namespace vornctl

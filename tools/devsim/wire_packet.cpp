#include "wire_packet.h"

namespace vorn::devsim {

const char* HostKindName(HostKind kind) {
  // The names the report and the control channel use, in HostKind order.
  static constexpr const char* kNames[] = {"param_read",     "param_write", "dig_input",      "dig_output",
                                           "dig_out_enable", "output",      "command_no_ack", "command"};
  return kNames[static_cast<int>(kind)];
}

}  // namespace vorn::devsim

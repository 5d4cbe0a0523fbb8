// The report of what the simulated devices saw, as one JSON object:
//
// {"simulator": {"pid", "radio", "control"},
//  "devices": [ one object per device, in command-line order:
//    "address" "00112233AABB", "family" "4848"|"osc", "class" "0x882000",
//    "port", "name", "listening" (false while offline),
//    "link_up", "link_state" "none"|"handshake"|"up",
//    "connections": {"accepted", "refused", "closed_by_host",
//                    "dropped_by_fault", "replaced", "partial_bytes_discarded"},
//    "received": {"param_read", "param_write", "dig_input", "dig_output",
//                 "dig_out_enable", "output", "command", "command_no_ack",
//                 "total"},
//    "sent": {"acks", "acks_suppressed", "acks_pending", "samples",
//             "samples_lost", "ends", "strays"},
//    "run_values": [[input, output], ...]  of every parameter write, in order,
//                  as signed 16-bit numbers (the first 4096),
//    "run_value_count",
//    "input_running", "output_running",
//    "stream": {"runs", "last_counter", "lost_counters": [...]},
//    "waveform": "sawtooth" | "constant:V" | "sine:P:A" (what is sent now),
//    "send_log": {"capacity", "count", "discarded",
//                 "packets": [[counter, monotonic_ns, utc_ns], ...]}:
//        when the send began that handed each SamplePacket's last byte to
//        the socket, on
//        CLOCK_MONOTONIC and on UTC, in ns, oldest first; only the last
//        `capacity` packets (--send-log, set send-log=); `count` is every
//        packet handed over, `discarded` those made but never handed over
//        because the link ended first,
//    "configuration": null before the first parameter write, else
//        {"words": [the 256 words of the last parameter write],
//         "channel_mask" d5, "output_channel_mask" d6, "channel_mask2" d7,
//         "channel_mask3" d8, "enabled_inputs" w18, "enabled_outputs" w19,
//         "codes_a" [w20..w51], "codes_b" [w52..w83],
//         "output_codes" [w84..w87], "settings" [w88..w92],
//         "access_low" w93, "input_rate_code" w94, "output_rate_code" w95,
//         "input_samples_per_packet" w96, "output_samples_per_packet" w97,
//         "device_buffer_length" d49, "digital_outputs" d55,
//         "setting_w156" d78, "digital_output_enable" d79, "host_time" d120..d121},
//    "output": {"count", "first", "last", "gap_count",
//               "gaps": [[previous, next], ...], "sequences": [...],
//               "sequences_truncated", "last_samples": [w4..w11]},
//    "commands": {"count", "recent": [{"ordinal", "kind", "words" [w0..w7],
//                                      "acked"}, ...]}  (the last 256),
//    "digital": {"inputs", "outputs", "output_enable", "output_line_mask"},
//    "faults": ["lose=3", ...]  (what is switched on now)
//  ]}
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device.h"

namespace vorn::devsim {

struct ReportHeader {
  std::string radio;
  std::string control;
};

// The whole report; takes each device's mutex in turn.
std::string BuildReport(const ReportHeader& header, const std::vector<std::unique_ptr<Device>>& devices);

// Writes `text` to `path` through a temporary file and a rename.
void WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace vorn::devsim

// The command lines of the rig's subcommands: `publish`, `record --from`
// and `monitor --from`. They are parsed here, apart from the local
// subcommands, and run by rig_publish.cpp, rig_record.cpp and
// rig_monitor.cpp (Linux; the Windows build says they are unavailable).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "family_api.h"

namespace vornctl {

enum class RigSubcommand { Publish, Record, Monitor };

struct BrokerOptions {
  std::string url;        // nats://HOST:PORT or tls://HOST:PORT
  std::string rig;        // the rig's name
  std::string credsFile;  // --creds FILE
  std::string tlsCa;      // --tls-ca FILE
};

struct RigOptions {
  RigSubcommand subcommand = RigSubcommand::Publish;
  BrokerOptions broker;
  Family family = Family::Adc4848;
  std::vector<int> numbers;               // publish: the device numbers
  std::string host;                       // publish: this host's name in the subjects
  std::optional<std::uint32_t> channels;  // publish: the input channel mask
  double seconds = 0;                     // 0: until Ctrl-C (record, monitor: or --until-end)
  std::uint64_t samples = 0;              // publish: samples per channel per device (0: by --seconds)
  double healSeconds = 60;                // publish: how long a dropped link may stay down
  std::int64_t streamBytes = std::int64_t{8} << 30;
  std::size_t spoolMemoryBytes = std::size_t{64} << 20;
  std::size_t spoolFileBytes = std::size_t{1} << 30;
  std::string spoolDirectory;        // "" : TMPDIR, else /tmp
  std::vector<std::string> devices;  // record, monitor: HOST.DEVICE subjects to keep (none: all)
  std::string out;                   // record: FILE.h5
  std::string consumer;              // record: a durable consumer's name to resume, or ""
  bool untilEnd = false;             // record: end when every run seen has ended
  double idleSeconds = 2;            // record --until-end: quiet this long after the last end
};

// Whether the command line names a rig subcommand: publish, record, or
// monitor with --from.
bool IsRigCommandLine(const std::vector<std::string>& args);

// Throws UsageError; `help` is set (and the answer has no subcommand) for
// --help.
std::optional<RigOptions> ParseRigCommandLine(const std::vector<std::string>& args, std::string& help);

// Runs a rig command line as main does: the exit status.
int RunRigCommandLine(const std::vector<std::string>& args);

// Run by RunRigCommandLine; each answers the exit status.
int RunPublish(const RigOptions& options);
int RunRemoteRecord(const RigOptions& options);
int RunRemoteMonitor(const RigOptions& options);

}  // namespace vornctl

/*
 * Turns the words of a publish, record or monitor command line into RigOptions and runs it. A
 * first scan of the words finds the subcommand, which decides what help is shown and what options
 * the CLI11 parser is given. The parser mostly gathers text; the checks after it turn that text
 * into numbers and names and throw UsageError with a message that names the option.
 * RunRigCommandLine makes an exit status of it all: 0 for help, 2 for a usage error, the
 * subcommand's own answer, or what ReportFailure answers for another failure.
 */
#include "rig_command_line.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

#include "command_line.h"
#include "interrupt.h"
#include "path_suffix.h"
#include "results.h"

namespace vornctl {

namespace {

// The defaults in these texts are written by hand: 60 seconds, 8 GiB, 64 MiB and 1 GiB here are
// the initial values of healSeconds, streamBytes, spoolMemoryBytes and spoolFileBytes in
// RigOptions, so change both together.
const char* const kPublishHelp =
    "usage: vornctl publish N [N ...] --to nats://HOST:PORT --rig NAME [options]\n\n"
    "Records devices N ... of this host as `acquire` does and publishes each device's blocks to the rig's\n"
    "stream on the broker: vorn.<rig>.<host>.<family>-<N>.data (samples, lost ranges, arrival times, the\n"
    "stream clock), .meta (the device's description, at the start) and .status (once a second). The\n"
    "stream VORN_<rig> is made if missing (Discard=New with --stream-bytes). While the broker is away the\n"
    "blocks wait in a spool (memory, then a file); what does not fit is published later as a lost range.\n"
    "Credentials: --creds FILE, or VORN_RIG_USER and VORN_RIG_PASSWORD in the environment (never a\n"
    "password in the URL). TLS: a tls:// URL, --tls-ca FILE.\n\n"
    "Options:\n"
    "  --to URL              the broker\n"
    "  --rig NAME            the rig (letters, digits, - and _)\n"
    "  --host NAME           this host's name in the subjects (default: the host name)\n"
    "  --channels LIST|MASK  input channels (default: the device's own)\n"
    "  --seconds S | --samples N   how long (default: until Ctrl-C)\n"
    "  --heal-limit S        a device whose link drops is started again when it is back, the break\n"
    "                        published as a lost range; its run ends when it stays down longer (60)\n"
    "  --creds FILE, --tls-ca FILE\n"
    "  --stream-bytes N      the byte limit of a stream made here (8 GiB)\n"
    "  --spool-memory N, --spool-file N   the spool's budgets in bytes (64 MiB, 1 GiB)\n"
    "  --spool-dir DIR       where the spool's file goes (TMPDIR, else /tmp)\n\n"
    "Examples:\n  vornctl publish 0 1 2 --to nats://broker:4222 --rig lab\n"
    "  VORN_RIG_USER=bench VORN_RIG_PASSWORD=... vornctl publish 0 --to nats://broker:4222 --rig lab --seconds 60\n";

const char* const kRecordHelp =
    "usage: vornctl record --from nats://HOST:PORT --rig NAME --out FILE.h5 [options]\n\n"
    "Records every device of the rig (or those --device names, HOST.DEVICE) from the broker into one HDF5\n"
    "file: a group per device and run (/HOST.DEVICE, and /HOST.DEVICE.2 for its second run) with the\n"
    "datasets and attributes of a local recording, the lost ranges with their causes, the arrival times,\n"
    "and the clock probes of each host in /clock_probes. A message is acknowledged only once its block is\n"
    "in the file; blocks delivered twice are dropped. It starts at the stream's first message, so a late\n"
    "recorder gets all the stream still holds; --consumer NAME resumes a named consumer where it left.\n\n"
    "Options:\n"
    "  --from URL, --rig NAME, --out FILE.h5\n"
    "  --device HOST.DEVICE  keep this device only (repeatable)\n"
    "  --seconds S           end after S seconds\n"
    "  --until-end           end once every run seen has ended and the stream is quiet\n"
    "  --consumer NAME       a durable consumer to resume\n"
    "  --creds FILE, --tls-ca FILE\n\n"
    "Examples:\n  vornctl record --from nats://broker:4222 --rig lab --out lab.h5\n"
    "  vornctl record --from nats://broker:4222 --rig lab --device bench1.4848-0 --until-end --out one.h5\n";

const char* const kMonitorHelp =
    "usage: vornctl monitor --from nats://HOST:PORT --rig NAME [--device HOST.DEVICE ...] [--seconds S]\n\n"
    "Shows the rig's devices live from the broker: per device its link state, packets per second, lost\n"
    "packets, spool and the last block's values. Nothing is saved and nothing is acknowledged.\n\n"
    "Examples:\n  vornctl monitor --from nats://broker:4222 --rig lab\n";

// The first word that is neither an option nor --family's value.
std::string SubcommandWord(const std::vector<std::string>& args) {
  // Only --family's value is skipped, so any other option with a separate value has to follow the
  // subcommand: `--family osc publish` gives `publish`, but `--rig lab publish` gives `lab`.
  // `--family=osc` is a single word starting with a dash and needs no skip.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--family") {
      ++i;
      continue;
    }
    if (args[i].rfind("-", 0) != 0) return args[i];
  }
  return "";
}

// Finds both spellings, `--from URL` and `--from=URL`. The `=` is part of the prefix compared, so
// a longer option that merely begins with the same letters does not match.
bool Has(const std::vector<std::string>& args, const std::string& option) {
  for (const std::string& a : args) {
    if (a == option || a.rfind(option + "=", 0) == 0) return true;
  }
  return false;
}

// The number must use up the whole text: `1e3` is 1000 seconds, while `10s` is refused because
// strtod stops at the `s`. `!(v > 0)` rather than `v <= 0` also refuses NaN, which compares false
// with everything, and the limit of 365 days refuses infinity.
double SecondsFrom(const std::string& text, const std::string& option = "--seconds") {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(v > 0) || v > 86400 * 365) {
    throw UsageError(option + " needs a number of seconds above 0, not '" + text + "'");
  }
  return v;
}

// Base 0 lets the text choose its base: `16`, `0x10` and `020` are all 16. stoull throws when it
// finds no digits or the value overflows; `used` then goes back to 0, so the size check below
// refuses the text. The check for a leading `-` is needed because stoull accepts the sign and
// wraps the value round to a huge one.
std::uint64_t CountFrom(const std::string& option, const std::string& text, std::uint64_t least) {
  std::size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || text[0] == '-' || v < least) {
    throw UsageError(option + " needs a whole number of at least " + std::to_string(least) + ", not '" + text + "'");
  }
  return v;
}

// These names become parts of broker subjects, where a dot separates the parts and `*` and `>` are
// wildcards, so none of those may get through. The cast to unsigned char matters because isalnum
// is undefined for a negative char.
void CheckName(const std::string& option, const std::string& name) {
  bool ok = !name.empty() && name.size() <= 64;
  for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  if (!ok) throw UsageError(option + " takes letters, digits, - and _ only (1 to 64), not '" + name + "'");
}

// Splits at the first dot only: `bench1.4848-0` is checked as `bench1` and `4848-0`. With a second
// dot, as in `a.b.c`, the rest is `b.c`, and CheckName refuses it for its dot.
void CheckDeviceSubject(const std::string& text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos) throw UsageError("--device takes HOST.DEVICE (e.g. bench1.4848-0), not '" + text + "'");
  CheckName("--device", text.substr(0, dot));
  CheckName("--device", text.substr(dot + 1));
}

}  // namespace

// `record` counts even without --from; the parser then refuses it because that option is required.
bool IsRigCommandLine(const std::vector<std::string>& args) {
  const std::string word = SubcommandWord(args);
  return word == "publish" || word == "record" || (word == "monitor" && Has(args, "--from"));
}

std::optional<RigOptions> ParseRigCommandLine(const std::vector<std::string>& args, std::string& help) {
  const std::string word = SubcommandWord(args);
  RigOptions o;
  // Expects a command line that IsRigCommandLine accepted: any word other than publish and record
  // is taken as monitor here.
  o.subcommand = word == "publish"  ? RigSubcommand::Publish
                 : word == "record" ? RigSubcommand::Record
                                    : RigSubcommand::Monitor;
  // Help is answered before the parser runs, since the parser would refuse `publish --help` for
  // its missing required options.
  if (Has(args, "--help") || Has(args, "-h")) {
    help = o.subcommand == RigSubcommand::Publish  ? kPublishHelp
           : o.subcommand == RigSubcommand::Record ? kRecordHelp
                                                   : kMonitorHelp;
    return std::nullopt;
  }
  CLI::App app{"vornctl", "vornctl"};
  app.allow_extras(false);
  // These are read as text so that the functions above can check them and word the errors. Text
  // left empty means the option was not given, and the default in RigOptions stands.
  std::string family, url, rig, seconds, samples, channels, streamBytes, spoolMemory, spoolFile, heal;
  std::vector<std::string> numbers;
  std::string subcommandWord;
  // Declared before N, so the subcommand's word fills this positional and the device numbers after
  // it go to N. The value itself is not used; `word` already holds it.
  app.add_option("subcommand", subcommandWord)->required();
  app.add_option("--family", family);
  app.add_option("--rig", rig)->required();
  app.add_option("--creds", o.broker.credsFile);
  app.add_option("--tls-ca", o.broker.tlsCa);
  app.add_option("--seconds", seconds);
  // Only the options of the chosen subcommand are registered, and extras are not allowed, so
  // `record --samples 5` is an error instead of being silently ignored.
  if (o.subcommand == RigSubcommand::Publish) {
    app.add_option("N", numbers)->required();
    app.add_option("--to", url)->required();
    app.add_option("--host", o.host);
    app.add_option("--channels", channels);
    app.add_option("--samples", samples);
    app.add_option("--heal-limit", heal);
    app.add_option("--stream-bytes", streamBytes);
    app.add_option("--spool-memory", spoolMemory);
    app.add_option("--spool-file", spoolFile);
    app.add_option("--spool-dir", o.spoolDirectory);
  } else {
    app.add_option("--from", url)->required();
    app.add_option("--device", o.devices);
    if (o.subcommand == RigSubcommand::Record) {
      app.add_option("--out", o.out)->required();
      app.add_option("--consumer", o.consumer);
      app.add_flag("--until-end", o.untilEnd);
    }
  }
  try {
    // CLI11 takes its vector of arguments in reverse order and consumes it from the back, hence
    // rbegin and rend.
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const CLI::ParseError& e) {
    throw UsageError(word + ": " + e.what());
  }
  if (!family.empty()) {
    const auto f = FamilyFromName(family);
    if (!f) throw UsageError("--family must be 4848 or osc, not '" + family + "'");
    o.family = *f;
  }
  o.broker.url = url;
  CheckName("--rig", rig);
  o.broker.rig = rig;
  // Seconds stays 0, meaning no time limit, only when the option is left out; an explicit
  // `--seconds 0` is refused.
  if (!seconds.empty()) o.seconds = SecondsFrom(seconds);
  if (!heal.empty()) o.healSeconds = SecondsFrom(heal, "--heal-limit");
  for (const std::string& d : o.devices) CheckDeviceSubject(d);
  for (const std::string& n : numbers) {
    const std::uint64_t number = CountFrom("the device number", n, 0);
    // The range is checked before the cast to int. Duplicates are then looked for among the
    // converted numbers, not the texts, so `1 0x1` is refused as the same device twice.
    if (number > 9) throw UsageError("the device number must be 0 to 9, not " + n);
    for (int given : o.numbers) {
      if (given == static_cast<int>(number)) throw UsageError("device " + n + " is given twice");
    }
    o.numbers.push_back(static_cast<int>(number));
  }
  if (!o.host.empty()) CheckName("--host", o.host);
  if (!channels.empty()) o.channels = ParseChannels(channels);
  if (!samples.empty()) o.samples = CountFrom("--samples", samples, 1);
  // The least values are bytes: 1 << 20 is 1048576 (1 MiB) for the stream and 1 << 16 is 65536 (64
  // KiB) for the spool's memory. The spool's file may be given 0 bytes.
  if (!streamBytes.empty())
    o.streamBytes = static_cast<std::int64_t>(CountFrom("--stream-bytes", streamBytes, 1 << 20));
  if (!spoolMemory.empty()) o.spoolMemoryBytes = CountFrom("--spool-memory", spoolMemory, 1 << 16);
  if (!spoolFile.empty()) o.spoolFileBytes = CountFrom("--spool-file", spoolFile, 0);
  // Checked here so that a wrong name ends as a usage error before the recording starts; both
  // endings pass.
  if (o.subcommand == RigSubcommand::Record && !HasSuffix(o.out, ".h5") && !HasSuffix(o.out, ".hdf5")) {
    throw UsageError("record --from writes HDF5: --out needs a name ending in .h5");
  }
  return o;
}

int RunRigCommandLine(const std::vector<std::string>& args) {
  auto usage = [](const std::string& message) {
    std::fprintf(stderr, "vornctl: %s\n(vornctl SUBCOMMAND --help shows the usage)\n", message.c_str());
    return 2;
  };
  std::optional<RigOptions> options;
  try {
    std::string help;
    options = ParseRigCommandLine(args, help);
    if (!options) {
      std::fputs(help.c_str(), stdout);
      return 0;
    }
  } catch (const UsageError& e) {
    return usage(e.what());
  }
  // Installed only once the command line is accepted and before any subcommand runs, so help and
  // usage errors end without touching the signal handling.
  InstallInterruptHandlers();
  try {
    switch (options->subcommand) {
      case RigSubcommand::Publish: return RunPublish(*options);
      case RigSubcommand::Record: return RunRemoteRecord(*options);
      case RigSubcommand::Monitor: return RunRemoteMonitor(*options);
    }
  } catch (const UsageError& e) {
    // The subcommands may find usage errors of their own; those get the same message and status 2
    // as the parser's.
    return usage(e.what());
  } catch (const std::exception&) {
    // Must be called inside this handler: the exception is not passed on, and ReportFailure works
    // on the one being handled.
    return ReportFailure();
  }
  // Not reached for the three subcommands, each of which returns from the switch.
  return 2;
}

}  // namespace vornctl

#include "command_line.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "sample_sink.h"

namespace vornctl {

namespace {

constexpr double kMaxSeconds = 86400;
constexpr std::size_t kMaxCommandBytes = 4096;  // eight blocks

struct SubcommandRule {
  Subcommand subcommand;
  bool takesNumber;
  std::set<std::string> options;  // besides --family
  std::set<std::string> required;
};

const std::map<std::string, SubcommandRule>& Rules() {
  static const std::map<std::string, SubcommandRule> rules = {
      {"demo", {Subcommand::Demo, false, {"--seconds", "--out"}, {}}},
      {"discover", {Subcommand::Discover, false, {}, {}}},
      {"status", {Subcommand::Status, false, {}, {}}},
      {"info", {Subcommand::Info, true, {}, {}}},
      {"acquire", {Subcommand::Acquire, true, {"--seconds", "--samples", "--channels", "--out", "--plot", "--ring-samples"}, {"--out"}}},
      {"output", {Subcommand::Output, true, {"--waveform", "--seconds"}, {"--waveform"}}},
      {"dio", {Subcommand::Dio, true, {"--enable", "--set"}, {}}},
      {"command", {Subcommand::Command, true, {"--hex"}, {"--hex"}}},
  };
  return rules;
}

int ParseNumber(const std::string& text) {
  if (text.empty() || text.size() > 2 || !std::isdigit(static_cast<unsigned char>(text[0])) ||
      !std::isdigit(static_cast<unsigned char>(text.back()))) {
    throw UsageError("the device number must be 0 to 9, not '" + text + "'");
  }
  const int number = std::stoi(text);
  if (number > 9) throw UsageError("the device number must be 0 to 9, not " + text);
  return number;
}

double ParseSeconds(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value) || value <= 0 ||
      value > kMaxSeconds || !std::isdigit(static_cast<unsigned char>(text[0]))) {
    throw UsageError("--seconds needs a number of seconds above 0 and at most 86400, not '" + text + "'");
  }
  return value;
}

std::uint32_t ParseMask(const std::string& option, const std::string& text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  bool valid = !digits.empty() && digits.size() <= (hex ? 8u : 10u);
  for (char c : digits) valid = valid && (hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                              : std::isdigit(static_cast<unsigned char>(c)) != 0);
  const unsigned long long value = valid ? std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10) : 0;
  if (!valid || value > 0xFFFFFFFFull) {
    throw UsageError(option + " needs a 32-bit mask, decimal or 0x-hex, not '" + text + "'");
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<std::uint8_t> ParseHexBytes(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      throw UsageError("--hex takes hex digits (spaces and colons may separate bytes), not '" + text + "'");
    }
    digits.push_back(c);
  }
  if (digits.empty() || digits.size() % 2 != 0) {
    throw UsageError("--hex needs whole bytes: an even number of hex digits, at least two");
  }
  if (digits.size() / 2 > kMaxCommandBytes) throw UsageError("--hex takes at most 4096 bytes (eight blocks)");
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

bool HasSuffix(const std::string& path, const std::string& suffix) {
  if (path.size() <= suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(path[path.size() - suffix.size() + i])) != suffix[i]) return false;
  }
  return true;
}

Options ParseCommandLine(const std::vector<std::string>& args) {
  Options options;
  if (args.empty()) throw UsageError("no subcommand given");
  const std::string& name = args[0];
  if (name == "help" || name == "--help" || name == "-h") return options;
  const auto rule = Rules().find(name);
  if (rule == Rules().end()) throw UsageError("unknown subcommand '" + name + "'");
  options.subcommand = rule->second.subcommand;

  std::map<std::string, std::string> values;
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.subcommand = Subcommand::Help;
      return options;
    }
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
      positional.push_back(arg);
      continue;
    }
    std::string value;
    bool hasValue = false;
    if (const std::size_t equals = arg.find('='); equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
      hasValue = true;
    }
    if (arg != "--family" && rule->second.options.count(arg) == 0) {
      throw UsageError("unknown option " + arg + " for " + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) throw UsageError("missing value after " + arg);
      value = args[++i];
    }
    values[arg] = value;
  }

  if (rule->second.takesNumber) {
    if (positional.empty()) throw UsageError(name + " needs a device number (0 to 9)");
    options.number = ParseNumber(positional[0]);
    positional.erase(positional.begin());
  }
  if (!positional.empty()) throw UsageError("unexpected argument '" + positional[0] + "' for " + name);
  for (const std::string& required : rule->second.required) {
    if (values.count(required) == 0) throw UsageError(name + " needs " + required);
  }

  if (const auto it = values.find("--family"); it != values.end()) {
    const auto family = FamilyFromName(it->second);
    if (!family) throw UsageError("--family must be 4848 or osc, not '" + it->second + "'");
    options.family = *family;
    options.familyGiven = true;
  }
  if (options.subcommand == Subcommand::Acquire && values.count("--seconds") == 0 && values.count("--samples") == 0) {
    throw UsageError("acquire needs --seconds or --samples");
  }
  options.seconds = options.subcommand == Subcommand::Demo ? 5 : options.subcommand == Subcommand::Acquire ? 0 : 2;
  if (const auto it = values.find("--samples"); it != values.end()) {
    options.frames = ParseMask("--samples", it->second);
    if (options.frames == 0) throw UsageError("--samples needs a count above 0");
  }
  if (const auto it = values.find("--ring-samples"); it != values.end()) {
    options.ringSamples = ParseMask("--ring-samples", it->second);
  }
  if (const auto it = values.find("--seconds"); it != values.end()) options.seconds = ParseSeconds(it->second);
  if (const auto it = values.find("--channels"); it != values.end()) {
    options.channels = ParseMask("--channels", it->second);
    if (*options.channels == 0) throw UsageError("--channels needs at least one channel (a mask other than 0)");
  }
  if (const auto it = values.find("--enable"); it != values.end()) options.enable = ParseMask("--enable", it->second);
  if (const auto it = values.find("--set"); it != values.end()) options.set = ParseMask("--set", it->second);
  if (const auto it = values.find("--hex"); it != values.end()) options.bytes = ParseHexBytes(it->second);
  if (const auto it = values.find("--waveform"); it != values.end()) {
    if (it->second.empty()) throw UsageError("--waveform needs sine, square or a file");
    options.waveform = it->second;
  }
  if (const auto it = values.find("--plot"); it != values.end()) {
    if (!HasSuffix(it->second, ".svg")) throw UsageError("--plot needs a file name ending in .svg");
    options.plot = it->second;
  }
  if (const auto it = values.find("--out"); it != values.end()) {
    if (it->second.empty()) throw UsageError("--out needs a name");
    if (options.subcommand == Subcommand::Acquire && !KnownOutputName(it->second)) {
      throw UsageError("--out needs a file name ending in .csv, .wav or .h5, or - for standard output");
    }
    options.out = it->second;
  }
  if (options.subcommand == Subcommand::Demo && options.out.empty()) options.out = "vorn-demo";
  return options;
}

const char* UsageText() {
  return R"(usage: vornctl SUBCOMMAND [ARGUMENTS] [--family 4848|osc]

Drives the measuring devices of the vorn library through its public exports.
N is a device number, 0 to 9 (a slot as the last discovery assigned them).
--family chooses the family (default 4848).

  demo [--seconds S] [--out DIR]
        a whole acquisition against a simulated device: without VORN_BTH_SIM
        it starts vorn-devsim (VORN_DEVSIM, else beside vornctl, else on
        PATH) in a private radio of its own; writes DIR/demo.csv and
        DIR/demo.svg (default DIR: vorn-demo, S: 5)
  discover
        runs a discovery and lists the devices it assigned to slots
  status
        the readiness state of every slot of both families (or of --family)
  info N
        opens device N and prints what it reports about itself
  acquire N --seconds S --out FILE.csv|FILE.wav [--channels MASK] [--plot FILE.svg]
        records S seconds from the enabled input channels (MASK, default:
        the device's own) into a CSV or WAV file, and optionally a plot
  output N --waveform sine|square|FILE [--seconds S]
        plays a waveform on the output side for S seconds (default 2);
        FILE holds one sample code (-32768..32767) per line
  dio N [--enable MASK] [--set MASK]
        sets the digital output enable mask and the output states, then
        reads the digital inputs
  command N --hex BYTES
        sends BYTES (padded to 512-byte blocks) as command packets and
        prints the device's 512-byte answer

The devices are those of the radio VORN_BTH_SIM names (the demo may start
its own). Exit status: 0 done, 1 a call failed, 2 wrong command line,
130 interrupted.
)";
}

}  // namespace vornctl

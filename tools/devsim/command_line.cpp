#include "command_line.h"

#include <sys/un.h>

#include <algorithm>
#include <charconv>
#include <set>

#include <CLI/CLI.hpp>

#include "number_text.h"
#include "waveform_text.h"

namespace vorn::devsim {

namespace {

// The error text in SetDeviceKey spells this number out, so the two must change together.
constexpr std::size_t kMaxNameLength = 63;

// Accepts an empty text and spaces. A comma cannot be part of a value because SplitPairs cuts
// there.
bool PrintableWithoutComma(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != ','; });
}

std::uint16_t Word(const std::string& key, const std::string& value) {
  const auto number = ParseUnsigned(value, 0xFFFF);
  if (!number) throw UsageError("--device: bad " + key + " '" + value + "' (0..65535)");
  return static_cast<std::uint16_t>(*number);
}

std::uint32_t DWord(const std::string& key, const std::string& value) {
  const auto number = ParseUnsigned(value, 0xFFFFFFFF);
  if (!number) throw UsageError("--device: bad " + key + " '" + value + "' (a 32-bit number)");
  return static_cast<std::uint32_t>(*number);
}

Family ParseFamily(const std::string& value) {
  if (value == "4848") return Family::Adc4848;
  if (value == "osc" || value == "Osc" || value == "OSC") return Family::Osc;
  throw UsageError("--device: family must be 4848 or osc, not '" + value + "'");
}

void SetDeviceKey(DeviceProfile& p, const std::string& key, const std::string& value) {
  if (key == "address") {
    const auto address = ParseAddress(value);
    if (!address) throw UsageError("--device: bad address '" + value + "' (12 hex digits)");
    p.address = *address;
  } else if (key == "class") {
    const auto cls = ParseUnsigned(value, 0xFFFFFF);
    if (!cls) throw UsageError("--device: bad class '" + value + "' (24 bits, 0x hex or decimal)");
    p.classOfDevice = static_cast<std::uint32_t>(*cls);
  } else if (key == "channels") {
    p.inputChannels = Word(key, value);
  } else if (key == "outputs") {
    p.outputChannels = Word(key, value);
  } else if (key == "revision") {
    p.revision = Word(key, value);
  } else if (key == "flags") {
    p.deviceFlags = Word(key, value);
  } else if (key == "passkey") {
    const bool ok =
        value.size() == 4 && std::all_of(value.begin(), value.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    if (!ok) throw UsageError("--device: passkey must be 4 printable characters");
    p.passkey = value;
  } else if (key == "name") {
    if (value.size() > kMaxNameLength || !PrintableWithoutComma(value)) {
      throw UsageError("--device: name must be at most 63 printable characters without ','");
    }
    p.name = value;
  } else if (key == "inputs") {
    p.digitalInputs = DWord(key, value);
  } else if (key == "dout-mask") {
    p.outputLineMask = DWord(key, value);
  } else if (key == "offset") {
    p.waveformOffset = Word(key, value);
  } else if (key == "waveform") {
    const auto waveform = ParseWaveform(value);
    if (!waveform) throw UsageError("--device: bad waveform '" + value + "' (sawtooth, constant:V or sine:P:A)");
    p.waveform = *waveform;
  } else if (key == "rate") {
    p.rate = ParseRate(value);
    if (!p.rate) throw UsageError("--device: bad rate '" + value + "' (max, or packets per second)");
  } else {
    throw UsageError("--device: unknown key '" + key + "'");
  }
}

// Keeps the pairs in the order given and does not look for duplicates.
std::vector<std::pair<std::string, std::string>> SplitPairs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t at = 0;
  // The bound is inclusive so that an empty text or a trailing comma yields one last empty item,
  // which is then refused. For "a=1," the second round starts at 4, equal to the size. After the
  // last item, at is size + 1 and the loop ends.
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    // Only the first '=' separates, so "name=a=b" gives the value "a=b". An empty key is an error,
    // while an empty value is left for the key's own check.
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos || equals == 0)
      throw UsageError("--device: expected key=value, got '" + item + "'");
    pairs.emplace_back(item.substr(0, equals), item.substr(equals + 1));
    at = comma + 1;
  }
  return pairs;
}

DeviceProfile ParseDevice(const std::string& text) {
  const auto pairs = SplitPairs(text);
  // The family is looked up ahead of the other keys because its defaults fill the profile they
  // overwrite. Order in the text therefore does not matter: "channels=4,family=osc" still ends
  // with 4 input channels, not 2. If family is repeated, the first one counts.
  const auto family = std::find_if(pairs.begin(), pairs.end(), [](const auto& kv) { return kv.first == "family"; });
  if (family == pairs.end()) throw UsageError("--device: family= is required");
  DeviceProfile p = FamilyDefaults(ParseFamily(family->second));
  bool hasAddress = false;
  for (const auto& [key, value] : pairs) {
    if (key == "family") continue;
    SetDeviceKey(p, key, value);
    hasAddress = hasAddress || key == "address";
  }
  if (!hasAddress) throw UsageError("--device: address= is required");
  // Needs the final address, so it comes after the loop; an example is "Simulated osc
  // 00112233AABB".
  if (p.name.empty()) p.name = std::string("Simulated ") + FamilyName(p.family) + " " + AddressText(p.address);
  return p;
}

// Catches a fault aimed at a device that is not being simulated. A fault without an address
// applies to every device and needs no match.
void CheckFaultAddresses(const Options& o) {
  for (const FaultOption& f : o.faults) {
    if (!f.address) continue;
    const bool known = std::any_of(o.devices.begin(), o.devices.end(),
                                   [&](const DeviceProfile& p) { return p.address == *f.address; });
    if (!known) throw UsageError("--fault: no device has the address " + AddressText(*f.address));
  }
}

// Not a pure check: it also stores the default control path in the options.
void CheckOptions(Options& o) {
  if (o.radio.empty()) throw UsageError("--radio DIR is required");
  if (o.devices.empty()) throw UsageError("at least one --device is required");
  std::set<std::uint64_t> addresses;
  for (const DeviceProfile& p : o.devices) {
    // The set's insert reports false for an address already present, so two devices can never
    // share one.
    if (!addresses.insert(p.address).second)
      throw UsageError("--device: address " + AddressText(p.address) + " given twice");
  }
  CheckFaultAddresses(o);
  if (o.controlPath.empty()) o.controlPath = DefaultControlPath(o.radio);
  // Must follow the default above so that a derived path is measured too. Equality is refused
  // because the terminating zero needs a byte: with a 108-byte sun_path, 107 characters fit. The
  // default suffix takes 15, so a radio path of 92 characters passes and one of 93 does not. The
  // control channel copies the path without a length check of its own and relies on this one.
  if (o.controlPath.size() >= sizeof(sockaddr_un{}.sun_path)) {
    throw UsageError("control socket path too long (at most 107 bytes): " + o.controlPath +
                     "; give a shorter --control PATH");
  }
}

// The command line's texts as CLI11 collects them, turned into Options with
// the simulator's own checks and messages.
struct Texts {
  bool help = false;
  std::string radio, rate, control, report, sendLog;
  std::vector<std::string> devices, faults;
};

void AddOptions(CLI::App& app, Texts& t) {
  // The usage text is the simulator's own (UsageText); CLI11 parses.
  app.set_help_flag();
  app.add_flag("-h,--help", t.help);
  for (auto [name, value] : {std::pair{"--radio", &t.radio},
                             {"--rate", &t.rate},
                             {"--control", &t.control},
                             {"--report", &t.report},
                             {"--send-log", &t.sendLog}}) {
    app.add_option(name, *value)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  app.add_option("--device", t.devices)->allow_extra_args(false);
  app.add_option("--fault", t.faults)->allow_extra_args(false);
}

// CLI11's complaint in the simulator's words.
std::string UsageMessage(const CLI::App& app, const CLI::ParseError& e) {
  const std::vector<std::string> extras = app.remaining();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && !extras.empty()) {
    return "unknown option '" + extras.front() + "'";
  }
  const std::string what = e.what();
  // Keeps the option name that CLI11 puts before the colon, so a message starting "--rate:"
  // becomes "--rate needs a value".
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr)
    return what.substr(0, what.find(':')) + " needs a value";
  return what;
}

Options OptionsOf(const CLI::App& app, const Texts& t) {
  Options o;
  o.help = t.help;
  if (app.count("--radio") > 0) {
    if (t.radio.empty()) throw UsageError("--radio: empty path");
    o.radio = t.radio;
  }
  for (const std::string& device : t.devices) o.devices.push_back(ParseDevice(device));
  if (app.count("--rate") > 0) {
    const auto rate = ParseRate(t.rate);
    if (!rate) throw UsageError("--rate: expected max or packets per second (0 < N <= 1000000), got '" + t.rate + "'");
    o.rate = *rate;
  }
  if (app.count("--control") > 0) {
    if (t.control.empty()) throw UsageError("--control: empty path");
    o.controlPath = t.control;
  }
  if (app.count("--report") > 0) {
    if (t.report.empty()) throw UsageError("--report: empty path");
    o.reportPath = t.report;
  }
  if (app.count("--send-log") > 0) {
    const auto packets = ParseUnsigned(t.sendLog, SendLog::kMaxCapacity);
    if (!packets) throw UsageError("--send-log: expected a number of packets (0..1048576), got '" + t.sendLog + "'");
    o.sendLogCapacity = static_cast<std::size_t>(*packets);
  }
  for (const std::string& text : t.faults) {
    std::string error;
    const auto fault = ParseFaultOption(text, error);
    if (!fault) throw UsageError("--fault: " + error);
    o.faults.push_back(*fault);
  }
  return o;
}

}  // namespace

// The whole text must be a number: "2.5" is accepted, while "400x" fails because parsing stops
// before the end. from_chars ignores the locale and skips no leading space.
std::optional<StreamRate> ParseRate(const std::string& text) {
  if (text == "max") return StreamRate{true, 0};
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Written as a negated range so that NaN, which from_chars can parse, is refused as well; every
  // comparison with it is false.
  if (!(value > 0 && value <= 1e6)) return std::nullopt;
  return StreamRate{false, value};
}

// Returns nothing on failure, and the caller then takes the reason from error. The last '@'
// divides the text, so "drop@00112233AABB" becomes the fault "drop" for that one device.
std::optional<FaultOption> ParseFaultOption(const std::string& text, std::string& error) {
  FaultOption option;
  std::string fault = text;
  const std::size_t at = text.rfind('@');
  if (at != std::string::npos) {
    option.address = ParseAddress(text.substr(at + 1));
    if (!option.address) {
      error = "bad device address after '@' in '" + text + "'";
      return std::nullopt;
    }
    fault = text.substr(0, at);
  }
  const auto request = ParseFault(fault, error);
  if (!request) return std::nullopt;
  option.request = *request;
  return option;
}

std::string DefaultControlPath(const std::string& radio) { return radio + "/devsim.control"; }

Options ParseCommandLine(const std::vector<std::string>& args) {
  CLI::App app{"vorn-devsim", "vorn-devsim"};
  Texts texts;
  AddOptions(app, texts);
  // CLI11 takes a vector of arguments from its back, so the first argument has to be last. The
  // list must not contain the program name.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // If the help flag was already stored when CLI11 gave up, help wins over the complaint about
    // the rest of the line.
    if (texts.help) {
      Options help;
      help.help = true;
      return help;
    }
    throw UsageError(UsageMessage(app, e));
  }
  Options o = OptionsOf(app, texts);
  // Skipped for help so that "--help" alone works without a radio directory or a device.
  if (!o.help) CheckOptions(o);
  return o;
}

// Printed as it stands. The defaults it quotes repeat values set in code, such as the class and
// channel counts in FamilyDefaults and the name in DefaultControlPath, so a change there needs one
// here.
const char* UsageText() {
  return R"(usage: vorn-devsim --radio DIR --device KEYS [--device KEYS]... [options]

Plays one or more measuring devices on the simulated radio in DIR: each
device gets a file DIR/<ADDR>.device (class=, port=, name=) and listens on
its own port of 127.0.0.1. Runs until SIGINT, SIGTERM or the control
command quit, then removes its files. A parameter write whose input run
value is 1 starts a device's sample stream, 0 leaves the stream as it is,
and any other value (the host sends -1) ends it with an EndPacket.

  --radio DIR        the simulated-radio directory (created if missing)
  --device KEYS      a device: comma-separated key=value pairs
                       family=4848|osc      (required)
                       address=00112233AABB (required; 12 hex digits)
                       class=0x882000       class of device (default 0x882000
                                            for 4848, 0x884000 for osc)
                       channels=N           input channels (16 / 2)
                       outputs=N            output channels (2 / 1)
                       revision=N           device revision (3)
                       flags=N              device flags word (0)
                       passkey=XXXX         pairing passkey (7193)
                       name=TEXT            device name
                       inputs=N             digital input states (0)
                       dout-mask=N          output lines the device has
                                            (0xFFFFFFFF)
                       rate=N|max           this device's stream rate
                       offset=N             added to every sample of the
                                            waveform (0..65535; 0)
                       waveform=W           the signal: sawtooth (default),
                                            constant:V (-32768..65535) or
                                            sine:P:A (P samples per period,
                                            2..1e9; amplitude A, 0..32767)
  --rate N|max       SamplePackets per second while acquisition runs
                     (default 400; max: as fast as the host reads)
  --control PATH     the control socket (default DIR/devsim.control)
  --report FILE      write the JSON report to FILE at exit
  --send-log N       keep the send times of each device's last N
                     SamplePackets for the report (0..1048576; 1024)
  --fault FAULT[@ADDR]
                     switch a fault on from the start, for one device or
                     all: lose=LIST, restart-at=N[:V], drop, drop-after=N,
                     reset, refuse, offline, stall-handshake, slow-ack=MS,
                     no-ack, skip-ack=K, ack-in-stream, silent, end-at=N,
                     stray-at=N
  --help             this text
  --version          the simulator's version (the project's), alone

vorn-devsim ctl [--control PATH | --radio DIR] COMMAND [ARGUMENT...]
                     sends one command to a running simulator and prints its
                     answer (the socket: PATH, else DIR/devsim.control, else
                     the radio VORN_BTH_SIM names); exit 1 on "error ..."

Control socket (a UNIX stream socket; one command per line, one answer
line each: "ok", "error TEXT", or the JSON report):
  ping | report | quit
  fault FAULT[@ADDR]         switch a fault on
  clear [KIND][@ADDR]        switch one kind of fault, or all, off
  set KEY=VALUE[@ADDR]       inputs=N, dout-mask=N, rate=N|max,
                             waveform=W, send-log=N
)";
}

}  // namespace vorn::devsim

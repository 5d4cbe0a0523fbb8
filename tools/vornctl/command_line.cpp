/*
 * Turns the argument list into a checked Options value or a help text, and reports a wrong command
 * line as a UsageError. CLI11 only recognises the subcommand and collects the raw option texts
 * into Parser's Texts; Check then converts and cross-checks them step by step into Options. The
 * help and the registered subcommands come from one table, kTexts. ParseCommandLine ties the parts
 * together: it settles help and version first, rewords CLI11's errors through UsageMessage, and
 * hands an accepted parse to Check. ParseChannels is usable on its own and follows its own rule
 * for bare numbers.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "hdf5_sink.h"
#include "path_suffix.h"
#include "sample_sink.h"

namespace vornctl {

namespace {

// Enforced by ParseSeconds, so it bounds --heal-limit as well as --seconds. The usage message
// there spells the number out, so the two must change together.
constexpr double kMaxSeconds = 86400;
constexpr std::size_t kMaxCommandBytes = 4096;  // eight blocks
// The highest bit of a 32-bit mask. ParseChannels shifts 1u by a channel number, so a larger limit
// would need a wider mask type.
constexpr int kMaxChannel = 31;

const char* const kTimeBaseText =
    "Time base: the device reports no sample clock, so vornctl measures the rate from the packets'\n"
    "arrival. The samples that came before its first look at the ring (the start-up burst, while Start\n"
    "was still answering) are not timed; the rate is the least-squares slope of the samples taken over\n"
    "the host time of the looks after them. The first sample is time 0, frame i lies at i / rate, and a\n"
    "run of --seconds S holds S x rate frames. CSV fixes the rate after the first second of arrivals\n"
    "(its time column is written as the run goes); HDF5 and WAV refine it until the end.";

// One row of help for a subcommand. The name is also the key under which Parser registers it, so
// it has to match the names used to look up subs.
struct SubcommandText {
  const char* name;
  const char* synopsis;  // the arguments, for the overview
  const char* summary;
  const char* details;  // with the examples
};

// The row order is the order of the overview. Parser's constructor walks this table to register
// the subcommands and then looks rows up by name to add their options, so renaming a row means
// changing that lookup too.
const SubcommandText kTexts[] = {
    {"demo", "[--seconds S] [--out DIR]", "a whole acquisition against a simulated device",
     "Without VORN_BTH_SIM it starts vorn-devsim (VORN_DEVSIM, else beside vornctl, else on PATH) in a\n"
     "private radio of its own, acquires channel 0 of device 0 for S seconds (5) and writes DIR/demo.csv\n"
     "and DIR/demo.svg (DIR: vorn-demo; made if missing; a file there is refused, and an existing demo.csv\n"
     "is replaced only by a run that recorded).\n\n"
     "Examples:\n  vornctl demo\n  vornctl demo --family osc --seconds 2 --out /tmp/run\n"},
    {"discover", "", "runs a discovery and lists the devices it assigned to slots",
     "Prints one row per device: its number (slot), address, class of device and name, in aligned\n"
     "columns. The library's discovery assigns the devices of the family's class in the order the radio\n"
     "lists them; vornctl lists the simulated radio (VORN_BTH_SIM) itself for the addresses.\n\n"
     "Examples:\n  vornctl discover\n  vornctl --family osc discover\n"},
    {"status", "", "the readiness state of every slot of both families (or of --family)",
     "Examples:\n  vornctl status\n  vornctl status --family osc\n"},
    {"info", "N", "opens device N and prints what it reports about itself",
     "Examples:\n  vornctl info 0\n  vornctl --family osc info 1\n"},
    {"acquire",
     "N [N...] (--seconds S | --samples N) --out FILE [--channels LIST|MASK | --attach] [--volts] [--plot FILE.svg]",
     "records from the enabled input channels into a file as the run goes",
     "FILE ends in .csv (a time column, one column per channel, a lost column), .wav (16-bit codes),\n"
     ".h5 (HDF5: codes, lost marks and the recording's metadata; Linux only), or is - for CSV on\n"
     "standard output (messages then go to standard error). The file is opened before the device is\n"
     "touched, written about every half second, and valid up to the last block after Ctrl-C, a failure\n"
     "or a kill. --channels takes a list of channels (0,1,5 or 0-3; a bare 3 is channel 3) or a mask in hex\n"
     "with 0x (0x23); default: the device's own mask. Over an existing FILE the run writes FILE.partial and\n"
     "renames it into place once it has recorded; a run that records nothing leaves no file. --volts writes CSV values "
     "in volts instead of codes. The `lost` column is 1\n"
     "for frames the library wrote as zeros for lost packets (from the library's acquisition journal);\n"
     "times come from each device's stream clock, fitted to the packets' arrival times. A link that drops\n"
     "is waited for and the device started again as soon as it is back: the gap is in the file (CSV: a\n"
     "line \"# gap: ...\"; HDF5: /gaps); the run ends when it stays down longer than --heal-limit S (60).\n"
     "--ring-samples sets the input ring's length (8064..8388608).\n\n"
     "A device that acquires already (for another program) is not configured: vornctl refuses and says\n"
     "so. --attach follows that run read-only instead: no configuration, no start or stop, the ring and\n"
     "the record only, from where the run has got to; the recording ends when that run does.\n\n"
     "Several device numbers record the devices at once into one file: each configured alike, frame i\n"
     "holding frame i of each device side by side (CSV columns dev<n>_ch<k>), each device's frames timed\n"
     "by its own clock (CSV dev<n>_time_s); the file ends with the device that has the fewest frames.\n\n"
     "Examples:\n  vornctl acquire 0 --seconds 10 --channels 0,1 --out run.h5\n"
     "  vornctl acquire 0 1 2 --seconds 10 --channels 0-3 --out rig.h5\n"
     "  vornctl acquire 0 --samples 100000 --out run.csv --plot run.svg\n"
     "  vornctl acquire 0 --seconds 5 --volts --out - | head\n"},
    {"monitor", "N [--channels LIST|MASK | --attach] [--seconds S]", "a live view of device N's inputs in the terminal",
     "Shows per channel the last value in volts, the smallest and largest value since the start, and a\n"
     "sparkline of the last moments; and the packets per second and the packets lost. Refreshed in\n"
     "place until Ctrl-C (or for S seconds): for checking a setup before recording. Nothing is saved.\n"
     "--attach watches another program's running acquisition read-only (no configuration, start or stop).\n\n"
     "Examples:\n  vornctl monitor 0\n  vornctl monitor 0 --channels 0-3\n"},
    {"view", "N [N...] [--channels LIST|0xMASK] [--port P] [--listen ADDR] [--keep S] [--seconds S]",
     "a live scope (osc) or strip chart (4848) of the devices' inputs in the browser",
     "Prints a URL with an access token to open in a browser; serves on 127.0.0.1 only, unless\n"
     "--listen names another address. Linux only. vornctl view --help shows the whole of it.\n\n"
     "Examples:\n  vornctl --family osc view 0\n  vornctl view 0 --channels 0-3 --port 8800\n"},
    {"output", "N --waveform sine|square|FILE [--seconds S]", "plays a waveform on the output side",
     "Plays for S seconds (2). FILE holds one sample code (-32768..32767) per line. The input side runs\n"
     "too (its samples are not kept): the family streams output only while input runs.\n\n"
     "Examples:\n  vornctl output 0 --waveform sine --seconds 5\n  vornctl output 0 --waveform codes.txt\n"},
    {"dio", "N [--enable MASK] [--set MASK]", "sets the digital outputs, then reads the digital inputs",
     "Examples:\n  vornctl dio 0\n  vornctl dio 0 --enable 0xFF --set 0x0F\n"},
    {"command", "N --hex BYTES", "sends BYTES as command packets and prints the device's answer",
     "BYTES are hex digits (spaces and colons may separate bytes), padded to 512-byte blocks.\n\n"
     "Examples:\n  vornctl command 0 --hex \"05 00 aa bb\"\n"},
};

// Matches by exact name. The last return only gives the function a value for a name outside the
// table; the help formatter passes names that were registered from the table itself.
const SubcommandText& TextOf(const std::string& name) {
  for (const SubcommandText& t : kTexts) {
    if (name == t.name) return t;
  }
  return kTexts[0];
}

std::string Overview() {
  std::string text =
      "usage: vornctl [--family 4848|osc] SUBCOMMAND [ARGUMENTS]\n"
      "       vornctl SUBCOMMAND --help | --version\n\n"
      "Drives the measuring devices of the vorn library through its public exports.\n"
      "N is a device number, 0 to 9 (a slot as the last discovery assigned them).\n"
      "--family chooses the family (default 4848); it goes before or after the subcommand.\n\n";
  for (const SubcommandText& t : kTexts) {
    // The separating blank is added only for a non-empty synopsis, so discover and status get no
    // trailing space.
    std::string line = std::string("  ") + t.name + (*t.synopsis != '\0' ? " " : "") + t.synopsis;
    text += line + "\n        " + t.summary + "\n";
  }
  // The rig's subcommands, parsed apart (rig_command_line.h).
  text +=
      "  publish N [N...] --to nats://HOST:PORT --rig NAME\n        publishes devices to a rig's broker\n"
      "  record --from nats://HOST:PORT --rig NAME --out FILE.h5\n        records a rig from its broker\n"
      "  monitor --from nats://HOST:PORT --rig NAME\n        a live view of a rig's devices\n";
  text += "\n";
  text +=
      "The devices are those of the radio VORN_BTH_SIM names (the demo may start its own).\n"
      "Exit status: 0 done, 1 a call failed, 2 wrong command line, 130 interrupted.\n"
      "vornctl SUBCOMMAND --help shows a subcommand's options and examples.\n";
  return text;
}

// The help of one subcommand: CLI11's list of its options, then its text.
class HelpFormatter : public CLI::Formatter {
 public:
  // CLI11 calls this for the root and for a subcommand alike. The root has no parent and gets the
  // same overview that a plain "help" prints; a subcommand gets its usage line, its option list
  // and its details.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    if (app->get_parent() == nullptr) return Overview();
    const SubcommandText& t = TextOf(app->get_name());
    std::string text = "usage: vornctl " + app->get_name() + (*t.synopsis != '\0' ? " " : "") + t.synopsis +
                       " [--family 4848|osc]\n\n" + t.summary + ".\n\n";
    text += make_groups(app, mode);
    // The list above holds the subcommand's own options. --family and --version belong to the root
    // app, so they are named here by hand and need updating here when the root's options change.
    text += "Global options: --family 4848|osc (default 4848), --version; before or after the subcommand.\n\n";
    text += t.details;
    if (app->get_name() == "acquire") text += std::string("\n") + kTimeBaseText + "\n";
    (void)name;
    return text;
  }
};

// With at most two characters, testing the first and the last covers the whole text, so stoi meets
// digits only and cannot overflow. "07" gives 7, "-1" fails on its first character, and "10"
// passes this test but is refused by the check against 9.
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
  // The whole text must be consumed, so "5s" fails. strtod alone would also take leading blanks, a
  // sign, "inf" and "nan"; the test of the first character shuts those out, and with them ".5",
  // which has to be written "0.5". An exponent is accepted: "1e3" is 1000 seconds.
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value) || value <= 0 ||
      value > kMaxSeconds || !std::isdigit(static_cast<unsigned char>(text[0]))) {
    throw UsageError("--seconds needs a number of seconds above 0 and at most 86400, not '" + text + "'");
  }
  return value;
}

// Reads decimal, or hex after 0x, and returns nothing for malformed text or a value above
// `largest`; the callers word the error. The base is passed explicitly, so a leading zero does not
// mean octal: "010" is ten.
std::optional<std::uint64_t> ParseUnsigned(const std::string& text, std::uint64_t largest) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Sixteen hex digits are exactly 64 bits, so hex cannot overflow. Twenty decimal digits can: the
  // largest 64-bit value is 18446744073709551615, and a greater one of the same length is caught
  // by errno after the conversion.
  bool valid = !digits.empty() && digits.size() <= (hex ? 16u : 20u);
  // The digits are checked before strtoull because that function accepts leading blanks and a
  // sign, and would turn "-1" into a huge positive value instead of failing. A bare "0x" is too
  // short to count as hex and fails here on its x.
  for (char c : digits) {
    valid = valid && (hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                          : std::isdigit(static_cast<unsigned char>(c)) != 0);
  }
  if (!valid) return std::nullopt;
  errno = 0;
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (errno != 0 || value > largest) return std::nullopt;
  return value;
}

// Here a bare number is a mask, unlike in ParseChannels: "35" and "0x23" both give bits 0, 1 and
// 5. Zero is accepted too, since a mask with no bit set is a valid value for the digital outputs.
std::uint32_t ParseMask(const std::string& option, const std::string& text) {
  const auto value = ParseUnsigned(text, 0xFFFFFFFFull);
  if (!value) throw UsageError(option + " needs a 32-bit mask, decimal or 0x-hex, not '" + text + "'");
  return static_cast<std::uint32_t>(*value);
}

std::vector<std::uint8_t> ParseHexBytes(const std::string& text) {
  std::string digits;
  for (char c : text) {
    // Separators are dropped before the digits are paired, so they carry no meaning: "05 00",
    // "05:00" and "0500" all give the two bytes 0x05 and 0x00, while "5 00" leaves three digits
    // and is refused as an odd count.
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
  // The count is even at this point, so each substr takes a full pair, and the earlier checks
  // leave stoul nothing but hex digits. "05 00 aa bb" becomes 05, 00, aa, bb.
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Reads one channel number of a list or one end of a range; `whole` serves the message only.
int ParseChannel(const std::string& text, const std::string& whole) {
  const auto value = ParseUnsigned(text, kMaxChannel);
  // ParseUnsigned would read "0x5" as 5, so the prefix is refused separately. Otherwise a mask
  // mixed into a list, as in "1,0x5", would quietly be taken for a channel number.
  if (!value || text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
    throw UsageError("--channels: '" + text + "' in '" + whole +
                     "' is not a channel number (0 to 31); a mask is written in hex with 0x, e.g. 0x23");
  }
  return static_cast<int>(*value);
}

// The raw texts of the options, filled by CLI11 and checked afterwards with
// vornctl's own messages.
struct Texts {
  std::string family;
  // Filled for the subcommands that take one device. acquire binds its N to `numbers` instead, so
  // code asking whether any device number was read has to look at both.
  std::string number;
  std::vector<std::string> numbers;  // acquire's
  // Several subcommands bind their options to the same field, for example --seconds of demo,
  // acquire, monitor and output. That works because at most one subcommand is accepted per run;
  // Given tells whether the chosen one received the option.
  std::string seconds, samples, channels, out, plot, waveform, enable, set, hex, ring, heal;
  bool volts = false;
  bool attach = false;
};

void AddCommon(CLI::App* sub, Texts& t, bool takesNumber) {
  if (takesNumber) sub->add_option("N", t.number, "the device number, 0 to 9")->required()->type_name("N");
}

// Owns the CLI11 app together with the variables its options write to. The options keep references
// to `t` and `version`, and `subs` points at apps owned by `app`, so a Parser has to stay where it
// was constructed for as long as it is used.
struct Parser {
  CLI::App app{"vornctl", "vornctl"};
  Texts t;
  bool version = false;
  std::map<std::string, CLI::App*> subs;

  Parser() {
    // A subcommand copies its parent's formatter and fallthrough setting when it is created, so
    // both are set before the loop that adds the subcommands. Set later, they would reach the root
    // alone.
    app.formatter(std::make_shared<HelpFormatter>());
    // Lets a subcommand pass an option it does not know up to the root, which is what makes
    // "vornctl info 0 --family osc" work as well as "vornctl --family osc info 0".
    app.fallthrough();
    // Zero subcommands are allowed here so that a lone --version parses. Check refuses a missing
    // subcommand afterwards.
    app.require_subcommand(0, 1);
    app.add_option("--family", t.family, "the family: 4848 (default) or osc")->type_name("4848|osc");
    app.add_flag("--version", version, "vornctl's and the library's versions");
    for (const SubcommandText& text : kTexts) subs[text.name] = app.add_subcommand(text.name, text.summary);
    CLI::App* demo = subs["demo"];
    demo->add_option("--seconds", t.seconds, "seconds to acquire (5)")->type_name("S");
    demo->add_option("--out", t.out, "the output directory (vorn-demo)")->type_name("FILE");
    AddCommon(subs["info"], t, true);
    CLI::App* acquire = subs["acquire"];
    // Bound to a vector, so this positional takes several numbers. Their range and duplicates are
    // checked later, in CheckDeviceNumbers.
    acquire->add_option("N", t.numbers, "the device numbers, 0 to 9 (several: one file of all their channels)")
        ->required()
        ->type_name("N");
    acquire->add_option("--seconds", t.seconds, "seconds to record (at most 86400)")->type_name("S");
    acquire->add_option("--samples", t.samples, "samples per channel to record")->type_name("N");
    acquire->add_option("--out", t.out, "FILE.csv, FILE.wav, FILE.h5, or - for CSV on standard output")
        ->type_name("FILE");
    acquire
        ->add_option("--channels", t.channels,
                     "input channels: a list (0,1,5 or 0-3; 3 is channel 3) or a hex mask (0x23)")
        ->type_name("LIST|MASK");
    acquire->add_flag("--volts", t.volts, "CSV values in volts (default: the signed 16-bit codes)");
    acquire->add_flag("--attach", t.attach, "follow another program's running acquisition read-only");
    acquire->add_option("--plot", t.plot, "also write a plot, FILE.svg")->type_name("FILE.svg");
    acquire->add_option("--ring-samples", t.ring, "the input ring's length in samples (8064..8388608)")->type_name("N");
    acquire
        ->add_option("--heal-limit", t.heal,
                     "seconds a dropped link may stay down before the run ends (60; the device is started again "
                     "as soon as it is back)")
        ->type_name("S");
    CLI::App* monitor = subs["monitor"];
    AddCommon(monitor, t, true);
    monitor
        ->add_option("--channels", t.channels,
                     "input channels: a list (0,1,5 or 0-3; 3 is channel 3) or a hex mask (0x23)")
        ->type_name("LIST|MASK");
    monitor->add_option("--seconds", t.seconds, "end after S seconds (default: at Ctrl-C)")->type_name("S");
    monitor->add_flag("--attach", t.attach, "watch another program's running acquisition read-only");
    CLI::App* output = subs["output"];
    AddCommon(output, t, true);
    output->add_option("--waveform", t.waveform, "sine, square, or a file of sample codes")
        ->type_name("sine|square|FILE");
    output->add_option("--seconds", t.seconds, "seconds to play (2)")->type_name("S");
    CLI::App* dio = subs["dio"];
    AddCommon(dio, t, true);
    dio->add_option("--enable", t.enable, "the digital output enable mask")->type_name("MASK");
    dio->add_option("--set", t.set, "the digital output states")->type_name("MASK");
    CLI::App* command = subs["command"];
    AddCommon(command, t, true);
    command->add_option("--hex", t.hex, "the bytes to send, in hex")->type_name("BYTES");
  }

  // The subcommand CLI11 met while parsing, or null if there was none. It is meaningful only after
  // a parse has been attempted; the error and help paths use it as well, after parse has thrown.
  CLI::App* Chosen() const {
    const auto chosen = app.get_subcommands();
    return chosen.empty() ? nullptr : chosen.front();
  }
};

Subcommand SubcommandOf(const std::string& name) {
  static const std::map<std::string, Subcommand> names = {
      {"demo", Subcommand::Demo},     {"discover", Subcommand::Discover}, {"status", Subcommand::Status},
      {"info", Subcommand::Info},     {"acquire", Subcommand::Acquire},   {"monitor", Subcommand::Monitor},
      {"output", Subcommand::Output}, {"dio", Subcommand::Dio},           {"command", Subcommand::Command}};
  return names.at(name);
}

// CLI11's complaint in vornctl's words, where vornctl has better ones.
std::string UsageMessage(const Parser& p, const CLI::ParseError& e) {
  const CLI::App* sub = p.Chosen();
  const std::string where = sub != nullptr ? " for " + sub->get_name() : "";
  // Arguments left over may be held by the subcommand or, having fallen through, by the root, so
  // the subcommand is asked first and the root second.
  std::vector<std::string> extras = sub != nullptr ? sub->remaining() : std::vector<std::string>{};
  if (extras.empty()) extras = p.app.remaining();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && !extras.empty()) {
    const std::string& first = extras.front();
    // A leading dash means an option unless a digit follows it, so "-5" is reported as an
    // unexpected argument, and so is a lone "-". For "--foo=3" the message names only "--foo".
    if (first.rfind("-", 0) == 0 && first.size() > 1 && !std::isdigit(static_cast<unsigned char>(first[1]))) {
      return "unknown option " + first.substr(0, first.find('=')) + where;
    }
    if (sub == nullptr) return "unknown subcommand '" + first + "'";
    // For a subcommand that needs a device, a leftover word while no number was read is reported
    // as the missing number, which says more than calling the word unexpected. The three names
    // excluded take no device number.
    if (sub->get_name() != "discover" && sub->get_name() != "status" && sub->get_name() != "demo" &&
        p.t.number.empty() && p.t.numbers.empty()) {
      return sub->get_name() + " needs a device number (0 to 9)";
    }
    return "unexpected argument '" + first + "'" + where;
  }
  const std::string what = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    // CLI11's text starts with the option's name and a colon; the part before the colon is kept.
    // Without a colon, find returns npos and the whole text stays.
    return "missing value after " + what.substr(0, what.find(':'));
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && sub != nullptr && what.find("N") != std::string::npos) {
    return sub->get_name() + " needs a device number (0 to 9)";
  }
  return what;
}

// Whether `option` of the chosen subcommand was given.
bool Given(const CLI::App* sub, const char* option) {
  // The lookup that does not throw gives null for an option this subcommand never defined, so the
  // Check functions can ask about any option of any subcommand. Counting occurrences also tells an
  // option given with an empty value from one not given.
  const CLI::Option* o = sub->get_option_no_throw(option);
  return o != nullptr && o->count() > 0;
}

void CheckFamily(const Parser& p, Options& options) {
  // Both tests are needed: an explicitly empty --family has an empty text but a count above zero,
  // and must go on to be refused below instead of passing as the default.
  if (p.t.family.empty() && p.app.count("--family") == 0) return;
  const auto family = FamilyFromName(p.t.family);
  if (!family) throw UsageError("--family must be 4848 or osc, not '" + p.t.family + "'");
  options.family = *family;
  options.familyGiven = true;
}

// acquire takes several device numbers, each once; the others one.
void CheckDeviceNumbers(const CLI::App* sub, const Texts& t, Options& options) {
  if (sub->get_option_no_throw("N") == nullptr) return;
  if (options.subcommand != Subcommand::Acquire) {
    options.number = ParseNumber(t.number);
    // Both fields are set, so code that loops over `numbers` works for one device as it does for
    // acquire's several.
    options.numbers = {options.number};
    return;
  }
  for (const std::string& text : t.numbers) {
    const int number = ParseNumber(text);
    // Compared after conversion, so "1 01" is caught as the same device given twice.
    if (std::find(options.numbers.begin(), options.numbers.end(), number) != options.numbers.end()) {
      throw UsageError("device " + std::to_string(number) + " is given twice");
    }
    options.numbers.push_back(number);
  }
  if (options.numbers.empty()) throw UsageError("acquire needs a device number (0 to 9)");
  options.number = options.numbers.front();
}

// These options are not marked as required for CLI11, so this is where their absence is noticed.
// Running before CheckAmounts, it ensures that acquire has exactly one of a duration and a sample
// count.
void CheckRequiredOptions(const CLI::App* sub, Subcommand subcommand) {
  if (subcommand == Subcommand::Acquire) {
    if (!Given(sub, "--seconds") && !Given(sub, "--samples")) throw UsageError("acquire needs --seconds or --samples");
    if (Given(sub, "--seconds") && Given(sub, "--samples")) {
      throw UsageError("acquire takes --seconds or --samples, not both");
    }
    if (!Given(sub, "--out")) throw UsageError("acquire needs --out");
  }
  if (subcommand == Subcommand::Output && !Given(sub, "--waveform")) throw UsageError("output needs --waveform");
  if (subcommand == Subcommand::Command && !Given(sub, "--hex")) throw UsageError("command needs --hex");
}

// How long and how much: --seconds (each subcommand's default), --samples
// and --ring-samples.
void CheckAmounts(const CLI::App* sub, const Texts& t, Options& options) {
  // Zero stands for no duration: monitor then runs until Ctrl-C, and acquire goes by its sample
  // count. ParseSeconds refuses 0, so a user cannot enter this value by hand.
  options.seconds = options.subcommand == Subcommand::Demo ? 5 : options.subcommand == Subcommand::Output ? 2 : 0;
  if (Given(sub, "--seconds")) options.seconds = ParseSeconds(t.seconds);
  if (Given(sub, "--samples")) {
    // The limit is 2^48 - 1, that is 281474976710655 samples per channel. An explicit 0 is refused
    // because 0 frames means that the length is set by --seconds.
    const auto frames = ParseUnsigned(t.samples, 0xFFFFFFFFFFFFull);
    if (!frames || *frames == 0)
      throw UsageError("--samples needs a count of samples per channel above 0, not '" + t.samples + "'");
    options.frames = *frames;
  }
  if (Given(sub, "--ring-samples")) {
    const auto ring = ParseUnsigned(t.ring, 8388608);
    if (!ring || *ring < 8064) throw UsageError("--ring-samples needs 8064 to 8388608 samples, not '" + t.ring + "'");
    // The upper bound of 8388608 has been checked, so narrowing to 32 bits loses nothing.
    options.ringSamples = static_cast<std::uint32_t>(*ring);
  }
  if (Given(sub, "--heal-limit")) options.healSeconds = ParseSeconds(t.heal);
}

// Each value is converted only if its option was given; otherwise the field keeps the default of
// Options. The channel list is parsed before the conflict with --attach is tested, so a malformed
// list is reported first.
void CheckDeviceValues(const CLI::App* sub, const Texts& t, Options& options) {
  if (Given(sub, "--channels")) options.channels = ParseChannels(t.channels);
  options.attach = t.attach;
  if (options.attach && (Given(sub, "--channels") || Given(sub, "--ring-samples"))) {
    throw UsageError("--attach changes nothing on the device: it takes neither --channels nor --ring-samples");
  }
  if (Given(sub, "--enable")) options.enable = ParseMask("--enable", t.enable);
  if (Given(sub, "--set")) options.set = ParseMask("--set", t.set);
  if (Given(sub, "--hex")) options.bytes = ParseHexBytes(t.hex);
  if (Given(sub, "--waveform")) {
    if (t.waveform.empty()) throw UsageError("--waveform needs sine, square or a file");
    // Kept as text: anything other than sine or square counts as a file name, and the file is not
    // opened at this stage.
    options.waveform = t.waveform;
  }
}

// The demo's --out names a directory (of demo.csv and demo.svg), never a
// file: neither an existing one nor a name that reads as one.
void CheckDemoDirectory(Options& options) {
  if (options.out.empty()) options.out = "vorn-demo";
  for (const char* suffix : {".csv", ".svg", ".wav", ".h5"}) {
    // A name with one of these endings is still accepted if a directory of that name exists:
    // "run.csv" is refused when nothing is there, but an existing directory run.csv may be used.
    if (HasSuffix(options.out, suffix) && !std::filesystem::is_directory(options.out)) {
      throw UsageError("demo --out names a directory, not a file: it writes DIR/demo.csv and DIR/demo.svg, and '" +
                       options.out + "' reads as a file name");
    }
  }
  std::error_code error;
  // Catches an existing file whose name has none of the endings above, for example "results". A
  // path that does not exist passes, since the directory is made later.
  if (std::filesystem::exists(options.out, error) && !std::filesystem::is_directory(options.out, error)) {
    throw UsageError("demo --out names a directory, and " + options.out +
                     " is a file: it is left alone; name a directory (it is made if missing)");
  }
}

// The files written: --plot, --out and --volts, which applies to CSV only.
void CheckFiles(const CLI::App* sub, const Texts& t, Options& options) {
  if (Given(sub, "--plot")) {
    if (!HasSuffix(t.plot, ".svg")) throw UsageError("--plot needs a file name ending in .svg");
    options.plot = t.plot;
  }
  options.volts = t.volts;
  if (Given(sub, "--out")) {
    if (t.out.empty()) throw UsageError("--out needs a name");
    if (options.subcommand == Subcommand::Acquire && !KnownOutputName(t.out)) {
      throw UsageError("--out needs a file name ending in .csv, .wav or .h5, or - for standard output");
    }
    options.out = t.out;
  }
  // Tested after --out has been copied, because it judges the final name: "run.csv" and "-" pass,
  // "run.wav" does not. Subcommands without --volts leave the flag false and skip this.
  if (options.volts && (options.out == "-" ? false : !HasSuffix(options.out, ".csv"))) {
    throw UsageError("--volts applies to CSV output only (.csv or -)");
  }
  // Comes last because the default directory is filled in only when --out has left the name empty.
  if (options.subcommand == Subcommand::Demo) CheckDemoDirectory(options);
}

// The subcommand is settled first because the later steps choose their rules and defaults by it.
// The steps stop at the first problem, so their order also decides which of several mistakes the
// user is told about.
Options Check(const Parser& p) {
  Options options;
  const CLI::App* sub = p.Chosen();
  if (sub == nullptr) throw UsageError("no subcommand given");
  options.subcommand = SubcommandOf(sub->get_name());
  CheckFamily(p, options);
  CheckDeviceNumbers(sub, p.t, options);
  CheckRequiredOptions(sub, options.subcommand);
  CheckAmounts(sub, p.t, options);
  CheckDeviceValues(sub, p.t, options);
  CheckFiles(sub, p.t, options);
  return options;
}

}  // namespace

// Returns one bit per channel. "0,1,5" gives 1 + 2 + 32 = 35, the same as "0x23", and "0-2,5"
// gives 7 + 32 = 39. A channel named twice sets the same bit again and is not an error.
std::uint32_t ParseChannels(const std::string& text) {
  // A mask only with its 0x: a bare number is a channel, as in a list.
  const bool mask = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::uint32_t bits = 0;
  if (mask) {
    // ParseUnsigned would take up to 16 hex digits; the limit passed here is what holds the mask
    // to 32 bits, so "0x100000000" is refused. A bare "0x" also lands in this branch and gets the
    // message about masks.
    const auto value = ParseUnsigned(text, 0xFFFFFFFFull);
    if (!value) throw UsageError("--channels: a mask is 0x and up to 8 hex digits (32-bit), not '" + text + "'");
    bits = static_cast<std::uint32_t>(*value);
  } else {
    std::size_t at = 0;
    while (at < text.size()) {
      // Without a further comma the item runs to the end, and `at` then moves past the size and
      // ends the loop. For "0-2,5" the items are "0-2" with `at` going to 4, then "5" with `at`
      // going to 6.
      const std::size_t comma = std::min(text.find(',', at), text.size());
      const std::string item = text.substr(at, comma - at);
      at = comma + 1;
      // A single trailing comma ends the loop before an empty item can arise, so this sees leading
      // or doubled commas. ",5" and "5,,6" are refused; "5,," is taken as channel 5; "," alone is
      // skipped and then fails the test for zero bits.
      if (item.empty()) {
        if (comma == text.size() - 1 || comma == text.size()) continue;  // "5," names channel 5 alone
        throw UsageError("--channels: an empty item in '" + text + "'");
      }
      const std::size_t dash = item.find('-');
      // Without a dash, substr takes the whole item and the range is that one channel. "-3" and
      // "3-" leave an empty end, and "1-2-3" leaves "2-3" as its end; ParseChannel refuses all
      // three.
      const int first = ParseChannel(item.substr(0, dash), text);
      const int last = dash == std::string::npos ? first : ParseChannel(item.substr(dash + 1), text);
      if (last < first) throw UsageError("--channels: the range '" + item + "' runs backwards");
      // The literal is unsigned because channel 31 sets the top bit, which a signed int cannot
      // hold as a positive value.
      for (int c = first; c <= last; ++c) bits |= 1u << c;
    }
  }
  // Also reached by an empty text, for which the loop above never runs.
  if (bits == 0) throw UsageError("--channels needs at least one channel (a mask other than 0x0)");
  return bits;
}

// `args` starts with the first real argument, without the program's name. `help` is written only
// when the returned subcommand is Help; for other results the caller's string is left untouched.
Options ParseCommandLine(const std::vector<std::string>& args, std::string& help) {
  if (args.empty()) throw UsageError("no subcommand given");
  Parser p;
  if (args[0] == "help") {
    // "help" and "help SUBCOMMAND", as with --help.
    Options options;
    options.subcommand = Subcommand::Help;
    // A name that is not registered, as in "help foo", falls back to the overview and is not an
    // error.
    const auto sub = args.size() > 1 ? p.subs.find(args[1]) : p.subs.end();
    help = sub != p.subs.end() ? sub->second->help() : Overview();
    return options;
  }
  // CLI11's parse from a vector takes its arguments from the back, so they have to be handed over
  // in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    p.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    Options options;
    options.subcommand = Subcommand::Help;
    const CLI::App* sub = p.Chosen();
    help = sub != nullptr ? sub->help() : Overview();
    return options;
  } catch (const CLI::ParseError& e) {
    throw UsageError(UsageMessage(p, e));
  }
  // Looked at before Check, so --version needs no subcommand, and "acquire 0 --version" answers
  // although --out and a length are missing. What CLI11 itself requires still applies, because
  // parse has thrown by then.
  if (p.version) {
    Options options;
    options.subcommand = Subcommand::Version;
    return options;
  }
  return Check(p);
}

}  // namespace vornctl

/*
 * Runs the live view from its command line to its exit code. The arguments are checked and
 * gathered into ViewOptions; RunView then creates the server, opens a source (this host's devices
 * or a rig's broker) and polls it until Ctrl-C or the time limit. Source and server meet in one
 * ViewData, whose mutex guards the frames and states. For a local device, FollowedDevice moves
 * what the journal reports into the store, keeps its link status and starts an acquisition again
 * after the link was lost.
 */
#include "view_command.h"

#include <CLI/CLI.hpp>
#include <vorn/vorn.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <stdexcept>

#include "../acquisition.h"
#include "../command_line.h"
#include "../device_session.h"
#include "../device_stream.h"
#include "../interrupt.h"
#include "../radio_listing.h"
#include "../results.h"
#include "access_token.h"
#include "journal_feed.h"
#include "rig_view.h"
#include "view_data.h"
#include "view_server.h"

namespace vornctl {

namespace {

using Clock = std::chrono::steady_clock;
using view::ViewData;
using view::ViewDevice;

// Pause after each round over the devices, so a round takes this long plus the time of the looks
// themselves.
constexpr int kPollMs = 5;
// Least time between two start attempts; without it a device that is up but not yet running would
// be sent a start at every look.
constexpr double kRestartPauseSeconds = 0.5;

struct ViewOptions {
  Family family = Family::Adc4848;
  std::vector<int> numbers;
  std::optional<std::uint32_t> channels;
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  double keep = 60;    // seconds of frames kept per device
  double seconds = 0;  // 0: until Ctrl-C
  // The channel list as typed, kept beside the parsed mask because RecordCommand repeats it.
  std::string channelsText;
  view::RigViewOptions rig;  // --from: a rig's broker (rig.url empty: this host's devices)
};

const char* const kViewHelp =
    "usage: vornctl view N [N...] [--channels LIST|0xMASK] [--port P] [--listen ADDR] [--keep S] [--seconds S]\n"
    "                    [--family 4848|osc]\n"
    "       vornctl view --from nats://HOST:PORT --rig NAME [--device HOST.DEVICE ...] [--creds FILE]\n"
    "                    [--tls-ca FILE] [--port P] [--listen ADDR] [--keep S] [--seconds S]\n\n"
    "A live view of the devices' inputs in the browser: the Osc family as a scope (time and volts per\n"
    "division, a trigger found in the samples, run/stop), the 4848 family as a strip chart (the last\n"
    "seconds scrolling, pause to look back over the --keep seconds kept); per channel the frequency,\n"
    "peak-to-peak, RMS and mean; the link state, packets/s and lost packets.\n\n"
    "It prints a URL with a random access token: open it in a browser. The server listens on 127.0.0.1\n"
    "(another address only with --listen); --port 0 (the default) takes any free port. From another\n"
    "host: ssh -L 8800:127.0.0.1:8800 HOST, then vornctl view 0 --port 8800 on HOST and open the\n"
    "printed URL on your side; or --listen 0.0.0.0 and the printed URL with HOST's address (anyone\n"
    "who can reach the port and has the token sees the view).\n\n"
    "With --from it shows a rig's devices (those of vornctl publish ... --rig NAME, on any host) from the\n"
    "broker instead: their blocks as they are published, by a plain subscription (no consumer of the\n"
    "stream: a recorder's is not touched), their status and descriptions;\n"
    "--device HOST.DEVICE (repeatable) shows only those. The devices share one time axis by their\n"
    "streams' clocks.\n\n"
    "Examples:\n  vornctl --family osc view 0\n  vornctl view 0 --channels 0-3 --port 8800\n"
    "  vornctl view --from nats://broker:4222 --rig lab --device bench1.4848-0\n";

// Accepts digits only, so a sign or a space is refused. At most five digits reach stoi, which
// therefore cannot overflow: 70000 parses and fails the range test, while 123456 becomes -1 at
// once. The empty test is needed because an empty text has no wrong character either.
int ParsePort(const std::string& text) {
  const auto value = text.find_first_not_of("0123456789") == std::string::npos && !text.empty() && text.size() <= 5
                         ? std::stoi(text)
                         : -1;
  if (value < 0 || value > 65535) throw UsageError("--port needs a port number 0 to 65535, not '" + text + "'");
  return value;
}

double ParsePositive(const char* option, const std::string& text, double largest) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The end pointer must reach the end of the text, so "10s" is refused. The finite test catches
  // "nan", which would slip through both comparisons.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0 || value > largest) {
    throw UsageError(std::string(option) + " needs a number of seconds above 0 and at most " +
                     std::to_string(static_cast<int>(largest)) + ", not '" + text + "'");
  }
  return value;
}

bool ValidName(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 64;
  // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
  for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  return ok;
}

// Checks the options of view --from; answers whether they were given.
bool ParseRigView(const ViewOptions& options, const std::vector<std::string>& numbers) {
  const view::RigViewOptions& rig = options.rig;
  // Any one of the rig options counts, so --device or --creds alone leads to the error below and
  // is not silently ignored in a local view.
  const bool any =
      !rig.url.empty() || !rig.rig.empty() || !rig.devices.empty() || !rig.credsFile.empty() || !rig.tlsCa.empty();
  if (!any) return false;
  if (rig.url.empty() || rig.rig.empty()) throw UsageError("view --from needs both --from URL and --rig NAME");
  if (!numbers.empty()) throw UsageError("view takes device numbers or --from, not both");
  if (!options.channelsText.empty()) throw UsageError("view --from shows the channels the publisher sends");
  if (!ValidName(rig.rig))
    throw UsageError("--rig takes letters, digits, - and _ only (1 to 64), not '" + rig.rig + "'");
  for (const std::string& d : rig.devices) {
    // Split at the first dot. ValidName allows no dot, so "a.b.c" fails on its second part, "b.c".
    const std::size_t dot = d.find('.');
    if (dot == std::string::npos || !ValidName(d.substr(0, dot)) || !ValidName(d.substr(dot + 1))) {
      throw UsageError("--device takes HOST.DEVICE (e.g. bench1.4848-0), not '" + d + "'");
    }
  }
  return true;
}

// Returns nothing when help was asked for (and printed).
std::optional<ViewOptions> ParseViewCommandLine(const std::vector<std::string>& args) {
  CLI::App app{"vornctl view", "vornctl"};
  // Removes the library's own help option, so that the flag below can take its names and print
  // kViewHelp.
  app.set_help_flag();
  bool help = false;
  // Taken as text and converted further down, so a bad value gets this command's own message.
  std::string family, port, keep, seconds;
  std::vector<std::string> numbers;
  ViewOptions options;
  app.add_flag("-h,--help", help);
  app.add_option("--family", family);
  app.add_option("view", numbers)->expected(0, -1);
  app.add_option("--channels", options.channelsText);
  app.add_option("--listen", options.listen);
  app.add_option("--port", port);
  app.add_option("--keep", keep);
  app.add_option("--seconds", seconds);
  app.add_option("--from", options.rig.url);
  app.add_option("--rig", options.rig.rig);
  app.add_option("--device", options.rig.devices);
  app.add_option("--creds", options.rig.credsFile);
  app.add_option("--tls-ca", options.rig.tlsCa);
  try {
    // This overload of parse expects the arguments in reverse order.
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const CLI::ParseError& e) {
    throw UsageError(std::string("view: ") + e.what());
  }
  // Answered before the other checks, so help works without a device number.
  if (help) {
    std::fputs(kViewHelp, stdout);
    return std::nullopt;
  }
  if (!family.empty()) {
    const auto f = FamilyFromName(family);
    if (!f) throw UsageError("--family must be 4848 or osc, not '" + family + "'");
    options.family = *f;
  }
  // The first "number" is the word view itself.
  if (numbers.empty() || numbers.front() != "view") throw UsageError("view: the subcommand comes first");
  numbers.erase(numbers.begin());
  // With rig options present ParseRigView has refused any numbers, and the loop below has nothing
  // to do.
  if (!ParseRigView(options, numbers)) {
    if (numbers.empty()) throw UsageError("view needs a device number (0 to 9), or --from and --rig");
  }
  for (const std::string& text : numbers) {
    // Exactly one digit, so "12" and "-1" are refused and the subtraction gives 0 to 9.
    if (text.empty() || text.size() > 1 || text[0] < '0' || text[0] > '9') {
      throw UsageError("the device number must be 0 to 9, not '" + text + "'");
    }
    const int number = text[0] - '0';
    for (int n : options.numbers) {
      if (n == number) throw UsageError("device " + text + " is given twice");
    }
    options.numbers.push_back(number);
  }
  if (!options.channelsText.empty()) options.channels = ParseChannels(options.channelsText);
  if (!port.empty()) options.port = static_cast<std::uint16_t>(ParsePort(port));
  if (!keep.empty()) options.keep = ParsePositive("--keep", keep, 3600);
  if (!seconds.empty()) options.seconds = ParsePositive("--seconds", seconds, 86400);
  // The rig source receives options.rig alone, so the span to keep is copied there once it is
  // final.
  options.rig.keep = options.keep;
  return options;
}

// Builds the command shown to the user for recording the same inputs. Device 0 with channels 0-3
// gives "vornctl acquire 0 --channels 0-3 --seconds 60 --out run.h5"; a rig named lab is written
// to lab.h5.
std::string RecordCommand(const ViewOptions& o, const FamilyApi& api) {
  if (!o.rig.url.empty()) {
    std::string command = "vornctl record --from " + o.rig.url + " --rig " + o.rig.rig;
    for (const std::string& d : o.rig.devices) command += " --device " + d;
    return command + " --out " + o.rig.rig + ".h5";
  }
  std::string command = "vornctl";
  if (o.family == Family::Osc) command += " --family osc";
  command += " acquire";
  for (int n : o.numbers) command += " " + std::to_string(n);
  if (!o.channelsText.empty()) command += " --channels " + o.channelsText;
  command += " --seconds 60 --out run.h5";
  (void)api;
  return command;
}

// The stream the view reads from a device: configured for the view's own
// run with the channels asked for (a device acquiring for another program is
// refused, as `acquire` refuses it), its ring mapped.
StreamSettings ViewStreamSettings(const ViewOptions& options) {
  StreamSettings settings;
  settings.mask = options.channels;
  return settings;
}

// One device the view follows: its session, its stream read by its journal
// and its state of the link; the acquisition started again when the link
// comes back.
class FollowedDevice {
 public:
  FollowedDevice(const FamilyApi& api, int number, const ViewOptions& options, ViewData& data)
      : api_(api),
        number_(number),
        session_(api, number, OpenSteps::AsNeeded),
        stream_(session_, ViewStreamSettings(options), "device " + std::to_string(number) + ": ", nullptr),
        feed_(stream_.reader(), stream_.channels().size()) {
    const std::vector<int>& channels = stream_.channels();
    // Room for --keep seconds at the family's full rate (532 packets/s).
    const double framesPerSecond = 532.0 * stream_.record().adcSamplesPerPacket / static_cast<double>(channels.size());
    // The added frame keeps the capacity above zero, which TraceStore divides by. With 480 samples
    // per packet and 48 channels, for example, the rate is 5320 frames/s, and 60 s need 319201
    // frames.
    const auto keepFrames = static_cast<std::uint64_t>(options.keep * framesPerSecond) + 1;
    auto device =
        std::make_unique<ViewDevice>(number, std::to_string(number), channels, stream_.resolutions(), keepFrames);
    // The view data owns the device. The pointer stays valid when the list grows, because the list
    // holds unique_ptrs and the object itself does not move.
    device_ = device.get();
    data.devices.push_back(std::move(device));
    stream_.Start();
    // Set once Start has returned; Show restarts nothing before that.
    streaming_ = true;
  }

  // Errors are printed and not passed on, so that one failing device does not keep LocalSource
  // from stopping the others. RemoveBuffer reports by text, which is turned into an exception to
  // share that path.
  void Stop() {
    try {
      stream_.Stop();
      const std::string failed = stream_.RemoveBuffer();
      if (!failed.empty()) throw std::runtime_error(failed);
      session_.Close();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vornctl: device %d: %s\n", number_, e.what());
    }
  }

  // One look at the device: its state, and what its journal says entered
  // its ring.
  void Look(ViewData& data) {
    // The device is asked before the mutex is taken, since GetData may wait up to its timeout and
    // the pages need the mutex for their next message.
    const std::uint32_t ready = api_.GetReady(number_);
    DeviceData record{};
    const bool read = api_.GetData(number_, kCommandTimeoutMs, &record) == ResultOk;
    const Clock::time_point now = Clock::now();
    const bool up = read && ready == VornStateReady;
    const std::vector<VornJournalEntry>& entries = stream_.ReadJournal();
    {
      std::lock_guard<std::mutex> lock(data.mutex);
      feed_.Take(entries.data(), entries.size(), device_->store, device_->timeline);
    }
    // Show has released the mutex when it returns, so the slow start runs without it.
    if (Show(data, up, ready, read, record, now)) Restart();
  }

 private:
  // Shows the look in the view data; answers whether the acquisition is to
  // be started again.
  bool Show(ViewData& data, bool up, std::uint32_t ready, bool read, const DeviceData& record, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(data.mutex);
    view::DeviceStatus& status = device_->status;
    // Compares with the link of the previous look, so it must come before the assignment below. A
    // drop counts once, on the step away from "up", however long the link stays away.
    if (!up && status.link == "up") ++status.drops;
    // A failed read counts as "down" whatever the ready state says; "starting" is left for a
    // device that answers but is not ready.
    status.link = up ? "up" : ready == VornStateLinkDown || !read ? "down" : "starting";
    status.ready = ready;
    status.running = up && record.adcRunning != 0;
    if (status.running) {
      // The counter counts from 1 again in a new run.
      if (record.adcPacketCount < lastCounter_) counterBase_ += lastCounter_;
      lastCounter_ = record.adcPacketCount;
      packets_.emplace_back(now, record.adcPacketCount + counterBase_);
    }
    // Keeps about the last second of totals, and at least two so that a rate can be formed.
    while (packets_.size() > 2 && std::chrono::duration<double>(now - packets_.front().first).count() > 1.0) {
      packets_.pop_front();
    }
    // A stop empties the window, so the pause does not pull down the rate of the next run.
    if (!status.running) packets_.clear();
    status.packetsPerSecond = 0;
    if (packets_.size() >= 2) {
      const double span = std::chrono::duration<double>(packets_.back().first - packets_.front().first).count();
      // Too short a span would make the rate jump: one packet more within 5 ms reads as 200
      // packets/s.
      if (span > 0.2) status.packetsPerSecond = (packets_.back().second - packets_.front().second) / span;
    }
    status.packetsLost = feed_.lost();
    status.lostCause = feed_.lastCause();
    // The link came back and the new connection ended the acquisition: the
    // view starts it again; the journal's next stream begins after a gap as
    // long as the link was away.
    if (up && record.adcRunning == 0 && streaming_ &&
        std::chrono::duration<double>(now - lastRestart_).count() >= kRestartPauseSeconds) {
      // Noted before the attempt, so a start that fails also waits for the pause.
      lastRestart_ = now;
      return true;
    }
    return false;
  }

  // Start waits for the device's answer: the pages are served meanwhile.
  void Restart() {
    DeviceData start = session_.Record();
    start.ioSelect = 0;
    // The result is not looked at: after a failed start adcRunning is still 0 at a later look, and
    // Show asks again.
    api_.Start(number_, kCommandTimeoutMs, &start);
  }

  const FamilyApi& api_;
  int number_;
  // The order of these three members matters: stream_ is built on session_ and feed_ on the reader
  // of stream_, and they are destroyed in reverse.
  DeviceSession session_;
  DeviceStream stream_;
  view::JournalFeed feed_;
  ViewDevice* device_ = nullptr;
  bool streaming_ = false;
  std::uint64_t lastCounter_ = 0, counterBase_ = 0;
  Clock::time_point lastRestart_{};
  std::deque<std::pair<Clock::time_point, std::uint64_t>> packets_;
};

// This host's devices, each followed by its ring and journal.
class LocalSource : public view::ViewSource {
 public:
  LocalSource(const ViewOptions& options, ViewData& data) {
    const FamilyApi& api = ApiOf(options.family);
    try {
      for (int number : options.numbers) {
        // The constructor of FollowedDevice appends to data.devices and does not lock by itself;
        // the mutex is not recursive, so it must not.
        std::lock_guard<std::mutex> lock(data.mutex);
        devices_.push_back(std::make_unique<FollowedDevice>(api, number, options, data));
      }
    } catch (...) {
      // If a later device cannot be opened, those already running are stopped properly before the
      // error goes on; the destructor of an object that was not fully constructed does not run.
      Stop();
      throw;
    }
  }
  void Look(ViewData& data, int waitMs) override {
    for (auto& device : devices_) device->Look(data);
    SleepMs(waitMs);
  }
  void Stop() override {
    for (auto& device : devices_) device->Stop();
    // Emptying the list makes a second Stop harmless. The frames remain, as they belong to the
    // view data.
    devices_.clear();
  }
  std::string Describe(const ViewData& data) const override {
    std::string text;
    for (const auto& device : data.devices) {
      text +=
          "device " + device->name + ": its ring read by its acquisition journal (lost spans, arrival times, clock)\n";
    }
    return text;
  }

 private:
  std::vector<std::unique_ptr<FollowedDevice>> devices_;
};

// Names what is shown, such as "rig lab: bench1.4848-0, bench2.osc-1", or the family's name with "
// devices 0, 2".
std::string Title(const ViewOptions& options, const FamilyApi& api) {
  if (!options.rig.url.empty()) {
    std::string title = "rig " + options.rig.rig;
    for (std::size_t i = 0; i < options.rig.devices.size(); ++i) {
      title += (i == 0 ? ": " : ", ") + options.rig.devices[i];
    }
    return title;
  }
  std::string title = std::string(api.name) + (options.numbers.size() == 1 ? " device " : " devices ");
  for (std::size_t i = 0; i < options.numbers.size(); ++i) {
    title += (i > 0 ? ", " : "") + std::to_string(options.numbers[i]);
  }
  return title;
}

int RunView(const ViewOptions& options) {
  const FamilyApi& api = ApiOf(options.family);
  // Declared before the server and the source, which both work on it, so it is destroyed after
  // them.
  ViewData data;
  // A rig's family comes with its devices' descriptions.
  if (options.rig.url.empty()) data.family = api.name;
  data.recordCommand = RecordCommand(options, api);
  data.title = Title(options, api);
  // The server first: a port that cannot be had fails before any device is
  // touched.
  const std::string token = view::NewAccessToken();
  view::ViewServer server(data, options.listen, options.port, token);
  const std::unique_ptr<view::ViewSource> source =
      options.rig.url.empty() ? std::make_unique<LocalSource>(options, data) : view::OpenRigSource(options.rig);
  server.Start();
  const bool v6 = options.listen.find(':') != std::string::npos;
  // The port is asked of the server, because with option 0 the real number is known only there.
  std::printf("view: http://%s%s%s:%u/%s/\n", v6 ? "[" : "", options.listen.c_str(), v6 ? "]" : "",
              static_cast<unsigned>(server.port()), token.c_str());
  std::printf("serving %s on %s port %u until Ctrl-C; record what it shows with: %s\n", data.title.c_str(),
              options.listen.c_str(), static_cast<unsigned>(server.port()), data.recordCommand.c_str());
  std::fputs(source->Describe(data).c_str(), stdout);
  // Output to a pipe is buffered, and the loop below may run for hours; a program waiting for the
  // URL would not see it.
  std::fflush(stdout);
  const Clock::time_point start = Clock::now();
  std::string failure;
  try {
    while (!Interrupted()) {
      // Tested between looks, so the run can exceed the limit by the length of one look.
      if (options.seconds > 0 && std::chrono::duration<double>(Clock::now() - start).count() >= options.seconds) break;
      source->Look(data, kPollMs);
    }
  } catch (const std::exception& e) {
    // The text is kept so that server and source are stopped on this path too; the error is thrown
    // again after that.
    failure = e.what();
  }
  // The server goes first, so the pages are no longer served while the devices are being closed.
  server.Stop();
  source->Stop();
  if (!failure.empty()) throw std::runtime_error(failure);
  // Reaching the --seconds limit counts as success; Ctrl-C has its own exit code.
  return Interrupted() ? kInterruptedExit : 0;
}

}  // namespace

int RunViewCommand(const std::vector<std::string>& args) {
  try {
    const std::optional<ViewOptions> options = ParseViewCommandLine(args);
    // No options means that the help was printed, which is a success.
    return options ? RunView(*options) : 0;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vornctl: %s\n(vornctl view --help shows the usage)\n", e.what());
    return 2;
  } catch (const std::exception&) {
    return ReportFailure();
  }
}

}  // namespace vornctl

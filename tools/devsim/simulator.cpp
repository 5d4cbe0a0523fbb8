/*
 * Runs the simulated devices and carries out the text commands that inspect or change them. The
 * constructor builds the devices and applies the initial faults, Start adds sessions and the
 * control channel, and Stop takes them down and writes the final report. A device and its session
 * share one index in devices_ and sessions_. Commands pick their targets by address, change a
 * device under its mutex and then wake its session so that it notices the change.
 */
#include "simulator.h"

#include "number_text.h"
#include "report_json.h"
#include "waveform_text.h"

namespace vorn::devsim {

namespace {

// Splits "text@ADDR"; answers false when the address is malformed.
bool SplitAddress(const std::string& text, std::string& head, std::optional<std::uint64_t>& address) {
  // Splits at the last '@': "lose=3@00112233AABB" gives the head "lose=3" and that address.
  // Without an '@' the whole text is the head and the address stays unset, which Targets takes to
  // mean every device.
  const std::size_t at = text.rfind('@');
  head = text.substr(0, at);
  if (at == std::string::npos) return true;
  address = ParseAddress(text.substr(at + 1));
  return address.has_value();
}

}  // namespace

Simulator::Simulator(const Options& options, std::function<void()> onQuit)
    : options_(options), onQuit_(std::move(onQuit)) {
  for (const DeviceProfile& p : options_.devices) {
    // A rate given for the device itself wins over the general one.
    devices_.push_back(std::make_unique<Device>(p, p.rate.value_or(options_.rate), options_.sendLogCapacity));
  }
  for (const FaultOption& f : options_.faults) {
    // No session exists yet, so WakeSession finds none and the fault simply waits in the device.
    for (std::size_t i : Targets(f.address)) ApplyFaultTo(i, f.request);
  }
}

Simulator::~Simulator() { Stop(); }

void Simulator::Start() {
  // Comes first because the sessions' callback registers through radio_.
  radio_ = std::make_unique<RadioDirectory>(options_.radio);
  // Every session exists before the control channel can address it.
  for (auto& device : devices_) {
    Device* d = device.get();
    // The callback keeps a plain pointer to the device. It stays valid because the device is held
    // by unique_ptr, and devices_ is declared before sessions_ and so destroyed after it.
    sessions_.push_back(std::make_unique<DeviceSession>(*d, [this, d](std::uint16_t port) { Reregister(*d, port); }));
    sessions_.back()->Listen();
  }
  control_ =
      std::make_unique<ControlChannel>(options_.controlPath, [this](const std::string& line) { return Control(line); });
  control_->Start();
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    // PortOf releases the mutex before Register begins, so no device is locked during the file
    // work.
    radio_->Register(devices_[i]->profile, PortOf(*devices_[i]));
    sessions_[i]->Start();
  }
}

std::uint16_t Simulator::PortOf(Device& d) {
  std::lock_guard lock(d.mutex);
  return d.port;
}

void Simulator::Reregister(Device& d, std::uint16_t port) {
  try {
    radio_->Register(d.profile, port);
  } catch (const std::runtime_error&) {
    // The old file names a dead port: the host sees the device refuse, which
    // is what an unregistrable device looks like.
  }
}

// The flag makes a second call do nothing, such as the destructor's after an explicit Stop. The
// null checks allow a Stop when Start never ran or threw early.
void Simulator::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (control_) control_->Stop();
  for (auto& session : sessions_) session->Stop();
  if (radio_) radio_->UnregisterAll();
  // Written last, so that the report includes what the sessions did until they ended.
  if (!options_.reportPath.empty()) WriteFileAtomically(options_.reportPath, Report());
}

std::string Simulator::Report() const {
  return BuildReport(ReportHeader{options_.radio, options_.controlPath}, devices_);
}

std::vector<std::string> Simulator::DeviceLines() const {
  std::vector<std::string> lines;
  for (const auto& d : devices_) {
    std::lock_guard lock(d->mutex);
    lines.push_back(std::string(FamilyName(d->profile.family)) + " " + AddressText(d->profile.address) + " port " +
                    std::to_string(d->port));
  }
  return lines;
}

// An unknown address gives an empty list, which the commands answer with an error.
std::vector<std::size_t> Simulator::Targets(const std::optional<std::uint64_t>& address) const {
  std::vector<std::size_t> targets;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (!address || devices_[i]->profile.address == *address) targets.push_back(i);
  }
  return targets;
}

void Simulator::ApplyFaultTo(std::size_t index, const FaultRequest& request) {
  Device& d = *devices_[index];
  {
    // The block ends before the wake, so the session is not woken with its device's mutex held.
    std::lock_guard lock(d.mutex);
    ApplyFault(d.faults, request, d.seen.ackableReceived);
  }
  WakeSession(index);
}

void Simulator::WakeSession(std::size_t index) const {
  if (index < sessions_.size()) sessions_[index]->Wake();
}

// Splits at the first space, so the arguments may contain more. The answer is "ok", a text
// starting with "error", or the report itself.
std::string Simulator::Control(const std::string& line) {
  const std::size_t space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string args = space == std::string::npos ? "" : line.substr(space + 1);
  if (command == "ping") return "ok";
  if (command == "report") return Report();
  if (command == "quit") {
    // Only passes the request on; Stop is left to the owner of the simulator.
    if (onQuit_) onQuit_();
    return "ok";
  }
  if (command == "fault") return ControlFault(args);
  if (command == "clear") return ControlClear(args);
  if (command == "set") return ControlSet(args);
  return "error unknown command '" + command + "'";
}

std::string Simulator::ControlFault(const std::string& text) {
  std::string error;
  const auto option = ParseFaultOption(text, error);
  if (!option) return "error " + error;
  const auto targets = Targets(option->address);
  if (targets.empty()) return "error no such device";
  for (std::size_t i : targets) ApplyFaultTo(i, option->request);
  return "ok";
}

std::string Simulator::ControlClear(const std::string& args) {
  std::string kind;
  std::optional<std::uint64_t> address;
  if (!SplitAddress(args, kind, address)) return "error bad device address";
  const auto targets = Targets(address);
  if (targets.empty()) return "error no such device";
  for (std::size_t i : targets) {
    {
      std::lock_guard lock(devices_[i]->mutex);
      // Returning here releases the mutex and leaves the remaining targets untouched.
      if (!ClearFault(devices_[i]->faults, kind)) return "error unknown fault '" + kind + "'";
    }
    WakeSession(i);
  }
  return "ok";
}

std::string Simulator::ControlSet(const std::string& args) {
  std::string setting;
  std::optional<std::uint64_t> address;
  if (!SplitAddress(args, setting, address)) return "error bad device address";
  const std::size_t equals = setting.find('=');
  const std::string key = setting.substr(0, equals);
  const std::string value = equals == std::string::npos ? "" : setting.substr(equals + 1);
  // The value is parsed in every form before the key is looked at. The limit makes the later casts
  // to 32 bits lossless.
  const auto number = ParseUnsigned(value, 0xFFFFFFFF);
  const auto rate = ParseRate(value);
  const auto waveform = ParseWaveform(value);
  // Pairs each key with the form it needs, which is what allows the dereferences below. A bad
  // command is refused before any device changes.
  const bool valid = (key == "rate" && rate) || ((key == "inputs" || key == "dout-mask") && number) ||
                     (key == "waveform" && waveform) ||
                     (key == "send-log" && number && *number <= SendLog::kMaxCapacity);
  if (!valid) return "error expected inputs=N, dout-mask=N, rate=N|max, waveform=W or send-log=N";
  const auto targets = Targets(address);
  if (targets.empty()) return "error no such device";
  for (std::size_t i : targets) {
    Device& d = *devices_[i];
    {
      std::lock_guard lock(d.mutex);
      if (key == "inputs") d.digitalInputs = static_cast<std::uint32_t>(*number);
      if (key == "dout-mask") d.outputLineMask = static_cast<std::uint32_t>(*number);
      if (key == "waveform") d.waveform = *waveform;
      if (key == "send-log") d.seen.sendLog.SetCapacity(static_cast<std::size_t>(*number));
      if (key == "rate") {
        d.rate = *rate;
        // Due times are computed from the origin and the rate, so a new rate needs a new origin.
        // After 10 s at 400 packets per second, slot 4000 at 100 per second would fall due at 40
        // s, a silence of 30 s. The packet counter runs on unchanged.
        d.stream.Reschedule(std::chrono::steady_clock::now(), d.rate);
      }
    }
    WakeSession(i);
  }
  return "ok";
}

}  // namespace vorn::devsim

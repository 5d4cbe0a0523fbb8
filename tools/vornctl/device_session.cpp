/*
 * Wraps the library's numbered device slots in objects that close and stop them. A DeviceSession
 * opens its device in the constructor and turns failing result codes into CallFailed through
 * Check. A DeviceRun borrows a session by reference, so the session must outlive it; it starts and
 * stops sides by fetching a fresh record, setting ioSelect and passing it back. The remaining
 * functions read such records for text, channels and resolutions.
 */
#include "device_session.h"

#include <vorn/vorn_names.h>

#include <cstring>
#include <vector>

#include "interrupt.h"
#include "results.h"

namespace vornctl {

namespace {

// Flushed at once, so the step is visible before a library call that may take seconds. A null log
// keeps quiet.
void Note(std::FILE* log, const char* text) {
  if (log != nullptr) {
    std::fputs(text, log);
    std::fflush(log);
  }
}

}  // namespace

// Any other code is thrown as CallFailed, ResultOk included.
void SwitchFamilyOn(const FamilyApi& api) {
  // The switch modes answer ResultRefused: that is their success.
  const std::uint32_t code = api.Open(0, 0, 0, VornModeSwitchOn);
  if (code != ResultRefused) throw CallFailed("Open (switch on)", code, api, 0);
}

void Discover(const FamilyApi& api) {
  // Discovery with number 0 keeps the numbers as they are: 0 is slot 0.
  Check("Open (discovery)", api.Open(0, 0, 0, VornModeDiscover), api, 0);
}

DeviceSession::DeviceSession(const FamilyApi& api, int number, OpenSteps steps, std::FILE* log)
    : api_(api), number_(number) {
  std::uint32_t code = 0;
  if (steps == OpenSteps::Explicit) {
    Note(log, (std::string("switching the ") + api.name + " family on\n").c_str());
    SwitchFamilyOn(api);
    ThrowIfInterrupted();
    Note(log, "discovering devices\n");
    Discover(api);
    ThrowIfInterrupted();
    Note(log, ("opening device " + std::to_string(number) + "\n").c_str());
    code = api.Open(number, kLinkTimeoutMs, kCommandTimeoutMs, VornModeOpen);
  } else {
    code = api.Open(number, kLinkTimeoutMs, kCommandTimeoutMs, VornModeOpen);
    // The two checks follow one another because one opening may need both. With the family off and
    // the slot empty, Open answers ResultRefused, the switch and second Open lead to
    // ResultNotOpen, and discovery precedes the third.
    if (code == ResultRefused) {
      SwitchFamilyOn(api);
      code = api.Open(number, kLinkTimeoutMs, kCommandTimeoutMs, VornModeOpen);
    }
    if (code == ResultNotOpen) {
      ThrowIfInterrupted();
      Discover(api);
      code = api.Open(number, kLinkTimeoutMs, kCommandTimeoutMs, VornModeOpen);
    }
  }
  Check("Open", code);
  open_ = true;
  if (Interrupted()) {
    // The destructor of an object whose constructor throws does not run.
    open_ = false;
    api_.Close(number_, kCommandTimeoutMs);
    throw InterruptedError();
  }
}

// The result is dropped, since a destructor must not throw; call Close to learn of a failure.
DeviceSession::~DeviceSession() {
  if (open_) api_.Close(number_, kCommandTimeoutMs);
}

void DeviceSession::Close() {
  if (!open_) return;
  // Cleared before the call, so a Close that fails is not repeated by the destructor.
  open_ = false;
  Check("Close", api_.Close(number_, kCommandTimeoutMs));
}

DeviceData DeviceSession::Record() const {
  DeviceData record{};
  Check("GetData", api_.GetData(number_, kCommandTimeoutMs, &record));
  return record;
}

void DeviceSession::Check(const std::string& operation, std::uint32_t code) const {
  // The qualifier is needed: the member hides the free function of the same name.
  vornctl::Check(operation, code, api_, number_);
}

// Calls the api directly instead of Record and Check, because an exception thrown while another
// unwinds would end the program.
DeviceRun::~DeviceRun() {
  if (!running_) return;
  DeviceData record{};
  if (session_.api().GetData(session_.number(), kCommandTimeoutMs, &record) == ResultOk) {
    record.ioSelect = VornSelectInput;
    session_.api().Stop(session_.number(), kCommandTimeoutMs, &record);
  }
}

void DeviceRun::Start(std::uint16_t side) {
  DeviceData record = session_.Record();
  record.ioSelect = side;
  // Set before the call, so that the destructor attempts a stop even when Start reports a failure.
  running_ = true;
  session_.Check(side == VornSelectInput ? "Start (input)" : "Start (output)",
                 session_.api().Start(session_.number(), kCommandTimeoutMs, &record));
}

void DeviceRun::Stop() {
  // Cleared first, so the destructor does not try again if a call below throws.
  running_ = false;
  DeviceData record = session_.Record();
  record.ioSelect = VornSelectInput;
  session_.Check("Stop", session_.api().Stop(session_.number(), kCommandTimeoutMs, &record));
}

std::string TextField(const char* field, std::size_t size) {
  // strnlen keeps the read inside a field that is full and has no terminating zero.
  std::string text(field, strnlen(field, size));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

std::vector<int> EnabledChannels(const DeviceData& record) {
  std::vector<int> channels;
  // The limit of 32 keeps the shift within the mask. With 8 channels and mask 0x123 the result is
  // 0, 1 and 5; bit 8 lies beyond the total and is ignored.
  const int total = record.adcChannelTotal < 32 ? record.adcChannelTotal : 32;
  for (int k = 0; k < total; ++k) {
    if ((record.adcChannelMask >> k) & 1u) channels.push_back(k);
  }
  return channels;
}

// A channel whose own value is zero, or whose number is outside 0 to 31, takes the record's common
// resolution.
double ChannelResolution(const DeviceData& record, int channel) {
  const double own = channel >= 0 && channel < 32 ? record.adcChannelResolution[channel] : 0.0;
  return own != 0.0 ? own : record.adcResolution;
}

void PrintDevice(std::FILE* out, const FamilyApi& api, int number, const DeviceData& r) {
  const std::string text = TextField(r.deviceText, sizeof r.deviceText);
  std::fprintf(out, "%s device %d\n", api.name, number);
  std::fprintf(out, "  device text      %s\n", text.empty() ? "(none)" : text.c_str());
  std::fprintf(out, "  input channels   %u, %.9g V per step\n", r.adcChannelTotal, r.adcResolution);
  std::fprintf(out, "  output channels  %u, %.9g V per step\n", r.dacChannelTotal, r.dacResolution);
  std::fprintf(out, "  channel steps   ");
  for (int k = 0; k < r.adcChannelTotal && k < 32; ++k) std::fprintf(out, " %d:%.6g", k, ChannelResolution(r, k));
  std::fprintf(out, " (V)\n");
  std::fprintf(out, "  revision         %u\n", r.deviceRevision);
  std::fprintf(out, "  driver           %s\n", TextField(r.driverVersionText, 60).c_str());
  std::fprintf(out, "  input mask       0x%X (%u enabled), %u packets of %u samples per block\n",
               static_cast<unsigned>(r.adcChannelMask), r.adcEnabledCount, r.adcPacketsPerBlock, r.adcSamplesPerPacket);
  std::fprintf(out, "  rings            input %u, output %u samples\n", static_cast<unsigned>(r.adcBufferSize),
               static_cast<unsigned>(r.dacBufferSize));
  // The state is asked of the library at this moment, while the rest comes from the record passed
  // in.
  const char* state = vorn_state_name(api.GetReady(number));
  std::fprintf(out, "  state            %s\n", state != nullptr ? state : "(unknown)");
  std::fflush(out);
}

}  // namespace vornctl

/*
 * Sets up a device's input stream, maps its ring and feeds new samples to a reader guided by the
 * journal. The constructor either configures the device or, when attaching, accepts the running
 * configuration, then maps the ring. Start, repeated Look calls, Stop and RemoveBuffer follow in
 * that order. Attached streams share the reading path but neither start nor stop the device. The
 * record is refreshed along the way, so values needed later are kept separately.
 */
#include "device_stream.h"

#include <stdexcept>

#include "results.h"

namespace vornctl {

namespace {

// The record of the device as the run uses it: configured for vornctl's
// own run, or as another program's run has it.
DeviceData Configured(const DeviceSession& session, const StreamSettings& settings) {
  if (settings.attach) return RecordToAttach(session);
  // The refusal to touch a running device happens in here, before PutInfo can change anything.
  // Without a mask in the settings, the device's current channel mask is kept.
  DeviceData record = RecordToConfigure(session, settings.mask);
  if (settings.mask) record.adcChannelMask = *settings.mask;
  record.adcPacketsPerBlock = kPacketsPerBlock;
  session.Check("PutInfo", session.api().PutInfo(session.number(), kCommandTimeoutMs, &record));
  // Read back after PutInfo, so the channel list and block size come from the device's record and
  // not from the values requested.
  return session.Record();
}

}  // namespace

DeviceData RecordToConfigure(const DeviceSession& session, std::optional<std::uint32_t> mask) {
  DeviceData record = session.Record();
  const std::string device = std::string(session.api().name) + " device " + std::to_string(session.number());
  if (record.adcRunning != 0) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "%s is acquiring for another program (its record shows input running, input mask 0x%X): vornctl "
                  "changes no configuration under a running acquisition. --attach follows that run read-only; or "
                  "stop it in that program first",
                  device.c_str(), static_cast<unsigned>(record.adcChannelMask));
    throw std::runtime_error(text);
  }
  const int total = record.adcChannelTotal < 32 ? record.adcChannelTotal : 32;
  // With 8 channels, mask 0xFF shifts to 0 and passes, while 0x100 shifts to 1 and is refused. A
  // total of 32 skips the test because shifting a 32-bit value by 32 is undefined; a total of 0
  // skips it as well.
  if (mask && total > 0 && total < 32 && (*mask >> total) != 0) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "--channels 0x%X names channels %s does not have: it has input channels 0 to %d (vornctl info %d "
                  "shows them; a bare number is a channel, a mask is written with 0x)",
                  static_cast<unsigned>(*mask), device.c_str(), total - 1, session.number());
    throw std::runtime_error(text);
  }
  return record;
}

DeviceData RecordToAttach(const DeviceSession& session) {
  DeviceData record = session.Record();
  if (record.adcRunning == 0) {
    throw std::runtime_error(std::string(session.api().name) + " device " + std::to_string(session.number()) +
                             " is not acquiring: --attach follows a running acquisition (of another program), "
                             "and there is none");
  }
  return record;
}

// How many samples to skip so that reading begins at the first channel of a frame. After 10
// samples of 4 channels, 2 are left in the current frame, so the answer is 2; the outer modulo
// turns 4 into 0 when the stream is already on a boundary.
std::size_t SamplesToFrameStart(std::uint64_t samplesWritten, std::size_t channels) {
  if (channels == 0) return 0;
  return static_cast<std::size_t>((channels - samplesWritten % channels) % channels);
}

// Members initialise in the order the class declares them, and channels_ is built from record_, so
// record_ must stay declared ahead of it. Building the stream already writes the configuration to
// the device unless it attaches.
DeviceStream::DeviceStream(const DeviceSession& session, const StreamSettings& settings, const std::string& prefix,
                           std::FILE* out)
    : session_(session),
      record_(Configured(session, settings)),
      attach_(settings.attach),
      channels_(EnabledChannels(record_)),
      journal_(session.api(), session.number()) {
  for (int channel : channels_) resolutions_.push_back(ChannelResolution(record_, channel));
  if (channels_.empty()) throw std::runtime_error(prefix + "the device has no input channel enabled");
  if (out != nullptr) {
    std::fprintf(out, "%s%s: input mask 0x%X (%zu channel%s), blocks of %u samples\n", prefix.c_str(),
                 attach_ ? "attached read-only to the running acquisition" : "configured",
                 static_cast<unsigned>(record_.adcChannelMask), channels_.size(), channels_.size() == 1 ? "" : "s",
                 static_cast<unsigned>(record_.adcBlockSize));
  }
  MapRing(settings.ringSamples, prefix, out);
  if (attach_) FollowRunningStream();
}

void DeviceStream::MapRing(std::optional<std::uint32_t> ringSamples, const std::string& prefix, std::FILE* out) {
  const FamilyApi& api = session_.api();
  const int number = session_.number();
  // An attached stream ignores a requested ring length, since the ring belongs to the other
  // program's run. Otherwise the length has to be set before Buffer maps the ring.
  if (ringSamples && !attach_) {
    record_.ioSelect = 0;
    record_.adcBufferSize = *ringSamples;
    session_.Check("BufferSize", api.BufferSize(number, kCommandTimeoutMs, &record_));
  }
  record_.ioSelect = 0;
  session_.Check("Buffer", api.Buffer(number, kCommandTimeoutMs, &record_));
  const auto* ring = reinterpret_cast<const std::int16_t*>(static_cast<std::uintptr_t>(record_.adcBufferView));
  if (ring == nullptr || record_.adcBufferSize == 0) throw std::runtime_error(prefix + "Buffer answered no input ring");
  // Kept apart from record_, which later reads overwrite; RemoveBuffer compares this value to tell
  // whose view was mapped.
  mappedView_ = record_.adcBufferView;
  if (out != nullptr) {
    std::fprintf(out, "%sinput ring: %u samples mapped\n", prefix.c_str(),
                 static_cast<unsigned>(record_.adcBufferSize));
  }
  // Copies: the packed record's fields are not aligned for a reference.
  reader_.emplace(ring, std::uint32_t{record_.adcBufferSize}, std::uint32_t{record_.adcSamplesPerPacket});
}

// From where the other program's run has got to, at a frame's start: the
// journal says how many samples its stream has put in the ring.
void DeviceStream::FollowRunningStream() {
  const std::vector<VornJournalEntry> held = journal_.Held();
  record_ = session_.Record();
  // Without a count from the journal, the position is estimated as packets times samples per
  // packet, widened to 64 bits before multiplying so that a long run cannot overflow it.
  const std::uint64_t written =
      SamplesSinceLastStart(held).value_or(std::uint64_t{record_.adcPacketCount} * record_.adcSamplesPerPacket);
  reader_->BeginInStream();
  samplesToFrameStart_ = SamplesToFrameStart(written, channels_.size());
}

// When attached, run_ stays empty, and that is what later keeps Stop from ending the other
// program's acquisition.
void DeviceStream::Start() {
  if (attach_) return;
  journal_.BeginNow();
  // The run object exists before the device is started, so its destructor stops the device if an
  // exception ends the work later.
  run_.emplace(session_);
  run_->Start(0);
}

// One polling step. block_ is emptied first and holds just the samples of this look, so the caller
// must use them before calling again. The journal entries returned are the same ones that guided
// the reader, by reference and not as a copy.
const std::vector<VornJournalEntry>& DeviceStream::Look() {
  record_ = session_.Record();
  const std::vector<VornJournalEntry>& entries = journal_.ReadNew();
  block_.clear();
  reader_->Take(entries.data(), entries.size(), block_);
  return entries;
}

void DeviceStream::Stop() {
  reader_->Stopping();
  if (run_) run_->Stop();
}

// Reports a failed removal as text instead of throwing, and an empty string means there is nothing
// to report. That includes a failed GetData, where the removal is not attempted.
std::string DeviceStream::RemoveBuffer() {
  const FamilyApi& api = session_.api();
  const int number = session_.number();
  if (api.GetData(number, kCommandTimeoutMs, &record_) != ResultOk) return "";
  // Attached: the ring the opening process maps stays; only a view of this
  // process's own goes.
  if (attach_ && mappedView_ == record_.adcBufferOrigin) return "";
  record_.ioSelect = 0;
  const std::uint32_t code = api.RemBuffer(number, kCommandTimeoutMs, &record_);
  return code == ResultOk ? "" : CallFailed("RemBuffer", code, api, number).what();
}

}  // namespace vornctl

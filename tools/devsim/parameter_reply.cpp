#include "parameter_reply.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vorn::devsim {

namespace {

// Word ranges [first, last] of the image that hold the configuration the
// host writes and the device keeps.
struct WordRange {
  std::size_t first, last;
};
constexpr WordRange kConfigurationWords[] = {
    {10, 17},    // channel masks d5..d8
    {20, 83},    // input codes A and B
    {84, 87},    // output codes
    {88, 92},    // settings
    {94, 99},    // rate codes, samples per packet, device buffer length
    {110, 111},  // digital output states d55
    {156, 159},  // setting d78, digital output enable d79
};

constexpr std::size_t kTextByte = 236;
constexpr std::size_t kTextBytes = 64;
constexpr std::size_t kInputTableByte = 336;
constexpr std::size_t kOutputTableByte = 464;
constexpr std::uint32_t kFirmwareWord = 0x00000101;
// 100 ns units from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kFileTimeAtUnixEpoch = 116444736000000000ULL;

// The nominal resolutions of the family, in volts per step.
float NominalInputResolution(Family family) { return family == Family::Adc4848 ? 10.0f / 32768.0f : 20.0f / 32768.0f; }

float NominalOutputResolution() { return 5.0f / 32768.0f; }

// Puts the acknowledgement identity and the answered packet's d0 into `p`.
void MarkAsAck(Packet& p, const Packet& request) {
  const std::uint32_t answered = request.DWord(0);
  p.SetDWord(0, 0);
  p.SetDWord(126, kAckMark);
  p.SetDWord(127, answered);
}

void CopyWords(Packet& to, const Packet& from, WordRange r) {
  for (std::size_t w = r.first; w <= r.last; ++w) to.SetWord(w, from.Word(w));
}

void PutIdentity(Packet& p, const DeviceProfile& profile) {
  p.SetWord(4, profile.family == Family::Adc4848 ? 0x4848 : 0x0705);
  p.SetWord(5, profile.outputChannels > 0 ? 1 : 0);
  p.SetWord(6, profile.deviceFlags);
  p.SetWord(7, profile.inputChannels);
  p.SetWord(8, profile.outputChannels);
  p.SetWord(112, static_cast<std::uint16_t>(profile.address));
  p.SetWord(113, static_cast<std::uint16_t>(profile.address >> 16));
  p.SetWord(114, static_cast<std::uint16_t>(profile.address >> 32));
  p.SetDWord(75, kFirmwareWord);
  p.SetWord(152, profile.revision);
}

void PutText(Packet& p, const std::string& name) {
  // The last byte stays 0 so the text is always terminated.
  std::memcpy(p.data() + kTextByte, name.data(), std::min(name.size(), kTextBytes - 1));
}

void PutResolutions(Packet& p, Family family) {
  const float in = NominalInputResolution(family);
  const float out = NominalOutputResolution();
  p.SetFloatAtByte(320, in);
  p.SetFloatAtByte(328, out);
  // Each slot a little apart from the nominal value, as calibrated channels
  // are, and exactly representable so a peer can compare bit for bit.
  for (std::size_t i = 0; i < 32; ++i) p.SetFloatAtByte(kInputTableByte + 4 * i, in * (4096.0f + i) / 4096.0f);
  for (std::size_t i = 0; i < 4; ++i) p.SetFloatAtByte(kOutputTableByte + 4 * i, out * (4096.0f + i) / 4096.0f);
}

void PutCondition(Packet& p, const DeviceCondition& c) {
  p.SetQWord(50, c.deviceCount);
  p.SetDWord(52, c.packetsReceived);
  p.SetDWord(54, c.digitalInputs);
  p.SetDWord(77, c.uptimeMs);
  p.SetQWord(120, c.fileTime);
}

}  // namespace

DeviceConfiguration::DeviceConfiguration(const DeviceProfile& profile) {
  words_.SetWord(90, 1);
  words_.SetWord(91, 1);
  words_.SetWord(92, 1);
  words_.SetWord(94, profile.family == Family::Adc4848 ? 19200 : 100);
  words_.SetWord(95, profile.family == Family::Adc4848 ? 9600 : 100);
  words_.SetWord(96, kSamplesPerPacket);
  words_.SetWord(97, kSamplesPerPacket);
  words_.SetDWord(49, 524288);
}

void DeviceConfiguration::TakeFrom(const Packet& paramWrite, std::uint32_t outputLineMask) {
  for (const WordRange& r : kConfigurationWords) CopyWords(words_, paramWrite, r);
  SetDigitalOutputs(DigitalOutputs() & outputLineMask);
  SetDigitalOutputEnable(DigitalOutputEnable() & outputLineMask);
}

void DeviceConfiguration::CopyInto(Packet& reply) const {
  for (const WordRange& r : kConfigurationWords) CopyWords(reply, words_, r);
}

Packet MakeParameterReply(const DeviceProfile& profile, const DeviceConfiguration& config,
                          const DeviceCondition& condition, const Packet& request) {
  Packet p;
  PutIdentity(p, profile);
  config.CopyInto(p);
  PutText(p, profile.name);
  PutResolutions(p, profile.family);
  PutCondition(p, condition);
  MarkAsAck(p, request);
  return p;
}

Packet MakeEchoAck(const Packet& request) {
  Packet p = request;
  MarkAsAck(p, request);
  return p;
}

std::uint64_t FileTimeNow() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto units =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(sinceEpoch);
  return kFileTimeAtUnixEpoch + static_cast<std::uint64_t>(units.count());
}

}  // namespace vorn::devsim

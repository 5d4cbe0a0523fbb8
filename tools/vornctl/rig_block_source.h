// What `publish` takes from a device at each look, as the rig's blocks: the
// samples, where packets were lost and why, when they arrived, and the
// stream clock fitted to the arrivals. The interface lets the publisher
// take these from the ring alone (RingBlockSource: lost packets are the
// library's zero-filled ones, arrival is the time of the look) or from a
// richer account of the acquisition where the library keeps one.
#pragma once

#include <vorn/vorn.h>

#include <memory>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "block_message.h"
#include "family_api.h"
#include "counted_ring_reader.h"
#include "stream_clock.h"

namespace vornctl {

// A least-squares line through (sample index, host ns) of the looks after
// the first: the samples of the first look (the start-up burst) came at
// times nobody saw.
class StreamClockFit {
 public:
  void Add(std::uint64_t samples, std::int64_t hostNs);
  vorn::rig::StreamClock clock() const;

 private:
  bool haveOrigin_ = false;
  std::uint64_t originSamples_ = 0;
  std::int64_t originNs_ = 0;
  double n_ = 0, sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0;
};

class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // Appends to `blocks` what the device wrote since the last look
  // (`record`: GetData's): its samples, lost ranges, arrival times and
  // clock, in sample order; a stretch the ring holds nothing for (a jump
  // of the packet counter beyond the library's fill limit) is a block of
  // no codes, lost. Nothing when nothing came. Throws std::runtime_error
  // when the reader was overrun.
  virtual void Take(const DeviceData& record, std::vector<vorn::rig::Block>& blocks) = 0;
  // After the stop: the rest.
  virtual void Settle(const DeviceData& record, std::vector<vorn::rig::Block>& blocks) = 0;
  virtual std::uint64_t samplesTaken() const = 0;
  virtual std::uint64_t lostPackets() const = 0;
  // The device's link went down during the run (known from the journal).
  virtual bool linkDown() const { return false; }
  // Which account the lost ranges and times come from, for the log.
  virtual std::string kind() const = 0;
};

class RingBlockSource : public BlockSource {
 public:
  RingBlockSource(const std::int16_t* ring, std::uint32_t length, std::uint32_t samplesPerPacket);
  void Take(const DeviceData& record, std::vector<vorn::rig::Block>& blocks) override;
  void Settle(const DeviceData& record, std::vector<vorn::rig::Block>& blocks) override;
  std::uint64_t samplesTaken() const override { return handedOut_; }
  std::uint64_t lostPackets() const override { return reader_.lost(); }
  std::string kind() const override { return "the ring (zero-filled packets, the looks' times)"; }

 private:
  bool Fill(vorn::rig::Block& block);

  counted::RingReader reader_;
  counted::SampleBlock taken_;
  StreamClockFit fit_;
  std::uint64_t handedOut_ = 0;
};

// The lost ranges and times from the library's acquisition journal: every
// packet's arrival time, the packets the library filled in (and why), the
// stream's link going down; the stream clock fitted to those arrivals by
// the stream clock library. The samples still come from the ring. Should
// the reader fall a whole journal behind, the lost ranges of what it missed
// come from the ring's zero-filled packets, as RingBlockSource's do.
class JournalBlockSource : public BlockSource {
 public:
  // Reads the journal position before the device is started, so only the
  // run's own entries are taken. Nothing when the journal cannot be read.
  static std::unique_ptr<JournalBlockSource> Open(const FamilyApi& api, int number, const std::int16_t* ring,
                                                  std::uint32_t length, std::uint32_t samplesPerPacket);

  void Take(const DeviceData& record, std::vector<vorn::rig::Block>& blocks) override;
  void Settle(const DeviceData& record, std::vector<vorn::rig::Block>& blocks) override;
  std::uint64_t samplesTaken() const override { return handedOut_; }
  std::uint64_t lostPackets() const override { return lostPackets_; }
  bool linkDown() const override { return linkDown_; }
  std::string kind() const override {
    return trusted_ ? "the acquisition journal" : "the ring (the journal fell behind)";
  }

 private:
  JournalBlockSource(const FamilyApi& api, int number, const std::int16_t* ring, std::uint32_t length,
                     std::uint32_t samplesPerPacket, std::uint64_t next);
  void ReadJournal();
  void Account(const VornJournalEntry& entry);
  // The taken samples as blocks, with the jumps between them.
  void Fill(std::vector<vorn::rig::Block>& blocks);
  void FillData(std::size_t from, std::size_t count, std::vector<vorn::rig::Block>& blocks);

  const FamilyApi& api_;
  int number_;
  counted::RingReader reader_;
  std::uint32_t length_;
  counted::SampleBlock taken_;
  VornJournalCursor cursor_{};
  std::vector<VornJournalEntry> entries_;
  bool started_ = false;  // the run's Start entry was seen
  bool trusted_ = true;   // the journal accounts for every sample so far
  std::uint32_t perPacket_;
  std::uint64_t journalIndex_ = 0;  // the next ring sample the journal will account for
  // Samples of counter jumps beyond the fill limit so far: a ring sample's
  // index in the published run is its ring index plus those before it.
  std::uint64_t jumped_ = 0;
  std::optional<std::int64_t> deviceNext_;  // the device's index of the sample after the last stored packet
  std::deque<std::pair<std::uint64_t, std::uint64_t>> jumps_;  // (published index, samples) not handed out yet
  std::deque<vorn::rig::LostRange> lost_;
  std::deque<vorn::rig::ArrivalTime> arrivals_;
  std::deque<vorn::clock::ClockPoint> points_;
  std::uint64_t handedOut_ = 0;
  std::uint64_t lostPackets_ = 0;
  bool linkDown_ = false;
};

}  // namespace vornctl

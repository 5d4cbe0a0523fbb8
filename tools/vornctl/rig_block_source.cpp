#include "rig_block_source.h"

#include "connection.h"

namespace vornctl {

using vorn::rig::Block;
using vorn::rig::LostCause;

void StreamClockFit::Add(std::uint64_t samples, std::int64_t hostNs) {
  if (!haveOrigin_) {
    haveOrigin_ = true;
    originSamples_ = samples;
    originNs_ = hostNs;
    return;
  }
  const double x = static_cast<double>(samples - originSamples_);
  const double y = static_cast<double>(hostNs - originNs_);
  n_ += 1;
  sx_ += x;
  sy_ += y;
  sxx_ += x * x;
  sxy_ += x * y;
}

vorn::rig::StreamClock StreamClockFit::clock() const {
  vorn::rig::StreamClock c;
  const double d = n_ * sxx_ - sx_ * sx_;
  if (n_ < 2 || d <= 0) return c;
  const double nsPerSample = (n_ * sxy_ - sx_ * sy_) / d;
  if (!(nsPerSample > 0)) return c;
  const double intercept = (sy_ - nsPerSample * sx_) / n_;
  c.samplesPerSecond = 1e9 / nsPerSample;
  c.originNs = originNs_ + static_cast<std::int64_t>(intercept - nsPerSample * static_cast<double>(originSamples_));
  return c;
}

RingBlockSource::RingBlockSource(const std::int16_t* ring, std::uint32_t length, std::uint32_t samplesPerPacket)
    : reader_(ring, length, samplesPerPacket) {}

bool RingBlockSource::Fill(Block& block) {
  block.firstSample = handedOut_;
  block.codes = taken_.samples;
  block.sampleCount = static_cast<std::uint32_t>(taken_.samples.size());
  block.lost.clear();
  // Runs of zero-filled samples are the packets the library filled in.
  for (std::size_t i = 0; i < taken_.filled.size();) {
    if (taken_.filled[i] == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < taken_.filled.size() && taken_.filled[end] != 0) ++end;
    block.lost.push_back({handedOut_ + i, static_cast<std::uint32_t>(end - i), LostCause::DevicePacket});
    i = end;
  }
  handedOut_ += taken_.samples.size();
  const std::int64_t now = vorn::rig::MonotonicNs();
  block.arrivals = {{handedOut_, now}};
  fit_.Add(handedOut_, now);
  block.clock = fit_.clock();
  return true;
}

void RingBlockSource::Take(const DeviceData& record, std::vector<Block>& blocks) {
  taken_.clear();
  reader_.Take(record.adcWritePos, record.adcPacketCount, taken_);
  if (taken_.samples.empty()) return;
  Fill(blocks.emplace_back());
}

void RingBlockSource::Settle(const DeviceData& record, std::vector<Block>& blocks) {
  taken_.clear();
  reader_.Take(record.adcWritePos, record.adcPacketCount, taken_);
  reader_.Settle(taken_);
  if (taken_.samples.empty()) return;
  Fill(blocks.emplace_back());
}

namespace {

constexpr std::uint32_t kJournalBatch = 1024;
// The clock is fitted to the arrivals of the last this many packets.
constexpr std::size_t kFitPoints = 4096;

using JournalReadCall = uint32_t(VORN_CALL*)(int32_t, VornJournalCursor*, VornJournalEntry*);

JournalReadCall JournalReadOf(const FamilyApi& api) {
  return api.family == Family::Osc ? &VornJournalRead_Osc : &VornJournalRead_4848;
}

}  // namespace

std::unique_ptr<JournalBlockSource> JournalBlockSource::Open(const FamilyApi& api, int number, const std::int16_t* ring,
                                                             std::uint32_t length, std::uint32_t samplesPerPacket) {
  VornJournalCursor cursor{};
  if (JournalReadOf(api)(number, &cursor, nullptr) != ResultOk) return nullptr;
  return std::unique_ptr<JournalBlockSource>(
      new JournalBlockSource(api, number, ring, length, samplesPerPacket, cursor.written + 1));
}

JournalBlockSource::JournalBlockSource(const FamilyApi& api, int number, const std::int16_t* ring, std::uint32_t length,
                                       std::uint32_t samplesPerPacket, std::uint64_t next)
    : api_(api),
      number_(number),
      reader_(ring, length, samplesPerPacket),
      length_(length == 0 ? 1 : length),
      perPacket_(samplesPerPacket == 0 ? 1 : samplesPerPacket) {
  cursor_.next = next;
  entries_.resize(kJournalBatch);
}

void JournalBlockSource::ReadJournal() {
  for (int round = 0; round < 64; ++round) {
    cursor_.capacity = kJournalBatch;
    if (JournalReadOf(api_)(number_, &cursor_, entries_.data()) != ResultOk) return;
    if (cursor_.missed > 0) trusted_ = false;
    for (std::uint32_t i = 0; i < cursor_.count; ++i) Account(entries_[i]);
    if (cursor_.count < kJournalBatch) return;
  }
}

void JournalBlockSource::Account(const VornJournalEntry& e) {
  if (e.kind == VornJournalStart) started_ = true;
  if (!started_) return;
  if (e.kind == VornJournalLinkDown) linkDown_ = true;
  if (e.kind != VornJournalStored && e.kind != VornJournalFilled) return;
  // The journal and the ring agree on where each packet's samples are; a
  // disagreement means entries went unseen.
  if (e.ringPosition != journalIndex_ % length_) trusted_ = false;
  // The packet's counter places it in the device's stream (counter 1 holds
  // its first samples): a jump beyond the fill limit left no zeros in the
  // ring for the packets it skipped, so their samples are a stretch of
  // their own before this packet's.
  const std::int64_t packetStart = (static_cast<std::int64_t>(e.counter) - 1) * perPacket_;
  const std::int64_t zerosStart = packetStart - static_cast<std::int64_t>(e.zeroSamples);
  if (deviceNext_ && zerosStart > *deviceNext_) {
    const std::uint64_t jump = static_cast<std::uint64_t>(zerosStart - *deviceNext_);
    jumps_.emplace_back(journalIndex_ + jumped_, jump);
    jumped_ += jump;
    lostPackets_ += jump / perPacket_;
  }
  deviceNext_ = packetStart + static_cast<std::int64_t>(e.samples);
  const std::uint64_t at = journalIndex_ + jumped_;
  if (e.kind == VornJournalFilled && e.zeroSamples > 0) {
    lost_.push_back({at, e.zeroSamples, vorn::rig::LostCause::DevicePacket});
    lostPackets_ += e.lostPackets;
  }
  journalIndex_ += e.zeroSamples + e.samples;
  arrivals_.push_back({journalIndex_ + jumped_, e.monotonicNs});
  points_.push_back({static_cast<std::int64_t>(journalIndex_ + jumped_), e.monotonicNs});
  while (points_.size() > kFitPoints) points_.pop_front();
}

void JournalBlockSource::Fill(std::vector<Block>& blocks) {
  std::size_t from = 0;
  // A jump lies before the sample of its published index: the taken
  // samples before it, then the jump's samples, lost.
  while (!jumps_.empty() && jumps_.front().first <= handedOut_ + (taken_.samples.size() - from)) {
    const auto [at, samples] = jumps_.front();
    jumps_.pop_front();
    const std::size_t before = at > handedOut_ ? static_cast<std::size_t>(at - handedOut_) : 0;
    FillData(from, before, blocks);
    from += before;
    for (std::uint64_t left = samples; left > 0;) {
      Block& gap = blocks.emplace_back();
      gap.flags = vorn::rig::kNoCodes;
      gap.firstSample = handedOut_;
      gap.sampleCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, vorn::rig::kMaxBlockSamples));
      gap.lost.push_back({gap.firstSample, gap.sampleCount, LostCause::DevicePacket});
      handedOut_ += gap.sampleCount;
      left -= gap.sampleCount;
    }
  }
  FillData(from, taken_.samples.size() - from, blocks);
}

void JournalBlockSource::FillData(std::size_t from, std::size_t count, std::vector<Block>& blocks) {
  if (count == 0) return;
  Block& block = blocks.emplace_back();
  const std::uint64_t first = handedOut_;
  const std::uint64_t end = first + count;
  block.firstSample = first;
  block.codes.assign(taken_.samples.begin() + static_cast<std::ptrdiff_t>(from),
                     taken_.samples.begin() + static_cast<std::ptrdiff_t>(from + count));
  block.sampleCount = static_cast<std::uint32_t>(count);
  block.lost.clear();
  block.arrivals.clear();
  if (trusted_) {
    // The ranges of this block; one that runs on past it goes on in the next.
    while (!lost_.empty() && lost_.front().first < end) {
      vorn::rig::LostRange r = lost_.front();
      lost_.pop_front();
      if (r.first < first) {
        const std::uint64_t cut = first - r.first;
        if (cut >= r.count) continue;
        r.first = first;
        r.count -= static_cast<std::uint32_t>(cut);
      }
      if (r.first + r.count > end) {
        const std::uint32_t inside = static_cast<std::uint32_t>(end - r.first);
        lost_.push_front({end, r.count - inside, r.cause});
        r.count = inside;
      }
      block.lost.push_back(r);
    }
  } else {
    lost_.clear();
    for (std::size_t i = 0; i < count;) {
      if (taken_.filled[from + i] == 0) {
        ++i;
        continue;
      }
      std::size_t stop = i;
      while (stop < count && taken_.filled[from + stop] != 0) ++stop;
      block.lost.push_back({first + i, static_cast<std::uint32_t>(stop - i), LostCause::DevicePacket});
      i = stop;
    }
    lostPackets_ = std::max(lostPackets_, reader_.lost());
  }
  while (!arrivals_.empty() && arrivals_.front().sample <= end) {
    block.arrivals.push_back(arrivals_.front());
    arrivals_.pop_front();
  }
  handedOut_ = end;
  if (points_.size() >= 2) {
    const vorn::clock::ClockFit fit = vorn::clock::FitStreamClock({points_.begin(), points_.end()});
    if (fit.valid && fit.slopeNs > 0) {
      block.clock.samplesPerSecond = 1e9 / fit.slopeNs;
      block.clock.originNs = fit.TimeAt(0);
    }
  }
}

void JournalBlockSource::Take(const DeviceData& record, std::vector<Block>& blocks) {
  taken_.clear();
  reader_.Take(record.adcWritePos, record.adcPacketCount, taken_);
  // After the ring: the journal then accounts for at least what was taken.
  ReadJournal();
  if (taken_.samples.empty()) return;
  Fill(blocks);
}

void JournalBlockSource::Settle(const DeviceData& record, std::vector<Block>& blocks) {
  taken_.clear();
  reader_.Take(record.adcWritePos, record.adcPacketCount, taken_);
  reader_.Settle(taken_);
  ReadJournal();
  if (taken_.samples.empty()) return;
  Fill(blocks);
}

}  // namespace vornctl

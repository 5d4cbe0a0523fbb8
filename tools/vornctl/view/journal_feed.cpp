/*
 * Turns batches of journal entries into the view's frames, which count the gaps as well as the
 * samples read. Take drives it: the reader copies the samples, they and the gaps go into the store
 * in stream order, and arrivals and the clock follow. Those come after because FrameOf needs the
 * shifts left by this batch's gaps.
 */
#include "journal_feed.h"

#include <algorithm>
#include <cmath>

namespace vornctl::view {

namespace {
// Gaps remembered for placing the entries' arrivals: more than a look holds.
constexpr std::size_t kMaxShifts = 64;
// A gap of unknown length (across a drop) is as long as the time it took,
// at most this many frames (a day at the family's full rate).
constexpr double kMaxGapFrames = 86400.0 * 532 * 252;

bool CarriesSamples(const VornJournalEntry& e) { return e.kind == VornJournalStored || e.kind == VornJournalFilled; }
}  // namespace

JournalFeed::JournalFeed(RingReader& reader, std::size_t channels)
    : reader_(reader), channels_(channels == 0 ? 1 : channels) {}

void JournalFeed::Take(const VornJournalEntry* entries, std::size_t count, TraceStore& store,
                       StreamTimeline& timeline) {
  // Read before reader_.Take moves the count on: gap positions are in that running count, and
  // subtracting this makes them relative to the block.
  blockFirst_ = reader_.taken();
  block_.clear();
  reader_.Take(entries, count, block_);
  std::size_t at = 0;
  for (const Gap& gap : block_.gaps) {
    const auto until =
        static_cast<std::size_t>(std::min<std::uint64_t>(gap.sample - blockFirst_, block_.samples.size()));
    Append(at, until - at, store, timeline);
    at = until;
    AppendGap(gap, store, timeline);
  }
  Append(at, block_.samples.size() - at, store, timeline);
  Arrivals(entries, count, timeline);
  UpdateClock(timeline);
  timeline.ForgetBefore(store.begin());
}

void JournalFeed::Append(std::size_t from, std::size_t count, TraceStore& store, StreamTimeline& timeline) {
  if (count == 0) return;
  const std::vector<std::uint8_t> filled(block_.filled.begin() + static_cast<std::ptrdiff_t>(from),
                                         block_.filled.begin() + static_cast<std::ptrdiff_t>(from + count));
  // store.samples() is the view index of the first sample here only until store.Append runs, so
  // the spans are worked out first.
  for (const FrameSpan& span : FilledSpans(filled, store.samples(), channels_)) {
    timeline.Lost(span);
    lastCause_ = "packets lost on the link (filled with zeros)";
  }
  store.Append(block_.samples.data() + from, count);
}

void JournalFeed::AppendGap(const Gap& gap, TraceStore& store, StreamTimeline& timeline) {
  double frames = 1;
  if (gap.lostSamples > 0) {
    // A part of a frame counts as a whole one: 5 lost samples of 2 channels give 3 frames. With
    // neither a count nor a rate the gap stays 1 frame, so the break still shows.
    frames = std::ceil(static_cast<double>(gap.lostSamples) / static_cast<double>(channels_));
  } else if (timeline.FrameRate() > 0 && gap.seconds() > 0) {
    frames = std::round(gap.seconds() * timeline.FrameRate());
  }
  const auto length = static_cast<std::uint64_t>(std::clamp(frames, 1.0, kMaxGapFrames));
  const std::uint64_t first = store.end();
  store.AppendGap(length);
  timeline.Lost({first, first + length});
  lastCause_ = gap.cause;
  // Taken once the gap is in the store, so its frames count: with 2 channels, a first gap of 3
  // frames at sample 100 gives 106 - 100 = 6, and sample 100 becomes frame 53.
  shifts_.push_back({gap.sample, static_cast<std::int64_t>(store.samples()) - static_cast<std::int64_t>(gap.sample)});
  if (shifts_.size() > kMaxShifts) shifts_.pop_front();
}

double JournalFeed::FrameOf(std::uint64_t sample, bool afterGapAt) const {
  std::int64_t inserted = shifts_.front().inserted;
  for (const Shift& s : shifts_) {
    // At a gap's own sample the flag picks the side: an exclusive end stays before the gap, a
    // first sample goes after it. A sample older than the remembered shifts uses the oldest one.
    if (s.sample > sample || (!afterGapAt && s.sample == sample)) break;
    inserted = s.inserted;
  }
  return static_cast<double>(static_cast<std::int64_t>(sample) + inserted) / static_cast<double>(channels_);
}

void JournalFeed::Arrivals(const VornJournalEntry* entries, std::size_t count, StreamTimeline& timeline) {
  // The reader takes the samples of every entry from the first Start on;
  // an entry's arrival is that of the frames up to its last sample.
  for (std::size_t i = 0; i < count; ++i) {
    const VornJournalEntry& e = entries[i];
    if (e.kind == VornJournalStart) started_ = true;
    if (!started_ || !CarriesSamples(e)) continue;
    // Added before the call, so the count is the exclusive end of this entry's samples.
    entrySamples_ += std::uint64_t{e.zeroSamples} + e.samples;
    timeline.Arrived(static_cast<double>(e.utcNs) / 1e9,
                     static_cast<std::uint64_t>(std::floor(FrameOf(entrySamples_, false))));
  }
}

void JournalFeed::UpdateClock(StreamTimeline& timeline) {
  if (reader_.taken() == 0) return;
  const std::uint64_t last = reader_.taken() - 1;
  const std::optional<std::int64_t> ns = reader_.TimeOf(last);
  if (!ns) return;
  const StreamSegment& segment = reader_.Segments().back();
  if (!segment.fit.valid || !(segment.fit.slopeNs > 0)) return;
  FrameClock clock;
  clock.firstFrame = static_cast<std::uint64_t>(std::ceil(FrameOf(segment.firstSample, true)));
  clock.anchorFrame = FrameOf(last, true);
  clock.anchorNs = static_cast<double>(*ns);
  // slopeNs is per sample: 1000 ns with 4 channels gives 1e6 / 4 = 250000 frames a second.
  clock.framesPerSecond = 1e9 / segment.fit.slopeNs / static_cast<double>(channels_);
  timeline.SetClock(clock);
}

}  // namespace vornctl::view

#include "observations.h"

namespace vorn::devsim {

void OutputLog::Record(const Packet& p) {
  const std::uint16_t sequence = p.Word(2);
  if (count == 0) {
    // The cast wraps the expected number to 16 bits, so 65535 followed by 0 is no gap, while 5
    // followed by 8 stores (5, 8). A repeated number counts as a gap too.
    first = sequence;
  } else if (sequence != static_cast<std::uint16_t>(last + 1)) {
    ++gapCount;
    if (gaps.size() < kMaxGaps) gaps.emplace_back(last, sequence);
  }
  last = sequence;
  ++count;
  if (sequences.size() < kMaxSequences) sequences.push_back(sequence);
  for (std::size_t i = 0; i < lastSamples.size(); ++i) lastSamples[i] = p.Word(4 + i);
}

void SendLog::Record(const SentPacketTime& sent) {
  ++count;
  if (capacity == 0) return;
  if (recent.size() >= capacity) recent.pop_front();
  recent.push_back(sent);
}

void SendLog::SetCapacity(std::size_t packets) {
  capacity = packets;
  while (recent.size() > capacity) recent.pop_front();
}

void Observations::CountReceived(HostKind kind) {
  ++received[static_cast<std::size_t>(kind)];
  ++receivedTotal;
  if (ExpectsAck(kind)) ++ackableReceived;
}

void Observations::RecordRunValues(const Packet& paramWrite) {
  ++runValueCount;
  if (runValues.size() >= kMaxRunValues) return;
  // The casts restore the sign: 0xFFFF is listed as -1.
  runValues.emplace_back(static_cast<std::int16_t>(paramWrite.Word(2)), static_cast<std::int16_t>(paramWrite.Word(3)));
}

void Observations::RecordCommand(const Packet& p, HostKind kind, bool acked) {
  CommandRecord record;
  record.ordinal = ++commandCount;
  record.kind = kind;
  for (std::size_t i = 0; i < record.words.size(); ++i) record.words[i] = p.Word(i);
  record.acked = acked;
  commands.push_back(record);
  if (commands.size() > kMaxCommands) commands.pop_front();
}

void Observations::RecordLost(std::uint64_t counter) {
  ++sent.samplesLost;
  if (lostCounters.size() < kMaxLostCounters) lostCounters.push_back(counter);
}

}  // namespace vorn::devsim

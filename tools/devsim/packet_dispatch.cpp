/*
 * Classifies and counts a host packet, applies it to the device and builds the answer.
 * HandleHostPacket runs these steps in a fixed order, because later ones read what earlier ones
 * left: a parameter reply reports the packet total and the configuration after the packet it
 * answers. Output packets take a short path, logged without an answer.
 */
#include "packet_dispatch.h"

#include <chrono>

namespace vorn::devsim {

namespace {

// Byte offsets of the digital line fields, the same in the parameter image,
// the digital I/O packets and their answers.
constexpr std::size_t kDigitalInputsDWord = 54;   // bytes 216..219
constexpr std::size_t kDigitalOutputsDWord = 55;  // bytes 220..223
constexpr std::size_t kOutputEnableDWord = 79;    // bytes 316..319

DeviceCondition ConditionOf(const Device& d) {
  DeviceCondition c;
  c.deviceCount = d.stream.LastCounter();
  // The packet being answered is already in this total, which is cut to its low 32 bits for the
  // reply.
  c.packetsReceived = static_cast<std::uint32_t>(d.seen.receivedTotal);
  c.digitalInputs = d.digitalInputs;
  c.uptimeMs = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - d.startedAt).count());
  c.fileTime = FileTimeNow();
  return c;
}

Packet AnswerParamWrite(Device& d, const Packet& p, HostPacketOutcome& outcome) {
  d.seen.RecordRunValues(p);
  d.seen.lastParamWrite = p;
  // The configuration must be taken before the reply is built, so that the reply shows the values
  // just written.
  d.config.TakeFrom(p, d.outputLineMask);
  const RunChange output = RunChangeOf(p.Word(3));
  // The output side changes here at once; the input side's change is handed to the caller in the
  // outcome.
  if (output != RunChange::Keep) d.outputRunning = output == RunChange::Start;
  outcome.input = RunChangeOf(p.Word(2));
  return MakeParameterReply(d.profile, d.config, ConditionOf(d), p);
}

Packet AnswerDigital(Device& d, const Packet& p, HostKind kind) {
  Packet ack = MakeEchoAck(p);
  if (kind == HostKind::DigInput) {
    ack.SetDWord(kDigitalInputsDWord, d.digitalInputs);
  } else if (kind == HostKind::DigOutput) {
    // With a line mask of 0x0F, a write of 0xFF stores 0x0F, and the answer carries that stored
    // value in place of the echoed one.
    d.config.SetDigitalOutputs(p.DWord(kDigitalOutputsDWord) & d.outputLineMask);
    ack.SetDWord(kDigitalOutputsDWord, d.config.DigitalOutputs());
  } else {
    d.config.SetDigitalOutputEnable(p.DWord(kOutputEnableDWord) & d.outputLineMask);
    ack.SetDWord(kOutputEnableDWord, d.config.DigitalOutputEnable());
  }
  return ack;
}

Packet BuildAnswer(Device& d, const Packet& p, HostPacketOutcome& outcome) {
  switch (outcome.kind) {
    case HostKind::ParamRead: return MakeParameterReply(d.profile, d.config, ConditionOf(d), p);
    case HostKind::ParamWrite: return AnswerParamWrite(d, p, outcome);
    case HostKind::DigInput:
    case HostKind::DigOutput:
    case HostKind::DigOutEnable: return AnswerDigital(d, p, outcome.kind);
    default: return MakeEchoAck(p);
  }
}

bool IsCommandKind(HostKind kind) {
  return kind != HostKind::ParamRead && kind != HostKind::ParamWrite && kind != HostKind::Output;
}

}  // namespace

RunChange RunChangeOf(std::uint16_t runValue) {
  if (runValue == 0) return RunChange::Keep;
  // Any value but 0 and 1 stops the side, so -1, which arrives as 0xFFFF, does.
  return runValue == 1 ? RunChange::Start : RunChange::Stop;
}

HostPacketOutcome HandleHostPacket(Device& d, const Packet& p) {
  HostPacketOutcome outcome;
  outcome.kind = ClassifyHostPacket(p);
  d.seen.CountReceived(outcome.kind);
  if (outcome.kind == HostKind::Output) {
    d.seen.outputs.Record(p);
    return outcome;
  }
  const bool ackable = ExpectsAck(outcome.kind);
  if (ackable) {
    // Building the answer also applies the packet's changes, so it happens even when a fault then
    // holds the answer back.
    Packet answer = BuildAnswer(d, p, outcome);
    if (AckSuppressed(d.faults, outcome.kind, d.seen.ackableReceived)) {
      ++d.seen.sent.acksSuppressed;
    } else {
      outcome.ack = answer;
    }
  }
  if (IsCommandKind(outcome.kind)) d.seen.RecordCommand(p, outcome.kind, outcome.ack.has_value());
  return outcome;
}

}  // namespace vorn::devsim

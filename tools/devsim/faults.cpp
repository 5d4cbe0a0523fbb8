/*
 * Turns fault texts into changes of a device's FaultSet, and a set back into text for the report.
 * ParseFault checks a text and yields a FaultRequest without touching a set; ApplyFault writes the
 * request into one, ClearFault takes a kind out again. The kind travels as a string and ApplyFault
 * passes over one it does not know, so a new kind has to be entered in the parser, ApplyFault,
 * ClearFault and DescribeFaults alike.
 */
#include "faults.h"

#include <algorithm>

#include "number_text.h"

namespace vorn::devsim {

namespace {

// Kinds that take no argument, and those that need one.
constexpr std::string_view kPlainKinds[] = {"drop",   "reset",  "refuse",       "offline", "stall-handshake",
                                            "no-ack", "silent", "ack-in-stream"};
// The kinds lose and restart-at are not listed because their arguments are more than a single
// number; they are compared by name below.
constexpr std::string_view kNumberKinds[] = {"drop-after", "slow-ack", "skip-ack", "end-at", "stray-at"};

bool Contains(const auto& list, std::string_view kind) {
  return std::find(std::begin(list), std::end(list), kind) != std::end(list);
}

// A lone number becomes a range of one: 7 gives {7, 7} and 10-12 gives {10, 12}, while 12-10 is
// refused because the last may not be below the first.
std::optional<CounterRange> ParseRange(std::string_view item) {
  const std::size_t dash = item.find('-');
  const auto first = ParseUnsigned(item.substr(0, dash));
  if (!first) return std::nullopt;
  if (dash == std::string_view::npos) return CounterRange{*first, *first};
  const auto last = ParseUnsigned(item.substr(dash + 1));
  if (!last || *last < *first) return std::nullopt;
  return CounterRange{*first, *last};
}

// One bad item fails the whole list, so no part of it takes effect. 3,10-12 gives {3, 3} and {10,
// 12}.
std::optional<std::vector<CounterRange>> ParseRanges(std::string_view list) {
  std::vector<CounterRange> ranges;
  while (true) {
    const std::size_t comma = list.find(',');
    const auto range = ParseRange(list.substr(0, comma));
    if (!range) return std::nullopt;
    ranges.push_back(*range);
    if (comma == std::string_view::npos) return ranges;
    list.remove_prefix(comma + 1);
  }
}

// Without a colon the target is 1: 100 gives {100, 1} and 100:5 gives {100, 5}. The place of the
// jump may not be 0, its target may.
std::optional<CounterJump> ParseJump(std::string_view args) {
  const std::size_t colon = args.find(':');
  const auto at = ParseUnsigned(args.substr(0, colon));
  if (!at || *at == 0) return std::nullopt;
  CounterJump jump{*at, 1};
  if (colon != std::string_view::npos) {
    const auto to = ParseUnsigned(args.substr(colon + 1));
    if (!to) return std::nullopt;
    jump.to = *to;
  }
  return jump;
}

bool ParseArguments(FaultRequest& request, std::string_view args) {
  if (request.kind == "lose") {
    auto ranges = ParseRanges(args);
    if (ranges) request.ranges = std::move(*ranges);
    return ranges.has_value();
  }
  if (request.kind == "restart-at") {
    const auto jump = ParseJump(args);
    if (jump) request.jump = *jump;
    return jump.has_value();
  }
  // The slow-ack limit, one hour in milliseconds, also fits the 32 bits ApplyFault casts the value
  // to.
  const std::uint64_t max = request.kind == "slow-ack" ? 3600000 : UINT32_MAX;
  const auto number = ParseUnsigned(args, max);
  // Zero is accepted for slow-ack alone, where it means no delay. A drop-after of 0 would wrap
  // round, since the session counts it down before comparing it with 0.
  if (!number || (request.kind != "slow-ack" && *number == 0)) return false;
  request.number = *number;
  return true;
}

std::string RangeText(const CounterRange& r) {
  return r.first == r.last ? std::to_string(r.first) : std::to_string(r.first) + "-" + std::to_string(r.last);
}

}  // namespace

// Both ends belong to the range, so 10-12 loses three counters; ranges may overlap or repeat.
bool FaultSet::Loses(std::uint64_t counter) const {
  return std::any_of(lose.begin(), lose.end(),
                     [counter](const CounterRange& r) { return counter >= r.first && counter <= r.last; });
}

std::optional<FaultRequest> ParseFault(std::string_view text, std::string& error) {
  const std::size_t equals = text.find('=');
  FaultRequest request;
  request.kind = std::string(text.substr(0, equals));
  const bool hasArgs = equals != std::string_view::npos;
  if (Contains(kPlainKinds, request.kind)) {
    // An equals sign alone counts as a value, so "drop=" is refused too.
    if (!hasArgs) return request;
    error = "fault '" + request.kind + "' takes no value";
    return std::nullopt;
  }
  const bool takesArgs = Contains(kNumberKinds, request.kind) || request.kind == "lose" || request.kind == "restart-at";
  if (!takesArgs) {
    error = "unknown fault '" + request.kind + "'";
    return std::nullopt;
  }
  if (!hasArgs || !ParseArguments(request, text.substr(equals + 1))) {
    error = "bad value in fault '" + std::string(text) + "'";
    return std::nullopt;
  }
  return request;
}

// Repeated lose and skip-ack requests add up; for the other kinds with a value the latest one
// replaces the earlier.
void ApplyFault(FaultSet& f, const FaultRequest& r, std::uint64_t ackOrdinal) {
  if (r.kind == "lose") f.lose.insert(f.lose.end(), r.ranges.begin(), r.ranges.end());
  if (r.kind == "restart-at") f.restart = r.jump;
  if (r.kind == "drop") f.dropNow = true;
  if (r.kind == "reset") f.resetNow = true;
  if (r.kind == "ack-in-stream") f.ackInStream = true;
  if (r.kind == "drop-after") f.dropAfter = r.number;
  if (r.kind == "refuse") f.refuse = true;
  if (r.kind == "offline") f.offline = true;
  if (r.kind == "stall-handshake") f.stallHandshake = true;
  if (r.kind == "slow-ack") f.slowAckMs = static_cast<std::uint32_t>(r.number);
  if (r.kind == "no-ack") f.noAck = true;
  // Kept as an absolute ordinal: after 5 received packets, skip-ack=1 stores 6.
  if (r.kind == "skip-ack") f.skipAck.push_back(ackOrdinal + r.number);
  if (r.kind == "silent") f.silent = true;
  if (r.kind == "end-at") f.endAt = r.number;
  if (r.kind == "stray-at") f.strayAt = r.number;
}

bool ClearFault(FaultSet& f, std::string_view kind) {
  const bool all = kind.empty();
  // Without this check an unknown kind would match none of the lines below and still be answered
  // with true.
  if (!all && !Contains(kPlainKinds, kind) && !Contains(kNumberKinds, kind) && kind != "lose" && kind != "restart-at") {
    return false;
  }
  if (all || kind == "lose") f.lose.clear();
  if (all || kind == "restart-at") f.restart.reset();
  if (all || kind == "drop") f.dropNow = false;
  if (all || kind == "reset") f.resetNow = false;
  if (all || kind == "ack-in-stream") f.ackInStream = false;
  if (all || kind == "drop-after") f.dropAfter.reset();
  if (all || kind == "refuse") f.refuse = false;
  if (all || kind == "offline") f.offline = false;
  if (all || kind == "stall-handshake") f.stallHandshake = false;
  if (all || kind == "slow-ack") f.slowAckMs = 0;
  if (all || kind == "no-ack") f.noAck = false;
  if (all || kind == "skip-ack") f.skipAck.clear();
  if (all || kind == "silent") f.silent = false;
  if (all || kind == "end-at") f.endAt.reset();
  if (all || kind == "stray-at") f.strayAt.reset();
  return true;
}

bool AckSuppressed(FaultSet& f, HostKind kind, std::uint64_t ackOrdinal) {
  // Returns before the search, so a skip-ack entry for this packet is not used up here.
  if (f.silent || f.noAck) return true;
  if (kind == HostKind::ParamRead && f.stallHandshake) return true;
  const auto skip = std::find(f.skipAck.begin(), f.skipAck.end(), ackOrdinal);
  if (skip == f.skipAck.end()) return false;
  f.skipAck.erase(skip);
  return true;
}

std::vector<std::string> DescribeFaults(const FaultSet& f) {
  std::vector<std::string> out;
  for (const CounterRange& r : f.lose) out.push_back("lose=" + RangeText(r));
  if (f.restart) out.push_back("restart-at=" + std::to_string(f.restart->at) + ":" + std::to_string(f.restart->to));
  if (f.dropNow) out.push_back("drop");
  if (f.resetNow) out.push_back("reset");
  if (f.ackInStream) out.push_back("ack-in-stream");
  if (f.dropAfter) out.push_back("drop-after=" + std::to_string(*f.dropAfter));
  if (f.refuse) out.push_back("refuse");
  if (f.offline) out.push_back("offline");
  if (f.stallHandshake) out.push_back("stall-handshake");
  if (f.slowAckMs) out.push_back("slow-ack=" + std::to_string(f.slowAckMs));
  if (f.noAck) out.push_back("no-ack");
  // The stored number is absolute, not the relative one given, so the text differs on purpose from
  // the input form, and ParseFault does not accept it.
  for (std::uint64_t ordinal : f.skipAck) out.push_back("skip-ack:ordinal=" + std::to_string(ordinal));
  if (f.silent) out.push_back("silent");
  if (f.endAt) out.push_back("end-at=" + std::to_string(*f.endAt));
  if (f.strayAt) out.push_back("stray-at=" + std::to_string(*f.strayAt));
  return out;
}

}  // namespace vorn::devsim

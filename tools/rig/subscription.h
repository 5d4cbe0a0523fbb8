// Reading the rig's stream: a consumer of its own name (durable: the broker
// keeps its place across restarts of the reader) starting at the stream's
// first message, pushing messages to the reader as they are stored, with
// flow control; acknowledgement by the reader when it has kept a message,
// so nothing acknowledged is ever missing from the reader's file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connection.h"

namespace vorn::rig {

// One message taken from the stream; acknowledged only by Ack.
class StreamMessage {
 public:
  explicit StreamMessage(natsMsg* message) : message_(message) {}
  ~StreamMessage();
  StreamMessage(StreamMessage&& other) noexcept : message_(other.message_) { other.message_ = nullptr; }
  StreamMessage& operator=(StreamMessage&& other) noexcept;
  StreamMessage(const StreamMessage&) = delete;
  StreamMessage& operator=(const StreamMessage&) = delete;

  bool empty() const { return message_ == nullptr; }
  std::string subject() const;
  const std::uint8_t* data() const;
  std::size_t size() const;
  // Tells the broker the message is kept. False when the broker did not
  // take it (it then delivers the message again later). `confirmed`: waits
  // for the broker's answer, so it and the acknowledgements sent before it
  // are with the broker on return (a reader killed afterwards gets none of
  // them again).
  bool Ack(bool confirmed = false);

 private:
  natsMsg* message_;
};

struct ReaderOptions {
  std::string consumer;      // a durable consumer's name; "" an ephemeral one (gone with the reader)
  bool fromNow = false;      // only what is published from now on (else: from the stream's start)
  bool acknowledged = true;  // the reader acknowledges what it kept (else nothing is acknowledged)
  std::string filter;        // a subject of the rig's (e.g. one device's vorn.<rig>.<host>.<device>.*), or all
};

class StreamReader {
 public:
  // Throws RigError (no such rig: its stream is missing).
  StreamReader(Connection& connection, const std::string& rig, const ReaderOptions& options);
  StreamReader(Connection& connection, const std::string& rig, const std::string& consumer)
      : StreamReader(connection, rig, ReaderOptions{consumer, false, true, ""}) {}
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Up to `batch` messages, waiting up to `timeoutMs` for the first; none
  // on a time-out or while the broker is away.
  std::vector<StreamMessage> Fetch(int batch, int timeoutMs);
  // Removes the consumer from the broker (a durable one made for this
  // reader alone, at its clean end).
  void Forget();
  // Messages the stream holds beyond the consumer's place (-1 unknown).
  std::int64_t Pending() const;
  const std::string& lastError() const { return lastError_; }
  // The durable consumer existed and had delivered messages: this reader
  // goes on where an earlier one of the name left off (the runs begun
  // before may have their descriptions before that place).
  bool resumed() const { return resumed_; }

 private:
  natsSubscription* subscription_ = nullptr;
  std::string lastError_;
  bool resumed_ = false;
};

// The last message the rig's stream holds on `subject` (a device's .meta:
// its description), or an empty message when none.
StreamMessage LastMessageOn(Connection& connection, const std::string& rig, const std::string& subject);

// Messages as they are published, not kept by the broker for this reader
// (the status subjects, a live view): what comes while the reader is slow
// is dropped and counted.
class LiveSubscription {
 public:
  LiveSubscription(Connection& connection, const std::string& subject);
  ~LiveSubscription();
  LiveSubscription(const LiveSubscription&) = delete;
  LiveSubscription& operator=(const LiveSubscription&) = delete;

  // The next message within `timeoutMs`, or an empty one (data() null).
  StreamMessage Next(int timeoutMs);
  std::int64_t dropped() const;

 private:
  natsSubscription* subscription_ = nullptr;
};

// The newest message the rig's stream holds on `subject` (a device's .meta:
// its description, for a reader that starts from now), or an empty one
// when it holds none or the broker did not answer.
StreamMessage LastMessage(Connection& connection, const std::string& rig, const std::string& subject);

}  // namespace vorn::rig

// Reading the rig's stream: a pull consumer of its own name (durable: the
// broker keeps its place across restarts of the reader) starting at the
// stream's first message, acknowledgement by the reader when it has kept a
// message, so nothing acknowledged is ever missing from the reader's file.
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

  std::string subject() const;
  const std::uint8_t* data() const;
  std::size_t size() const;
  // Tells the broker the message is kept. False when the broker did not
  // take it (it then delivers the message again later).
  bool Ack();

 private:
  natsMsg* message_;
};

class StreamReader {
 public:
  // `consumer` names a durable consumer; "" an ephemeral one (gone with
  // the reader). Throws RigError (no such rig: its stream is missing).
  StreamReader(Connection& connection, const std::string& rig, const std::string& consumer);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Up to `batch` messages, waiting up to `timeoutMs` for the first; none
  // on a time-out or while the broker is away.
  std::vector<StreamMessage> Fetch(int batch, int timeoutMs);
  // Messages the stream holds beyond the consumer's place (-1 unknown).
  std::int64_t Pending() const;
  const std::string& lastError() const { return lastError_; }

 private:
  natsSubscription* subscription_ = nullptr;
  std::string lastError_;
};

}  // namespace vorn::rig

#include "subscription.h"

#include "subjects.h"

namespace vorn::rig {

namespace {

constexpr std::int64_t kAckWaitNs = 30'000'000'000;
constexpr std::int64_t kMaxAckPending = 65536;
constexpr std::int64_t kHeartbeatNs = 5'000'000'000;
// What the client may hold for the reader: above what the broker hands out
// unacknowledged, so a slow reader is paused by the broker, never dropped.
constexpr int kPendingMessages = static_cast<int>(kMaxAckPending) + 4096;
constexpr int kPendingBytes = 1 << 30;

// A durable consumer of an earlier reader that ended with messages taken
// but not acknowledged (a recorder killed between its fetch and its file)
// would hand those out again only after the acknowledgement wait, behind
// later ones. Made again from just past its acknowledgement floor, it
// hands them out first, in the stream's order.
void ResumeAfterAckFloor(Connection& connection, const std::string& stream, const std::string& consumer,
                         jsConsumerConfig& config, bool& resumed) {
  jsConsumerInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_GetConsumerInfo(&info, connection.jetStream(), stream.c_str(), consumer.c_str(), nullptr, &code) != NATS_OK)
    return;
  resumed = info->Delivered.Consumer > 0;
  const std::uint64_t floor = info->AckFloor.Stream;
  const bool delivered = info->Delivered.Stream > 0;
  jsConsumerInfo_Destroy(info);
  // Made again in every case: the consumer then delivers to this reader
  // alone, whatever the earlier reader's delivery was.
  if (js_DeleteConsumer(connection.jetStream(), stream.c_str(), consumer.c_str(), nullptr, &code) != NATS_OK) return;
  if (!delivered) return;
  config.DeliverPolicy = js_DeliverByStartSequence;
  config.OptStartSeq = floor + 1;
}

}  // namespace

StreamMessage::~StreamMessage() {
  if (message_ != nullptr) natsMsg_Destroy(message_);
}

StreamMessage& StreamMessage::operator=(StreamMessage&& other) noexcept {
  if (this != &other) {
    if (message_ != nullptr) natsMsg_Destroy(message_);
    message_ = other.message_;
    other.message_ = nullptr;
  }
  return *this;
}

std::string StreamMessage::subject() const {
  const char* s = natsMsg_GetSubject(message_);
  return s != nullptr ? s : "";
}

const std::uint8_t* StreamMessage::data() const {
  return reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(message_));
}

std::size_t StreamMessage::size() const { return static_cast<std::size_t>(natsMsg_GetDataLength(message_)); }

bool StreamMessage::Ack(bool confirmed) {
  return (confirmed ? natsMsg_AckSync(message_, nullptr, nullptr) : natsMsg_Ack(message_, nullptr)) == NATS_OK;
}

StreamReader::StreamReader(Connection& connection, const std::string& rig, const ReaderOptions& reader) {
  const std::string stream = StreamName(rig);
  const std::string subjects = reader.filter.empty() ? "vorn." + rig + ".*.*.*" : reader.filter;
  const std::string& consumer = reader.consumer;
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = stream.c_str();
  options.ManualAck = true;
  options.Config.DeliverPolicy = reader.fromNow ? js_DeliverNew : js_DeliverAll;
  options.Config.AckPolicy = reader.acknowledged ? js_AckExplicit : js_AckNone;
  if (reader.acknowledged) {
    options.Config.AckWait = kAckWaitNs;
    options.Config.MaxAckPending = kMaxAckPending;
    options.Config.MaxDeliver = -1;
  }
  // Pushed to the reader as they are stored (a pull of its own for each
  // batch cost a round trip, and under load the broker answered some
  // late); flow control keeps the broker from running ahead of it.
  options.Config.FlowControl = true;
  options.Config.Heartbeat = kHeartbeatNs;
  if (!consumer.empty()) {
    ResumeAfterAckFloor(connection, stream, consumer, options.Config, resumed_);
    options.Config.Durable = consumer.c_str();
  }
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status =
      js_SubscribeSync(&subscription_, connection.jetStream(), subjects.c_str(), nullptr, &options, &code);
  if (status == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
    throw NoSuchRig("the broker at " + connection.where() + " holds no rig '" + rig + "' (no stream " + stream +
                    "): start a publisher of the rig first");
  }
  if (status != NATS_OK) throw RigError(StatusText("reading the stream " + stream, status, code));
  natsSubscription_SetPendingLimits(subscription_, kPendingMessages, kPendingBytes);
}

StreamReader::~StreamReader() {
  if (subscription_ != nullptr) natsSubscription_Destroy(subscription_);
}

std::vector<StreamMessage> StreamReader::Fetch(int batch, int timeoutMs) {
  std::vector<StreamMessage> taken;
  // The first within the wait, then what has come already, up to `batch`.
  natsMsg* message = nullptr;
  const natsStatus status = natsSubscription_NextMsg(&message, subscription_, timeoutMs);
  if (status != NATS_OK) {
    if (status != NATS_TIMEOUT) lastError_ = StatusText("reading", status);
    return taken;
  }
  taken.emplace_back(message);
  int queued = 0;
  if (natsSubscription_GetPending(subscription_, &queued, nullptr) != NATS_OK) return taken;
  for (int i = 0; i < queued && static_cast<int>(taken.size()) < batch; ++i) {
    message = nullptr;
    if (natsSubscription_NextMsg(&message, subscription_, 1) != NATS_OK) break;
    taken.emplace_back(message);
  }
  return taken;
}

void StreamReader::Forget() {
  if (subscription_ == nullptr) return;
  natsSubscription_Unsubscribe(subscription_);
}

std::int64_t StreamReader::Pending() const {
  jsConsumerInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (natsSubscription_GetConsumerInfo(&info, subscription_, nullptr, &code) != NATS_OK) return -1;
  const std::int64_t pending = static_cast<std::int64_t>(info->NumPending + info->NumAckPending);
  jsConsumerInfo_Destroy(info);
  return pending;
}

StreamMessage LastMessageOn(Connection& connection, const std::string& rig, const std::string& subject) {
  natsMsg* message = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_GetLastMsg(&message, connection.jetStream(), StreamName(rig).c_str(), subject.c_str(), nullptr, &code) !=
      NATS_OK)
    return StreamMessage(nullptr);
  return StreamMessage(message);
}

LiveSubscription::LiveSubscription(Connection& connection, const std::string& subject) {
  const natsStatus status = natsConnection_SubscribeSync(&subscription_, connection.nats(), subject.c_str());
  if (status != NATS_OK) throw RigError(StatusText("subscribing to " + subject, status));
  natsSubscription_SetPendingLimits(subscription_, 65536, 256 * 1024 * 1024);
}

LiveSubscription::~LiveSubscription() {
  if (subscription_ != nullptr) {
    natsSubscription_Unsubscribe(subscription_);
    natsSubscription_Destroy(subscription_);
  }
}

StreamMessage LiveSubscription::Next(int timeoutMs) {
  natsMsg* message = nullptr;
  if (natsSubscription_NextMsg(&message, subscription_, timeoutMs) != NATS_OK) return StreamMessage(nullptr);
  return StreamMessage(message);
}

std::int64_t LiveSubscription::dropped() const {
  int64_t dropped = 0;
  return natsSubscription_GetDropped(subscription_, &dropped) == NATS_OK ? dropped : -1;
}

StreamMessage LastMessage(Connection& connection, const std::string& rig, const std::string& subject) {
  natsMsg* message = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const std::string stream = StreamName(rig);
  if (js_GetLastMsg(&message, connection.jetStream(), stream.c_str(), subject.c_str(), nullptr, &code) != NATS_OK) {
    return StreamMessage(nullptr);
  }
  return StreamMessage(message);
}

}  // namespace vorn::rig

/*
 * Opens the rig's broker connection, makes sure its stream exists and supplies the clocks and
 * error texts used with them. SettingsFor checks the URL and gathers the credentials, the
 * Connection constructor turns these settings into NATS options and connects, and EnsureStream
 * then works through the connection's JetStream context. Failures of these steps end as a RigError
 * whose text is built from the client library's status.
 */
#include "connection.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "subjects.h"

namespace vorn::rig {

namespace {

constexpr std::int64_t kConnectTimeoutMs = 5000;
constexpr std::int64_t kReconnectWaitMs = 250;
constexpr std::int64_t kPingIntervalMs = 2000;

// Frees a natsOptions on every path.
struct OptionsHolder {
  natsOptions* options = nullptr;
  ~OptionsHolder() {
    if (options != nullptr) natsOptions_Destroy(options);
  }
};

// Throwing from here inside the Connection constructor still frees the options, since
// OptionsHolder is a finished local by then.
void Require(natsStatus status, const std::string& what) {
  if (status != NATS_OK) throw RigError(StatusText(what, status));
}

// An unset variable and an empty one give the same result, and the connection then leaves that
// setting out.
std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// What a failed first connect means to the user.
std::string ConnectFailure(natsStatus status, const std::string& where) {
  if (status == NATS_CONNECTION_AUTH_FAILED || status == NATS_NOT_PERMITTED) {
    return "the broker at " + where +
           " refused the credentials (authorization violation): check --creds or VORN_RIG_USER and "
           "VORN_RIG_PASSWORD";
  }
  if (status == NATS_NO_SERVER || status == NATS_TIMEOUT) {
    return "no broker answers at " + where + " (" + natsStatus_GetText(status) + ")";
  }
  return StatusText("connecting to " + where, status);
}

}  // namespace

std::int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The seconds are widened before the multiplication: 5 s and 7 ns give 5000000007.
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The library keeps its last error per thread, so call this on the thread of the failed call and
// before another NATS call replaces the detail. The detail is left out when it only repeats the
// status text.
std::string StatusText(const std::string& what, natsStatus status, jsErrCode code) {
  std::string text = what + ": " + natsStatus_GetText(status);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail != nullptr && *detail != '\0' && std::string_view(detail) != natsStatus_GetText(status)) {
    text += std::string(" (") + detail + ")";
  }
  if (code != 0) text += " [JetStream error " + std::to_string(static_cast<int>(code)) + "]";
  return text;
}

ConnectSettings SettingsFor(const std::string& url, const std::string& credsFile, const std::string& tlsCa,
                            const std::string& clientName) {
  const bool plain = url.rfind("nats://", 0) == 0;
  const bool tls = url.rfind("tls://", 0) == 0;
  if (!plain && !tls) throw RigError("the broker's URL must begin nats:// or tls://");
  const std::string rest = url.substr(plain ? 7 : 6);
  const std::size_t at = rest.find('@');
  if (at != std::string::npos && rest.substr(0, at).find(':') != std::string::npos) {
    throw RigError(
        "the broker's URL holds a password: give it in VORN_RIG_PASSWORD (and the user in VORN_RIG_USER) "
        "instead, so it shows in no process list or log");
  }
  ConnectSettings s;
  s.url = url;
  s.credsFile = credsFile;
  s.tlsCa = tlsCa;
  s.user = EnvironmentValue("VORN_RIG_USER");
  s.password = EnvironmentValue("VORN_RIG_PASSWORD");
  s.clientName = clientName;
  return s;
}

// A constructor that throws gets no destructor call, so whatever was opened before a failure must
// be released here.
Connection::Connection(const ConnectSettings& settings) {
  const std::string url = settings.url;
  const std::size_t scheme = url.find("://");
  const std::size_t at = url.find('@');
  where_ = at == std::string::npos ? url : url.substr(0, scheme + 3) + url.substr(at + 1);
  OptionsHolder o;
  Require(natsOptions_Create(&o.options), "preparing the connection");
  Require(natsOptions_SetURL(o.options, url.c_str()), "the broker's URL");
  Require(natsOptions_SetTimeout(o.options, kConnectTimeoutMs), "the connect time-out");
  // A negative limit means no end to the attempts.
  Require(natsOptions_SetMaxReconnect(o.options, -1), "reconnecting");
  Require(natsOptions_SetReconnectWait(o.options, kReconnectWaitMs), "reconnecting");
  Require(natsOptions_SetPingInterval(o.options, kPingIntervalMs), "the ping interval");
  // With pings every 2 seconds, a broker that vanishes without closing the socket is noticed
  // within seconds, not only when TCP gives up.
  Require(natsOptions_SetMaxPingsOut(o.options, 2), "the ping interval");
  // Nothing waits in the client's own buffer while the broker is away: a
  // publish then fails and the block stays in the spool, which is bounded
  // and reports what it cannot hold.
  Require(natsOptions_SetReconnectBufSize(o.options, 0), "the reconnect buffer");
  if (!settings.clientName.empty()) Require(natsOptions_SetName(o.options, settings.clientName.c_str()), "the name");
  if (!settings.credsFile.empty()) {
    Require(natsOptions_SetUserCredentialsFromFiles(o.options, settings.credsFile.c_str(), nullptr),
            "the credentials file " + settings.credsFile);
  }
  // The password is passed on only together with a user.
  if (!settings.user.empty()) {
    Require(natsOptions_SetUserInfo(o.options, settings.user.c_str(), settings.password.c_str()), "the user");
  }
  if (!settings.tlsCa.empty() || url.rfind("tls://", 0) == 0) {
    Require(natsOptions_SetSecure(o.options, true), "TLS");
    if (!settings.tlsCa.empty()) {
      Require(natsOptions_LoadCATrustedCertificates(o.options, settings.tlsCa.c_str()),
              "the CA file " + settings.tlsCa);
    }
  }
  const natsStatus status = natsConnection_Connect(&nc_, o.options);
  if (status != NATS_OK) throw RigError(ConnectFailure(status, where_));
  if (natsConnection_JetStream(&js_, nc_, nullptr) != NATS_OK) {
    natsConnection_Destroy(nc_);
    nc_ = nullptr;
    throw RigError("the broker at " + where_ + " offers no JetStream");
  }
}

Connection::~Connection() {
  // The JetStream context was made from the connection, so it goes first.
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
}

// A snapshot: it is false while the library is reconnecting, and may change right after the call.
bool Connection::connected() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

// Looks the stream up, creates it if missing, and looks again if creation fails, so publishers
// that start together can all succeed.
void EnsureStream(Connection& connection, const std::string& rig, const StreamSettings& settings) {
  const std::string name = StreamName(rig);
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&info, connection.jetStream(), name.c_str(), nullptr, &code);
  if (status == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return;
  }
  // Only a definite "not found" leads to creation; a time-out or refusal says nothing about
  // whether the stream exists.
  if (status != NATS_NOT_FOUND) throw RigError(StatusText("looking up the stream " + name, status, code));
  // Data, descriptions and status of every host and device of the rig.
  const std::string subjects = "vorn." + rig + ".*.*.*";
  // The config stores bare pointers to this list and to `name`, so both must live until
  // js_AddStream returns. For the rig "lab" the subject is "vorn.lab.*.*.*", which matches exactly
  // three further tokens.
  const char* list[] = {subjects.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = name.c_str();
  config.Subjects = list;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Discard = js_DiscardNew;
  config.MaxBytes = settings.maxBytes;
  config.Duplicates = settings.duplicateWindowNs;
  // Clears the code the failed lookup may have left, so that a later message reports creation
  // alone.
  code = static_cast<jsErrCode>(0);
  status = js_AddStream(&info, connection.jetStream(), &config, nullptr, &code);
  if (info != nullptr) jsStreamInfo_Destroy(info);
  info = nullptr;
  if (status == NATS_OK) return;
  // Another publisher of the rig may have made it in the meantime (the
  // broker then answers that the name or the subjects are taken).
  const jsErrCode added = code;
  if (js_GetStreamInfo(&info, connection.jetStream(), name.c_str(), nullptr, &code) == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return;
  }
  // The second lookup overwrote `code`, while `status` still holds the creation's result;
  // restoring it makes both describe the same failure.
  code = added;
  if (code == JSInsufficientResourcesErr || code == JSStorageResourcesExceededErr) {
    throw RigError("the broker has no room for the stream " + name + " of " + std::to_string(settings.maxBytes) +
                   " bytes (its JetStream storage limit is lower): give a smaller --stream-bytes, or the broker "
                   "more storage");
  }
  throw RigError(StatusText("creating the stream " + name, status, code));
}

}  // namespace vorn::rig

// A connection to the rig's broker (NATS with JetStream) and the rig's
// stream. Credentials come from a file (--creds), the CA of a TLS broker
// from a file (--tls-ca), a user and password from the environment
// (VORN_RIG_USER, VORN_RIG_PASSWORD): never from a command line, and no
// message here repeats a secret. A URL that carries a password is refused.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vorn::rig {

class RigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The broker holds no stream of the rig (no publisher of it has run yet).
class NoSuchRig : public RigError {
 public:
  using RigError::RigError;
};

struct ConnectSettings {
  std::string url;        // nats://HOST:PORT (tls://... for TLS)
  std::string credsFile;  // a NATS credentials file, or empty
  std::string tlsCa;      // a CA certificate file, or empty
  std::string user;       // from the environment, or empty
  std::string password;
  std::string clientName;  // shown in the broker's connection list
};

// The settings of `url` and the files, with the user and password from
// VORN_RIG_USER and VORN_RIG_PASSWORD. Throws RigError for a URL that holds
// a password or is not nats:// or tls://.
ConnectSettings SettingsFor(const std::string& url, const std::string& credsFile, const std::string& tlsCa,
                            const std::string& clientName);

class Connection {
 public:
  // Connects once (a broker that refuses or is not there is an error now);
  // later drops reconnect without end, every quarter second. Throws
  // RigError with what went wrong in words.
  explicit Connection(const ConnectSettings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  natsConnection* nats() const { return nc_; }
  jsCtx* jetStream() const { return js_; }
  bool connected() const;
  // The URL without its user part, for messages.
  const std::string& where() const { return where_; }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  std::string where_;
};

struct StreamSettings {
  std::int64_t maxBytes = std::int64_t{8} << 30;  // the stream's byte limit
  std::int64_t duplicateWindowNs = 120'000'000'000;
};

// Creates the rig's stream if missing: every subject of the rig, file
// storage, Discard=New with the byte limit (a full stream refuses new
// messages instead of dropping old ones unseen), the duplicate window for
// message ids. An existing stream is used as it is. Throws RigError.
void EnsureStream(Connection& connection, const std::string& rig, const StreamSettings& settings);

// "what: status text (the broker's words)" for a failed call.
std::string StatusText(const std::string& what, natsStatus status, jsErrCode code = static_cast<jsErrCode>(0));

// Host time now, ns since 1970 (UTC).
std::int64_t WallClockNs();
// The host's monotonic clock now, ns: the clock of the blocks' times.
std::int64_t MonotonicNs();

}  // namespace vorn::rig

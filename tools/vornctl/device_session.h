// One open device: opened through Open's modes as an application does, and
// closed when the session goes, on every path.
#pragma once

#include <vorn/vorn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "family_api.h"

namespace vornctl {

// Time-outs of the calls vornctl makes (milliseconds). Open waits up to the
// link time-out for the link and as long again for the data threads.
inline constexpr std::int32_t kLinkTimeoutMs = 10000;
inline constexpr std::int32_t kCommandTimeoutMs = 1000;

// How the session gets to an open device.
enum class OpenSteps {
  // Switch the family on, discover and open, each step reported on `log`:
  // the demo's way.
  Explicit,
  // Open; switch the family on only when it is off, and discover only when
  // the slot holds no device yet, so devices other programs have open keep
  // their slots.
  AsNeeded,
};

class DeviceSession {
 public:
  // Opens device `number`. Throws CallFailed.
  DeviceSession(const FamilyApi& api, int number, OpenSteps steps, std::FILE* log = nullptr);
  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  const FamilyApi& api() const { return api_; }
  int number() const { return number_; }

  // GetData. Throws CallFailed.
  DeviceData Record() const;
  // Throws CallFailed unless `code` is ResultOk.
  void Check(const std::string& operation, std::uint32_t code) const;
  // Closes now (the destructor then does nothing). Throws CallFailed.
  void Close();

 private:
  const FamilyApi& api_;
  int number_;
  bool open_ = false;
};

// Starts the sides of an open device and, should the work end by an
// exception, stops them when it goes: no way out leaves the device running.
class DeviceRun {
 public:
  explicit DeviceRun(const DeviceSession& session) : session_(session) {}
  ~DeviceRun();
  DeviceRun(const DeviceRun&) = delete;
  DeviceRun& operator=(const DeviceRun&) = delete;

  // Start with ioSelect `side`: 0 the input side, 1 the output side.
  // Throws CallFailed.
  void Start(std::uint16_t side);
  // An input Stop, which stops both sides. Throws CallFailed.
  void Stop();

 private:
  const DeviceSession& session_;
  bool running_ = false;
};

// The family's switch and discovery, as `vornctl discover` and the opening
// steps run them. Throw CallFailed.
void SwitchFamilyOn(const FamilyApi& api);
void Discover(const FamilyApi& api);

// What the device reports about itself, for `info` and the demo.
void PrintDevice(std::FILE* out, const FamilyApi& api, int number, const DeviceData& record);

// A record's zero-terminated text field as a string, without trailing spaces.
std::string TextField(const char* field, std::size_t size);

// The enabled input channels of a record, in ascending order.
std::vector<int> EnabledChannels(const DeviceData& record);

// The value of one code step of input channel `channel`, in volts.
double ChannelResolution(const DeviceData& record, int channel);

}  // namespace vornctl

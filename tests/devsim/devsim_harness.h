// A scripted host for the device simulator, written from the simulated-radio
// contract and the wire protocol (not from the simulator's sources): it
// starts a real vorn-devsim process in a temp directory of its own, reads
// the device files, connects with the VSIM handshake and exchanges 512-byte
// packets over plain sockets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json_value.h"

namespace devsim_test {

// Upper bound of every wait for something the simulator must do; reached
// only when it fails to do it. Tables of cases stop at the first failing
// case (`if (HasFailure()) break;`), so that a broken simulator fails a
// test in about one kPatience rather than one per case.
inline constexpr std::chrono::milliseconds kPatience{5000};

// One 512-byte packet: 256 little-endian words w0..w255, or 128 double
// words d0..d127.
struct Wire {
  std::array<std::uint8_t, 512> bytes{};

  std::uint16_t w(std::size_t i) const { return static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8); }
  std::uint32_t d(std::size_t i) const { return w(2 * i) | static_cast<std::uint32_t>(w(2 * i + 1)) << 16; }
  std::uint64_t q(std::size_t i) const { return d(i) | static_cast<std::uint64_t>(d(i + 1)) << 32; }
  float floatAt(std::size_t byte) const {
    const std::uint32_t bits = d(byte / 4);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  void setW(std::size_t i, std::uint16_t v) {
    bytes[2 * i] = static_cast<std::uint8_t>(v);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  void setD(std::size_t i, std::uint32_t v) {
    setW(2 * i, static_cast<std::uint16_t>(v));
    setW(2 * i + 1, static_cast<std::uint16_t>(v >> 16));
  }
  bool isAck() const { return d(0) == 0 && d(126) == 0x00020001; }
  bool isEnd() const {
    for (std::uint8_t b : bytes) {
      if (b) return false;
    }
    return true;
  }
  // A SamplePacket: a non-zero d126 and not an acknowledgement.
  bool isSample() const { return d(126) != 0 && !isAck(); }
  std::uint64_t counter() const { return q(126); }
};

Wire ParamReadRequest();
// A parameter write with the given run values and configuration words
// (word index -> value).
Wire ParamWrite(std::uint16_t inputRun, std::uint16_t outputRun,
                const std::map<std::size_t, std::uint16_t>& words = {});
// A raw command whose words w0.. are `words`, the rest 0.
Wire Command(const std::vector<std::uint16_t>& words);
Wire OutputPacket(std::uint16_t sequence);

// The first index k at which packet `p` (with counter `c`) differs from the
// documented waveform, or -1 when all 252 samples match.
int WaveformMismatch(const Wire& p);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The key=value lines of a device file, or nothing if it cannot be read.
std::optional<std::map<std::string, std::string>> ReadDeviceFile(const std::string& path);

// A running vorn-devsim.
class SimProcess {
 public:
  // Starts it with `args` (the radio, control and report options are
  // added: everything in `dir`) and waits until the device files of
  // `addresses` are there. Fails the test (and leaves running() false)
  // when it does not come up.
  // With `addControl` false the control socket is left at its default
  // place in the radio directory.
  SimProcess(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> addresses,
             bool addControl = true);
  // Ends a simulator still running with SIGTERM and fails the test unless
  // it exits cleanly: whatever the test sent it, it must have survived.
  ~SimProcess();

  bool running() const { return pid_ > 0; }
  const std::string& radio() const { return radio_; }
  const std::string& controlPath() const { return control_; }
  const std::string& reportPath() const { return report_; }
  std::string devicePath(const std::string& address) const { return radio_ + "/" + address + ".device"; }
  std::uint16_t port(const std::string& address) const;

  // Sends a signal and waits for the exit code (-1: killed after kPatience).
  int StopWith(int signal);
  int WaitExit();

  // One control line and its answer ("" when the channel failed).
  std::string Control(const std::string& line) const;
  std::optional<JsonValue> Report() const;
  // The report of device `index`, once `ready` holds for it (fails the
  // test after kPatience).
  JsonValue WaitForDevice(std::size_t index, const std::function<bool(const JsonValue&)>& ready) const;

 private:
  std::string radio_, control_, report_, stderr_;
  int pid_ = -1;
};

// Runs vorn-devsim with `args` to its end; answers its exit code and stderr.
struct RunResult {
  int exitCode = -1;
  std::string standardError;
  std::string standardOutput;
};
RunResult RunToExit(const TempDir& dir, const std::vector<std::string>& args);

// The host end of one connection to a device.
class HostLink {
 public:
  // Connects to 127.0.0.1:port; `connected()` tells whether it worked and
  // `connectErrno()` why not.
  explicit HostLink(std::uint16_t port);
  ~HostLink();
  bool connected() const { return fd_ >= 0; }
  int connectErrno() const { return connectErrno_; }

  // Sends "VSIM" + passkey and answers the device's byte (0 if none came).
  char Handshake(const std::string& passkey = "7193") { return Hello("VSIM" + passkey); }
  // Sends `bytes` as the handshake and answers the device's byte.
  char Hello(const std::string& bytes);
  void Send(const Wire& p);
  void SendBytes(const void* data, std::size_t size);
  // Sends `p` and answers whether the device took it; false once it has
  // closed the link or has not taken it within kPatience.
  bool TrySend(const Wire& p);
  // The next packet, or nothing when none comes within kPatience or the
  // link closes. Once a wait has run out, every later one gives up at
  // once: a test of a broken simulator fails in one kPatience, not in one
  // per packet it expected.
  std::optional<Wire> Receive();
  // Fails the test when no packet comes.
  Wire Expect();
  // The next packet that is not a SamplePacket, skipping samples on the way
  // (kept in `samples` when given); fails the test when none comes within
  // kPatience in all.
  Wire ExpectSkippingSamples(std::vector<Wire>* samples = nullptr);
  // Whether the device closes the link (read answers 0 or an error) before
  // sending anything more; waits up to kPatience.
  bool ClosesWithoutMore();
  // Whether the device closes the link within kPatience; what it sends
  // before is read and dropped.
  bool ClosesSoon();
  // How the link ended once a read found it closed: 0 for an orderly end of
  // stream, else the read's errno (ECONNRESET for a reset).
  int endErrno() const { return endErrno_; }
  std::size_t BytesWaiting() const;
  void Close();

 private:
  enum class Read { Done, TimedOut, Closed };
  Read ReadExactly(std::uint8_t* out, std::size_t size, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  int connectErrno_ = 0;
  bool timedOut_ = false;  // a wait ran out
  bool closed_ = false;    // the device closed the link
  int endErrno_ = 0;
};

// A link that has made the host side of a connection's two-packet
// handshake: parameter read (answered), parameter write with run values
// 0/0 (answered).
struct Session {
  explicit Session(std::uint16_t port);
  HostLink link;
  Wire reply;  // the answer to the parameter read
  bool ok = false;
};

// The opening of most tests: a simulator started with `args` (which describe
// one device at `address`) and a host session on that device that has read
// its parameters. Not ok() when either failed.
struct DeviceUnderTest {
  DeviceUnderTest(std::vector<std::string> args, const std::string& address);
  bool ok() const { return sim.running() && session.ok; }
  TempDir dir;
  SimProcess sim;
  Session session;
};

// Starts the stream with a parameter write (1, 0) and checks its
// acknowledgement; answers false when it did not come.
bool StartStream(HostLink& link);
// Stops with (-1, -1): answers the samples read until the EndPacket, and
// checks that the acknowledgement follows it.
std::vector<Wire> StopStream(HostLink& link);

}  // namespace devsim_test

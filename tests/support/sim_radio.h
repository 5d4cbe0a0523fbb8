// The simulated radio of a test process: its directory (every test process
// gets one of its own, see test_main.cpp), device files, a device the test
// plays itself over loopback, and real vorn-devsim processes.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {

// Upper bound of every wait for a peer; reached only when something fails.
inline constexpr int kPeerPatienceMs = 10000;

// This process's radio directory: VORN_TEST_RADIO where the library reaches
// the devices another way (the devices register there all the same), else
// VORN_BTH_SIM.
std::string RadioDirectory();

// "0000000000AB": the device-file form of a 48-bit address.
std::string AddressText(std::uint64_t address);

// Registers a device in this process's radio directory.
void WriteDeviceFile(std::uint64_t address, std::uint32_t classOfDevice, std::uint16_t port,
                     const std::string& name = "");

using Packet = std::array<std::uint8_t, 512>;

// A device played by the test: a loopback listener that accepts one
// connection, answers the connect handshake and then exchanges 512-byte
// packets. Every wait is bounded by kPeerPatienceMs.
class LoopbackPeer {
 public:
  // Listens and registers itself as `address`; `accept` decides the answer
  // to the handshake.
  LoopbackPeer(std::uint64_t address, std::uint32_t classOfDevice, bool accept = true);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const { return port_; }

  // Waits for the host's connection and handshake; false when none came.
  // `passkey` receives the four characters the host sent.
  bool AwaitHost(std::string* passkey = nullptr);
  void Send(const Packet& packet);
  // The next packet from the host; false when none came in time.
  bool Receive(Packet& packet);
  // Whether the host has sent something (or ended the connection) within
  // `ms` milliseconds.
  bool Readable(int ms);
  // Closes the connection (the host then reads 0).
  void CloseConnection();
  // Resets the connection: the host's next send and read fail at once.
  void ResetConnection();

 private:
  bool ReadExactly(std::uint8_t* out, std::size_t size);
  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
  bool accept_;
};

// The --device description of a vorn-devsim device of `family` ("4848" or
// "osc") at `address` (12 hex digits), with `extra` keys ("name=...,rate=...").
std::string DevsimDevice(const char* family, const char* address, const std::string& extra = "");

// A running vorn-devsim serving `devices` (their --device descriptions) in this
// process's radio directory; stopped (SIGTERM) when destroyed.
class DevsimProcess {
 public:
  explicit DevsimProcess(const std::vector<std::string>& devices, const std::vector<std::string>& options = {});
  ~DevsimProcess();
  DevsimProcess(const DevsimProcess&) = delete;
  DevsimProcess& operator=(const DevsimProcess&) = delete;

  // Whether it came up: every device file is there.
  bool running() const { return pid_ > 0; }

  // One line on the simulator's control channel and its answer line ("" when
  // the channel failed): "fault ...", "clear ...", "set ...", "report".
  std::string Control(const std::string& line) const;

 private:
  pid_t pid_ = -1;
  std::string control_;
};

}  // namespace vorn::testing

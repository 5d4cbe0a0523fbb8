// The shared part of vorn_win32_acquisition_client: vorn.dll (32-bit or
// 64-bit, as the program is built) under Wine against the Linux vorn-devsim,
// through the simulated radio (VORN_BTH_SIM, set by with-devsim). The program
// runs one scenario, named by its first argument; each scenario source lists
// its own (and the second processes they start). Checks are those of
// win32_check.h: the exit status is 0 when every check passed.
//
// A 64-bit program first takes the address space below 4 GiB (all but a hole
// for the device's views), so that the addresses the record answers are
// below 4 GiB only because the library put them there.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn/vorn.h"
#include "win32_check.h"
#include "win32_process.h"

namespace vorn::win32test {

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
constexpr std::uint32_t kSamples = 252;
constexpr bool kWide = sizeof(void*) == 8;
// Bound of the waits between two processes; reached only on a failure.
constexpr DWORD kPatienceMs = 30000;

// A scenario: the mode that names it on the command line, and its run, given
// the program's second argument as a Windows path (empty when there is none).
struct Scenario {
  const wchar_t* mode;
  int (*run)(const std::wstring& argument);
};

std::vector<Scenario> AcquisitionScenarios();
std::vector<Scenario> CommandScenarios();
std::vector<Scenario> ProcessDeathScenarios();
std::vector<Scenario> OwnerCloseScenarios();
std::vector<Scenario> WidthScenarios();
std::vector<Scenario> TwoDeviceScenarios();

// Leaves a 64-bit process a hole below 4 GiB for the views of `devices`
// devices; the rest stays taken while the program runs.
void CrowdBelow4GiB(std::size_t devices = 1);

// The family switched on and the devices found assigned to the slots in
// this process's own table.
void SwitchOnAndDiscover();
// SwitchOnAndDiscover, then the first open of slot 0.
void SwitchOnAndOpen(std::int32_t commandTimeout = kTimeout);

DeviceData Record(int slot = 0);
// The input ring of the slot as this process maps it; null if Buffer fails.
const std::uint16_t* InputRing(int slot = 0);

// Whether the `count` samples behind the write position are those of the
// packets up to the last one counted, without a break, of the device whose
// waveform is shifted by `offset`.
bool RingHoldsWaveform(const std::uint16_t* ring, const DeviceData& record, std::uint32_t count,
                       std::uint16_t offset = 0);

// Until the slot has counted `packets` packets; bounded by 20 s, reached
// only on a failure, however loaded the machine.
bool AwaitPackets(std::uint64_t packets, int slot = 0);

// The slot's input: channels `mask` on, a ring of `ringLength` samples, and
// acquisition started.
void ConfigureAndStart(int slot, std::uint32_t mask, std::uint32_t ringLength);
// Stops the slot's input and checks that its ring of `ringLength` samples is
// full of its own device's waveform (shifted by `offset`).
void StopAndCheckRing(int slot, std::uint32_t ringLength, std::uint16_t offset = 0);

// Signals the named event another process of the test made and waits on.
void SignalNamed(const wchar_t* name);

// The part of a second process that attaches to slot 0 while the first holds
// it: opens the two events the first made, attaches, signals `attached`,
// waits for `go`, runs `then` and closes.
int AttachUntilTold(const wchar_t* attached, const wchar_t* go, void (*then)());

}  // namespace vorn::win32test

/*
 * Turns the library's result codes into messages that name the failure and say what to do about
 * it, and turns exceptions into exit codes. Check and CallFailed build one sentence from the
 * operation, the device, ResultText and ResultAdvice. The operation's name is part of the lookup,
 * because the same code can mean different things for different calls. ReportFailure is the last
 * stop, where main prints the message and gets its exit code.
 */
#include "results.h"

#include <vorn/vorn_names.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "interrupt.h"

namespace vornctl {

namespace {

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
  return text;
}

// Codes below 0x100 that are not VornResult values: their meaning depends
// on the operation that answered them.
const char* SmallCodeMeaning(std::uint32_t code, const std::string& operation) {
  // The operation is compared by its exact name, so callers must pass these spellings or the code
  // is reported without its meaning.
  if (operation == "PutInfo" && code == VornPutInfoBadInputMask) return "input channel mask rejected";
  if (operation == "PutInfo" && code == VornPutInfoBadOutputMask) return "output channel mask rejected";
  if (operation == "BufferSize" && code == VornBufferSizeOutOfRange) return "ring length out of range";
  if ((operation == "SendCommandEx" || operation == "ReceiveCommandEx") && code == VornCommandTooShort) {
    return "byte count below 512";
  }
  return nullptr;
}

// Chooses between a real and a simulated radio by VORN_BTH_SIM; an empty value counts as unset.
std::string RadioAdvice() {
  const char* radio = std::getenv("VORN_BTH_SIM");
  if (radio == nullptr || *radio == '\0') {
    return "there is no Bluetooth radio: BlueZ has no adapter here (is bluetoothd running and the adapter "
           "on? bluetoothctl shows it), or set VORN_BTH_SIM to the directory of a simulated radio and serve "
           "devices there with vorn-devsim --radio DIR --device family=4848,address=00A0B0C0D0E1";
  }
  return std::string("the simulated radio ") + radio + " (VORN_BTH_SIM) does not exist: start vorn-devsim --radio " +
         radio + " --device ... first";
}

}  // namespace

// Tries the meaning tied to the operation first, then the library's name for the code, and falls
// back to the bare number in hex. Small codes with a meaning are shown in decimal.
std::string ResultText(std::uint32_t code, const std::string& operation) {
  if (const char* meaning = SmallCodeMeaning(code, operation)) {
    return "result " + std::to_string(code) + " (" + meaning + ")";
  }
  if (const char* name = vorn_result_name(code)) return std::string(name) + " (" + Hex(code) + ")";
  return "result " + Hex(code);
}

// Goes from the most specific match to the most general: small codes of one operation, the control
// failure with its embedded status, single codes, ranges of codes, and a general sentence at the
// end. The order matters, since some single codes also lie inside the ranges tested later.
std::string ResultAdvice(std::uint32_t code, const std::string& operation, const FamilyApi& api, int number) {
  const std::string family = std::string("the ") + api.name + " family";
  const std::string device = std::string(api.name) + " device " + std::to_string(number);
  if (SmallCodeMeaning(code, operation) != nullptr) {
    if (operation == "PutInfo") {
      return "the mask names a channel the device does not have (vornctl info " + std::to_string(number) +
             " shows its channel totals); choose a mask of its channels";
    }
    if (operation == "BufferSize") return "choose a ring of 8064 to 8388608 samples";
    // Only the two command operations are left here, as the others with small codes have returned
    // above.
    return "send at least one 512-byte block";
  }
  // The low byte carries the link status and is masked off for the comparison, so 256 codes share
  // this answer: ResultControlFailed + 5 reads "link status 0x5". A switch case would match only
  // one of them.
  if ((code & ~0xFFu) == ResultControlFailed) {
    return "the device's link could not be brought up (link status " + Hex(code & 0xFFu) +
           "); check that the device still runs and try again";
  }
  switch (code) {
    case ResultNoSockets: return "the socket library did not start; check the system's network stack";
    case ResultNoRadio: return RadioAdvice();
    case ResultSearchFailed: return "the device search did not start; try again";
    case ResultNoDevice:
      return "no device of " + family + " is in range: check that one is switched on (vorn-devsim serves one with " +
             "--device family=" + api.name + ",address=...) and that --family names its family";
    case ResultBadNumber: return "use a device number from 0 to 9";
    case ResultRefused:
      // rfind with position 0 tests for a prefix, so any operation whose name begins with Start
      // gets this advice.
      if (operation.rfind("Start", 0) == 0) {
        return "the side is running already (another program may be using " + device +
               ") or no input channel is enabled";
      }
      return family + " is switched off";
    case ResultBadBufferSize: return "the ring must hold at least two blocks; use a smaller block or a longer ring";
    case ResultBadRecord: return "the call was given no record";
    case ResultThreadsAlive:
      return "the device's worker threads did not stop in time; the device is marked closed all the same";
    case ResultNotReady:
      return "the link and the data threads did not come up in time; check that the device still runs and try again";
    case ResultOtherWidth:
      return device + " is open in programs of the other width (32-bit or 64-bit); close it there first";
    case ResultBadChannel: return "the slot's channel is out of range; run vornctl discover again";
    case ResultConnectFailed:
      return "the device did not accept the connection: check that it is in range and running, and that the "
             "pairing passkey (VORN_PASSKEY) is the device's";
    case ResultNoCommandChannel: return "the device's command channel is gone; close and open the device again";
    case ResultNotOpen:
      // For Open the slot itself is empty; for other calls the device may exist but not be usable
      // from here.
      if (operation == "Open") {
        return "slot " + std::to_string(number) + " holds no device: vornctl discover --family " + api.name +
               " lists the devices in range";
      }
      return device + " is not open here, its link is down, or another program holds exclusive access to it";
    case ResultExclusiveHeld: return "another program holds exclusive access to " + device;
    case ResultRecordLockTimeout:
    case ResultLinkLockTimeout:
      return "another call held " + device + " too long; try again, and look for another program using it";
    case ResultThreadTimeout:
      return "the device's command channel was not free in time (an earlier request may still wait for its "
             "answer, the link may be down, or the handshake was never completed); check the device and try again";
    case ResultReplyTimeout:
    case ResultReplyTimeoutSending:
    case ResultReplyTimeoutServing:
    case ResultReplyTimeoutNotTaken:
      return "the device did not answer in time; check that it is still running (a running acquisition holds "
             "commands back until it stops)";
    case ResultAttachCommandLock:
      // Only operations that set up or start a ring get the memory advice. For others the break
      // leads to the range test below, which begins at this same code and gives the advice on
      // shared objects.
      if (operation.rfind("Buffer", 0) == 0 || operation.rfind("Start", 0) == 0) {
        return "the sample ring of " + device +
               " could not be given its memory: on Linux, free some room in the file system of the library's "
               "object directory ($XDG_RUNTIME_DIR/vorn or /dev/shm/vorn-<uid>) and try again";
      }
      break;
    default: break;
  }
  // Relies on the numeric order of the codes: those from ResultAttachCommandLock to
  // ResultStartSupervisor, both included, share one advice. A new code placed between them gets it
  // too.
  if (code >= ResultAttachCommandLock && code <= ResultStartSupervisor) {
    return "the library could not create or reach the device's shared objects: check that /dev/shm has room, "
           "that VORN_NAMESPACE is valid, and that no other program holds the device in a broken state";
  }
  // Covers nine consecutive codes from ResultRecordLockTimeout on; those with their own case in
  // the switch, such as the first, have already returned.
  if (code >= ResultRecordLockTimeout && code <= ResultRecordLockTimeout + 8) {
    return "the device did not confirm the request in time; check that it is still running and try again";
  }
  // Also catches codes that none of the tests above know, so the caller gets a sentence in any
  // case.
  return "the link reported an error while the call ran; check the device and try again";
}

// For a family named 4848 the message reads like "BufferSize of 4848 device 0 answered result N
// (ring length out of range): choose a ring of 8064 to 8388608 samples". The bare code is kept as
// well.
CallFailed::CallFailed(const std::string& operation, std::uint32_t code, const FamilyApi& api, int number)
    : std::runtime_error(operation + " of " + api.name + " device " + std::to_string(number) + " answered " +
                         ResultText(code, operation) + ": " + ResultAdvice(code, operation, api, number)),
      code_(code) {}

// Anything other than ResultOk throws, so code after a Check may rely on the call having
// succeeded.
void Check(const std::string& operation, std::uint32_t code, const FamilyApi& api, int number) {
  if (code != ResultOk) throw CallFailed(operation, code, api, number);
}

// Call this only from within a catch block: the bare throw needs an exception in flight, and
// without one the program terminates.
int ReportFailure() {
  try {
    throw;
  } catch (const InterruptedError&) {
    // This handler must stand before the one for std::exception, from which InterruptedError also
    // derives; otherwise an interrupt would exit with 1 instead of 130.
    std::fprintf(stderr, "vornctl: interrupted\n");
    return kInterruptedExit;
  } catch (const std::exception& e) {
    // Pushes out buffered normal output first, so the error comes after it when both go to the
    // same place.
    std::fflush(stdout);
    std::fprintf(stderr, "vornctl: %s\n", e.what());
    return 1;
  }
}

}  // namespace vornctl

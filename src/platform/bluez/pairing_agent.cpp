/*
 * Lends bluetoothd an agent for the length of one Pair call. PairDevice looks up who owns
 * org.bluez, puts the agent object on the connection, registers it, runs the pairing and takes
 * both down again in reverse order. While RunPairing waits, the connection dispatches bluetoothd's
 * requests to OnAgentCall, which reads the Agent on PairDevice's stack. Once the agent is
 * registered, the outcome follows from how Pair ends, not from what the agent was asked.
 */
#include "platform/bluez/pairing_agent.h"

#include <cstring>

namespace vorn::platform::bluez {
namespace {

constexpr char kAgentPath[] = "/vorn/pairing_agent";
constexpr char kAgentInterface[] = "org.bluez.Agent1";
constexpr char kAgentManagerInterface[] = "org.bluez.AgentManager1";
// The agent types a passkey; it can show nothing and confirm nothing.
constexpr char kAgentCapability[] = "KeyboardOnly";
constexpr std::uint32_t kPairingTimeoutMs = 30000;
constexpr int kPasskeyLength = 4;

// Handed to OnAgentCall by address, so it must outlive the object's slot. The passkey's spare byte
// stays zero and ends the string.
struct Agent {
  const SdBus* api;
  std::string devicePath;
  std::string bluezOwner;
  char passkey[kPasskeyLength + 1] = {};
};

bool IsCall(const Agent& agent, sd_bus_message* message, const char* member) {
  return agent.api->message_is_method_call(message, kAgentInterface, member) > 0;
}

int Reject(const Agent& agent, sd_bus_message* message) {
  // The 0 says that the strings are constants sd-bus need not free, and the 1 returned that the
  // call was handled.
  const sd_bus_error rejected{"org.bluez.Error.Rejected", "Rejected", 0};
  agent.api->reply_method_error(message, &rejected);
  return 1;
}

int Acknowledge(const Agent& agent, sd_bus_message* message) {
  agent.api->reply_method_return(message, "");
  return 1;
}

// A request of bluetoothd about the device being paired.
bool AboutOurDevice(const Agent& agent, sd_bus_message* message) {
  // The bus stamps a message with the sender's unique name, such as ":1.5", so the owner of
  // org.bluez is compared, not that name itself.
  const char* sender = agent.api->message_get_sender(message);
  const char* device = nullptr;
  return sender != nullptr && agent.bluezOwner == sender && agent.api->message_read(message, "o", &device) > 0 &&
         agent.devicePath == device;
}

// A passkey of four decimal digits as RequestPasskey's number; false for any
// other passkey.
bool PasskeyNumber(const Agent& agent, std::uint32_t& number) {
  number = 0;
  for (int i = 0; i < kPasskeyLength; ++i) {
    const char c = agent.passkey[i];
    if (c < '0' || c > '9') return false;
    // "0042" runs through 0, 0, 4 and 42; a passkey cut short fails the digit test at its
    // terminating zero.
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return true;
}

int OnAgentCall(sd_bus_message* message, void* context, sd_bus_error*) {
  const Agent& agent = *static_cast<const Agent*>(context);
  // These two change nothing here, so they are answered without asking who sent them.
  if (IsCall(agent, message, "Release") || IsCall(agent, message, "Cancel")) return Acknowledge(agent, message);
  const bool pinCode = IsCall(agent, message, "RequestPinCode");
  const bool passkey = IsCall(agent, message, "RequestPasskey");
  if (!pinCode && !passkey) {
    // Nothing to show, and no confirmation or authorisation is given.
    const bool known = IsCall(agent, message, "DisplayPasskey") || IsCall(agent, message, "DisplayPinCode") ||
                       IsCall(agent, message, "RequestConfirmation") ||
                       IsCall(agent, message, "RequestAuthorization") || IsCall(agent, message, "AuthorizeService");
    return known ? Reject(agent, message) : 0;
  }
  if (!AboutOurDevice(agent, message)) return Reject(agent, message);
  // A PIN code travels as text, so it keeps leading zeros and may hold other characters than
  // digits.
  if (pinCode) {
    agent.api->reply_method_return(message, "s", agent.passkey);
    return 1;
  }
  std::uint32_t number = 0;
  if (!PasskeyNumber(agent, number)) return Reject(agent, message);
  agent.api->reply_method_return(message, "u", number);
  return 1;
}

// The passkey as four characters: printable ASCII as is, else '?'.
void CopyPasskey(const wchar_t* passkey, char (&text)[kPasskeyLength + 1]) {
  for (int i = 0; i < kPasskeyLength; ++i) {
    const wchar_t c = passkey[i];
    text[i] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?';
    // A short passkey is not read past its end.
    if (c == L'\0') break;
  }
}

CallError RegisterAgent(Bus& bus) {
  sd_bus_error error{};
  const int result = bus.api().call_method(bus.get(), kBluezService, "/org/bluez", kAgentManagerInterface,
                                           "RegisterAgent", &error, nullptr, "os", kAgentPath, kAgentCapability);
  return TakeError(bus.api(), error, result);
}

void UnregisterAgent(Bus& bus) {
  sd_bus_error error{};
  const int result = bus.api().call_method(bus.get(), kBluezService, "/org/bluez", kAgentManagerInterface,
                                           "UnregisterAgent", &error, nullptr, "o", kAgentPath);
  TakeError(bus.api(), error, result);
}

PairingOutcome OutcomeOf(const PendingCall& pair) {
  // Comes first because an unanswered call has an empty error too, which would count as paired.
  if (!pair.done) return PairingOutcome::Failed;
  if (pair.error.empty() || pair.error == "org.bluez.Error.AlreadyExists") return PairingOutcome::Paired;
  constexpr const char* kRefusals[] = {"org.bluez.Error.AuthenticationFailed", "org.bluez.Error.AuthenticationRejected",
                                       "org.bluez.Error.AuthenticationCanceled",
                                       "org.bluez.Error.AuthenticationTimeout"};
  for (const char* refusal : kRefusals) {
    if (pair.error == refusal) return PairingOutcome::Refused;
  }
  return PairingOutcome::Failed;
}

PairingOutcome RunPairing(Bus& bus, const std::string& devicePath) {
  PendingCall pair;
  // Sent asynchronously because bluetoothd asks the agent before it answers Pair; a blocking call
  // would not dispatch those requests.
  if (!StartCall(bus, pair, devicePath.c_str(), kDeviceInterface, "Pair")) return PairingOutcome::Failed;
  AwaitCall(bus, pair, kPairingTimeoutMs);
  return OutcomeOf(pair);
}

}  // namespace

PairingOutcome PairDevice(Bus& bus, const std::string& devicePath, const wchar_t* passkey) {
  const SdBus& api = bus.api();
  Agent agent{&api, devicePath, bus.BluezOwner()};
  if (agent.bluezOwner.empty()) return PairingOutcome::Failed;
  CopyPasskey(passkey, agent.passkey);
  sd_bus_slot* object = nullptr;
  PairingOutcome outcome = PairingOutcome::Failed;
  // The object has to exist before bluetoothd learns of it, and Pair has to go over the same
  // connection, whose agent bluetoothd then uses.
  if (api.add_object(bus.get(), &object, kAgentPath, OnAgentCall, &agent) >= 0) {
    if (RegisterAgent(bus).empty()) {
      outcome = RunPairing(bus, devicePath);
      UnregisterAgent(bus);
    }
    // Removes the object while `agent` still exists.
    api.slot_unref(object);
  }
  std::memset(agent.passkey, 0, sizeof agent.passkey);
  return outcome;
}

}  // namespace vorn::platform::bluez

// bluetooth.h on Windows without the simulated radio: Winsock 2.2 with AF_BTH
// and RFCOMM, and the Bluetooth API.
//
// The Bluetooth API lives in bthprops.cpl, loaded at the first radio search
// from the system directory only: the DLL then still loads where the API is
// missing (there is no radio), and a copy planted beside an application is
// never taken. Pairing and its removal are made only while a radio exists:
// where there is none (as under Wine) the API's pairing calls may not even
// return.

#include <winsock2.h>
#include <windows.h>
#include <ws2bth.h>
#include <bluetoothapis.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "platform/bluetooth_backend.h"
#include "platform/win32/winsock_calls_win32.h"

namespace vorn::platform {
namespace win32 {
namespace {

// Addresses and device records cross the backend interface as plain bytes, and the functions below
// copy whole Windows structures in and out of them. If a size or offset differed from the shared
// constants, those copies would overrun the caller's buffer or put a field where the core does not
// look for it, so the build stops instead.
static_assert(sizeof(SOCKADDR_BTH) == kBthAddressBytes);
static_assert(sizeof(BLUETOOTH_DEVICE_INFO) == kBthDeviceInfoBytes);
static_assert(offsetof(BLUETOOTH_DEVICE_INFO, Address) == kDeviceInfoAddressOffset);
static_assert(offsetof(BLUETOOTH_DEVICE_INFO, ulClassofDevice) == kDeviceInfoClassOffset);
static_assert(offsetof(BLUETOOTH_DEVICE_INFO, szName) == kDeviceInfoNameOffset);
static_assert(sizeof(BLUETOOTH_FIND_RADIO_PARAMS) == 4);
// The first operand is true for the other pointer size, so each build checks only its own layout.
// The fields before the radio handle end at byte 28: a 4-byte handle gives 32, while an 8-byte one
// is first aligned to 32 and gives 40.
static_assert(sizeof(void*) != 4 || sizeof(BLUETOOTH_DEVICE_SEARCH_PARAMS) == 32);
static_assert(sizeof(void*) != 8 || sizeof(BLUETOOTH_DEVICE_SEARCH_PARAMS) == 40);

// Ten units make 12.8 s, about how long the inquiry started by FindFirst may hold up its caller.
constexpr UCHAR kInquiryTimeoutMultiplier = 10;  // ten inquiry units of 1.28 s
constexpr ULONG kPasskeyLength = 4;

using FindFirstRadioFn = HBLUETOOTH_RADIO_FIND(WINAPI*)(BLUETOOTH_FIND_RADIO_PARAMS*, HANDLE*);
using FindRadioCloseFn = BOOL(WINAPI*)(HBLUETOOTH_RADIO_FIND);
using FindFirstDeviceFn = HBLUETOOTH_DEVICE_FIND(WINAPI*)(BLUETOOTH_DEVICE_SEARCH_PARAMS*, BLUETOOTH_DEVICE_INFO*);
using FindNextDeviceFn = BOOL(WINAPI*)(HBLUETOOTH_DEVICE_FIND, BLUETOOTH_DEVICE_INFO*);
using FindDeviceCloseFn = BOOL(WINAPI*)(HBLUETOOTH_DEVICE_FIND);
// mingw-w64's bluetoothapis.h does not declare BluetoothAuthenticateDevice.
using AuthenticateDeviceFn = DWORD(WINAPI*)(HWND, HANDLE, BLUETOOTH_DEVICE_INFO*, PWSTR, ULONG);
using RemoveDeviceFn = DWORD(WINAPI*)(BLUETOOTH_ADDRESS*);

// Filled once by LoadApi. Callers get it through Api(), which hands it out only when `complete` is
// set, so they call the pointers without testing each one.
struct BluetoothApi {
  FindFirstRadioFn findFirstRadio = nullptr;
  FindRadioCloseFn findRadioClose = nullptr;
  FindFirstDeviceFn findFirstDevice = nullptr;
  FindNextDeviceFn findNextDevice = nullptr;
  FindDeviceCloseFn findDeviceClose = nullptr;
  AuthenticateDeviceFn authenticateDevice = nullptr;
  RemoveDeviceFn removeDevice = nullptr;
  bool complete = false;
};

// The function type is deduced from the field passed in, and nothing compares it with the real
// export. A name paired with the wrong field of BluetoothApi would still compile and resolve, then
// be called with the wrong signature.
template <typename Function>
bool Resolve(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return function != nullptr;
}

BluetoothApi LoadApi() {
  BluetoothApi api;
  const HMODULE module = LoadLibraryExW(L"bthprops.cpl", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // `complete` is still false here, so a system without the library looks the same as one that
  // lacks an export.
  if (module == nullptr) return api;
  // Kept loaded for the life of the process, so the pointers stay valid.
  api.complete = Resolve(module, "BluetoothFindFirstRadio", api.findFirstRadio) &&
                 Resolve(module, "BluetoothFindRadioClose", api.findRadioClose) &&
                 Resolve(module, "BluetoothFindFirstDevice", api.findFirstDevice) &&
                 Resolve(module, "BluetoothFindNextDevice", api.findNextDevice) &&
                 Resolve(module, "BluetoothFindDeviceClose", api.findDeviceClose) &&
                 Resolve(module, "BluetoothAuthenticateDevice", api.authenticateDevice) &&
                 Resolve(module, "BluetoothRemoveDevice", api.removeDevice);
  return api;
}

// Null when the API is missing or incomplete.
const BluetoothApi* Api() {
  // Initialised once, even when several threads arrive together. A failed load is remembered too:
  // later calls get null without trying the library again.
  static const BluetoothApi api = LoadApi();
  return api.complete ? &api : nullptr;
}

// What a Radio* of this backend points to. FindRadio allocates it, and CloseRadio closes both
// handles and frees it.
struct NativeRadio {
  HBLUETOOTH_RADIO_FIND find;
  HANDLE radio;
};

// A search handle and the radio handle of the first radio; false when there
// is none.
bool OpenFirstRadio(const BluetoothApi& api, NativeRadio& radio) {
  BLUETOOTH_FIND_RADIO_PARAMS params{};
  params.dwSize = sizeof params;
  // Cleared first, so that CloseNativeRadio can tell whether there is a radio handle to close.
  radio.radio = nullptr;
  radio.find = api.findFirstRadio(&params, &radio.radio);
  return radio.find != nullptr;
}

// Call it only after OpenFirstRadio has answered true, because the search handle is closed without
// a test. The two handles need different closing calls.
void CloseNativeRadio(const BluetoothApi& api, const NativeRadio& radio) {
  if (radio.radio != nullptr) CloseHandle(radio.radio);
  api.findRadioClose(radio.find);
}

// Asks afresh on each call and keeps nothing open, so a radio plugged in or removed since the last
// call is noticed.
bool RadioPresent(const BluetoothApi& api) {
  NativeRadio radio{};
  if (!OpenFirstRadio(api, radio)) return false;
  CloseNativeRadio(api, radio);
  return true;
}

// The caller's record may sit at any address; the API gets an aligned copy.
BLUETOOTH_DEVICE_INFO RecordOf(const std::uint8_t* info) {
  BLUETOOTH_DEVICE_INFO record;
  std::memcpy(&record, info, sizeof record);
  // The API checks this field to recognise the structure, so it is set here whatever the caller's
  // bytes held.
  record.dwSize = sizeof record;
  return record;
}

// A Socket here carries the Winsock handle itself, with no table in between as in
// stream_sockets.cpp.
SOCKET AsSocket(Socket socket) { return static_cast<SOCKET>(socket); }

// ---- Winsock: the calls of any stream socket are winsock_calls_win32.h's ------------

Socket OpenSocket() {
  const SOCKET socket = OpenStreamSocket(AF_BTH, BTHPROTO_RFCOMM);
  return socket == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(socket);
}

int ConnectSocket(Socket socket, const std::uint8_t* address) {
  if (address == nullptr) return kErrorFault;
  SOCKADDR_BTH where;
  // Copied because the caller's bytes may not be aligned for the structure. All of its bytes are
  // read, so the buffer must be that long.
  std::memcpy(&where, address, sizeof where);
  return ErrorCodeOf(connect(AsSocket(socket), reinterpret_cast<const sockaddr*>(&where), sizeof where));
}

int Send(Socket socket, const void* data, int length, int flags) {
  const int sent = send(AsSocket(socket), static_cast<const char*>(data), length, flags);
  return sent == SOCKET_ERROR ? -1 : sent;
}

int Receive(Socket socket, void* buffer, int length) {
  // Zero passes through unchanged: it means that the other side ended the stream, and must stay
  // distinct from the -1 of a failure. A positive count may be less than `length`.
  const int received = recv(AsSocket(socket), static_cast<char*>(buffer), length, 0);
  return received == SOCKET_ERROR ? -1 : received;
}

int BytesWaiting(Socket socket, std::uint32_t& count) { return BytesWaitingOn(AsSocket(socket), count); }

// The count and the read in one call of the backend. The counted bytes are
// there, so a read that waits for all of them returns at once, and never
// hands back part of a packet that a stream read could otherwise split.
int ReceiveIfWaiting(Socket socket, void* buffer, int length) {
  std::uint32_t waiting = 0;
  if (BytesWaitingOn(AsSocket(socket), waiting) != 0 || waiting < static_cast<std::uint32_t>(length)) {
    return kNotWaiting;
  }
  const int received = recv(AsSocket(socket), static_cast<char*>(buffer), length, MSG_WAITALL);
  return received == SOCKET_ERROR ? -1 : received;
}
int WaitReadable(Socket socket, std::uint32_t timeoutMs) { return WaitReadableOn(AsSocket(socket), timeoutMs); }
int Shutdown(Socket socket) { return ShutdownBoth(AsSocket(socket)); }
int Close(Socket socket) { return CloseStreamSocket(AsSocket(socket)); }

// ---- the Bluetooth API -------------------------------------------------------------

Radio* FindRadio() {
  const BluetoothApi* api = Api();
  NativeRadio found{};
  if (api == nullptr || !OpenFirstRadio(*api, found)) return nullptr;
  auto* radio = new (std::nothrow) NativeRadio(found);
  // Without the heap copy nobody could close the handles later, so they are released here and the
  // caller gets null.
  if (radio == nullptr) CloseNativeRadio(*api, found);
  return reinterpret_cast<Radio*>(radio);
}

void CloseRadio(Radio* radio) {
  const BluetoothApi* api = Api();
  if (radio == nullptr || api == nullptr) return;
  auto* native = reinterpret_cast<NativeRadio*>(radio);
  CloseNativeRadio(*api, *native);
  delete native;
}

// The caller's record must be readable as well as writable, since it is copied in before the
// search. The result must be given to CloseSearch when it is not null.
DeviceSearch* FindFirst(Radio* radio, std::uint8_t* info) {
  const BluetoothApi* api = Api();
  if (api == nullptr || info == nullptr) return nullptr;
  BLUETOOTH_DEVICE_SEARCH_PARAMS params{};
  params.dwSize = sizeof params;
  // The four fReturn flags choose which kinds of device are reported. fIssueInquiry makes the
  // radio look for devices nearby instead of answering only from those Windows already knows.
  params.fReturnAuthenticated = TRUE;
  params.fReturnRemembered = TRUE;
  params.fReturnUnknown = TRUE;
  params.fReturnConnected = TRUE;
  params.fIssueInquiry = TRUE;
  params.cTimeoutMultiplier = kInquiryTimeoutMultiplier;
  // With no radio given, the API searches on all local radios.
  params.hRadio = radio != nullptr ? reinterpret_cast<NativeRadio*>(radio)->radio : nullptr;
  BLUETOOTH_DEVICE_INFO record = RecordOf(info);
  const HBLUETOOTH_DEVICE_FIND search = api->findFirstDevice(&params, &record);
  // Copied back only on success, so a search that finds nothing leaves the caller's record as it
  // was.
  if (search != nullptr) std::memcpy(info, &record, sizeof record);
  // The API's handle itself serves as the DeviceSearch pointer. It points to no object of ours, so
  // it must never be dereferenced or deleted.
  return static_cast<DeviceSearch*>(search);
}

bool FindNext(DeviceSearch* search, std::uint8_t* info) {
  const BluetoothApi* api = Api();
  if (api == nullptr || search == nullptr || info == nullptr) return false;
  BLUETOOTH_DEVICE_INFO record = RecordOf(info);
  // False means the end of the devices as well as a failure. The search stays open either way,
  // until CloseSearch.
  if (!api->findNextDevice(static_cast<HBLUETOOTH_DEVICE_FIND>(search), &record)) return false;
  std::memcpy(info, &record, sizeof record);
  return true;
}

void CloseSearch(DeviceSearch* search) {
  const BluetoothApi* api = Api();
  if (api != nullptr && search != nullptr) api->findDeviceClose(static_cast<HBLUETOOTH_DEVICE_FIND>(search));
}

void Authenticate(const std::uint8_t* info, const wchar_t* passkey) {
  const BluetoothApi* api = Api();
  // The order matters: RadioPresent uses the table, so `api` is tested before it.
  if (api == nullptr || info == nullptr || passkey == nullptr || !RadioPresent(*api)) return;
  BLUETOOTH_DEVICE_INFO record = RecordOf(info);
  // One element more than the passkey, all zero, so the text stays terminated: "123456" is cut to
  // "1234" and a zero follows.
  WCHAR key[kPasskeyLength + 1] = {};
  for (ULONG i = 0; i < kPasskeyLength && passkey[i] != L'\0'; ++i) key[i] = passkey[i];
  // Passing a passkey makes the API pair without showing its wizard. The null radio lets it try
  // every local radio.
  api->authenticateDevice(nullptr, nullptr, &record, key, kPasskeyLength);
  // A plain memset of a buffer that is not read again may be optimised away; this call is not, so
  // the passkey does not linger on the stack.
  SecureZeroMemory(key, sizeof key);
}

void Remove(std::uint64_t address) {
  const BluetoothApi* api = Api();
  if (api == nullptr || !RadioPresent(*api)) return;
  BLUETOOTH_ADDRESS device{};
  device.ullLong = address;
  api->removeDevice(&device);
}

}  // namespace
}  // namespace win32

const BluetoothBackend& NativeBluetooth() {
  static const BluetoothBackend backend = {
      .startSockets = win32::StartWinsock,
      .stopSockets = win32::StopWinsock,
      .openLinkSocket = win32::OpenSocket,
      .connectLink = win32::ConnectSocket,
      .sendBytes = win32::Send,
      .receiveBytes = win32::Receive,
      .bytesWaiting = win32::BytesWaiting,
      .receiveIfWaiting = win32::ReceiveIfWaiting,
      .waitReadable = win32::WaitReadable,
      .shutdownSocket = win32::Shutdown,
      .closeSocket = win32::Close,
      .lastSocketError = win32::LastWinsockError,
      .findFirstRadio = win32::FindRadio,
      .closeRadio = win32::CloseRadio,
      .findFirstDevice = win32::FindFirst,
      .findNextDevice = win32::FindNext,
      .closeDeviceSearch = win32::CloseSearch,
      .authenticateDevice = win32::Authenticate,
      .removeDevice = win32::Remove,
  };
  return backend;
}

}  // namespace vorn::platform

// bluetooth.h on Linux without the simulated radio: there is no radio, and no
// Bluetooth socket can be made (10047, address family not supported). Every
// other call answers as Winsock does for a handle that is not a socket.

#include "platform/bluetooth_backend.h"

namespace vorn::platform {
namespace posix {
namespace {

// Last error code of the calling thread, set through Fail and Report and read back by LastError. A
// failure on one thread does not disturb another's code, and since no call here resets it, it
// keeps the latest failure, or 0 before the first.
thread_local int t_lastError = 0;

// For calls whose result is a socket or a byte count: -1 marks the failure, and the code has to be
// fetched with LastError on the same thread.
int Fail(int error) {
    t_lastError = error;
    return -1;
}

// For calls whose result is itself the error code, so the return value and a later LastError
// agree.
int Report(int error) {
    t_lastError = error;
    return error;
}

// Start-up succeeds and leaves the last error alone, so the first failure a caller meets is
// OpenSocket's.
int StartSockets() { return 0; }
void StopSockets() {}
Socket OpenSocket() { return Fail(kErrorAddressFamily); }
int ConnectSocket(Socket, const std::uint8_t*) { return Report(kErrorNotSocket); }
int Send(Socket, const void*, int, int) { return Fail(kErrorNotSocket); }
int Receive(Socket, void*, int) { return Fail(kErrorNotSocket); }

// The count is cleared before failing, so a caller that ignores the result still reads 0.
int BytesWaitingOn(Socket, std::uint32_t& count) {
    count = 0;
    return Report(kErrorNotSocket);
}

int WaitReadableOn(Socket, std::uint32_t) { return Report(kErrorNotSocket); }

int Shutdown(Socket) { return Report(kErrorNotSocket); }
int Close(Socket) { return Report(kErrorNotSocket); }
int LastError() { return t_lastError; }

// A null radio and a null search mean nothing found; neither touches the last error.
Radio* FindRadio() { return nullptr; }
void CloseRadio(Radio*) {}
DeviceSearch* FindFirst(Radio*, std::uint8_t*) { return nullptr; }
bool FindNext(DeviceSearch*, std::uint8_t*) { return false; }
void CloseSearch(DeviceSearch*) {}
void Authenticate(const std::uint8_t*, const wchar_t*) {}
void Remove(std::uint64_t) {}

}  // namespace
}  // namespace posix

const BluetoothBackend& NativeBluetooth() {
    // Built once, on the first call, and valid until the process exits. The initialisers must keep
    // the member order of BluetoothBackend.
    static const BluetoothBackend backend = {
        .startSockets = posix::StartSockets,
        .stopSockets = posix::StopSockets,
        .openLinkSocket = posix::OpenSocket,
        .connectLink = posix::ConnectSocket,
        .sendBytes = posix::Send,
        .receiveBytes = posix::Receive,
        .bytesWaiting = posix::BytesWaitingOn,
        .waitReadable = posix::WaitReadableOn,
        .shutdownSocket = posix::Shutdown,
        .closeSocket = posix::Close,
        .lastSocketError = posix::LastError,
        .findFirstRadio = posix::FindRadio,
        .closeRadio = posix::CloseRadio,
        .findFirstDevice = posix::FindFirst,
        .findNextDevice = posix::FindNext,
        .closeDeviceSearch = posix::CloseSearch,
        .authenticateDevice = posix::Authenticate,
        .removeDevice = posix::Remove,
    };
    return backend;
}

}  // namespace vorn::platform

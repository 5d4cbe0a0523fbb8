#include "interrupt.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>

namespace vornctl {

namespace {

std::atomic<int> gSignals{0};

// The emergency cleanup's data, written before the simulator starts and read
// only by the handler: plain buffers, nothing that allocates.
volatile pid_t gSimulator = -1;
char gRadio[4096];
char gDeviceFile[4096];
char gControlFile[4096];

void Copy(char (&to)[4096], const std::string& from) {
  const std::size_t n = from.size() < sizeof to - 1 ? from.size() : sizeof to - 1;
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

void NapMs(long ms) {
#ifdef _WIN32
  Sleep(static_cast<DWORD>(ms));
#else
  timespec pause{0, ms * 1000000L};
  nanosleep(&pause, nullptr);
#endif
}

#ifdef _WIN32

// Ctrl-C, Ctrl-Break and the console's close: the same as a stop signal.
// There is no simulator to clean up on Windows (vorn-devsim is Linux only).
BOOL WINAPI OnConsoleEvent(DWORD) {
  if (gSignals.fetch_add(1) >= 1) ExitProcess(kInterruptedExit);
  static const char note[] = "\nvornctl: stopping (a second Ctrl-C ends at once)\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), note, sizeof note - 1, &written, nullptr);
  return TRUE;
}

#else

// Only async-signal-safe calls: kill, waitpid, nanosleep, unlink, rmdir,
// write and _exit.
void EmergencyExit() {
  const pid_t simulator = gSimulator;
  if (simulator > 0) {
    kill(simulator, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = waitpid(simulator, nullptr, WNOHANG) == simulator;
      if (!ended) NapMs(10);
    }
    if (!ended) {
      kill(simulator, SIGKILL);
      waitpid(simulator, nullptr, 0);
    }
    if (gDeviceFile[0] != '\0') unlink(gDeviceFile);
    if (gControlFile[0] != '\0') unlink(gControlFile);
    if (gRadio[0] != '\0') rmdir(gRadio);
  }
  _exit(kInterruptedExit);
}

extern "C" void OnStopSignal(int) {
  if (gSignals.fetch_add(1) >= 1) EmergencyExit();
  static const char note[] = "\nvornctl: stopping (a second Ctrl-C ends at once)\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, note, sizeof note - 1);
}

#endif

}  // namespace

#ifdef _WIN32
void InstallInterruptHandlers() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }
#else
void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A closed output pipe is an error of the write, not the end of vornctl
  // (which still has a device and perhaps a simulator to stop).
  signal(SIGPIPE, SIG_IGN);
}
#endif

bool Interrupted() { return gSignals.load() != 0; }

void ThrowIfInterrupted() {
  if (Interrupted()) throw InterruptedError();
}

void SleepMs(int ms) {
  for (int left = ms; left > 0 && !Interrupted(); left -= 5) NapMs(left < 5 ? left : 5);
}

void SetEmergencyCleanup(pid_t simulator, const std::string& radio, const std::string& deviceFile,
                         const std::string& controlFile) {
  gSimulator = -1;
  Copy(gRadio, radio);
  Copy(gDeviceFile, deviceFile);
  Copy(gControlFile, controlFile);
  gSimulator = simulator;
}

}  // namespace vornctl

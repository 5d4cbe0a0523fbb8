/*
 * Runs the simulator as a child process and plays its host over loopback TCP and a Unix control
 * socket. SimProcess spawns the program with its output redirected into the temp directory, polls
 * until the device files carry a port, and reaps the child at the end. HostLink connects to such a
 * port and moves fixed-size packets through SendAll and ReadExactly, whose closed and timed-out
 * flags stick for the rest of the link. Session goes through handshake, parameter read and
 * parameter write in that order, and StartStream and StopStream build on a link in that state.
 * Trouble is recorded as a gtest failure or an empty answer, so a test has to look at the result
 * before it goes on.
 */
#include "devsim_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "waveform.h"

extern char** environ;

namespace devsim_test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever"; past the deadline a poll
// becomes one non-blocking look.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

bool Has(const std::vector<std::string>& args, const std::string& option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

// A file that cannot be opened reads as "", which lets failure messages include it without a
// check.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  // The pointer array is built before the fork, since allocating memory in the child would not be
  // async-signal-safe. The pointers lead into `args`, which stays alive until exec replaces the
  // child.
  std::vector<char*> argv;
  static char program[] = VORN_DEVSIM_PATH;
  argv.push_back(program);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Taken before the fork, so that the child has the true parent to compare with.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // The parent leaves here with the child's pid, or with -1 when fork failed; callers treat
  // anything up to 0 as a failure.
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here to exec. A test that is killed
  // (at its time-out) takes its simulator with it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The death signal only covers a parent that dies after prctl. If the parent was gone before
  // that, the child has a new parent by now and ends itself.
  if (::getppid() != parent) ::_exit(127);
  // Files rather than pipes: the child can write any amount without someone having to read it
  // meanwhile.
  const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A child that cannot be set up or executed ends with 127, which WaitPid hands on like any other
  // exit code.
  if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(127);
  ::execve(program, argv.data(), environ);
  ::_exit(127);
}

// Waits for `pid` up to kPatience; kills it after that. Answers the exit
// code, 128 + signal for a killed process, -1 when it had to be killed.
int WaitPid(int pid) {
  const auto deadline = Clock::now() + kPatience;
  int status = 0;
  while (Clock::now() < deadline) {
    const int r = ::waitpid(pid, &status, WNOHANG);
    // A process ended by SIGKILL (9), for example, gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // The status of the forced end is dropped, so a hang shows as -1, which no real exit code can
  // be.
  return -1;
}

// Bounds the socket's connect and sends, which would otherwise block for
// as long as the simulator does not take what it is given.
void LimitBlocking(int fd) {
  // 5000 ms become 5 s. The division drops fractions, and a zero timeout means no limit to the
  // socket, so kPatience has to stay at one second or more.
  const timeval limit{static_cast<time_t>(kPatience.count() / 1000), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Sends all `size` bytes; answers how many went out.
std::size_t SendAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  // A negative descriptor skips the loop, so a link that never connected answers 0 bytes sent.
  while (fd >= 0 && done < size) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error return; without it SIGPIPE would
    // end the whole test program.
    const ssize_t n = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The first line the peer sends (one answer per connection).
std::optional<std::string> ReadLine(int fd, Clock::time_point deadline) {
  std::string text;
  // The line may arrive in pieces, so reading goes on until a newline is there. An end of stream
  // before it gives nothing, even if part of a line had come.
  while (text.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

// All zeros. The same bytes coming from the device are an EndPacket; only the direction tells them
// apart.
Wire ParamReadRequest() { return Wire{}; }

Wire ParamWrite(std::uint16_t inputRun, std::uint16_t outputRun, const std::map<std::size_t, std::uint16_t>& words) {
  Wire p;
  // The configuration words go in first, so the command code 18 in w0/w1 and the run values in
  // w2/w3 win over entries for the same indexes.
  for (const auto& [index, value] : words) p.setW(index, value);
  p.setD(0, 18);
  p.setW(2, inputRun);
  p.setW(3, outputRun);
  return p;
}

// A packet has room for at most 256 words.
Wire Command(const std::vector<std::uint16_t>& words) {
  Wire p;
  for (std::size_t i = 0; i < words.size(); ++i) p.setW(i, words[i]);
  return p;
}

Wire OutputPacket(std::uint16_t sequence) {
  Wire p;
  p.setW(0, 0xFFFE);
  p.setW(2, sequence);
  // The value wraps at 16 bits: sequence 70 at word 4 gives 70004, stored as 4468.
  for (std::size_t i = 4; i < 256; ++i) p.setW(i, static_cast<std::uint16_t>(sequence * 1000 + i));
  return p;
}

int WaveformMismatch(const Wire& p) {
  // Words 0 to 251 are samples; the last four hold the 64-bit counter. The expected values come
  // from the packet's own counter, so a gap between packets is no mismatch here.
  for (std::size_t k = 0; k < 252; ++k) {
    if (p.w(k) != vorn::devsim::WaveformSample(p.counter(), k)) return static_cast<int>(k);
  }
  return -1;
}

TempDir::TempDir() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array, and the result
  // is copied before it goes out of scope.
  char pattern[] = "/tmp/vorn-devsim-test-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  path_ = made ? made : "";
  EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::optional<std::map<std::string, std::string>> ReadDeviceFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> keys;
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=', so a value may hold more of them. Lines without one are skipped,
    // and a repeated key keeps its last value.
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return keys;
}

SimProcess::SimProcess(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> addresses,
                       bool addControl)
    : radio_(dir.path() + "/radio"),
      control_(dir.path() + "/control.sock"),
      report_(dir.path() + "/report.json"),
      stderr_(dir.path() + "/stderr.txt") {
  args.insert(args.begin(), {"--radio", radio_});
  if (addControl) {
    args.insert(args.end(), {"--control", control_});
  } else {
    control_ = radio_ + "/devsim.control";
  }
  // A report path given by the test takes precedence over the default one.
  if (!Has(args, "--report")) args.insert(args.end(), {"--report", report_});
  pid_ = Spawn(args, dir.path() + "/stdout.txt", stderr_);
  if (pid_ <= 0) {
    ADD_FAILURE() << "fork failed";
    return;
  }
  // One deadline for all the addresses together, not one for each.
  const auto deadline = Clock::now() + kPatience;
  for (const std::string& address : addresses) {
    // The file being there is not enough: the wait lasts until it has a port, which port() needs.
    while (!ReadDeviceFile(devicePath(address)) || ReadDeviceFile(devicePath(address))->count("port") == 0) {
      int status;
      // Checking for an exit as well makes a simulator that dies at start fail at once, with its
      // stderr, instead of after the whole wait.
      if (Clock::now() > deadline || ::waitpid(pid_, &status, WNOHANG) == pid_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        // Nothing is left to stop, so the destructor returns early and adds no second failure.
        pid_ = -1;
        ADD_FAILURE() << "vorn-devsim did not register " << address << ": " << ReadWholeFile(stderr_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

SimProcess::~SimProcess() {
  if (pid_ <= 0) return;
  const int code = StopWith(SIGTERM);
  EXPECT_EQ(code, 0) << "vorn-devsim did not end cleanly: " << ReadWholeFile(stderr_);
}

std::uint16_t SimProcess::port(const std::string& address) const {
  const auto keys = ReadDeviceFile(devicePath(address));
  // 0 stands for "no port known".
  if (!keys || keys->count("port") == 0) return 0;
  return static_cast<std::uint16_t>(std::stoul(keys->at("port")));
}

int SimProcess::StopWith(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return WaitExit();
}

int SimProcess::WaitExit() {
  if (pid_ <= 0) return -1;
  const int code = WaitPid(pid_);
  // A reaped pid may be given to another process, so it is forgotten here; later stops and the
  // destructor then signal nobody.
  pid_ = -1;
  return code;
}

std::string SimProcess::Control(const std::string& line) const {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  LimitBlocking(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", control_.c_str());
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string text = line + "\n";
    // A partial send counts as a failed channel and leaves the answer empty.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
      answer = ReadLine(fd, Clock::now() + kPatience).value_or("");
    }
  }
  ::close(fd);
  return answer;
}

// Asks the running process over the control channel; the report file is not read.
std::optional<JsonValue> SimProcess::Report() const { return JsonValue::Parse(Control("report")); }

JsonValue SimProcess::WaitForDevice(std::size_t index, const std::function<bool(const JsonValue&)>& ready) const {
  const auto deadline = Clock::now() + kPatience;
  JsonValue last;
  while (Clock::now() < deadline) {
    const auto report = Report();
    if (report) {
      // Kept on every pass, so that after a time-out the caller still gets the latest state seen.
      last = (*report)["devices"][index];
      if (ready(last)) return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the report never showed what the test waits for";
  return last;
}

RunResult RunToExit(const TempDir& dir, const std::vector<std::string>& args) {
  RunResult result;
  // Names of its own, so a run in the directory of a SimProcess leaves that one's output files
  // alone.
  const std::string out = dir.path() + "/run-stdout.txt";
  const std::string err = dir.path() + "/run-stderr.txt";
  const int pid = Spawn(args, out, err);
  if (pid <= 0) return result;
  result.exitCode = WaitPid(pid);
  result.standardOutput = ReadWholeFile(out);
  result.standardError = ReadWholeFile(err);
  return result;
}

HostLink::HostLink(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  LimitBlocking(fd_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved before Close, whose own system call could overwrite errno.
    connectErrno_ = errno;
    Close();
  }
}

HostLink::~HostLink() { Close(); }

void HostLink::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close harmless and lets later reads answer Closed.
  fd_ = -1;
}

char HostLink::Hello(const std::string& hello) {
  // An empty `hello` sends nothing and just waits for the answer to bytes sent earlier.
  SendBytes(hello.data(), hello.size());
  std::uint8_t answer = 0;
  return ReadExactly(&answer, 1, Clock::now() + kPatience) == Read::Done ? static_cast<char>(answer) : 0;
}

void HostLink::SendBytes(const void* data, std::size_t size) {
  EXPECT_EQ(SendAll(fd_, data, size), size) << "send to the device failed";
}

void HostLink::Send(const Wire& p) { SendBytes(p.bytes.data(), p.bytes.size()); }

bool HostLink::TrySend(const Wire& p) { return SendAll(fd_, p.bytes.data(), p.bytes.size()) == p.bytes.size(); }

HostLink::Read HostLink::ReadExactly(std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
  if (closed_ || fd_ < 0) return Read::Closed;
  // A wait that ran out may have taken part of a packet already, so a later read would start in
  // its middle; none is tried.
  if (timedOut_) return Read::TimedOut;
  std::size_t done = 0;
  while (done < size) {
    pollfd p{fd_, POLLIN, 0};
    // poll also wakes for an end of stream or a reset; the recv below tells these from data.
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) {
      timedOut_ = true;
      return Read::TimedOut;
    }
    const ssize_t n = ::recv(fd_, out + done, size - done, 0);
    if (n <= 0) {
      closed_ = true;
      endErrno_ = n < 0 ? errno : 0;
      return Read::Closed;
    }
    done += static_cast<std::size_t>(n);
  }
  return Read::Done;
}

std::optional<Wire> HostLink::Receive() {
  Wire p;
  if (ReadExactly(p.bytes.data(), p.bytes.size(), Clock::now() + kPatience) != Read::Done) return std::nullopt;
  return p;
}

Wire HostLink::Expect() {
  const auto p = Receive();
  EXPECT_TRUE(p.has_value()) << "no packet from the device";
  return p.value_or(Wire{});
}

Wire HostLink::ExpectSkippingSamples(std::vector<Wire>* samples) {
  // Set once for the whole loop: arriving samples do not renew the wait.
  const auto deadline = Clock::now() + kPatience;
  Wire p;
  while (ReadExactly(p.bytes.data(), p.bytes.size(), deadline) == Read::Done) {
    if (!p.isSample()) return p;
    if (samples) samples->push_back(p);
  }
  ADD_FAILURE() << "nothing but samples, or nothing at all, from the device";
  return Wire{};
}

bool HostLink::ClosesWithoutMore() {
  std::uint8_t byte;
  // A single byte is enough to make this false, and so is a time-out.
  return ReadExactly(&byte, 1, Clock::now() + kPatience) == Read::Closed;
}

bool HostLink::ClosesSoon() {
  const auto deadline = Clock::now() + kPatience;
  Wire p;
  Read result;
  while ((result = ReadExactly(p.bytes.data(), p.bytes.size(), deadline)) == Read::Done) {
  }
  return result == Read::Closed;
}

std::size_t HostLink::BytesWaiting() const {
  int waiting = 0;
  // Counts unread bytes without taking them, so later reads still start at a packet's beginning.
  if (fd_ >= 0) ::ioctl(fd_, FIONREAD, &waiting);
  return static_cast<std::size_t>(waiting);
}

Session::Session(std::uint16_t port) : link(port) {
  // Each early return leaves `ok` false, and `reply` is only filled from a real acknowledgement.
  if (!link.connected() || link.Handshake() != 'A') return;
  link.Send(ParamReadRequest());
  const auto answer = link.Receive();
  if (!answer || !answer->isAck()) return;
  reply = *answer;
  link.Send(ParamWrite(0, 0));
  const auto ack = link.Receive();
  ok = ack && ack->isAck();
}

// Members are built in the order dir, sim, session, each needing the one before. Destruction runs
// backwards: the link closes, the simulator stops, and only then is its directory removed.
DeviceUnderTest::DeviceUnderTest(std::vector<std::string> args, const std::string& address)
    : sim(dir, std::move(args), {address}), session(sim.port(address)) {}

bool StartStream(HostLink& link) {
  link.Send(ParamWrite(1, 0));
  const auto ack = link.Receive();
  // The acknowledgement repeats the command's d0, here 18, in d127. It has to be the very next
  // packet; a sample ahead of it gives false.
  return ack && ack->isAck() && ack->d(127) == 18;
}

std::vector<Wire> StopStream(HostLink& link) {
  // 0xFFFF is -1 as a 16-bit run value.
  link.Send(ParamWrite(0xFFFF, 0xFFFF));
  std::vector<Wire> samples;
  // An EndPacket has a zero d126 and so is no sample, which is what ends the skipping. Samples
  // still on their way when the stop was sent are collected and returned.
  EXPECT_TRUE(link.ExpectSkippingSamples(&samples).isEnd()) << "the stream did not end with an EndPacket";
  const auto ack = link.Receive();
  EXPECT_TRUE(ack && ack->isAck() && ack->d(127) == 18) << "no acknowledgement of the stop after the EndPacket";
  return samples;
}

}  // namespace devsim_test

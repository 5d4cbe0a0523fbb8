#include "control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_line.h"
#include "posix_socket.h"

namespace vorn::devsim {

namespace {

// The longest wait for the answer; a report of many devices comes at once.
constexpr int kAnswerTimeoutMs = 10000;

const char* const kUsage =
    "usage: vorn-devsim ctl [--control PATH | --radio DIR] COMMAND [ARGUMENT...]\n"
    "  commands: ping | report | quit | fault FAULT[@ADDR] | clear [KIND][@ADDR] | set KEY=VALUE[@ADDR]\n"
    "  (the socket: PATH, else DIR/devsim.control, else that of the radio VORN_BTH_SIM names)\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "vorn-devsim ctl: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

// The answer line to `line` on the socket `path`; empty with `error` set
// when the socket cannot be reached or does not answer.
std::string Exchange(const std::string& path, const std::string& line, std::string& error) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (!socket.valid() || ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error =
        "cannot reach the control socket " + path + ": " + std::strerror(errno) + " (is vorn-devsim running with it?)";
    return "";
  }
  const std::string sent = line + "\n";
  if (::send(socket.get(), sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
    error = "sending to " + path + " failed: " + std::strerror(errno);
    return "";
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  while (answer.empty() || answer.back() != '\n') {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd ready{socket.get(), POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
      error = "no answer from " + path + " within " + std::to_string(kAnswerTimeoutMs / 1000) + " s";
      return "";
    }
    char part[65536];
    const ssize_t got = ::recv(socket.get(), part, sizeof part, 0);
    if (got <= 0) break;  // the simulator closed the channel (quit)
    answer.append(part, static_cast<std::size_t>(got));
  }
  if (answer.empty()) error = "the simulator closed the channel without an answer";
  return answer;
}

}  // namespace

int RunControlClient(const std::vector<std::string>& args) {
  std::string path;
  std::size_t at = 0;
  for (; at < args.size() && args[at].rfind("--", 0) == 0; ++at) {
    if (args[at] == "--help" || args[at] == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((args[at] != "--control" && args[at] != "--radio") || at + 1 >= args.size()) {
      return Usage("unknown option or missing value: " + args[at]);
    }
    path = args[at] == "--control" ? args[at + 1] : DefaultControlPath(args[at + 1]);
    ++at;
  }
  if (path.empty()) {
    const char* radio = std::getenv("VORN_BTH_SIM");
    if (radio == nullptr || *radio == '\0') return Usage("no socket: give --control PATH or --radio DIR");
    path = DefaultControlPath(radio);
  }
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return Usage("control socket path too long: " + path);
  if (at >= args.size()) return Usage("no command");
  std::string line;
  for (; at < args.size(); ++at) line += (line.empty() ? "" : " ") + args[at];
  std::string error;
  const std::string answer = Exchange(path, line, error);
  if (!error.empty()) {
    std::fprintf(stderr, "vorn-devsim ctl: %s\n", error.c_str());
    return 1;
  }
  std::fputs(answer.c_str(), stdout);
  if (answer.back() != '\n') std::fputc('\n', stdout);
  return answer.rfind("error", 0) == 0 ? 1 : 0;
}

}  // namespace vorn::devsim

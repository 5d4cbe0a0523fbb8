// The control channel: a UNIX stream socket on which tests and tools switch
// faults and settings and ask for the report while the simulator runs.
// Text lines in, one answer line out per command line (see UsageText for
// the commands). Several clients may be connected at once.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "posix_socket.h"

namespace vorn::devsim {

class ControlChannel {
 public:
  // Answers one command line (without its newline) with one line of text.
  using Handler = std::function<std::string(const std::string& line)>;

  ControlChannel(std::string path, Handler handler);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Creates the socket (mode 0600) and starts serving. Throws
  // std::runtime_error when the path is taken by a live simulator or by
  // something that is not a socket.
  void Start();
  // Stops serving and removes the socket file.
  void Stop();

 private:
  struct Client;
  void Run();
  bool Serve(Client& client);
  static bool Flush(Client& client);

  std::string path_;
  Handler handler_;
  Fd listener_;
  WakePipe wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorn::devsim

// The view's HTTP and WebSocket server (Boost.Beast over one Asio thread).
// Every request's path starts with the access token: /TOKEN/ serves the
// page, /TOKEN/FILE its files, /TOKEN/ws the WebSocket that streams the
// pictures; anything else answers 403. Each WebSocket has its ViewClient:
// the page's settings come in as text messages, the pictures go out as
// binary messages, one at a time (a page that reads slowly gets fewer).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "view_data.h"

namespace vornctl::view {

class ViewServer {
 public:
  // Listens on `address` (an IPv4 or IPv6 literal) and `port` (0: any free
  // one). Throws std::runtime_error when it cannot.
  ViewServer(ViewData& data, const std::string& address, std::uint16_t port, std::string token);
  ~ViewServer();
  ViewServer(const ViewServer&) = delete;
  ViewServer& operator=(const ViewServer&) = delete;

  std::uint16_t port() const;
  // Serves on a thread of its own until Stop.
  void Start();
  // Closes every connection and joins the thread.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vornctl::view

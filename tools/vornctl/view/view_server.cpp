/*
 * Accepts connections on one Asio thread and gives each a session that stays alive because its
 * pending handlers hold a shared_ptr to it. HttpSession reads a request, answers it and reads the
 * next; a valid upgrade moves its socket into a WebSocketSession, which reads settings and asks
 * its ViewClient for pictures on a timer. Only one thread runs the handlers, so session flags and
 * buffers need no lock. The constructor already listens, Start begins serving and Stop ends it;
 * the ViewData must outlive the server.
 */
#include "view_server.h"

// Asio's headers use std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "access_token.h"
#include "page_files.h"
#include "view_client.h"

namespace vornctl::view {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// How often a page's next picture is looked for.
constexpr auto kTick = std::chrono::milliseconds(8);
// A request must arrive whole within this time.
constexpr auto kRequestTimeout = std::chrono::seconds(15);
// A longer message fails the read, which ends the WebSocket session.
constexpr std::size_t kMaxSettingsBytes = 16384;

// Seconds since the system clock's epoch, fraction kept. Unlike the steady timer behind the ticks,
// this can jump when the clock is set.
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The request's path split as /TOKEN/REST; nothing without the token.
std::optional<std::string> PathAfterToken(std::string_view target, const std::string& token) {
  // With the token "abc", "/abc/view.js?x=1" gives "view.js", while "/abc" and "/abc/" both give
  // an empty string, which Answer serves as index.html.
  const std::size_t query = target.find('?');
  if (query != std::string_view::npos) target = target.substr(0, query);
  if (target.size() < 2 || target[0] != '/') return std::nullopt;
  const std::size_t slash = target.find('/', 1);
  const std::string_view given = target.substr(1, slash == std::string_view::npos ? target.npos : slash - 1);
  if (!SameToken(token, given)) return std::nullopt;
  if (slash == std::string_view::npos) return std::string();
  return std::string(target.substr(slash + 1));
}

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  // ws_ is declared before timer_, since the timer takes its executor from it.
  WebSocketSession(tcp::socket socket, ViewData& data)
      : ws_(std::move(socket)), timer_(ws_.get_executor()), client_(data) {}

  void Accept(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The page sends small settings messages only.
    ws_.read_message_max(kMaxSettingsBytes);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
      if (error) return;
      self->Read();
      self->Tick();
    });
  }

 private:
  void Read() {
    // One read is pending at a time; the handler starts the next. A failed read sets closed_ and
    // cancels the timer, so both loops let go of the session.
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        self->closed_ = true;
        self->timer_.cancel();
        return;
      }
      self->client_.Configure(beast::buffers_to_string(self->in_.data()));
      // Without this the next message would be appended to the one already handled.
      self->in_.consume(self->in_.size());
      self->Read();
    });
  }

  // Looks for a picture only when no write is pending, so a slow page skips pictures instead of
  // queueing them. A write that takes 20 ms spans the ticks at 8 and 16 ms; the next picture is
  // asked for at about 24 ms.
  void Tick() {
    if (closed_) return;
    if (!writing_) {
      if (std::optional<std::string> message = client_.Next(WallSeconds())) {
        // The write reads from out_ until its handler runs, so out_ must not change while writing_
        // is set.
        out_ = std::move(*message);
        writing_ = true;
        ws_.binary(true);
        ws_.async_write(asio::buffer(out_), [self = shared_from_this()](beast::error_code error, std::size_t) {
          self->writing_ = false;
          if (error) self->closed_ = true;
        });
      }
    }
    timer_.expires_after(kTick);
    timer_.async_wait([self = shared_from_this()](beast::error_code error) {
      if (!error) self->Tick();
    });
  }

  websocket::stream<tcp::socket> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer in_;
  std::string out_;
  bool writing_ = false;
  // Needed besides the timer's cancel, which cannot recall a tick already queued to run.
  bool closed_ = false;
  ViewClient client_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, ViewData& data, const std::string& token)
      : stream_(std::move(socket)), data_(data), token_(token) {}

  void Read() {
    // Drops the previous request's fields and body. buffer_ is kept, as it may already hold the
    // start of the next request.
    request_ = {};
    // The deadline is set anew only here, so it also covers writing the answer and, on a kept
    // connection, the wait for the next request.
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (!error) self->Answer();
    });
  }

 private:
  void Answer() {
    const std::optional<std::string> path =
        PathAfterToken(std::string_view(request_.target().data(), request_.target().size()), token_);
    if (path && *path == "ws" && websocket::is_upgrade(request_)) {
      // The request's deadline ends here; the WebSocket sets its own timeouts in Accept.
      stream_.expires_never();
      std::make_shared<WebSocketSession>(stream_.release_socket(), data_)->Accept(std::move(request_));
      return;
    }
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(request_.version());
    response->keep_alive(request_.keep_alive());
    response->set(http::field::server, "vornctl view");
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    const PageFile* file = nullptr;
    if (path) file = FindPageFile(path->empty() ? "index.html" : *path);
    if (!path) {
      response->result(http::status::forbidden);
      response->set(http::field::content_type, "text/plain");
      response->body() = "403: this address needs the access token vornctl view printed\n";
    } else if (file == nullptr || (request_.method() != http::verb::get && request_.method() != http::verb::head)) {
      response->result(http::status::not_found);
      response->set(http::field::content_type, "text/plain");
      response->body() = "404: no such file\n";
    } else {
      response->result(http::status::ok);
      response->set(http::field::content_type, file->type);
      if (request_.method() == http::verb::get)
        response->body().assign(reinterpret_cast<const char*>(file->data), file->size);
    }
    response->prepare_payload();
    // Capturing response keeps the message alive until the write is done.
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code error, std::size_t) {
      if (error || !response->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->Read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  ViewData& data_;
  const std::string& token_;
};

}  // namespace

struct ViewServer::State {
  State(ViewData& data, std::string token) : acceptor(io), data(data), token(std::move(token)) {}

  void Accept() {
    // An abort ends the loop; after other errors it goes on accepting.
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) std::make_shared<HttpSession>(std::move(socket), data, token)->Read();
      Accept();
    });
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  ViewData& data;
  // Sessions hold a reference to this, so it must not change while serving.
  std::string token;
};

ViewServer::ViewServer(ViewData& data, const std::string& address, std::uint16_t port, std::string token)
    : state_(std::make_unique<State>(data, std::move(token))) {
  beast::error_code error;
  const asio::ip::address ip = asio::ip::make_address(address, error);
  if (error) throw std::runtime_error("--listen needs an IP address, not '" + address + "'");
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor& acceptor = state_->acceptor;
  // Each step runs only if the one before succeeded, so error keeps the first failure for the
  // message below.
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    throw std::runtime_error("cannot listen on " + address + " port " + std::to_string(port) + ": " + error.message());
  }
}

ViewServer::~ViewServer() { Stop(); }

// With port 0 given, this is the port the system chose.
std::uint16_t ViewServer::port() const { return state_->acceptor.local_endpoint().port(); }

// Accept comes first because run returns at once when there is no work. Call this once: assigning
// over a joinable thread terminates the program.
void ViewServer::Start() {
  state_->Accept();
  thread_ = std::thread([this] { state_->io.run(); });
}

// Handlers still pending are dropped, not run. The joinable check allows a repeated call, as from
// the destructor, or one without Start. Not for the server's own thread, which cannot join itself.
void ViewServer::Stop() {
  state_->io.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vornctl::view

// The only translation unit of the feed library that includes Beast and Asio's SSL.
#include "ws_service/ws_service.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>

#include "events/channel.h"
#include "types/url_query.h"

namespace orvalen::feed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace detail {

// One scripted step of a connection's writer.
struct Action {
  // Finish is the default kind, so a default-constructed Action ends the writer; read_frames
  // relies on this.
  enum class Kind { Text, Binary, Ping, Close, Drop, Finish };
  Kind kind = Kind::Finish;
  // The payload of Text, Binary and Ping, or the reason of Close; |code| is read for Close alone.
  std::string data;
  std::uint16_t code = 0;
};

}  // namespace detail

namespace {

// Awaited operations hand back their error code in a tuple instead of throwing, so each caller has
// to look at it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A client that connects but never completes its handshakes is let go after this.
constexpr std::chrono::seconds kUpgradeLimit{10};
// The client's answer to our close frame.
constexpr std::chrono::seconds kClosingLimit{5};

}  // namespace

// Shared by the connection's coroutine and by whichever threads hold its handle. The mutex guards
// |received|, |close_recorded| and |closed|.
struct WsServiceConnection::State {
  explicit State(HandshakeRequest req, core::ChannelSender<detail::Action> sender)
      : request(std::move(req)), actions(std::move(sender)) {}

  void record(ClientFrame frame) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(frame));
    changed.notify_all();
  }
  // The client's close frame reaches either the control callback or, when we started
  // the closing handshake, Beast's close operation; it is recorded once either way.
  void record_close(const websocket::close_reason& reason) {
    ClientFrame frame;
    frame.kind = ClientFrame::Kind::Close;
    // The code none stands for a close frame without a body, and close_code then stays nullopt.
    if (reason.code != websocket::close_code::none) {
      frame.close_code = reason.code;
      frame.payload = std::string(reason.reason.data(), reason.reason.size());
    }
    std::lock_guard lock(mutex);
    if (close_recorded) return;
    close_recorded = true;
    received.push_back(std::move(frame));
    changed.notify_all();
  }
  // Called after both frame loops have ended. It wakes wait_until() too, but that one looks only
  // at the received frames and goes back to waiting.
  void mark_closed() {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }

  // Never changes after construction, so request() can return a reference without locking.
  const HandshakeRequest request;
  core::ChannelSender<detail::Action> actions;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ClientFrame> received;
  bool close_recorded = false;
  bool closed = false;
};

// Each coroutine of the service holds this through a shared_ptr, so it can outlive the WsService.
// start() fills |tls| and |port| before the accept loop is spawned, and they are only read
// afterwards; the mutex guards the members declared below it.
struct WsService::State {
  State(asio::any_io_executor executor, WsServiceConfig cfg)
      : config(std::move(cfg)), ex(executor), acceptor(asio::make_strand(executor)) {}

  const WsServiceConfig config;
  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::optional<unsigned> refuse_status;
  std::vector<std::shared_ptr<WsServiceConnection>> connections;
  // Index of the next connection to hand out. It stays valid because |connections| only ever
  // grows.
  std::size_t handed_out = 0;
  bool stopped = false;
};

namespace {

using ServiceState = WsService::State;
using ConnectionState = WsServiceConnection::State;

// Why a handshake is not upgraded, if it is not.
std::optional<unsigned> refusal(const ServiceState& service,
                                const http::request<http::string_body>& req) {
  {
    std::lock_guard lock(service.mutex);
    if (service.refuse_status) return service.refuse_status;
  }
  const std::string_view target = req.target();
  if (service.config.path && target.substr(0, target.find('?')) != *service.config.path) {
    return 404;
  }
  if (service.config.api_key &&
      query_parameter(target, "api_key").value_or("") != *service.config.api_key) {
    return 401;
  }
  return std::nullopt;
}

// Records messages until a read fails, which is also how a close frame or a dropped socket shows
// up here. Beast handles control frames inside these reads, so the control callback depends on
// this loop running.
template <class Ws>
asio::awaitable<void> read_frames(Ws& ws, ConnectionState& state) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, size] = co_await ws.async_read(buffer, kTuple);
    if (ec) break;
    ClientFrame frame;
    frame.kind = ws.got_text() ? ClientFrame::Kind::Text : ClientFrame::Kind::Binary;
    frame.payload = beast::buffers_to_string(buffer.data());
    state.record(std::move(frame));
    // async_read appends to the buffer; without this the next message would start with the bytes
    // of this one.
    buffer.consume(buffer.size());
  }
  // The writer may be waiting on an empty queue, and serve_stream waits for both loops.
  state.actions.send(detail::Action{});  // ends the writer
}

template <class Ws>
asio::awaitable<void> write_frames(Ws& ws, core::ChannelReceiver<detail::Action>& actions,
                                   ConnectionState& state) {
  using Kind = detail::Action::Kind;
  for (;;) {
    // What is queued already is taken without a wait: a burst goes out back to back.
    auto action = actions.try_receive();
    if (!action) action = co_await actions.receive();
    if (!action || action->kind == Kind::Finish) co_return;
    error_code ec;
    switch (action->kind) {
      case Kind::Text:
      case Kind::Binary: {
        ws.text(action->kind == Kind::Text);
        std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(action->data), kTuple);
        break;
      }
      case Kind::Ping: {
        std::tie(ec) = co_await ws.async_ping(websocket::ping_data(action->data), kTuple);
        break;
      }
      case Kind::Close: {
        websocket::close_reason reason(action->code);
        reason.reason = action->data;
        std::tie(ec) = co_await ws.async_close(reason, kTuple);
        if (!ec) state.record_close(ws.reason());
        co_return;
      }
      case Kind::Drop:
        beast::get_lowest_layer(ws).close(ec);
        co_return;
      case Kind::Finish:
        co_return;
    }
    if (ec) co_return;
  }
}

// True once a whole HTTP request has been read, after the TLS handshake for streams other than a
// plain TCP socket.
template <class Stream>
asio::awaitable<bool> read_upgrade_request(Stream& stream, beast::flat_buffer& buffer,
                                           http::request<http::string_body>& req) {
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return false;
  }
  auto [ec, size] = co_await http::async_read(stream, buffer, req, kTuple);
  co_return !ec;
}

// Takes one connection through its whole life: handshakes under a time limit, then a refusal or
// the upgrade, then both frame loops. Returning early destroys the stream, which closes the
// socket.
template <class Stream>
asio::awaitable<void> serve_stream(std::shared_ptr<ServiceState> service, Stream stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // Let go of a client that connects but never finishes its handshakes.
  asio::steady_timer limit(stream.get_executor(), kUpgradeLimit);
  // Whichever side finishes first cancels the other. Index 0 means the request side finished
  // before the timer, and its bool still tells whether it succeeded.
  auto ready = co_await (read_upgrade_request(stream, buffer, req) || limit.async_wait(kTuple));
  if (ready.index() != 0 || !std::get<0>(ready)) co_return;

  HandshakeRequest recorded{.method = std::string(req.method_string()),
                            .target = std::string(req.target()),
                            .headers = {}};
  for (const auto& field : req) {
    recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }

  // A refusal is an ordinary HTTP response whose body is the standard reason text, "Not Found" for
  // 404.
  if (auto status = refusal(*service, req)) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(*status);
    res.set(http::field::content_type, "text/plain");
    res.body() = std::string(res.reason());
    res.keep_alive(false);
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    res.prepare_payload();
    co_await http::async_write(stream, res, kTuple);
    error_code ec;
    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }

  websocket::stream<Stream> ws(std::move(stream));
  websocket::stream_base::timeout limits{};
  // Beast applies this limit to the accept and to the closing handshake, so a client that never
  // answers send_close() holds the writer for at most 5 seconds.
  limits.handshake_timeout = kClosingLimit;
  // A silent client stays connected, and with keep-alive pings off the pings it gets are those
  // queued by send_ping().
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  auto [accept_ec] = co_await ws.async_accept(req, kTuple);
  if (accept_ec) co_return;

  auto [sender, receiver] = core::make_channel<detail::Action>();
  auto state = std::make_shared<ConnectionState>(std::move(recorded), std::move(sender));
  auto handle = std::make_shared<WsServiceConnection>(state);
  // Runs inside Beast's own operations on |ws|. The captured references are good because |ws| and
  // |state| live in this coroutine until both loops are done. Beast answers pings by itself; this
  // only records them.
  ws.control_callback([&ws, &frames = *state](websocket::frame_type kind, beast::string_view data) {
    ClientFrame frame;
    switch (kind) {
      case websocket::frame_type::ping:
        frame.kind = ClientFrame::Kind::Ping;
        frame.payload = std::string(data);
        break;
      case websocket::frame_type::pong:
        frame.kind = ClientFrame::Kind::Pong;
        frame.payload = std::string(data);
        break;
      case websocket::frame_type::close:
        // |data| holds just the reason text, so the code has to come from ws.reason().
        frames.record_close(ws.reason());
        return;
    }
    frames.record(std::move(frame));
  });

  bool stopped = false;
  {
    // stop() sets |stopped| and copies |connections| under this same mutex. A new connection is
    // therefore either in that copy or sees |stopped| here, and gets dropped either way.
    std::lock_guard lock(service->mutex);
    stopped = service->stopped;
    service->connections.push_back(handle);
    service->changed.notify_all();
  }
  if (stopped) handle->drop();
  // What the callback queues waits in the channel until write_frames starts below.
  if (service->config.on_open) service->config.on_open(*handle);

  // Waits for both loops. They share the connection's strand, so they never touch |ws| at the same
  // moment.
  co_await (read_frames(ws, *state) && write_frames(ws, receiver, *state));
  state->mark_closed();
}

asio::awaitable<void> serve(std::shared_ptr<ServiceState> service, tcp::socket socket) {
  if (service->tls) {
    // The TLS stream refers to the context inside |service|, which serve_stream keeps alive with
    // its own shared_ptr.
    co_await serve_stream(service, ssl::stream<tcp::socket>(std::move(socket), *service->tls));
  } else {
    co_await serve_stream(service, std::move(socket));
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServiceState> service) {
  for (;;) {
    // Each socket gets a strand of its own: work on one connection is serialized while different
    // connections may run in parallel.
    auto [ec, socket] =
        co_await service->acceptor.async_accept(asio::make_strand(service->ex), kTuple);
    // Tested before |ec| because stop() makes the pending accept fail; going by the error alone,
    // the loop would retry on a closed acceptor forever.
    if (!service->acceptor.is_open()) co_return;
    if (ec) continue;
    // Alerts are small and go out one at a time: Nagle would hold each one back
    // until the client acknowledged the previous.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(socket.get_executor(), serve(service, std::move(socket)), asio::detached);
  }
}

}  // namespace

WsServiceConnection::WsServiceConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

const HandshakeRequest& WsServiceConnection::request() const { return state_->request; }

// This and the other sends only queue an action and return at once; a write that fails later is
// not reported to the caller.
void WsServiceConnection::send_text(std::string text) {
  state_->actions.send({.kind = detail::Action::Kind::Text, .data = std::move(text)});
}
void WsServiceConnection::send_binary(std::string data) {
  state_->actions.send({.kind = detail::Action::Kind::Binary, .data = std::move(data)});
}
void WsServiceConnection::send_ping(std::string payload) {
  state_->actions.send({.kind = detail::Action::Kind::Ping, .data = std::move(payload)});
}
// The writer ends after a Close, so anything queued behind it is not sent.
void WsServiceConnection::send_close(std::uint16_t code, std::string reason) {
  state_->actions.send(
      {.kind = detail::Action::Kind::Close, .data = std::move(reason), .code = code});
}
// Goes through the same queue, so frames queued earlier are written first.
void WsServiceConnection::drop() {
  state_->actions.send({.kind = detail::Action::Kind::Drop, .data = {}});
}

std::vector<ClientFrame> WsServiceConnection::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

// |done| runs with the mutex held, so it must not call received() or closed() on this connection,
// which would deadlock. On timeout the result is whatever |done| says at that moment.
bool WsServiceConnection::wait_until(
    const std::function<bool(const std::vector<ClientFrame>&)>& done,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->received); });
}

bool WsServiceConnection::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

// Once this returns true, no more frames are added to received().
bool WsServiceConnection::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->closed; });
}

Result<std::unique_ptr<WsService>, std::string> WsService::start(asio::any_io_executor ex,
                                                                 WsServiceConfig config) {
  auto state = std::make_shared<State>(ex, std::move(config));
  // |config| has been moved from, so the rest reads the stored copy.
  const WsServiceConfig& cfg = state->config;
  error_code ec;
  if (cfg.tls) {
    state->tls.emplace(ssl::context::tls_server);
    state->tls->use_certificate_chain(asio::buffer(cfg.tls->certificate_chain_pem), ec);
    if (ec) return fail("Failed to load the service certificate: " + ec.message());
    state->tls->use_private_key(asio::buffer(cfg.tls->private_key_pem), ssl::context::pem, ec);
    if (ec) return fail("Failed to load the service key: " + ec.message());
  }
  // Accepts a literal IP address, not a host name.
  const auto address = asio::ip::make_address(cfg.address, ec);
  if (ec) return fail("Invalid listen address " + cfg.address + ": " + ec.message());
  const tcp::endpoint endpoint(address, cfg.port);
  state->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so |ec| keeps the first failure for the
  // message below.
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail(fmt::format("Failed to listen on {}:{}: {}", cfg.address, cfg.port, ec.message()));
  // With port 0 the system picks the port at bind, so the real one is read back.
  state->port = state->acceptor.local_endpoint().port();
  asio::co_spawn(state->acceptor.get_executor(), accept_loop(state), asio::detached);
  return std::make_unique<WsService>(std::move(state));
}

WsService::WsService(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Does not wait for the coroutines still running; they keep the state alive until they end.
WsService::~WsService() { stop(); }

std::uint16_t WsService::port() const { return state_->port; }

std::string WsService::url(std::string_view path_and_query) const {
  return fmt::format("{}://{}:{}{}", state_->tls ? "wss" : "ws", state_->config.address,
                     state_->port, path_and_query);
}

void WsService::refuse_handshakes(std::optional<unsigned> status) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_status = status;
}

std::shared_ptr<WsServiceConnection> WsService::wait_for_connection(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout,
                                [&] { return state_->connections.size() > state_->handed_out; })) {
    return nullptr;
  }
  // With three connections and |handed_out| at 2, this returns the third and moves the index to 3.
  return state_->connections[state_->handed_out++];
}

std::vector<std::shared_ptr<WsServiceConnection>> WsService::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

void WsService::broadcast_text(const std::string& text) {
  // Walks a copy of the list, so the service's mutex is not held while sending.
  for (const auto& connection : connections()) {
    if (!connection->closed()) connection->send_text(text);
  }
}

void WsService::stop() {
  std::vector<std::shared_ptr<WsServiceConnection>> open;
  {
    std::lock_guard lock(state_->mutex);
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (state_->stopped) return;
    state_->stopped = true;
    open = state_->connections;
  }
  // The acceptor is used only on its strand, so the close is sent there and may happen after
  // stop() has returned. The lambda's copy of the state keeps the acceptor alive until then.
  asio::dispatch(state_->acceptor.get_executor(), [state = state_] {
    error_code ec;
    state->acceptor.close(ec);
  });
  for (const auto& connection : open) connection->drop();
}

}  // namespace orvalen::feed

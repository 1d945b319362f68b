// The only translation unit of the core library that includes Beast and Asio's SSL:
// they cost minutes of compile time per unit.
#include "ws_consumer/ws_client.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>
#include <variant>
#include <vector>

#include "source/host_resolve.h"
#include "tls/trusted_roots.h"
#include "types/peer_text.h"
#include "ws_consumer/read_ahead_stream.h"

namespace orvalen::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// The header only forward-declares this type, so its includers do not pull in Asio's SSL headers.
// One context is shared by the client and by each wss connection it opens.
struct WsTlsContext {
  ssl::context ctx{ssl::context::tls_client};
};

namespace {

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a failure can be turned into a Result text at the place it happens.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A close frame at shutdown goes out at once or not at all: the peer may be dead.
constexpr std::chrono::seconds kCloseWriteLimit{1};
// Waiting for the server to end the connection after its close frame.
constexpr std::chrono::seconds kClosingHandshakeLimit{5};

// With these two values a connection that has been quiet for 30 seconds is probed, and then again
// each 10 seconds while no answer comes. How many lost probes end the connection is left to the
// system's setting.
constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 10;

using PlainWs = websocket::stream<ReadAheadStream<tcp::socket>>;
using TlsWs = websocket::stream<ReadAheadStream<ssl::stream<tcp::socket>>>;

// open() stores the step it is about to start, and connect() reads it when the deadline wins, so
// the timeout message can name the step that was still running.
enum class Stage { Resolving, Connecting, Tls, Handshake };

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::Resolving:
      return "resolving the host";
    case Stage::Connecting:
      return "TCP connect";
    case Stage::Tls:
      return "TLS handshake";
    case Stage::Handshake:
      return "WebSocket handshake";
  }
  // Reached only for a value outside the enum. With no default case, a compiler that checks
  // switches can point out a new stage that has no text here.
  return "";
}

// Collects the trust store in one go: the compiled-in roots, then the optional CA file on top of
// them. A failure in either part fails the whole build, and connect() then keeps nothing from it.
Result<std::shared_ptr<WsTlsContext>, std::string> build_tls(const WsClientOptions& options) {
  auto tls = std::make_shared<WsTlsContext>();
  SSL_CTX_set_min_proto_version(tls->ctx.native_handle(), TLS1_2_VERSION);
  // Without this the handshake would go on even when the server's chain leads to no trusted root.
  // It covers the chain only; the host name or address is checked per connection in open().
  tls->ctx.set_verify_mode(ssl::verify_peer);
  error_code ec;
  const std::string_view roots = mozilla_roots_pem();
  // Takes PEM text holding many certificates and adds them to the context's store, so the CA file
  // loaded below extends the built-in roots and does not replace them.
  tls->ctx.add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
  if (ec) return fail("Failed to load the built-in root certificates: " + ec.message());
  if (options.tls_ca_file) {
    const std::string& path = *options.tls_ca_file;
    std::ifstream file(path, std::ios::binary);
    std::ostringstream pem;
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file is
    // refused here just like one that cannot be opened.
    if (!file || !(pem << file.rdbuf())) {
      return fail(fmt::format("Failed to read TLS CA file {}: {}", path, std::strerror(errno)));
    }
    const std::string text = std::move(pem).str();
    tls->ctx.add_certificate_authority(asio::buffer(text), ec);
    if (ec) return fail(fmt::format("Failed to load TLS CA file {}: {}", path, ec.message()));
  }
  return tls;
}

// Looks at the verification result kept in the SSL object first, because it names the cause (an
// expired certificate, an unknown issuer), while the error code only tells that verification
// failed. The pointer is borrowed, so the stream that owns it must still exist.
std::string tls_failure(SSL* ssl, const error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return fmt::format("TLS handshake failed: certificate verify failed: {}",
                       X509_verify_cert_error_string(verify));
  }
  return "TLS handshake failed: " + ec.message();
}

}  // namespace

struct WsConnection::Impl {
  std::shared_ptr<WsTlsContext> tls;  // declared first: outlives the stream that uses it
  // Holds a null PlainWs pointer until open() stores the finished stream, which it does only after
  // a successful handshake. visit() dereferences without a check and so must not be called before
  // that.
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  unsigned status = 0;
  std::string reason;
  // Holds one message: a larger one fails the read. Beast's message limit would fail it
  // too, but only after a close frame and a TLS shutdown whose error then hides why.
  beast::flat_buffer buffer{kWsMaxMessageBytes};
  // Either callback may be empty; each is tested before it is called.
  WsControlHandler handler;
  // Set from the control callback while a read is running. read_from() looks at it before the
  // error code, since a close frame also makes that read fail.
  bool close_received = false;
  // A write was cut off or failed: a further frame would corrupt the stream.
  bool write_broken = false;

  // The callback captures this Impl's address. WsConnection holds the Impl through a unique_ptr,
  // so moving the connection does not move the Impl and the captured pointer stays valid.
  template <class Ws>
  void watch_control_frames(Ws& ws) {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      const std::string_view data(payload.data(), payload.size());
      switch (kind) {
        case websocket::frame_type::ping:
          if (handler.on_ping) handler.on_ping(data);
          break;
        case websocket::frame_type::pong:
          if (handler.on_pong) handler.on_pong(data);
          break;
        case websocket::frame_type::close:
          // The payload is not needed here: the stream keeps the code and reason, and read_from()
          // fetches them with ws.reason().
          close_received = true;
          break;
      }
    });
  }

  template <class F>
  decltype(auto) visit(F&& f) {
    // Both stream types go through the same callable, which therefore has to return the same type
    // for each. What it gets is a reference into this Impl, so an awaitable made from it must not
    // outlive the Impl.
    return std::visit([&](auto& ws) -> decltype(auto) { return f(*ws); }, ws);
  }
};

namespace {

// Has to run before the handshake, because the decorator acts on the upgrade request while it is
// being built. The zero passed below switches Beast's own message limit off.
template <class Ws>
void configure(Ws& ws) {
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  // The buffer's own limit bounds a message instead (see Impl::buffer).
  ws.read_message_max(0);
}

// Sends the upgrade request and records the response's status line in the Impl before looking at
// the error, so a refusal can be reported with it, for example "HTTP 401 Unauthorized". The
// timeouts and the control callback are set only once the upgrade has succeeded.
template <class Ws>
asio::awaitable<Result<void, std::string>> handshake(Ws& ws, const WsUrl& url,
                                                     WsConnection::Impl& impl) {
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, url.host_header, url.target, kTuple);
  impl.status = res.result_int();
  impl.reason = std::string(res.reason());
  // HTTP/1.1 allows an empty reason phrase. The standard phrase for the code then stands in, such
  // as "Switching Protocols" for 101.
  if (impl.reason.empty()) impl.reason = std::string(beast::http::obsolete_reason(res.result()));
  if (ec == websocket::error::upgrade_declined) {
    co_return fail(
        fmt::format("WebSocket handshake refused: HTTP {} {}", impl.status, PeerText(impl.reason)));
  }
  if (ec) co_return fail("WebSocket handshake failed: " + ec.message());
  // Set after the opening handshake, which connect()'s deadline already bounds, so the handshake
  // timeout applies to the closing one only. With no idle timeout and no pings from this side, a
  // server that stays silent is not cut off by Beast.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kClosingHandshakeLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  impl.watch_control_frames(ws);
  co_return Result<void, std::string>{};
}

// Runs the connection steps in order and hands out a WsConnection only when the last one has
// succeeded. The socket and stream are owned by locals until then, so an early return or a
// cancellation by the deadline closes them.
asio::awaitable<Result<WsConnection, std::string>> open(const WsUrl& url,
                                                        std::shared_ptr<WsTlsContext> tls,
                                                        Stage& stage) {
  auto ex = co_await asio::this_coro::executor;
  stage = Stage::Resolving;
  auto addresses = co_await resolve_host(url.host);
  if (!addresses)
    co_return fail(fmt::format("Failed to resolve {}: {}", url.host, addresses.error()));
  std::vector<tcp::endpoint> endpoints;
  endpoints.reserve(addresses->size());
  for (const auto& address : *addresses) endpoints.emplace_back(address, url.port);

  stage = Stage::Connecting;
  tcp::socket socket(ex);
  // Tries the endpoints one after another, in the order the resolver gave them, until one accepts.
  // When none does, the error reported is that of the last attempt.
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (connect_ec) {
    co_return fail(
        fmt::format("Failed to connect to {}:{}: {}", url.host, url.port, connect_ec.message()));
  }

  // Created before the handshake because handshake() writes the status into it and ties the
  // control callback to its address.
  auto impl = std::make_unique<WsConnection::Impl>();
  if (!url.tls) {
    auto ws = std::make_unique<PlainWs>(std::move(socket));
    configure(*ws);
    stage = Stage::Handshake;
    auto done = co_await handshake(*ws, url, *impl);
    if (!done) co_return fail(std::move(done).error());
    impl->ws = std::move(ws);
  } else {
    auto ws = std::make_unique<TlsWs>(std::move(socket), tls->ctx);
    // The first next_layer() leads from the WebSocket stream to the read-ahead stream, the second
    // from there to the TLS stream.
    SSL* ssl = ws->next_layer().next_layer().native_handle();
    // Names go in SNI (RFC 6066 forbids addresses there); either is checked against
    // the certificate.
    if (url.host_is_ip) {
      // The expected address or name must be set before the handshake starts. The chain check
      // alone would accept a valid certificate that was issued for some other host.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, url.host.c_str());
      SSL_set1_host(ssl, url.host.c_str());
    }
    stage = Stage::Tls;
    auto [tls_ec] =
        co_await ws->next_layer().next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (tls_ec) co_return fail(tls_failure(ssl, tls_ec));
    configure(*ws);
    stage = Stage::Handshake;
    auto done = co_await handshake(*ws, url, *impl);
    if (!done) co_return fail(std::move(done).error());
    impl->ws = std::move(ws);
    // Gives the connection its own share of the context, so it can outlive the WsClient that
    // opened it. For a plain connection this pointer stays null.
    impl->tls = std::move(tls);
  }
  co_return WsConnection(std::move(impl));
}

// Reads one whole message and sorts the result into a kind. The order of the checks matters: a
// received close frame comes first, then the ends and errors of the stream, and the payload is
// looked at only when there was no error.
template <class Ws>
asio::awaitable<WsReceived> read_from(Ws& ws, WsConnection::Impl& impl) {
  // The previous message is dropped only now, which is why its payload view stays valid until the
  // next read. Without this, old messages would pile up and count against the buffer's limit.
  impl.buffer.consume(impl.buffer.size());
  auto [ec, size] = co_await ws.async_read(impl.buffer, kTuple);
  WsReceived out;
  if (impl.close_received) {
    // Whatever ended the closing handshake, the server asked to close.
    out.kind = WsReceived::Kind::Close;
    const websocket::close_reason& cr = ws.reason();
    // A close frame without a body leaves the code at none, and out.close then stays nullopt.
    if (cr.code != websocket::close_code::none) {
      out.close = WsCloseFrame{cr.code, std::string(cr.reason.data(), cr.reason.size())};
    }
  } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    // A TLS peer that drops the connection without a TLS closing alert gives stream_truncated; it
    // is treated like a plain TCP end of stream.
    out.kind = WsReceived::Kind::End;
  } else if (ec == websocket::error::buffer_overflow) {
    out.kind = WsReceived::Kind::Error;
    out.error = fmt::format("message larger than {} bytes", kWsMaxMessageBytes);
  } else if (ec) {
    out.kind = WsReceived::Kind::Error;
    out.error = ec.message();
  } else {
    // A flat_buffer keeps its content in one piece, so a single view covers the whole message
    // without a copy.
    out.kind = ws.got_text() ? WsReceived::Kind::Text : WsReceived::Kind::Binary;
    const auto data = impl.buffer.cdata();
    out.payload = std::string_view(static_cast<const char*>(data.data()), data.size());
  }
  co_return out;
}

// The text is not copied before the write starts, so the caller's storage must last until the
// awaitable has finished.
template <class Ws>
asio::awaitable<Result<void, std::string>> write_text(Ws& ws, WsConnection::Impl& impl,
                                                      std::string_view text) {
  if (impl.write_broken) co_return fail(std::string("connection no longer writable"));
  // Raised before the write and lowered only after it succeeded. If the coroutine is cancelled
  // halfway through a frame, the lowering line is not reached and later writes are refused.
  impl.write_broken = true;
  ws.text(true);
  auto [ec, size] = co_await ws.async_write(asio::buffer(text.data(), text.size()), kTuple);
  if (ec) co_return fail(ec.message());
  impl.write_broken = false;
  co_return Result<void, std::string>{};
}

// Beast's own close waits for the server's answer, and a read cut short by
// cancellation leaves its stream refusing writes; the frame is written below it.
template <class Ws>
asio::awaitable<Result<void, std::string>> write_close(Ws& ws, WsConnection::Impl& impl) {
  if (impl.write_broken) co_return fail(std::string("connection no longer writable"));
  // Stays raised even after success, because no frame may follow a close frame. A second
  // send_close() or a later send_text() therefore fails at once.
  impl.write_broken = true;
  std::array<unsigned char, 6> frame{0x88, 0x80};  // FIN + close, masked, no body
  std::random_device random;
  const auto mask = random();
  // A client's frame must carry a four-byte masking key, which fills bytes 2 to 5, lowest byte
  // first: 0x11223344 becomes 44 33 22 11. As there is no body to mask, the order has no effect on
  // the content.
  for (int i = 0; i < 4; ++i) frame[2 + i] = static_cast<unsigned char>(mask >> (8 * i));
  asio::steady_timer limit(co_await asio::this_coro::executor, kCloseWriteLimit);
  // Writes to the layer below the WebSocket stream, so over wss the frame is still encrypted. A
  // failed write does not throw with kTuple; it ends the race as index 0 and its error is returned
  // below, while index 1 means the timer ran out.
  auto outcome = co_await (asio::async_write(ws.next_layer(), asio::buffer(frame), kTuple) ||
                           limit.async_wait(kTuple));
  if (outcome.index() == 1) co_return fail(std::string("timed out sending the close frame"));
  auto [ec, size] = std::get<0>(outcome);
  if (ec) co_return fail(ec.message());
  co_return Result<void, std::string>{};
}

}  // namespace

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Impl to
// destroy it. A moved-from connection has no Impl, and its other methods must not be called.
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
WsConnection::~WsConnection() = default;

unsigned WsConnection::status_code() const { return impl_->status; }
// The view points into the Impl's string and is valid only as long as that Impl lives.
std::string_view WsConnection::status_reason() const { return impl_->reason; }

bool WsConnection::set_tcp_options() {
  return impl_->visit([](auto& ws) {
    tcp::socket& socket = beast::get_lowest_layer(ws);
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // A failure to set no-delay is dropped on purpose of the return value, which tells about
    // keep-alive alone.
    ec.clear();
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec) return false;
    const int fd = socket.native_handle();
    const int idle = kKeepAliveIdleSeconds;
    const int interval = kKeepAliveIntervalSeconds;
    return setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
  });
}

void WsConnection::set_control_handler(WsControlHandler handler) {
  impl_->handler = std::move(handler);
}

asio::awaitable<WsReceived> WsConnection::read() {
  // Picks the coroutine for the stream type actually in use. It works on references into the Impl,
  // so the connection must not be destroyed before the awaitable has finished.
  return impl_->visit([this](auto& ws) { return read_from(ws, *impl_); });
}

asio::awaitable<Result<void, std::string>> WsConnection::send_text(std::string_view text) {
  return impl_->visit([this, text](auto& ws) { return write_text(ws, *impl_, text); });
}

asio::awaitable<Result<void, std::string>> WsConnection::send_close() {
  return impl_->visit([this](auto& ws) { return write_close(ws, *impl_); });
}

WsClient::WsClient(WsClientOptions options) : options_(std::move(options)) {}
WsClient::~WsClient() = default;

asio::awaitable<Result<WsConnection, std::string>> WsClient::connect(const WsUrl& url) {
  // The store is built once, before the deadline starts, and only for a wss URL. A failed build
  // leaves tls_ null, so the next connect() builds again and rereads the CA file.
  if (url.tls && !tls_) {
    auto built = build_tls(options_);
    if (!built) co_return fail(std::move(built).error());
    tls_ = std::move(built).value();
  }
  // Not a conditional expression inside the co_await: g++ 12 destroys such a
  // temporary twice.
  std::shared_ptr<WsTlsContext> tls;
  if (url.tls) tls = tls_;
  Stage stage = Stage::Resolving;
  asio::steady_timer deadline(co_await asio::this_coro::executor, options_.connect_timeout);
  // Both sides of the race have finished when it returns, so open() can refer to url and to the
  // local stage throughout. If the deadline wins, open() is cancelled and stage still holds the
  // step it had reached.
  auto outcome = co_await (open(url, std::move(tls), stage) || deadline.async_wait(kTuple));
  if (outcome.index() == 1) {
    // A limit of 10 seconds that runs out during TLS gives "Connection timed out after 10 s (TLS
    // handshake)".
    const double seconds = std::chrono::duration<double>(options_.connect_timeout).count();
    co_return fail(
        fmt::format("Connection timed out after {:g} s ({})", seconds, stage_name(stage)));
  }
  co_return std::get<0>(std::move(outcome));
}

}  // namespace orvalen::core

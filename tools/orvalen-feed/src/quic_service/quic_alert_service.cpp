/*
 * Serves alerts over QUIC on one UDP socket: clients authenticate on a control stream, and each
 * message then goes out on a one-way stream of its own. The receive loop hands each datagram to
 * ServiceState, which finds the connection by its ID or starts a new one. The first control line
 * is checked against the expected key and answered, and next_session() then hands the connection
 * to the caller as a session, refused ones included. Connections, loop and service share one
 * ServiceState without locks, so they all have to run on the same thread or strand. A connection
 * ends once, through finish(), which takes it out of the ID map and wakes those waiting on it.
 */
#include "quic_service/quic_alert_service.h"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>
#include <simdjson.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>

#include "async/wakeup.h"
#include "quic/connection.h"
#include "quic/ngtcp2_support.h"

namespace orvalen::feed {

namespace asio = boost::asio;
using asio::ip::udp;
using core::quic::describe_close_error;
using core::quic::fill_random;
using core::quic::kCidLength;
using core::quic::quic_now;
using core::quic::SendBuffer;

namespace {

// How much a client may send before it is given more: 1 MiB on a stream, 16 MiB over the whole
// connection. on_recv_stream_data() returns the credit as data arrives.
constexpr std::uint64_t kStreamWindow = 1 << 20;
constexpr std::uint64_t kConnectionWindow = 16 << 20;
constexpr auto kIdleTimeout = std::chrono::seconds(30);

// Connection IDs are raw bytes that may contain zeros, so the length is passed explicitly.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Gives nothing if the line is not JSON, has no "api_key", or has one that is not a string. The
// key is copied because the view points into the local parser.
std::optional<std::string> api_key_of(const std::string& line) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(line).get(doc) != simdjson::SUCCESS) return std::nullopt;
  std::string_view key;
  if (doc["api_key"].get(key) != simdjson::SUCCESS) return std::nullopt;
  return std::string(key);
}

}  // namespace

namespace detail {

// Kept alive by the service, the receive loop and each connection. The connections in
// |connections| point back here, and that cycle is broken when finish() unregisters their IDs or
// stop() clears the map.
class ServiceState : public std::enable_shared_from_this<ServiceState> {
 public:
  ServiceState(const asio::any_io_executor& ex, QuicServiceConfig config)
      : config(std::move(config)), socket(ex) {}

  Result<void, std::string> open();
  void on_datagram(const udp::endpoint& sender, const std::uint8_t* data, std::size_t n);
  void register_cid(const std::string& key, const std::shared_ptr<ServiceConnection>& conn) {
    connections[key] = conn;
  }
  void unregister_cid(const std::string& key) { connections.erase(key); }
  void session_ready(const std::shared_ptr<ServiceConnection>& conn) {
    ready.push_back(conn);
    changed.notify_all();
  }
  void stop(std::uint64_t code, std::string_view reason);
  static asio::awaitable<void> receive_loop(std::shared_ptr<ServiceState> self);

  QuicServiceConfig config;
  udp::socket socket;
  vantrelle::common::WaitList changed;
  udp::endpoint local;
  std::shared_ptr<const core::quic::TlsCredentials> credentials;
  std::map<std::string, std::shared_ptr<ServiceConnection>> connections;  // by connection ID
  // Holds each connection once, whereas the map has an entry per ID, so stop() and broadcast()
  // walk this list. The weak pointers do not keep ended connections alive.
  std::vector<std::weak_ptr<ServiceConnection>> all;
  // Connections whose first line was answered and that next_session() has not yet handed out.
  std::deque<std::shared_ptr<ServiceConnection>> ready;
  std::size_t handshakes = 0;
  bool stopped = false;
  // Larger than the biggest UDP payload, so a datagram is not cut short.
  std::array<std::uint8_t, 65536> rxbuf{};
};

// One client's connection: reads its control stream, sends each message on a
// stream of its own.
class ServiceConnection : public core::quic::Connection {
 public:
  // The base is built before |service| is moved into the member, so it may still use the
  // parameter. The body runs after the move and must use |service_|.
  ServiceConnection(std::shared_ptr<ServiceState> service, const udp::endpoint& remote)
      : Connection(service->socket.get_executor(), service->socket), service_(std::move(service)) {
    local_ = service_->local;
    remote_ = remote;
  }

  Result<void, std::string> init(const ngtcp2_pkt_hd& hd);

  void on_datagram(const udp::endpoint& sender, const std::uint8_t* data, std::size_t n) {
    if (stopped()) return;
    remote_ = sender;
    if (int rv = read_packet(data, n); rv != 0) {
      on_read_error(rv);
      return;
    }
    flush();
  }

  // Session interface.
  const std::string& auth_line() const { return auth_line_; }
  const std::optional<std::string>& api_key() const { return api_key_; }
  bool accepted() const { return accepted_; }
  std::size_t pongs() const { return pongs_; }
  // Open streams with a send buffer, the answered control stream among them, plus messages still
  // waiting for a stream.
  std::size_t stream_count() const { return tx_.size() + outgoing_.size(); }

  // Messages go out in the order queued. On a stopped connection the bytes are dropped without an
  // error.
  void send_stream(std::string bytes, bool fin) {
    if (stopped()) return;
    outgoing_.push_back(Outgoing{std::move(bytes), fin});
    open_pending_streams();
    flush();
  }

  asio::awaitable<std::optional<std::string>> next_control_line() {
    for (;;) {
      // Looked at before stopped(), so lines that came in before the connection ended are still
      // delivered; after those the result is empty.
      if (!control_lines_.empty()) {
        auto line = std::move(control_lines_.front());
        control_lines_.pop_front();
        co_return line;
      }
      if (stopped()) co_return std::nullopt;
      const bool woken = co_await changed_.wait();
      if (!woken) co_return std::nullopt;
    }
  }

  asio::awaitable<QuicCloseInfo> closed() {
    while (!stopped()) {
      const bool woken = co_await changed_.wait();
      if (!woken) break;
    }
    // finish() fills this in before it wakes the waiters, so they see the complete reason.
    co_return close_info_;
  }

  void close(std::uint64_t code, std::string_view reason) {
    if (stopped()) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // The error keeps a pointer to |reason| and no copy, so it is used only within this call; the
    // stored close info gets its own string.
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_close(ccerr);
    finish(QuicCloseInfo{false, true, code, std::string(reason),
                         fmt::format("closed by the service: {}", describe_close_error(ccerr))});
  }

  // Ends the connection without telling the client. Its IDs are gone from the map afterwards, so
  // what the client still sends on it no longer finds a connection.
  void drop() { finish(QuicCloseInfo{false, false, 0, {}, "dropped by the service"}); }

  // ngtcp2 callbacks.
  int on_handshake_completed() override {
    ++service_->handshakes;
    return 0;
  }

  // Everything is read as it arrives, so the window is given back at once.
  int on_recv_stream_data(std::uint32_t, std::int64_t id, const std::uint8_t* data,
                          std::size_t len) override {
    // Done ahead of the checks below, so data on a stream that is ignored still returns its credit
    // and cannot use up the connection's window.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn_, id)) return 0;
    // The first two-way stream opened by the client becomes the control stream for the life of the
    // connection.
    if (control_id_ < 0) control_id_ = id;
    if (id != control_id_) return 0;
    control_rx_.append(data, len);
    for (;;) {
      const auto text = control_rx_.unread();
      const auto nl = text.find('\n');
      // A line may arrive in pieces: from "a\nb\nc" this handles a and b, and c stays in the
      // buffer until its newline comes.
      if (nl == std::string_view::npos) break;
      // Copied first, because consume() gives up the bytes that |text| looks at.
      std::string line(text.substr(0, nl));
      control_rx_.consume(nl + 1);
      on_control_line(std::move(line));
    }
    return 0;
  }

  int on_stream_close(std::int64_t id) override {
    tx_.erase(id);
    dequeue(id);
    return 0;
  }

  // The client no longer wants this stream, so it leaves the send queue; its buffer stays until
  // on_stream_close().
  int on_stream_stop_sending(std::int64_t id, std::uint64_t) override {
    dequeue(id);
    return 0;
  }

  int on_extend_max_local_streams() override {
    // Posted because ngtcp2 must not be asked to write packets from inside one of its callbacks.
    // The captured pointer keeps the connection alive until the posted work runs.
    asio::post(timer_.get_executor(), [self = self<ServiceConnection>()] {
      self->open_pending_streams();
      self->flush();
    });
    return 0;
  }

  // Registers the ID so that datagrams carrying it reach this connection, and notes it so that
  // finish() can unregister it.
  int on_new_connection_id(const ngtcp2_cid& cid) override {
    auto key = cid_key(cid.data, cid.datalen);
    cids_.push_back(key);
    service_->register_cid(key, self<ServiceConnection>());
    return 0;
  }

  int on_remove_connection_id(const ngtcp2_cid& cid) override {
    auto key = cid_key(cid.data, cid.datalen);
    std::erase(cids_, key);
    service_->unregister_cid(key);
    return 0;
  }

 protected:
  SendBuffer* send_buffer(std::int64_t id) override {
    auto it = tx_.find(id);
    return it == tx_.end() ? nullptr : &it->second;
  }

  // No close packet is sent here; the connection just ends, with an idle timeout told apart from
  // other errors in the description.
  void on_expiry_error(int rv) override {
    finish(QuicCloseInfo{
        false, false, 0, {}, rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : ngtcp2_strerror(rv)});
  }

  void on_write_error(std::string text) override {
    finish(QuicCloseInfo{false, false, 0, {}, std::move(text)});
  }

 private:
  struct Outgoing {
    std::string bytes;
    bool fin = false;
  };

  // The first line authenticates and is kept in |auth_line_|; only later ones reach
  // next_control_line().
  void on_control_line(std::string line) {
    if (!auth_seen_) {
      auth_seen_ = true;
      auth_line_ = std::move(line);
      api_key_ = api_key_of(auth_line_);
      const auto& cfg = service_->config;
      // With no expected key configured, any first line is accepted, even one without a key.
      // Otherwise a missing key compares unequal and is refused.
      accepted_ = !cfg.expected_api_key || api_key_ == cfg.expected_api_key;
      auto& control = tx_[control_id_];
      control.append(accepted_ ? cfg.auth_response : cfg.refused_response);
      if (cfg.finish_control_after_response) control.finish();
      // Only queued here, as this runs while a packet is being read; the flush() after
      // read_packet() sends it.
      enqueue(control_id_);
      // Refused connections are handed out as well, so the receiver of a session has to look at
      // accepted().
      service_->session_ready(self<ServiceConnection>());
      return;
    }
    // Counts only this exact spelling; the line is queued for next_control_line() like the others.
    if (line == "{\"action\":\"pong\"}") ++pongs_;
    control_lines_.push_back(std::move(line));
    changed_.notify_all();
  }

  void open_pending_streams() {
    while (!stopped() && !outgoing_.empty()) {
      std::int64_t id = -1;
      // Fails when the client allows no more streams. The message stays at the front, and
      // on_extend_max_local_streams() resumes from it, so the order holds.
      if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return;  // wait for credit
      auto& stream = tx_[id];
      auto& out = outgoing_.front();
      stream.append(std::move(out.bytes));
      if (out.fin) stream.finish();
      outgoing_.pop_front();
      enqueue(id);
    }
  }

  // Turns a failed read into the reason for the end. A close by the client, a dropped connection
  // and a retry end without an answer; other errors send the client a close first.
  void on_read_error(int rv) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error peer;
        ngtcp2_conn_get_connection_close_error(conn_, &peer);
        QuicCloseInfo info;
        info.by_client = true;
        info.application = peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
        info.code = peer.error_code;
        // The client may close without a reason, which leaves the string empty.
        if (peer.reason != nullptr) {
          info.reason.assign(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
        }
        info.description = fmt::format("closed by the client: {}", describe_close_error(peer));
        finish(std::move(info));
        return;
      }
      case NGTCP2_ERR_DROP_CONN:
      case NGTCP2_ERR_RETRY:
        finish(QuicCloseInfo{false, false, 0, {}, ngtcp2_strerror(rv)});
        return;
      default:
        break;
    }
    const auto sent = send_close_for(rv);
    finish(QuicCloseInfo{
        false, false, sent.error_code, {}, fmt::format("failed: {}", ngtcp2_strerror(rv))});
  }

  // The first reason wins, since later calls find the connection stopped. Unregistering releases
  // the map's references, so the caller must hold one of its own until this returns.
  void finish(QuicCloseInfo info) {
    if (stopped()) return;
    stop();
    close_info_ = std::move(info);
    for (auto& key : cids_) service_->unregister_cid(key);
    cids_.clear();
    changed_.notify_all();
  }

  std::shared_ptr<ServiceState> service_;
  vantrelle::common::WaitList changed_;
  std::vector<std::string> cids_;

  // -1 until the client opens its control stream; real stream IDs start at 0.
  std::int64_t control_id_ = -1;
  core::quic::ReceiveBuffer control_rx_;
  bool auth_seen_ = false;
  std::string auth_line_;
  std::optional<std::string> api_key_;
  bool accepted_ = false;
  std::deque<std::string> control_lines_;
  std::size_t pongs_ = 0;

  // Messages wait here until the client grants a stream, then their bytes move to |tx_| under the
  // new stream's ID.
  std::deque<Outgoing> outgoing_;
  std::map<std::int64_t, SendBuffer> tx_;

  QuicCloseInfo close_info_;
};

// Sets up TLS and the ngtcp2 connection from the client's first packet header. IDs are registered
// only after the steps that can fail, so a failed connection leaves nothing in the map.
Result<void, std::string> ServiceConnection::init(const ngtcp2_pkt_hd& hd) {
  if (auto r = tls_.start_server(service_->credentials, service_->config.alpn, conn_ref()); !r) {
    return r;
  }
  ngtcp2_callbacks callbacks = core::quic::server_callbacks();

  ngtcp2_cid scid{};
  // Must be the length ServiceState::on_datagram() decodes with: short packet headers carry an ID
  // but not its length.
  scid.datalen = kCidLength;
  if (!fill_random(scid.data, scid.datalen)) return fail(std::string("random generator failed"));

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic_now();
  settings.max_tx_udp_payload_size = core::quic::kMaxUdpPayload;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;  // the client's control stream
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  // One two-way stream and no one-way streams, so the control stream is the only one a client can
  // open.
  params.initial_max_streams_bidi = 1;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleTimeout).count();
  params.stateless_reset_token_present = 1;
  // The client compares this with the ID it first sent to, and gives up the handshake if they
  // differ.
  params.original_dcid = hd.dcid;
  if (!fill_random(params.stateless_reset_token, sizeof(params.stateless_reset_token))) {
    return fail(std::string("random generator failed"));
  }

  auto p = path();
  // ngtcp2 carries this as a void pointer, so it is converted to the handler base first; the
  // address of a base may differ from that of the whole object.
  core::quic::CallbackHandler* handler = this;
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &p, hd.version, &callbacks, &settings,
                                  &params, nullptr, handler);
  if (rv != 0) return fail(std::string(ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());

  auto self = this->self<ServiceConnection>();
  // The client addresses its first packets to an ID it chose itself and switches to |scid| once it
  // has seen the reply, so both must lead here.
  for (const ngtcp2_cid* cid : {&hd.dcid, static_cast<const ngtcp2_cid*>(&scid)}) {
    auto key = cid_key(cid->data, cid->datalen);
    cids_.push_back(key);
    service_->register_cid(key, self);
  }
  start_timer();
  return {};
}

Result<void, std::string> ServiceState::open() {
  auto loaded =
      core::quic::TlsCredentials::for_server(config.certificate_pem, config.private_key_pem);
  if (!loaded) return fail(std::move(loaded).error());
  credentials = std::make_shared<const core::quic::TlsCredentials>(std::move(*loaded));
  boost::system::error_code ec;
  // Each step runs only if the one before it succeeded, so |ec| holds the first failure.
  socket.open(config.listen.protocol(), ec);
  if (!ec) socket.bind(config.listen, ec);
  if (!ec) socket.non_blocking(true, ec);
  // Read back after binding: if port 0 was asked for, this has the port the system picked.
  if (!ec) local = socket.local_endpoint(ec);
  if (ec)
    return fail(fmt::format("cannot listen on UDP {}: {}", config.listen.port(), ec.message()));
  return {};
}

void ServiceState::on_datagram(const udp::endpoint& sender, const std::uint8_t* data,
                               std::size_t n) {
  ngtcp2_version_cid vc;
  // Datagrams whose header cannot be decoded are dropped without a reply.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLength) != 0) return;
  auto it = connections.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != connections.end()) {
    auto conn = it->second;  // may unregister itself while reading
    conn->on_datagram(sender, data, n);
    return;
  }
  if (stopped) return;
  ngtcp2_pkt_hd hd;
  // Only a packet that can open a connection gets past this, so stray packets for ended
  // connections create nothing.
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  auto conn = std::make_shared<ServiceConnection>(shared_from_this(), sender);
  if (!conn->init(hd)) return;
  // Ended connections are cleared out when a new one arrives, which keeps the list from growing
  // with each client served.
  std::erase_if(all, [](const auto& weak) { return weak.expired(); });
  all.push_back(conn);
  // init() used only the header, so the same datagram is now read in full to start the handshake.
  conn->on_datagram(sender, data, n);
}

// Takes the pointer by value, so the state and its buffer live as long as the suspended receive.
asio::awaitable<void> ServiceState::receive_loop(std::shared_ptr<ServiceState> self) {
  udp::endpoint sender;
  while (!self->stopped) {
    auto [ec, n] = co_await self->socket.async_receive_from(asio::buffer(self->rxbuf), sender,
                                                            asio::as_tuple(asio::use_awaitable));
    // Checked again after the wait, since stop() may have run in the meantime.
    if (self->stopped || ec == asio::error::operation_aborted) co_return;
    // Other receive errors do not end the loop, so they do not take the service down for the
    // remaining clients.
    if (ec) continue;
    self->on_datagram(sender, self->rxbuf.data(), n);
  }
}

void ServiceState::stop(std::uint64_t code, std::string_view reason) {
  if (stopped) return;
  // Connections are closed while the socket is still open, so their close packets can go out.
  // Closing one changes |connections|, which is why that map is not the one walked.
  for (auto& weak : all) {
    if (auto conn = weak.lock()) conn->close(code, reason);
  }
  stopped = true;
  connections.clear();
  ready.clear();
  boost::system::error_code ec;
  socket.close(ec);
  // Wakes next_session(), which finds |ready| empty and the service stopped and returns null.
  changed.notify_all();
}

}  // namespace detail

QuicServiceSession::QuicServiceSession(std::shared_ptr<detail::ServiceConnection> conn)
    : conn_(std::move(conn)) {}

const std::string& QuicServiceSession::auth_line() const { return conn_->auth_line(); }
const std::optional<std::string>& QuicServiceSession::api_key() const { return conn_->api_key(); }
bool QuicServiceSession::accepted() const { return conn_->accepted(); }

// Frames the payload with its length in four bytes, high byte first: 300 bytes get the prefix 0,
// 0, 1, 44. The stream is finished right after, so it carries one message. The length has to fit
// in 32 bits.
void QuicServiceSession::send_message(std::string_view payload) {
  std::string frame(4 + payload.size(), '\0');
  const auto len = static_cast<std::uint32_t>(payload.size());
  frame[0] = static_cast<char>(len >> 24);
  frame[1] = static_cast<char>(len >> 16);
  frame[2] = static_cast<char>(len >> 8);
  frame[3] = static_cast<char>(len);
  std::memcpy(frame.data() + 4, payload.data(), payload.size());
  conn_->send_stream(std::move(frame), true);
}

// Sends the bytes without a length prefix; with |fin| false the stream stays open after them.
void QuicServiceSession::send_raw_stream(std::string bytes, bool fin) {
  conn_->send_stream(std::move(bytes), fin);
}

void QuicServiceSession::send_ping() { send_message(R"({"type":"Ping"})"); }

asio::awaitable<std::optional<std::string>> QuicServiceSession::next_control_line() {
  return conn_->next_control_line();
}

std::size_t QuicServiceSession::pongs_received() const { return conn_->pongs(); }

std::size_t QuicServiceSession::stream_count() const { return conn_->stream_count(); }

void QuicServiceSession::close(std::uint64_t code, std::string_view reason) {
  conn_->close(code, reason);
}

void QuicServiceSession::drop() { conn_->drop(); }

asio::awaitable<QuicCloseInfo> QuicServiceSession::closed() { return conn_->closed(); }

bool QuicServiceSession::is_closed() const { return conn_->stopped(); }

Result<std::shared_ptr<QuicAlertService>, std::string> QuicAlertService::start(
    const asio::any_io_executor& ex, QuicServiceConfig config) {
  auto state = std::make_shared<detail::ServiceState>(ex, std::move(config));
  // A socket or certificate failure is returned before the receive loop is started.
  if (auto r = state->open(); !r) return fail(std::move(r).error());
  asio::co_spawn(ex, detail::ServiceState::receive_loop(state), asio::detached);
  return std::make_shared<QuicAlertService>(std::move(state));
}

QuicAlertService::QuicAlertService(std::shared_ptr<detail::ServiceState> state)
    : state_(std::move(state)) {}

// The receive loop holds the state too, so letting go of it would not end the service; stop()
// closes the socket and with it the loop.
QuicAlertService::~QuicAlertService() { state_->stop(0, "service stopping"); }

udp::endpoint QuicAlertService::local_endpoint() const { return state_->local; }

std::uint16_t QuicAlertService::port() const { return state_->local.port(); }

asio::awaitable<std::shared_ptr<QuicServiceSession>> QuicAlertService::next_session() {
  // Looks again after each wake-up, because another waiter may have taken the session first.
  for (;;) {
    if (!state_->ready.empty()) {
      auto conn = std::move(state_->ready.front());
      state_->ready.pop_front();
      co_return std::make_shared<QuicServiceSession>(std::move(conn));
    }
    if (state_->stopped) co_return nullptr;
    const bool woken = co_await state_->changed.wait();
    if (!woken) co_return nullptr;
  }
}

void QuicAlertService::broadcast(std::string_view payload) {
  for (auto& weak : state_->all) {
    auto conn = weak.lock();
    // Skips clients that have not authenticated yet or were refused, and those already closed.
    if (conn && conn->accepted() && !conn->stopped()) {
      QuicServiceSession(conn).send_message(payload);
    }
  }
}

// Counts finished TLS handshakes, so it includes clients that were refused or never sent a first
// line.
std::size_t QuicAlertService::handshakes() const { return state_->handshakes; }

void QuicAlertService::stop(std::uint64_t code, std::string_view reason) {
  state_->stop(code, reason);
}

}  // namespace orvalen::feed

#include "quic/client_connection.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "quic/endpoint_text.h"
#include "quic/ngtcp2_support.h"
#include "tls/trusted_roots.h"

namespace orvalen::core::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Flow control in the manner of common stacks: each stream may hold a whole
// 1 000 004-byte frame, and the connection window covers every concurrent stream,
// so unread streams can never starve the one being read.
constexpr std::uint64_t kStreamWindow = 1'250'000;
constexpr std::uint64_t kMaxConcurrentUniStreams = 100;
constexpr std::uint64_t kConnectionWindow = kStreamWindow * (kMaxConcurrentUniStreams + 1);
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxUdpPayload = 1452;
constexpr std::size_t kMaxDatagramsPerWakeup = 64;
constexpr std::size_t kCidLength = 18;
// TLS alert no_application_protocol.
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

bool is_ip_literal(const std::string& name) {
  std::array<unsigned char, sizeof(in6_addr)> buf{};
  return inet_pton(AF_INET, name.c_str(), buf.data()) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buf.data()) == 1;
}

std::string gnutls_failure(std::string_view what, int rv) {
  return fmt::format("{}: {}", what, gnutls_strerror(rv));
}

}  // namespace

namespace detail {

class ClientState : public std::enable_shared_from_this<ClientState> {
 public:
  explicit ClientState(const asio::any_io_executor& ex)
      : socket_(ex),
        timer_(ex, asio::steady_timer::time_point::max()),
        changed_(ex, asio::steady_timer::time_point::max()) {}

  ~ClientState() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (session_ != nullptr) gnutls_deinit(session_);
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
  }

  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  Result<void, std::string> bind(const udp::endpoint& local) {
    boost::system::error_code ec;
    socket_.open(local.protocol(), ec);
    if (!ec) socket_.bind(local, ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (!ec) local_ = socket_.local_endpoint(ec);
    if (ec)
      return fail(
          fmt::format("cannot bind UDP socket to {}: {}", endpoint_text(local), ec.message()));
    return {};
  }

  udp::endpoint local_endpoint() const { return local_; }

  Result<void, std::string> connect(const udp::endpoint& server, std::string_view server_name,
                                    const ClientTlsConfig& tls,
                                    std::chrono::steady_clock::duration handshake_timeout) {
    if (conn_ != nullptr) return fail(std::string("already connected"));
    if (server.protocol() != local_.protocol()) {
      return fail(fmt::format("invalid remote address {}: the local endpoint is {} only",
                              endpoint_text(server), local_.address().is_v4() ? "IPv4" : "IPv6"));
    }
    remote_ = server;
    server_name_ = server_name;
    alpn_ = tls.alpn;
    handshake_timeout_ = handshake_timeout;
    if (auto r = setup_tls(tls); !r) return r;
    if (auto r = setup_connection(); !r) return r;

    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), receive_loop(self), asio::detached);
    asio::co_spawn(socket_.get_executor(), timer_loop(self), asio::detached);
    flush();
    return {};
  }

  asio::awaitable<Result<void, std::string>> handshake() {
    for (;;) {
      if (error_) co_return fail(*error_);
      if (conn_ == nullptr) co_return fail(std::string("not connected"));
      if (handshake_confirmed_) co_return Result<void, std::string>{};
      const bool woken = co_await wait_change();
      if (!woken) co_return fail(std::string("cancelled"));
    }
  }

  asio::awaitable<Result<std::int64_t, std::string>> open_bidi() {
    auto ready = co_await handshake();
    if (!ready) co_return fail(std::move(ready).error());
    for (;;) {
      if (error_) co_return fail(*error_);
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        streams_[id] = StreamState{};
        co_return id;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        co_return fail(fmt::format("cannot open stream: {}", ngtcp2_strerror(rv)));
      }
      const bool woken = co_await wait_change();
      if (!woken) co_return fail(std::string("cancelled"));
    }
  }

  asio::awaitable<Result<std::int64_t, std::string>> accept_uni() {
    for (;;) {
      // Streams that arrived before the connection ended are still handed out.
      if (!pending_uni_.empty()) {
        auto id = *pending_uni_.begin();
        pending_uni_.erase(pending_uni_.begin());
        co_return id;
      }
      if (error_) co_return fail(*error_);
      if (conn_ == nullptr) co_return fail(std::string("not connected"));
      const bool woken = co_await wait_change();
      if (!woken) co_return fail(std::string("cancelled"));
    }
  }

  asio::awaitable<Result<void, std::string>> read_exact(std::int64_t id,
                                                        std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    for (;;) {
      auto it = streams_.find(id);
      if (it == streams_.end()) co_return fail(std::string("stream released"));
      StreamState& s = it->second;
      if (s.reset_code) {
        co_return fail(fmt::format("stream reset by peer (code {})", *s.reset_code));
      }
      std::size_t n = std::min(s.rx.size() - s.rx_pos, out.size() - filled);
      if (n > 0) {
        std::memcpy(out.data() + filled, s.rx.data() + s.rx_pos, n);
        s.rx_pos += n;
        filled += n;
        if (s.rx_pos == s.rx.size()) {
          s.rx.clear();
          s.rx_pos = 0;
        }
        give_credit(id, n);
      }
      if (filled == out.size()) co_return Result<void, std::string>{};
      if (s.fin) co_return fail(std::string("stream finished early"));
      if (error_) co_return fail(*error_);
      const bool woken = co_await wait_change();
      if (!woken) co_return fail(std::string("cancelled"));
    }
  }

  asio::awaitable<Result<void, std::string>> write_all(std::int64_t id,
                                                       std::span<const std::uint8_t> data) {
    if (error_) co_return fail(*error_);
    auto it = streams_.find(id);
    if (it == streams_.end()) co_return fail(std::string("stream released"));
    if (it->second.stop_sending_code) {
      co_return fail(
          fmt::format("stream stopped by peer (code {})", *it->second.stop_sending_code));
    }
    if (data.empty()) co_return Result<void, std::string>{};
    StreamState& s = it->second;
    s.tx.push_back(TxChunk{std::vector<std::uint8_t>(data.begin(), data.end()), s.tx_queued});
    s.tx_queued += data.size();
    const std::uint64_t target = s.tx_queued;
    if (std::find(send_queue_.begin(), send_queue_.end(), id) == send_queue_.end()) {
      send_queue_.push_back(id);
    }
    flush();
    for (;;) {
      it = streams_.find(id);
      if (it == streams_.end()) co_return fail(std::string("stream released"));
      if (it->second.tx_sent >= target) co_return Result<void, std::string>{};
      if (it->second.stop_sending_code) {
        co_return fail(
            fmt::format("stream stopped by peer (code {})", *it->second.stop_sending_code));
      }
      if (error_) co_return fail(*error_);
      const bool woken = co_await wait_change();
      if (!woken) co_return fail(std::string("cancelled"));
    }
  }

  // A stream the peer opened is forgotten here, once the application is done with
  // it, and the peer gets one new stream in its place: Debian's ngtcp2 0.12.1 never
  // reports such a stream closed, and a later library may report it closed before
  // this, so neither rule may wait for the other.
  void release(std::int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.released) return;
    StreamState& s = it->second;
    std::erase(send_queue_, id);
    const bool usable = !error_ && conn_ != nullptr;
    if (usable) {
      // Unread bytes still count against the connection window.
      if (auto unread = s.rx.size() - s.rx_pos; unread > 0)
        ngtcp2_conn_extend_max_offset(conn_, unread);
      schedule_flush();
    }
    if (is_remote_uni(id)) {
      if (usable) {
        if (!s.fin) ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
        ngtcp2_conn_extend_max_streams_uni(conn_, 1);
      }
      streams_.erase(it);
      return;
    }
    // Our own streams stay until closed: ngtcp2 keeps pointers to their unacknowledged data.
    if (!usable || s.closed) {
      streams_.erase(it);
      return;
    }
    s.released = true;
    s.rx = {};
    s.rx_pos = 0;
    ngtcp2_conn_shutdown_stream(conn_, id, 0);
  }

  std::size_t stream_count() const { return streams_.size(); }

  void close(std::uint64_t code, std::string_view reason) {
    if (error_ || conn_ == nullptr) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_close(ccerr);
    fail_connection("connection closed");
  }

  // The owning handle is gone: say goodbye if nobody did.
  void abandon() {
    if (conn_ == nullptr) {
      boost::system::error_code ec;
      socket_.close(ec);
      return;
    }
    close(0, {});
  }

  // ngtcp2 callbacks.
  ngtcp2_conn* conn() const { return conn_; }

  int on_handshake_completed() {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session_, &selected) != 0 ||
        std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != alpn_) {
      callback_error_ = fmt::format("handshake failed: server did not select ALPN \"{}\"", alpn_);
      callback_alert_ = kAlertNoApplicationProtocol;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    handshake_done_ = true;
    return 0;
  }

  // Streams wait for this (HANDSHAKE_DONE from the server): some servers reset a
  // stream that arrives before they consider the connection established.
  int on_handshake_confirmed() {
    handshake_confirmed_ = true;
    notify();
    return 0;
  }

  int on_stream_open(std::int64_t id) {
    if (ngtcp2_is_bidi_stream(id)) return 0;  // none allowed: the limit is zero
    add_remote_uni(id);
    return 0;
  }

  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                          std::size_t len) {
    auto it = streams_.find(id);
    // Bytes for a stream already released: the window is given back, the bytes dropped.
    if (it == streams_.end() || it->second.released) {
      ngtcp2_conn_extend_max_offset(conn_, len);
      return 0;
    }
    StreamState& s = it->second;
    s.rx.insert(s.rx.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
    notify();
    return 0;
  }

  int on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    auto& tx = it->second.tx;
    const std::uint64_t acked_end = offset + len;
    while (!tx.empty() && tx.front().offset + tx.front().bytes.size() <= acked_end) tx.pop_front();
    return 0;
  }

  int on_stream_close(std::int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;  // released and forgotten already
    if (it->second.released) {
      streams_.erase(it);
    } else {
      it->second.closed = true;
      notify();
    }
    return 0;
  }

  int on_stream_reset(std::int64_t id, std::uint64_t code) {
    if (auto it = streams_.find(id); it != streams_.end()) {
      it->second.reset_code = code;
      notify();
    }
    return 0;
  }

  int on_stream_stop_sending(std::int64_t id, std::uint64_t code) {
    if (auto it = streams_.find(id); it != streams_.end()) {
      it->second.stop_sending_code = code;
      notify();
    }
    return 0;
  }

  int on_extend_max_streams() {
    notify();
    return 0;
  }

 private:
  struct TxChunk {
    std::vector<std::uint8_t> bytes;  // stays put until acknowledged: ngtcp2 keeps pointers
    std::uint64_t offset = 0;
  };
  struct StreamState {
    std::vector<std::uint8_t> rx;
    std::size_t rx_pos = 0;
    bool fin = false;
    std::optional<std::uint64_t> reset_code;
    std::deque<TxChunk> tx;
    std::uint64_t tx_queued = 0;
    std::uint64_t tx_sent = 0;
    std::optional<std::uint64_t> stop_sending_code;
    bool released = false;  // the application is done with it
    bool closed = false;    // ngtcp2 is done with it
  };

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ClientState*>(ref->user_data)->conn_;
  }

  Result<void, std::string> setup_tls(const ClientTlsConfig& tls) {
    if (int rv = gnutls_certificate_allocate_credentials(&cred_); rv != 0) {
      return fail(gnutls_failure("TLS credentials", rv));
    }
    auto roots = mozilla_roots_pem();
    gnutls_datum_t roots_datum{reinterpret_cast<unsigned char*>(const_cast<char*>(roots.data())),
                               static_cast<unsigned>(roots.size())};
    if (int rv = gnutls_certificate_set_x509_trust_mem(cred_, &roots_datum, GNUTLS_X509_FMT_PEM);
        rv < 0) {
      return fail(gnutls_failure("cannot load the trusted roots", rv));
    }
    if (tls.extra_ca_file) {
      int rv = gnutls_certificate_set_x509_trust_file(cred_, tls.extra_ca_file->c_str(),
                                                      GNUTLS_X509_FMT_PEM);
      if (rv < 0) {
        return fail(
            gnutls_failure(fmt::format("cannot load CA file '{}'", *tls.extra_ca_file), rv));
      }
      if (rv == 0) return fail(fmt::format("no certificate in CA file '{}'", *tls.extra_ca_file));
    }
    if (tls.extra_ca_pem) {
      gnutls_datum_t pem{
          reinterpret_cast<unsigned char*>(const_cast<char*>(tls.extra_ca_pem->data())),
          static_cast<unsigned>(tls.extra_ca_pem->size())};
      int rv = gnutls_certificate_set_x509_trust_mem(cred_, &pem, GNUTLS_X509_FMT_PEM);
      if (rv < 0) return fail(gnutls_failure("cannot load the extra CA certificates", rv));
      if (rv == 0) return fail(std::string("no certificate in the extra CA text"));
    }

    if (int rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
      return fail(gnutls_failure("TLS session", rv));
    }
    if (int rv = ngtcp2_crypto_gnutls_configure_client_session(session_); rv != 0) {
      return fail(std::string("TLS session cannot be used for QUIC"));
    }
    if (int rv = gnutls_priority_set_direct(session_, kTls13Priority, nullptr); rv != 0) {
      return fail(gnutls_failure("TLS priorities", rv));
    }
    conn_ref_.get_conn = &ClientState::get_conn;
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(session_, &conn_ref_);
    if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_); rv != 0) {
      return fail(gnutls_failure("TLS credentials", rv));
    }
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(alpn_.data()),
                        static_cast<unsigned>(alpn_.size())};
    if (int rv = gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv != 0) {
      return fail(gnutls_failure("TLS ALPN", rv));
    }
    // SNI must not carry an IP literal (RFC 6066); the certificate check still applies.
    if (!is_ip_literal(server_name_)) {
      if (int rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name_.data(),
                                          server_name_.size());
          rv != 0) {
        return fail(gnutls_failure("TLS server name", rv));
      }
    }
    gnutls_session_set_verify_cert(session_, server_name_.c_str(), 0);
    return {};
  }

  Result<void, std::string> setup_connection();

  // Opened by the server, unidirectional (RFC 9000, 2.1).
  static bool is_remote_uni(std::int64_t id) { return (id & 0x3) == 0x3; }

  void add_remote_uni(std::int64_t id) {
    if (streams_.try_emplace(id).second) {
      pending_uni_.insert(id);
      notify();
    }
  }

  void give_credit(std::int64_t id, std::size_t n) {
    if (error_ || conn_ == nullptr) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    schedule_flush();
  }

  // Callers keep the result in a named local: g++ 12 miscompiles a co_await
  // inside an if condition (the frame's this pointer comes back corrupt).
  asio::awaitable<bool> wait_change() {
    co_await changed_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }

  void notify() { changed_.cancel(); }

  ngtcp2_path path() {
    return ngtcp2_path{
        {const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
        {const_cast<sockaddr*>(remote_.data()), static_cast<ngtcp2_socklen>(remote_.size())},
        nullptr};
  }

  static asio::awaitable<void> receive_loop(std::shared_ptr<ClientState> self) {
    udp::endpoint sender;
    while (!self->stopped_) {
      auto [ec, n] = co_await self->socket_.async_receive_from(asio::buffer(self->rxbuf_), sender,
                                                               asio::as_tuple(asio::use_awaitable));
      if (self->stopped_) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        if (ec == asio::error::connection_refused) continue;
        self->fail_connection(fmt::format("UDP receive failed: {}", ec.message()));
        co_return;
      }
      self->on_datagram(sender, n);
      for (std::size_t i = 1; i < kMaxDatagramsPerWakeup && !self->stopped_; ++i) {
        boost::system::error_code more_ec;
        std::size_t m = self->socket_.receive_from(asio::buffer(self->rxbuf_), sender, 0, more_ec);
        if (more_ec) break;
        self->on_datagram(sender, m);
      }
      self->flush();
    }
  }

  static asio::awaitable<void> timer_loop(std::shared_ptr<ClientState> self) {
    while (!self->stopped_) {
      co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->stopped_) co_return;
      // A re-arm cancels the wait; only a reached expiry is handled.
      if (self->timer_.expiry() > asio::steady_timer::clock_type::now()) continue;
      self->on_expiry();
    }
  }

  void on_datagram(const udp::endpoint& sender, std::size_t n) {
    if (stopped_ || sender != remote_) return;
    auto p = path();
    int rv = ngtcp2_conn_read_pkt(conn_, &p, nullptr, rxbuf_.data(), n, quic_now());
    if (rv != 0) on_read_error(rv);
  }

  void on_read_error(int rv) {
    const char* stage = handshake_done_ ? "" : "handshake failed: ";
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    switch (rv) {
      case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error peer;
        ngtcp2_conn_get_connection_close_error(conn_, &peer);
        fail_connection(fmt::format("{}closed by peer: {}", stage, describe_close_error(peer)));
        return;
      }
      case NGTCP2_ERR_CRYPTO: {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        send_close(ccerr);
        fail_connection(tls_failure_text());
        return;
      }
      case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        fail_connection("handshake failed: no QUIC version in common");
        return;
      case NGTCP2_ERR_CALLBACK_FAILURE:
        if (callback_error_) {
          ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, callback_alert_,
                                                                      nullptr, 0);
          send_close(ccerr);
          fail_connection(*callback_error_);
          return;
        }
        break;
      default:
        break;
    }
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    send_close(ccerr);
    fail_connection(fmt::format("{}{}", stage, ngtcp2_strerror(rv)));
  }

  std::string tls_failure_text() {
    unsigned status = gnutls_session_get_verify_cert_status(session_);
    if (status != static_cast<unsigned>(-1) && status != 0) {
      gnutls_datum_t out{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        std::string text(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
        return fmt::format("TLS handshake failed: certificate verification failed for '{}': {}",
                           server_name_, text);
      }
    }
    if (auto alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0) {
      return fmt::format("TLS handshake failed: {}", tls_alert_text(alert));
    }
    return "TLS handshake failed";
  }

  void on_expiry() {
    if (stopped_) return;
    int rv = ngtcp2_conn_handle_expiry(conn_, quic_now());
    if (rv != 0) {
      if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        fail_connection(fmt::format("handshake timed out after {:g} s",
                                    std::chrono::duration<double>(handshake_timeout_).count()));
      } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        fail_connection(handshake_done_ ? "timed out: no packets from the peer"
                                        : "handshake failed: timed out");
      } else {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        send_close(ccerr);
        fail_connection(ngtcp2_strerror(rv));
      }
      return;
    }
    flush();
  }

  void schedule_flush() {
    if (flush_posted_ || stopped_) return;
    flush_posted_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->flush();
    });
  }

  // Writes every packet ngtcp2 has for us, stream data first, then re-arms the timer.
  void flush() {
    if (stopped_ || conn_ == nullptr || send_blocked_) return;
    const ngtcp2_tstamp ts = quic_now();
    std::vector<std::int64_t> blocked;
    for (;;) {
      std::int64_t sid = -1;
      std::array<ngtcp2_vec, 16> vecs{};
      std::size_t nvecs = 0;
      for (auto id : send_queue_) {
        if (std::find(blocked.begin(), blocked.end(), id) != blocked.end()) continue;
        auto& s = streams_.at(id);
        for (auto& chunk : s.tx) {
          const std::uint64_t end = chunk.offset + chunk.bytes.size();
          if (end <= s.tx_sent) continue;
          const std::uint64_t skip = s.tx_sent > chunk.offset ? s.tx_sent - chunk.offset : 0;
          vecs[nvecs++] = ngtcp2_vec{chunk.bytes.data() + skip, chunk.bytes.size() - skip};
          if (nvecs == vecs.size()) break;
        }
        if (nvecs > 0) {
          sid = id;
          break;
        }
      }
      auto p = path();
      ngtcp2_ssize accepted = -1;
      ngtcp2_ssize nwrite =
          ngtcp2_conn_writev_stream(conn_, &p, nullptr, txbuf_.data(), txbuf_.size(), &accepted,
                                    NGTCP2_WRITE_STREAM_FLAG_NONE, sid, vecs.data(), nvecs, ts);
      if (nwrite < 0) {
        if (sid >= 0 &&
            (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
             nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          blocked.push_back(sid);
          continue;
        }
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(nwrite),
                                                                 nullptr, 0);
        send_close(ccerr);
        fail_connection(ngtcp2_strerror(static_cast<int>(nwrite)));
        return;
      }
      if (sid >= 0 && accepted > 0) {
        auto& s = streams_.at(sid);
        s.tx_sent += static_cast<std::uint64_t>(accepted);
        if (s.tx_sent == s.tx_queued) std::erase(send_queue_, sid);
        notify();
      }
      if (nwrite == 0) break;
      send_packet(txbuf_.data(), static_cast<std::size_t>(nwrite));
      if (send_blocked_) break;
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    update_timer();
  }

  void send_packet(const std::uint8_t* data, std::size_t n) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(data, n), remote_, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Keep the packet and go on once the socket drains; anything else is loss.
      pending_tx_.assign(data, data + n);
      send_blocked_ = true;
      asio::co_spawn(socket_.get_executor(), resume_sending(shared_from_this()), asio::detached);
    }
  }

  static asio::awaitable<void> resume_sending(std::shared_ptr<ClientState> self) {
    auto [ec] = co_await self->socket_.async_wait(udp::socket::wait_write,
                                                  asio::as_tuple(asio::use_awaitable));
    if (self->stopped_ || ec) co_return;
    self->send_blocked_ = false;
    auto packet = std::move(self->pending_tx_);
    self->send_packet(packet.data(), packet.size());
    self->flush();
  }

  void update_timer() {
    if (stopped_) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    auto at = expiry == UINT64_MAX
                  ? asio::steady_timer::time_point::max()
                  : asio::steady_timer::time_point(std::chrono::nanoseconds(expiry));
    if (timer_.expiry() != at) timer_.expires_at(at);
  }

  void send_close(const ngtcp2_connection_close_error& ccerr) {
    if (stopped_ || conn_ == nullptr || ngtcp2_conn_is_in_closing_period(conn_) ||
        ngtcp2_conn_is_in_draining_period(conn_)) {
      return;
    }
    auto p = path();
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &p, nullptr, txbuf_.data(),
                                                        txbuf_.size(), &ccerr, quic_now());
    if (n > 0) {
      boost::system::error_code ec;
      socket_.send_to(asio::buffer(txbuf_.data(), static_cast<std::size_t>(n)), remote_, 0, ec);
    }
  }

  void fail_connection(std::string text) {
    if (error_) return;
    error_ = std::move(text);
    stopped_ = true;
    boost::system::error_code ec;
    socket_.close(ec);
    timer_.cancel();
    notify();
  }

  udp::socket socket_;
  asio::steady_timer timer_;
  // Cancelled to wake every task waiting on this connection; never expires.
  asio::steady_timer changed_;
  udp::endpoint local_;
  udp::endpoint remote_;
  std::string server_name_;
  std::string alpn_;
  std::chrono::steady_clock::duration handshake_timeout_ = kHandshakeTimeout;

  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;

  bool handshake_done_ = false;
  bool handshake_confirmed_ = false;
  bool stopped_ = false;
  bool flush_posted_ = false;
  bool send_blocked_ = false;
  std::optional<std::string> error_;
  std::optional<std::string> callback_error_;
  std::uint8_t callback_alert_ = 0;

  std::map<std::int64_t, StreamState> streams_;
  std::set<std::int64_t> pending_uni_;
  std::deque<std::int64_t> send_queue_;

  std::array<std::uint8_t, 65536> rxbuf_{};
  std::array<std::uint8_t, kMaxUdpPayload> txbuf_{};
  std::vector<std::uint8_t> pending_tx_;
};

}  // namespace detail

namespace {

using detail::ClientState;

ClientState* state_of(void* user_data) { return static_cast<ClientState*>(user_data); }

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  return state_of(user_data)->on_handshake_completed();
}

int handshake_confirmed_cb(ngtcp2_conn*, void* user_data) {
  return state_of(user_data)->on_handshake_confirmed();
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
  return state_of(user_data)->on_recv_stream_data(flags, stream_id, data, datalen);
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                std::uint64_t datalen, void* user_data, void*) {
  return state_of(user_data)->on_acked_stream_data(stream_id, offset, datalen);
}

int stream_open_cb(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  return state_of(user_data)->on_stream_open(stream_id);
}

int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                    void* user_data, void*) {
  return state_of(user_data)->on_stream_close(stream_id);
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                    std::uint64_t app_error_code, void* user_data, void*) {
  return state_of(user_data)->on_stream_reset(stream_id, app_error_code);
}

int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t app_error_code,
                           void* user_data, void*) {
  return state_of(user_data)->on_stream_stop_sending(stream_id, app_error_code);
}

int extend_max_streams_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  return state_of(user_data)->on_extend_max_streams();
}

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void*) {
  if (!fill_random(cid->data, cidlen) || !fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN)) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cid->datalen = cidlen;
  return 0;
}

}  // namespace

namespace detail {

Result<void, std::string> ClientState::setup_connection() {
  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = handshake_completed_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = recv_stream_data_cb;
  callbacks.acked_stream_data_offset = acked_stream_data_offset_cb;
  callbacks.stream_open = stream_open_cb;
  callbacks.stream_close = stream_close_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.extend_max_local_streams_bidi = extend_max_streams_cb;
  callbacks.rand = random_callback;
  callbacks.get_new_connection_id = get_new_connection_id_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.stream_reset = stream_reset_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.stream_stop_sending = stream_stop_sending_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.handshake_confirmed = handshake_confirmed_cb;

  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  dcid.datalen = kCidLength;
  scid.datalen = kCidLength;
  if (!fill_random(dcid.data, dcid.datalen) || !fill_random(scid.data, scid.datalen)) {
    return fail(std::string("random generator failed"));
  }

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic_now();
  settings.handshake_timeout =
      std::chrono::duration_cast<std::chrono::nanoseconds>(handshake_timeout_).count();
  settings.max_tx_udp_payload_size = kMaxUdpPayload;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;  // the control stream's answers
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;  // one frame per stream
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = 0;  // the service never opens one
  params.initial_max_streams_uni = kMaxConcurrentUniStreams;
  params.max_idle_timeout =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleTimeout).count();

  auto p = path();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &callbacks,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return fail(fmt::format("cannot create QUIC connection: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

}  // namespace detail

QuicStream::QuicStream(std::shared_ptr<detail::ClientState> conn, std::int64_t id)
    : conn_(std::move(conn)), id_(id) {}

QuicStream::QuicStream(QuicStream&& other) noexcept
    : conn_(std::move(other.conn_)), id_(std::exchange(other.id_, -1)) {}

QuicStream& QuicStream::operator=(QuicStream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    id_ = std::exchange(other.id_, -1);
  }
  return *this;
}

QuicStream::~QuicStream() { release(); }

void QuicStream::release() {
  if (conn_) conn_->release(id_);
  conn_.reset();
  id_ = -1;
}

asio::awaitable<Result<void, std::string>> QuicStream::read_exact(std::span<std::uint8_t> out) {
  if (!conn_) co_return fail(std::string("stream released"));
  co_return co_await conn_->read_exact(id_, out);
}

asio::awaitable<Result<void, std::string>> QuicStream::write_all(
    std::span<const std::uint8_t> data) {
  if (!conn_) co_return fail(std::string("stream released"));
  co_return co_await conn_->write_all(id_, data);
}

asio::awaitable<Result<void, std::string>> QuicStream::write_all(std::string_view text) {
  return write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                 text.size()));
}

Result<ClientConnection, std::string> ClientConnection::bind(const asio::any_io_executor& ex,
                                                             const udp::endpoint& local) {
  auto state = std::make_shared<detail::ClientState>(ex);
  if (auto r = state->bind(local); !r) return fail(std::move(r).error());
  return ClientConnection(std::move(state));
}

ClientConnection::ClientConnection(std::shared_ptr<detail::ClientState> state)
    : state_(std::move(state)) {}

ClientConnection::ClientConnection(ClientConnection&&) noexcept = default;

ClientConnection& ClientConnection::operator=(ClientConnection&& other) noexcept {
  if (this != &other) {
    if (state_) state_->abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}

ClientConnection::~ClientConnection() {
  if (state_) state_->abandon();
}

Result<void, std::string> ClientConnection::connect(
    const udp::endpoint& server, std::string_view server_name, const ClientTlsConfig& tls,
    std::chrono::steady_clock::duration handshake_timeout) {
  return state_->connect(server, server_name, tls, handshake_timeout);
}

asio::awaitable<Result<void, std::string>> ClientConnection::handshake() {
  return state_->handshake();
}

asio::awaitable<Result<QuicStream, std::string>> ClientConnection::open_bidi_stream() {
  auto id = co_await state_->open_bidi();
  if (!id) co_return fail(std::move(id).error());
  co_return QuicStream(state_, *id);
}

asio::awaitable<Result<QuicStream, std::string>> ClientConnection::accept_uni_stream() {
  auto id = co_await state_->accept_uni();
  if (!id) co_return fail(std::move(id).error());
  co_return QuicStream(state_, *id);
}

void ClientConnection::close(std::uint64_t app_error_code, std::string_view reason) {
  state_->close(app_error_code, reason);
}

udp::endpoint ClientConnection::local_endpoint() const { return state_->local_endpoint(); }

std::size_t ClientConnection::stream_count() const { return state_->stream_count(); }

}  // namespace orvalen::core::quic

#include "quic_service/quic_alert_service.h"

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <simdjson.h>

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

#include "quic/ngtcp2_support.h"

namespace orvalen::feed {

namespace asio = boost::asio;
using asio::ip::udp;
using core::quic::describe_close_error;
using core::quic::fill_random;
using core::quic::quic_now;

namespace {

constexpr std::size_t kCidLength = 18;
constexpr std::size_t kMaxUdpPayload = 1452;
constexpr std::uint64_t kStreamWindow = 1 << 20;
constexpr std::uint64_t kConnectionWindow = 16 << 20;
constexpr auto kIdleTimeout = std::chrono::seconds(30);

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::optional<std::string> api_key_of(const std::string& line) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(line).get(doc) != simdjson::SUCCESS) return std::nullopt;
  std::string_view key;
  if (doc["api_key"].get(key) != simdjson::SUCCESS) return std::nullopt;
  return std::string(key);
}

asio::awaitable<bool> wait_on(asio::steady_timer& changed) {
  co_await changed.async_wait(asio::as_tuple(asio::use_awaitable));
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

}  // namespace

namespace detail {

class ServiceState : public std::enable_shared_from_this<ServiceState> {
 public:
  ServiceState(const asio::any_io_executor& ex, QuicServiceConfig config)
      : config(std::move(config)), socket(ex), changed(ex, asio::steady_timer::time_point::max()) {}
  ~ServiceState() {
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }

  Result<void, std::string> open();
  void on_datagram(const udp::endpoint& sender, const std::uint8_t* data, std::size_t n);
  void register_cid(const std::string& key, const std::shared_ptr<ServiceConnection>& conn) {
    connections[key] = conn;
  }
  void unregister_cid(const std::string& key) { connections.erase(key); }
  void session_ready(const std::shared_ptr<ServiceConnection>& conn) {
    ready.push_back(conn);
    changed.cancel();
  }
  void stop(std::uint64_t code, std::string_view reason);
  static asio::awaitable<void> receive_loop(std::shared_ptr<ServiceState> self);

  QuicServiceConfig config;
  udp::socket socket;
  asio::steady_timer changed;
  udp::endpoint local;
  gnutls_certificate_credentials_t cred = nullptr;
  std::map<std::string, std::shared_ptr<ServiceConnection>> connections;  // by connection ID
  std::vector<std::weak_ptr<ServiceConnection>> all;
  std::deque<std::shared_ptr<ServiceConnection>> ready;
  std::size_t handshakes = 0;
  bool stopped = false;
  std::array<std::uint8_t, 65536> rxbuf{};
};

class ServiceConnection : public std::enable_shared_from_this<ServiceConnection> {
 public:
  ServiceConnection(std::shared_ptr<ServiceState> service, const udp::endpoint& remote)
      : service_(std::move(service)),
        remote_(remote),
        timer_(service_->socket.get_executor(), asio::steady_timer::time_point::max()),
        changed_(service_->socket.get_executor(), asio::steady_timer::time_point::max()) {}

  ~ServiceConnection() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (session_ != nullptr) gnutls_deinit(session_);
  }

  Result<void, std::string> init(const ngtcp2_pkt_hd& hd);

  void on_datagram(const udp::endpoint& sender, const std::uint8_t* data, std::size_t n) {
    if (finished_) return;
    remote_ = sender;
    auto p = path();
    int rv = ngtcp2_conn_read_pkt(conn_, &p, nullptr, data, n, quic_now());
    if (rv != 0) {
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
  std::size_t stream_count() const { return tx_.size() + outgoing_.size(); }
  bool finished() const { return finished_; }

  void send_stream(std::string bytes, bool fin) {
    if (finished_) return;
    outgoing_.push_back(Outgoing{std::move(bytes), fin});
    open_pending_streams();
    flush();
  }

  asio::awaitable<std::optional<std::string>> next_control_line() {
    for (;;) {
      if (!control_lines_.empty()) {
        auto line = std::move(control_lines_.front());
        control_lines_.pop_front();
        co_return line;
      }
      if (finished_) co_return std::nullopt;
      const bool woken = co_await wait_on(changed_);
      if (!woken) co_return std::nullopt;
    }
  }

  asio::awaitable<QuicCloseInfo> closed() {
    while (!finished_) {
      const bool woken = co_await wait_on(changed_);
      if (!woken) break;
    }
    co_return close_info_;
  }

  void close(std::uint64_t code, std::string_view reason) {
    if (finished_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_close(ccerr);
    finish(QuicCloseInfo{false, true, code, std::string(reason),
                         fmt::format("closed by the service: {}", describe_close_error(ccerr))});
  }

  void drop() { finish(QuicCloseInfo{false, false, 0, {}, "dropped by the service"}); }

  // ngtcp2 callbacks.
  ngtcp2_conn* conn() const { return conn_; }

  int on_handshake_completed() {
    ++service_->handshakes;
    return 0;
  }

  int on_recv_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn_, id)) return 0;
    if (control_id_ < 0) control_id_ = id;
    if (id != control_id_) return 0;
    control_rx_.append(reinterpret_cast<const char*>(data), len);
    for (auto nl = control_rx_.find('\n'); nl != std::string::npos; nl = control_rx_.find('\n')) {
      std::string line = control_rx_.substr(0, nl);
      control_rx_.erase(0, nl + 1);
      on_control_line(std::move(line));
    }
    return 0;
  }

  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    auto it = tx_.find(id);
    if (it == tx_.end()) return 0;
    auto& chunks = it->second.chunks;
    const std::uint64_t acked_end = offset + len;
    while (!chunks.empty() && it->second.base + chunks.front().size() <= acked_end) {
      it->second.base += chunks.front().size();
      chunks.pop_front();
    }
    return 0;
  }

  int on_stream_close(std::int64_t id) {
    tx_.erase(id);
    std::erase(send_queue_, id);
    return 0;
  }

  int on_stream_stop_sending(std::int64_t id) {
    std::erase(send_queue_, id);
    return 0;
  }

  int on_extend_max_local_streams_uni() {
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->open_pending_streams();
      self->flush();
    });
    return 0;
  }

  int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
    if (!fill_random(cid->data, cidlen) || !fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN)) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = cidlen;
    auto key = cid_key(cid->data, cid->datalen);
    cids_.push_back(key);
    service_->register_cid(key, shared_from_this());
    return 0;
  }

  int on_remove_connection_id(const ngtcp2_cid* cid) {
    auto key = cid_key(cid->data, cid->datalen);
    std::erase(cids_, key);
    service_->unregister_cid(key);
    return 0;
  }

  static int alpn_hook(gnutls_session_t session, unsigned int, unsigned, unsigned int,
                       const gnutls_datum_t*) {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) {
      return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    return 0;
  }

 private:
  struct Outgoing {
    std::string bytes;
    bool fin = false;
  };
  struct TxStream {
    std::deque<std::string> chunks;  // element addresses are stable: ngtcp2 keeps pointers
    std::uint64_t base = 0;          // stream offset of chunks.front()
    std::uint64_t queued = 0;
    std::uint64_t sent = 0;
    bool fin = false;
    bool fin_sent = false;
  };

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ServiceConnection*>(ref->user_data)->conn_;
  }

  ngtcp2_path path() {
    auto& local = service_->local;
    return ngtcp2_path{
        {const_cast<sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
        {const_cast<sockaddr*>(remote_.data()), static_cast<ngtcp2_socklen>(remote_.size())},
        nullptr};
  }

  void on_control_line(std::string line) {
    if (!auth_seen_) {
      auth_seen_ = true;
      auth_line_ = std::move(line);
      api_key_ = api_key_of(auth_line_);
      const auto& cfg = service_->config;
      accepted_ = !cfg.expected_api_key || api_key_ == cfg.expected_api_key;
      queue_control(accepted_ ? cfg.auth_response : cfg.refused_response,
                    cfg.finish_control_after_response);
      service_->session_ready(shared_from_this());
      return;
    }
    if (line == "{\"action\":\"pong\"}") ++pongs_;
    control_lines_.push_back(std::move(line));
    changed_.cancel();
  }

  void queue_control(const std::string& bytes, bool fin) {
    auto& s = tx_[control_id_];
    if (!bytes.empty()) {
      s.chunks.push_back(bytes);
      s.queued += bytes.size();
    }
    s.fin = fin;
    enqueue(control_id_);
  }

  void enqueue(std::int64_t id) {
    if (std::find(send_queue_.begin(), send_queue_.end(), id) == send_queue_.end()) {
      send_queue_.push_back(id);
    }
  }

  void open_pending_streams() {
    while (!finished_ && !outgoing_.empty()) {
      std::int64_t id = -1;
      if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return;  // wait for credit
      auto& s = tx_[id];
      auto& out = outgoing_.front();
      s.queued = out.bytes.size();
      if (!out.bytes.empty()) s.chunks.push_back(std::move(out.bytes));
      s.fin = out.fin;
      outgoing_.pop_front();
      enqueue(id);
    }
  }

 public:
  void flush() {
    if (finished_) return;
    const ngtcp2_tstamp ts = quic_now();
    std::vector<std::int64_t> blocked;
    for (;;) {
      std::int64_t sid = -1;
      std::array<ngtcp2_vec, 16> vecs{};
      std::size_t nvecs = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      for (auto id : send_queue_) {
        if (std::find(blocked.begin(), blocked.end(), id) != blocked.end()) continue;
        auto& s = tx_[id];
        std::uint64_t offset = s.base;
        for (auto& chunk : s.chunks) {
          const std::uint64_t end = offset + chunk.size();
          if (end > s.sent && nvecs < vecs.size()) {
            const std::uint64_t skip = s.sent > offset ? s.sent - offset : 0;
            vecs[nvecs++] = ngtcp2_vec{reinterpret_cast<std::uint8_t*>(chunk.data()) + skip,
                                       chunk.size() - skip};
          }
          offset = end;
        }
        const bool fin_due = s.fin && !s.fin_sent && nvecs < vecs.size();
        if (nvecs > 0 || fin_due) {
          sid = id;
          if (fin_due) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
          break;
        }
      }
      auto p = path();
      ngtcp2_ssize accepted = -1;
      ngtcp2_ssize nwrite =
          ngtcp2_conn_writev_stream(conn_, &p, nullptr, txbuf_.data(), txbuf_.size(), &accepted,
                                    flags, sid, vecs.data(), nvecs, ts);
      if (nwrite < 0) {
        if (sid >= 0 &&
            (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
             nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          if (nwrite != NGTCP2_ERR_STREAM_DATA_BLOCKED) std::erase(send_queue_, sid);
          blocked.push_back(sid);
          continue;
        }
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(nwrite),
                                                                 nullptr, 0);
        send_close(ccerr);
        finish(QuicCloseInfo{false, false, 0, {}, ngtcp2_strerror(static_cast<int>(nwrite))});
        return;
      }
      if (sid >= 0 && accepted >= 0) {
        auto& s = tx_[sid];
        s.sent += static_cast<std::uint64_t>(accepted);
        if (s.sent == s.queued && (flags & NGTCP2_WRITE_STREAM_FLAG_FIN)) s.fin_sent = true;
        if (s.sent == s.queued && (!s.fin || s.fin_sent)) std::erase(send_queue_, sid);
      }
      if (nwrite == 0) break;
      boost::system::error_code ec;
      service_->socket.send_to(asio::buffer(txbuf_.data(), static_cast<std::size_t>(nwrite)),
                               remote_, 0, ec);
      // A full socket buffer is packet loss to QUIC: it is sent again later.
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    update_timer();
  }

  static asio::awaitable<void> timer_loop(std::shared_ptr<ServiceConnection> self) {
    while (!self->finished_) {
      co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->finished_) co_return;
      if (self->timer_.expiry() > asio::steady_timer::clock_type::now()) continue;
      int rv = ngtcp2_conn_handle_expiry(self->conn_, quic_now());
      if (rv != 0) {
        self->finish(
            QuicCloseInfo{false,
                          false,
                          0,
                          {},
                          rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : ngtcp2_strerror(rv)});
        co_return;
      }
      self->flush();
    }
  }

 private:
  void update_timer() {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    auto at = expiry == UINT64_MAX
                  ? asio::steady_timer::time_point::max()
                  : asio::steady_timer::time_point(std::chrono::nanoseconds(expiry));
    if (timer_.expiry() != at) timer_.expires_at(at);
  }

  void on_read_error(int rv) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    switch (rv) {
      case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error peer;
        ngtcp2_conn_get_connection_close_error(conn_, &peer);
        QuicCloseInfo info;
        info.by_client = true;
        info.application = peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
        info.code = peer.error_code;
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
      case NGTCP2_ERR_CRYPTO:
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        break;
      default:
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        break;
    }
    send_close(ccerr);
    finish(QuicCloseInfo{
        false, false, ccerr.error_code, {}, fmt::format("failed: {}", ngtcp2_strerror(rv))});
  }

  void send_close(const ngtcp2_connection_close_error& ccerr) {
    if (finished_ || ngtcp2_conn_is_in_closing_period(conn_) ||
        ngtcp2_conn_is_in_draining_period(conn_)) {
      return;
    }
    auto p = path();
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &p, nullptr, txbuf_.data(),
                                                        txbuf_.size(), &ccerr, quic_now());
    if (n > 0) {
      boost::system::error_code ec;
      service_->socket.send_to(asio::buffer(txbuf_.data(), static_cast<std::size_t>(n)), remote_, 0,
                               ec);
    }
  }

  void finish(QuicCloseInfo info) {
    if (finished_) return;
    finished_ = true;
    close_info_ = std::move(info);
    for (auto& key : cids_) service_->unregister_cid(key);
    cids_.clear();
    timer_.cancel();
    changed_.cancel();
  }

  std::shared_ptr<ServiceState> service_;
  udp::endpoint remote_;
  asio::steady_timer timer_;
  asio::steady_timer changed_;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  std::vector<std::string> cids_;

  std::int64_t control_id_ = -1;
  std::string control_rx_;
  bool auth_seen_ = false;
  std::string auth_line_;
  std::optional<std::string> api_key_;
  bool accepted_ = false;
  std::deque<std::string> control_lines_;
  std::size_t pongs_ = 0;

  std::deque<Outgoing> outgoing_;
  std::map<std::int64_t, TxStream> tx_;
  std::deque<std::int64_t> send_queue_;

  bool finished_ = false;
  QuicCloseInfo close_info_;
  std::array<std::uint8_t, kMaxUdpPayload> txbuf_{};
};

}  // namespace detail

namespace {

using detail::ServiceConnection;

ServiceConnection* conn_of(void* user_data) { return static_cast<ServiceConnection*>(user_data); }

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  return conn_of(user_data)->on_handshake_completed();
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
  return conn_of(user_data)->on_recv_stream_data(stream_id, data, datalen);
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                std::uint64_t datalen, void* user_data, void*) {
  return conn_of(user_data)->on_acked(stream_id, offset, datalen);
}

int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                    void* user_data, void*) {
  return conn_of(user_data)->on_stream_close(stream_id);
}

int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data,
                           void*) {
  return conn_of(user_data)->on_stream_stop_sending(stream_id);
}

int extend_max_local_streams_uni_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  return conn_of(user_data)->on_extend_max_local_streams_uni();
}

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) {
  return conn_of(user_data)->on_new_connection_id(cid, token, cidlen);
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  return conn_of(user_data)->on_remove_connection_id(cid);
}

}  // namespace

namespace detail {

Result<void, std::string> ServiceConnection::init(const ngtcp2_pkt_hd& hd) {
  const auto& cfg = service_->config;
  if (int rv = gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return fail(std::string(gnutls_strerror(rv)));
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) {
    return fail(std::string("TLS session cannot be used for QUIC"));
  }
  if (int rv = gnutls_priority_set_direct(session_, core::quic::kTls13Priority, nullptr); rv != 0) {
    return fail(std::string(gnutls_strerror(rv)));
  }
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, service_->cred); rv != 0) {
    return fail(std::string(gnutls_strerror(rv)));
  }
  if (cfg.alpn) {
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(cfg.alpn->data())),
                        static_cast<unsigned>(cfg.alpn->size())};
    gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       &ServiceConnection::alpn_hook);
  }
  conn_ref_.get_conn = &ServiceConnection::get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_);

  ngtcp2_callbacks callbacks{};
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = handshake_completed_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = recv_stream_data_cb;
  callbacks.acked_stream_data_offset = acked_stream_data_offset_cb;
  callbacks.stream_close = stream_close_cb;
  callbacks.extend_max_local_streams_uni = extend_max_local_streams_uni_cb;
  callbacks.rand = core::quic::random_callback;
  callbacks.get_new_connection_id = get_new_connection_id_cb;
  callbacks.remove_connection_id = remove_connection_id_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.stream_stop_sending = stream_stop_sending_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  if (!fill_random(scid.data, scid.datalen)) return fail(std::string("random generator failed"));

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic_now();
  settings.max_tx_udp_payload_size = kMaxUdpPayload;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;  // the client's control stream
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = 1;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleTimeout).count();
  params.stateless_reset_token_present = 1;
  params.original_dcid = hd.dcid;
  if (!fill_random(params.stateless_reset_token, sizeof(params.stateless_reset_token))) {
    return fail(std::string("random generator failed"));
  }

  auto p = path();
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &p, hd.version, &callbacks, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return fail(std::string(ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);

  auto self = shared_from_this();
  for (const ngtcp2_cid* cid : {&hd.dcid, static_cast<const ngtcp2_cid*>(&scid)}) {
    auto key = cid_key(cid->data, cid->datalen);
    cids_.push_back(key);
    service_->register_cid(key, self);
  }
  asio::co_spawn(timer_.get_executor(), timer_loop(self), asio::detached);
  return {};
}

Result<void, std::string> ServiceState::open() {
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv != 0) {
    return fail(std::string(gnutls_strerror(rv)));
  }
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(config.certificate_pem.data()),
                      static_cast<unsigned>(config.certificate_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(config.private_key_pem.data()),
                     static_cast<unsigned>(config.private_key_pem.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM);
      rv < 0) {
    return fail(fmt::format("cannot load the certificate and key: {}", gnutls_strerror(rv)));
  }
  boost::system::error_code ec;
  socket.open(config.listen.protocol(), ec);
  if (!ec) socket.bind(config.listen, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) local = socket.local_endpoint(ec);
  if (ec)
    return fail(fmt::format("cannot listen on UDP {}: {}", config.listen.port(), ec.message()));
  return {};
}

void ServiceState::on_datagram(const udp::endpoint& sender, const std::uint8_t* data,
                               std::size_t n) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLength) != 0) return;
  auto it = connections.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != connections.end()) {
    auto conn = it->second;  // may unregister itself while reading
    conn->on_datagram(sender, data, n);
    return;
  }
  if (stopped) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  auto conn = std::make_shared<ServiceConnection>(shared_from_this(), sender);
  if (!conn->init(hd)) return;
  std::erase_if(all, [](const auto& weak) { return weak.expired(); });
  all.push_back(conn);
  conn->on_datagram(sender, data, n);
}

asio::awaitable<void> ServiceState::receive_loop(std::shared_ptr<ServiceState> self) {
  udp::endpoint sender;
  while (!self->stopped) {
    auto [ec, n] = co_await self->socket.async_receive_from(asio::buffer(self->rxbuf), sender,
                                                            asio::as_tuple(asio::use_awaitable));
    if (self->stopped || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    self->on_datagram(sender, self->rxbuf.data(), n);
  }
}

void ServiceState::stop(std::uint64_t code, std::string_view reason) {
  if (stopped) return;
  for (auto& weak : all) {
    if (auto conn = weak.lock()) conn->close(code, reason);
  }
  stopped = true;
  connections.clear();
  ready.clear();
  boost::system::error_code ec;
  socket.close(ec);
  changed.cancel();
}

}  // namespace detail

QuicServiceSession::QuicServiceSession(std::shared_ptr<detail::ServiceConnection> conn)
    : conn_(std::move(conn)) {}

const std::string& QuicServiceSession::auth_line() const { return conn_->auth_line(); }
const std::optional<std::string>& QuicServiceSession::api_key() const { return conn_->api_key(); }
bool QuicServiceSession::accepted() const { return conn_->accepted(); }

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

bool QuicServiceSession::is_closed() const { return conn_->finished(); }

Result<std::shared_ptr<QuicAlertService>, std::string> QuicAlertService::start(
    const asio::any_io_executor& ex, QuicServiceConfig config) {
  auto state = std::make_shared<detail::ServiceState>(ex, std::move(config));
  if (auto r = state->open(); !r) return fail(std::move(r).error());
  asio::co_spawn(ex, detail::ServiceState::receive_loop(state), asio::detached);
  return std::make_shared<QuicAlertService>(std::move(state));
}

QuicAlertService::QuicAlertService(std::shared_ptr<detail::ServiceState> state)
    : state_(std::move(state)) {}

QuicAlertService::~QuicAlertService() { state_->stop(0, "service stopping"); }

udp::endpoint QuicAlertService::local_endpoint() const { return state_->local; }

std::uint16_t QuicAlertService::port() const { return state_->local.port(); }

asio::awaitable<std::shared_ptr<QuicServiceSession>> QuicAlertService::next_session() {
  for (;;) {
    if (!state_->ready.empty()) {
      auto conn = std::move(state_->ready.front());
      state_->ready.pop_front();
      co_return std::make_shared<QuicServiceSession>(std::move(conn));
    }
    if (state_->stopped) co_return nullptr;
    const bool woken = co_await wait_on(state_->changed);
    if (!woken) co_return nullptr;
  }
}

void QuicAlertService::broadcast(std::string_view payload) {
  for (auto& weak : state_->all) {
    auto conn = weak.lock();
    if (conn && conn->accepted() && !conn->finished()) {
      QuicServiceSession(conn).send_message(payload);
    }
  }
}

std::size_t QuicAlertService::handshakes() const { return state_->handshakes; }

void QuicAlertService::stop(std::uint64_t code, std::string_view reason) {
  state_->stop(code, reason);
}

}  // namespace orvalen::feed

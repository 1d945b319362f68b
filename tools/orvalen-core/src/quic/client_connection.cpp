/*
 * Runs the client end of one QUIC connection in Boost.Asio coroutines, with ngtcp2 as the protocol
 * engine. The receive loop feeds datagrams to ngtcp2, whose callbacks note what happened in
 * per-stream state and wake the waiting tasks, which then look at that state again. Written bytes
 * go into a stream's send buffer and leave with a flush. ClientConnection and QuicStream are
 * handles on one shared ClientState: destroying the first ends the connection, destroying the
 * second releases its stream. The order of use is bind, connect, then await the handshake; the
 * first error recorded ends the connection.
 */
#include "quic/client_connection.h"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "quic/connection.h"
#include "quic/endpoint_text.h"
#include "quic/ngtcp2_support.h"
#include "quic/peer_stream_close.h"

namespace orvalen::core::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Flow control in the manner of common stacks: each stream may hold a whole
// 1 000 004-byte frame, and the connection window covers every concurrent stream,
// so unread streams can never starve the one being read.
constexpr std::uint64_t kStreamWindow = 1'250'000;
constexpr std::uint64_t kMaxConcurrentUniStreams = 100;
// The one window beyond the unidirectional limit is for the client's control stream: 1,250,000 *
// 101 = 126,250,000 bytes.
constexpr std::uint64_t kConnectionWindow = kStreamWindow * (kMaxConcurrentUniStreams + 1);
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// One awaited datagram and up to 63 more are read before a flush, so steady input cannot hold back
// the replies.
constexpr std::size_t kMaxDatagramsPerWakeup = 64;
// TLS alert no_application_protocol.
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

constexpr std::string_view kRefused = "handshake failed: connection refused";

// The client's own socket, built before the Connection that writes to it.
struct OwnSocket {
  explicit OwnSocket(const asio::any_io_executor& ex) : own_socket(ex) {}
  udp::socket own_socket;
};

}  // namespace

namespace detail {

// OwnSocket has to stay the first base: bases are built in order, and Connection takes a reference
// to the socket. Nothing in this class locks, so its calls must not run concurrently.
class ClientState : private OwnSocket, public Connection {
 public:
  explicit ClientState(const asio::any_io_executor& ex)
      : OwnSocket(ex),
        Connection(ex, own_socket),
        changed_(ex, asio::steady_timer::time_point::max()) {}

  // Each step runs only if the ones before it worked, so ec holds the first failure.
  Result<void, std::string> bind(const udp::endpoint& local) {
    boost::system::error_code ec;
    socket_.open(local.protocol(), ec);
    if (!ec) socket_.bind(local, ec);
    // The receive loop drains the socket with direct reads, which must return would_block on an
    // empty queue instead of blocking the thread.
    if (!ec) socket_.non_blocking(true, ec);
    // Read back because a bind to port 0 lets the system choose the port.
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
    // Connected, the socket hears the ICMP "port unreachable" of a host with nothing
    // on the port; unconnected, the kernel keeps it and the handshake waits out its
    // whole time limit.
    boost::system::error_code ec;
    socket_.connect(server, ec);
    if (ec) return fail(fmt::format("cannot reach {}: {}", endpoint_text(server), ec.message()));
    remote_ = server;
    // Stored before the steps below read them: start_client takes the names, setup_connection the
    // timeout.
    server_name_ = server_name;
    alpn_ = tls.alpn;
    handshake_timeout_ = handshake_timeout;
    auto credentials = TlsCredentials::for_client(tls);
    if (!credentials) return fail(std::move(credentials).error());
    auto started =
        tls_.start_client(std::make_shared<const TlsCredentials>(std::move(*credentials)), alpn_,
                          server_name_, conn_ref());
    if (!started) return started;
    if (auto r = setup_connection(); !r) return r;

    // The loop's shared pointer keeps this object alive until the loop ends, even when all handles
    // are gone.
    asio::co_spawn(socket_.get_executor(), receive_loop(self<ClientState>()), asio::detached);
    start_timer();
    // In QUIC the client speaks first, so a packet has to go out without waiting for input.
    flush();
    return {};
  }

  // Waits for confirmation, which comes later than completion. Several tasks may wait at once, as
  // each looks at the state again after a wake-up.
  asio::awaitable<Result<void, std::string>> handshake() {
    for (;;) {
      if (error_) co_return fail(*error_);
      if (conn_ == nullptr) co_return fail(std::string("not connected"));
      if (handshake_confirmed_) co_return Result<void, std::string>{};
      const bool woken = co_await wait_change();
      if (!woken) co_return fail(std::string("cancelled"));
    }
  }

  // Opens a stream once the handshake is confirmed. While the peer's stream limit is used up,
  // ngtcp2 answers NGTCP2_ERR_STREAM_ID_BLOCKED; the task then sleeps until a wake-up, such as the
  // one from on_extend_max_local_streams, and tries again.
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

  // Hands out the lowest waiting id first, so 3 goes before 7. The stream's entry in streams_ was
  // made by on_stream_open and stays there until release.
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

  // Fills out completely or fails, and a failure does not tell how much was already copied.
  // Buffered bytes are taken before fin and error_ are looked at, so data that came before the end
  // can still be read; a reset is reported at once, even with bytes buffered. With 10 bytes wanted
  // and 4 there, it takes the 4, sleeps, and goes on at offset 4.
  asio::awaitable<Result<void, std::string>> read_exact(std::int64_t id,
                                                        std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    for (;;) {
      // Looked up in every round, since release may have erased the entry while the task slept.
      auto it = streams_.find(id);
      if (it == streams_.end()) co_return fail(std::string("stream released"));
      StreamState& s = it->second;
      if (s.reset_code) {
        co_return fail(fmt::format("stream reset by peer (code {})", *s.reset_code));
      }
      if (std::size_t n = s.rx.read(out.subspan(filled)); n > 0) {
        filled += n;
        give_credit(id, n);
      }
      // Tested before fin, so a read that stops exactly at the end of the stream succeeds.
      if (filled == out.size()) co_return Result<void, std::string>{};
      if (s.fin) co_return fail(std::string("stream finished early"));
      if (error_) co_return fail(*error_);
      const bool woken = co_await wait_change();
      if (!woken) co_return fail(std::string("cancelled"));
    }
  }

  // Queues a copy of data and waits until the send buffer counts all of it as sent; it does not
  // wait for an acknowledgement. A failure does not take back what was queued.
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
    SendBuffer& tx = it->second.tx;
    tx.append(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
    // Later writes raise queued(), so the mark is taken now and this task does not wait for bytes
    // queued after its own.
    const std::uint64_t target = tx.queued();
    enqueue(id);
    flush();
    for (;;) {
      it = streams_.find(id);
      if (it == streams_.end()) co_return fail(std::string("stream released"));
      // Comes before the stop and error checks: a write that went out in full counts as done,
      // whatever happened next.
      if (it->second.tx.sent() >= target) co_return Result<void, std::string>{};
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
    dequeue(id);
    // After a failure ngtcp2 is told nothing more, and only the local entry is dropped.
    const bool usable = !error_ && conn_ != nullptr;
    if (usable) {
      // Unread bytes still count against the connection window.
      if (auto unread = s.rx.unread_size(); unread > 0)
        ngtcp2_conn_extend_max_offset(conn_, unread);
      schedule_flush();
    }
    if (is_remote_uni(id)) {
      // Copied, because erasing the entry leaves s dangling.
      const bool finished = s.fin;
      // Forgotten first: the library's close below reports back through on_stream_close.
      streams_.erase(it);
      if (usable) {
        if (finished) {
          close_finished_peer_stream(conn_, id);
        } else {
          ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
        }
        // In this class the limit grows only here, so a peer that has 100 streams the application
        // has not released must wait.
        ngtcp2_conn_extend_max_streams_uni(conn_, 1);
      }
      return;
    }
    // Our own streams stay until closed: ngtcp2 keeps pointers to their unacknowledged data.
    if (!usable || s.closed) {
      streams_.erase(it);
      return;
    }
    // The entry stays as a marker: on_recv_stream_data drops further bytes, a second release does
    // nothing, and on_stream_close erases it.
    s.released = true;
    s.rx.discard();
    ngtcp2_conn_shutdown_stream(conn_, id, 0);
  }

  std::size_t stream_count() const { return streams_.size(); }
  bool library_holds_stream(std::int64_t id) const {
    return conn_ != nullptr && library_has_stream(conn_, id);
  }

  // Does nothing before connect or once the connection has ended, so the first close or failure
  // decides the error that waiting tasks see.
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
    // Bound but never connected: there is no peer to tell and no receive loop to stop.
    if (conn_ == nullptr) {
      boost::system::error_code ec;
      socket_.close(ec);
      return;
    }
    close(0, {});
  }

  // ngtcp2 callbacks.
  int on_handshake_completed() override {
    // The refusal is only noted here. The failure code comes back out of read_packet, and
    // on_read_error then sends the alert and ends the connection with this text.
    if (!tls_.selected_alpn_is(alpn_)) {
      callback_error_ = fmt::format("handshake failed: server did not select ALPN \"{}\"", alpn_);
      callback_alert_ = kAlertNoApplicationProtocol;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    handshake_done_ = true;
    return 0;
  }

  // Streams wait for this (HANDSHAKE_DONE from the server): some servers reset a
  // stream that arrives before they consider the connection established.
  int on_handshake_confirmed() override {
    handshake_confirmed_ = true;
    notify();
    return 0;
  }

  int on_stream_open(std::int64_t id) override {
    if (ngtcp2_is_bidi_stream(id)) return 0;  // none allowed: the limit is zero
    // A repeated report of the same id must not queue the stream twice.
    if (streams_.try_emplace(id).second) {
      pending_uni_.insert(id);
      notify();
    }
    return 0;
  }

  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                          std::size_t len) override {
    auto it = streams_.find(id);
    // Bytes for a stream already released: the window is given back, the bytes dropped.
    if (it == streams_.end() || it->second.released) {
      ngtcp2_conn_extend_max_offset(conn_, len);
      return 0;
    }
    StreamState& s = it->second;
    // No window is given back yet; that happens when read_exact takes the bytes, so a slow reader
    // holds the peer to kStreamWindow.
    s.rx.append(data, len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
    notify();
    return 0;
  }

  // An entry not yet released outlives the library's stream, so its buffered bytes stay readable
  // until release erases it.
  int on_stream_close(std::int64_t id) override {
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

  // Only records the code; a sleeping read_exact wakes and reports it. A reset for a stream
  // already forgotten is ignored.
  int on_stream_reset(std::int64_t id, std::uint64_t code) override {
    if (auto it = streams_.find(id); it != streams_.end()) {
      it->second.reset_code = code;
      notify();
    }
    return 0;
  }

  // Concerns the sending side alone: write_all reports the code, while read_exact does not look at
  // it.
  int on_stream_stop_sending(std::int64_t id, std::uint64_t code) override {
    if (auto it = streams_.find(id); it != streams_.end()) {
      it->second.stop_sending_code = code;
      notify();
    }
    return 0;
  }

  // Wakes the tasks that open_bidi put to sleep for want of a stream id.
  int on_extend_max_local_streams() override {
    notify();
    return 0;
  }

 protected:
  // Null for a stream already forgotten. Otherwise the pointer holds until the entry is erased, as
  // map nodes do not move.
  SendBuffer* send_buffer(std::int64_t id) override {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second.tx;
  }

  // Lets write_all compare the sent count with its mark again.
  void on_stream_written(std::int64_t) override { notify(); }

  // The two timeouts end the connection without a close packet; other errors send one first. A
  // handshake limit of 2.5 seconds is printed as "2.5 s", one of 10 seconds as "10 s".
  void on_expiry_error(int rv) override {
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      fail_connection(fmt::format("handshake timed out after {:g} s",
                                  std::chrono::duration<double>(handshake_timeout_).count()));
    } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      fail_connection(handshake_done_ ? "timed out: no packets from the peer"
                                      : "handshake failed: timed out");
    } else {
      send_close_for(rv);
      fail_connection(ngtcp2_strerror(rv));
    }
  }

  void on_write_error(std::string text) override { fail_connection(std::move(text)); }

  // Taken after the write under way, which must not lose its socket halfway.
  void on_send_refused() override {
    if (handshake_done_) return;
    asio::post(socket_.get_executor(), [self = self<ClientState>()] {
      // Asked again because the handshake may have completed before the posted call ran.
      if (!self->handshake_done_) self->fail_connection(std::string(kRefused));
    });
  }

 private:
  // Written by the callbacks and read by the tasks. released and closed can come in either order;
  // for a stream this end opened, the entry goes when both are true, or on release after the
  // connection has failed.
  struct StreamState {
    ReceiveBuffer rx;
    bool fin = false;
    std::optional<std::uint64_t> reset_code;
    SendBuffer tx;
    std::optional<std::uint64_t> stop_sending_code;
    bool released = false;  // the application is done with it
    bool closed = false;    // ngtcp2 is done with it
  };

  Result<void, std::string> setup_connection();

  // Opened by the server, unidirectional (RFC 9000, 2.1).
  static bool is_remote_uni(std::int64_t id) { return (id & 0x3) == 0x3; }

  // Both windows grow by what the application took: 4,000 bytes read raise the stream's limit and
  // the connection's by 4,000 each. Without this the peer would stall once a window was used up.
  void give_credit(std::int64_t id, std::size_t n) {
    if (error_ || conn_ == nullptr) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    schedule_flush();
  }

  // Callers keep the result in a named local: g++ 12 miscompiles a co_await
  // inside an if condition (the frame's this pointer comes back corrupt).
  asio::awaitable<bool> wait_change() {
    // A normal wake-up is itself a cancelled wait, so the timer's error code tells nothing; the
    // task's own cancellation state shows whether the task was cancelled.
    co_await changed_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }

  // A wake-up is not remembered when nobody waits, so a task must test its condition and start to
  // wait without suspending in between.
  void notify() { changed_.cancel(); }

  // Waits for one datagram, takes whatever else is already queued, then flushes once for the whole
  // batch.
  static asio::awaitable<void> receive_loop(std::shared_ptr<ClientState> self) {
    udp::endpoint sender;
    while (!self->stopped()) {
      auto [ec, n] = co_await self->socket_.async_receive_from(asio::buffer(self->rxbuf_), sender,
                                                               asio::as_tuple(asio::use_awaitable));
      // The connection may have ended during the wait. Its reason is already recorded, so ec is
      // not looked at.
      if (self->stopped()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        if (ec == asio::error::connection_refused) {
          // Before the handshake it means nothing listens there; later a stray ICMP
          // message is not worth the connection.
          if (!self->handshake_done_) {
            self->fail_connection(std::string(kRefused));
            co_return;
          }
          continue;
        }
        self->fail_connection(fmt::format("UDP receive failed: {}", ec.message()));
        co_return;
      }
      self->on_datagram(sender, n);
      for (std::size_t i = 1; i < kMaxDatagramsPerWakeup && !self->stopped(); ++i) {
        boost::system::error_code more_ec;
        std::size_t m = self->socket_.receive_from(asio::buffer(self->rxbuf_), sender, 0, more_ec);
        // Any error ends the batch; the usual one is would_block, meaning that the queue is empty.
        if (more_ec) break;
        self->on_datagram(sender, m);
      }
      self->flush();
    }
  }

  void on_datagram(const udp::endpoint& sender, std::size_t n) {
    // A datagram from any address but the server's is dropped. An earlier one of the same batch
    // may have ended the connection, hence the test of stopped().
    if (stopped() || sender != remote_) return;
    if (int rv = read_packet(rxbuf_.data(), n); rv != 0) on_read_error(rv);
  }

  // Turns a failed read into an error text and, where one is due, a close packet. The packet has
  // to go before fail_connection, which closes the socket.
  void on_read_error(int rv) {
    const char* stage = handshake_done_ ? "" : "handshake failed: ";
    switch (rv) {
      // The peer has closed already, and a draining endpoint must not send, so no close packet
      // goes out.
      case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error peer;
        ngtcp2_conn_get_connection_close_error(conn_, &peer);
        fail_connection(fmt::format("{}closed by peer: {}", stage, describe_close_error(peer)));
        return;
      }
      case NGTCP2_ERR_CRYPTO:
        send_close_for(rv);
        fail_connection(tls_failure_text());
        return;
      case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        fail_connection("handshake failed: no QUIC version in common");
        return;
      case NGTCP2_ERR_CALLBACK_FAILURE:
        // Set when on_handshake_completed refused the ALPN; a callback failure without it takes
        // the general ending below.
        if (callback_error_) {
          ngtcp2_connection_close_error ccerr;
          ngtcp2_connection_close_error_default(&ccerr);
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
    send_close_for(rv);
    fail_connection(fmt::format("{}{}", stage, ngtcp2_strerror(rv)));
  }

  // Goes from the most specific reason to the least: the certificate check, then the TLS alert,
  // then a bare text.
  std::string tls_failure_text() {
    if (auto why = tls_.certificate_failure()) {
      return fmt::format("TLS handshake failed: certificate verification failed for '{}': {}",
                         server_name_, *why);
    }
    if (auto alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0) {
      return fmt::format("TLS handshake failed: {}", tls_alert_text(alert));
    }
    return "TLS handshake failed";
  }

  // The first text wins and later calls change nothing, so a failure that follows from another
  // cannot hide it. Closing the socket aborts the pending receive, which ends the loop, and
  // notify() lets the waiting tasks find error_.
  void fail_connection(std::string text) {
    if (error_) return;
    error_ = std::move(text);
    stop();
    boost::system::error_code ec;
    socket_.close(ec);
    notify();
  }

  // Cancelled to wake every task waiting on this connection; never expires.
  asio::steady_timer changed_;
  std::string server_name_;
  std::string alpn_;
  std::chrono::steady_clock::duration handshake_timeout_ = kHandshakeTimeout;

  bool handshake_done_ = false;
  bool handshake_confirmed_ = false;
  // Once set it stays set, and it marks the connection as over.
  std::optional<std::string> error_;
  // Carries the reason from a callback to on_read_error, since the callback itself can return only
  // a number.
  std::optional<std::string> callback_error_;
  std::uint8_t callback_alert_ = 0;

  std::map<std::int64_t, StreamState> streams_;
  // Ids the server opened and accept_uni has not handed out yet; their data is in streams_.
  std::set<std::int64_t> pending_uni_;
  // Larger than the biggest UDP payload, so no datagram is cut short.
  std::array<std::uint8_t, 65536> rxbuf_{};
};

// Creates the ngtcp2 connection with random connection ids and the limits above. The socket must
// be bound and the TLS session started before, since both are used here.
Result<void, std::string> ClientState::setup_connection() {
  ngtcp2_callbacks callbacks = client_callbacks();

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
  // ngtcp2 counts durations in nanoseconds, so 10 seconds become 10,000,000,000.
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
  // user_data is a void pointer that the callbacks read back as a CallbackHandler*. Passing this
  // directly would store the address of the ClientState, which can differ under multiple
  // inheritance.
  CallbackHandler* handler = this;
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &callbacks,
                                  &settings, &params, nullptr, handler);
  if (rv != 0) return fail(fmt::format("cannot create QUIC connection: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  return {};
}

}  // namespace detail

QuicStream::QuicStream(std::shared_ptr<detail::ClientState> conn, std::int64_t id)
    : conn_(std::move(conn)), id_(id) {}

// The source is left without a connection and with id -1, so its destructor releases nothing.
QuicStream::QuicStream(QuicStream&& other) noexcept
    : conn_(std::move(other.conn_)), id_(std::exchange(other.id_, -1)) {}

QuicStream& QuicStream::operator=(QuicStream&& other) noexcept {
  if (this != &other) {
    // The stream held so far is given up before the other one is taken over.
    release();
    conn_ = std::move(other.conn_);
    id_ = std::exchange(other.id_, -1);
  }
  return *this;
}

QuicStream::~QuicStream() { release(); }

// A second call does nothing, as conn_ is empty by then. Resetting the pointer also gives up this
// handle's share of the connection state.
void QuicStream::release() {
  if (conn_) conn_->release(id_);
  conn_.reset();
  id_ = -1;
}

// A stream that was released or moved from gets an error. The handle must outlive the awaited
// call, which runs on state that the handle keeps alive.
asio::awaitable<Result<void, std::string>> QuicStream::read_exact(std::span<std::uint8_t> out) {
  if (!conn_) co_return fail(std::string("stream released"));
  co_return co_await conn_->read_exact(id_, out);
}

asio::awaitable<Result<void, std::string>> QuicStream::write_all(
    std::span<const std::uint8_t> data) {
  if (!conn_) co_return fail(std::string("stream released"));
  co_return co_await conn_->write_all(id_, data);
}

// No coroutine itself, it passes on a view: text must stay valid until the awaited write has
// copied it.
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

// Not defaulted, because the connection held so far must be closed and not merely dropped: its
// receive loop would keep it alive.
ClientConnection& ClientConnection::operator=(ClientConnection&& other) noexcept {
  if (this != &other) {
    if (state_) state_->abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}

// Ends the connection even while QuicStream handles remain; they can still read buffered bytes and
// then get the error.
ClientConnection::~ClientConnection() {
  if (state_) state_->abandon();
}

// Like the other forwarding methods, this needs a handle that was not moved from, as state_ is
// used without a check.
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
  // The stream gets its own share of the state, so the state outlives this handle if need be.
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

bool ClientConnection::library_holds_stream(std::int64_t id) const {
  return state_->library_holds_stream(id);
}

}  // namespace orvalen::core::quic

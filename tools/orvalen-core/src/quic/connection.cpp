/*
 * Moves packets between ngtcp2 and a UDP socket and keeps ngtcp2's clock running. Incoming
 * datagrams enter through read_packet(), while flush() drains outgoing packets and then re-arms
 * the timer whose expiry leads back into flush(). When the socket is full, send_blocked_ halts
 * flush() until resume_sending() has sent the parked packet. A derived class must set conn_ and
 * the endpoints before start_timer(), and stop() ends the timer loop.
 */
#include "quic/connection.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "quic/ngtcp2_support.h"

namespace orvalen::core::quic {

namespace asio = boost::asio;
using asio::ip::udp;

Connection::Connection(const asio::any_io_executor& ex, udp::socket& socket)
    : socket_(socket), timer_(ex, asio::steady_timer::time_point::max()) {
  // The TLS side reaches the connection through this reference. get_conn() reads conn_ at call
  // time, so the reference can be set up here while conn_ is still null.
  conn_ref_.get_conn = &Connection::get_conn;
  conn_ref_.user_data = this;
}

// The ngtcp2 connection goes before the TLS session it points to.
Connection::~Connection() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

// The result points into local_ and remote_ rather than copying them, so it is valid only while
// both stay alive and unchanged.
ngtcp2_path Connection::path() {
  return ngtcp2_path{
      {const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
      {const_cast<sockaddr*>(remote_.data()), static_cast<ngtcp2_socklen>(remote_.size())},
      nullptr};
}

// Returns ngtcp2's code untouched and neither sends nor re-arms the timer; the caller handles
// errors and asks for a flush. conn_ must exist.
int Connection::read_packet(const std::uint8_t* data, std::size_t n) {
  auto p = path();
  return ngtcp2_conn_read_pkt(conn_, &p, nullptr, data, n, quic_now());
}

void Connection::start_timer() {
  // The coroutine's shared_ptr keeps the connection alive until the loop sees stopped_, so
  // dropping the other references does not end it.
  asio::co_spawn(timer_.get_executor(), timer_loop(shared_from_this()), asio::detached);
}

asio::awaitable<void> Connection::timer_loop(std::shared_ptr<Connection> self) {
  while (!self->stopped_) {
    co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->stopped_) co_return;
    // A re-arm cancels the wait; only a reached expiry is handled.
    if (self->timer_.expiry() > asio::steady_timer::clock_type::now()) continue;
    const int rv = ngtcp2_conn_handle_expiry(self->conn_, quic_now());
    if (rv != 0) {
      self->on_expiry_error(rv);
      continue;
    }
    self->flush();
  }
}

void Connection::update_timer() {
  if (stopped_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // UINT64_MAX means ngtcp2 has no deadline. Converted directly it would become -1 ns, a time long
  // past, and the wait would complete at once.
  auto at = expiry == UINT64_MAX ? asio::steady_timer::time_point::max()
                                 : asio::steady_timer::time_point(std::chrono::nanoseconds(expiry));
  // Setting an expiry cancels the pending wait, so an unchanged deadline is left alone.
  if (timer_.expiry() != at) timer_.expires_at(at);
}

void Connection::schedule_flush() {
  if (flush_posted_ || stopped_) return;
  flush_posted_ = true;
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    // Requests made before this runs share one flush. Clearing the flag first lets a request made
    // during the flush post another.
    self->flush_posted_ = false;
    self->flush();
  });
}

void Connection::enqueue(std::int64_t id) {
  if (std::find(send_queue_.begin(), send_queue_.end(), id) == send_queue_.end()) {
    send_queue_.push_back(id);
  }
}

void Connection::dequeue(std::int64_t id) { std::erase(send_queue_, id); }

void Connection::flush() {
  if (stopped_ || conn_ == nullptr || send_blocked_) return;
  const ngtcp2_tstamp ts = quic_now();
  // Refusals last for one flush; flow control may have opened by the next.
  blocked_.clear();
  for (;;) {
    std::int64_t sid = -1;
    SendBuffer* stream = nullptr;
    std::array<ngtcp2_vec, 16> vecs{};
    SendBuffer::Unsent unsent;
    for (auto id : send_queue_) {
      if (std::find(blocked_.begin(), blocked_.end(), id) != blocked_.end()) continue;
      stream = send_buffer(id);
      if (stream == nullptr) continue;
      unsent = stream->unsent(vecs);
      if (unsent.count > 0 || unsent.fin) {
        sid = id;
        break;
      }
    }
    const std::uint32_t flags =
        sid >= 0 && unsent.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
    auto p = path();
    // Stays -1 when no stream frame went into the packet, whereas 0 can be a bare FIN, which
    // on_written() must still hear about.
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn_, &p, nullptr, txbuf_.data(), txbuf_.size(), &accepted,
                                  flags, sid, vecs.data(), sid >= 0 ? unsent.count : 0, ts);
    if (nwrite < 0) {
      if (sid >= 0 &&
          (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
           nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // A stream that can no longer be written leaves the queue for good.
        if (nwrite != NGTCP2_ERR_STREAM_DATA_BLOCKED) dequeue(sid);
        // Without this the next pass would pick the same flow-blocked stream again and never end.
        // It remains in send_queue_ for a later flush.
        blocked_.push_back(sid);
        continue;
      }
      const int rv = static_cast<int>(nwrite);
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      send_close(ccerr);
      on_write_error(ngtcp2_strerror(rv));
      return;
    }
    // Looked up again: a callback run by the write may have let the stream go.
    if (sid >= 0 && accepted >= 0 && (stream = send_buffer(sid)) != nullptr) {
      stream->on_written(static_cast<std::uint64_t>(accepted),
                         (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
      if (stream->written()) dequeue(sid);
      if (accepted > 0) on_stream_written(sid);
    }
    // Zero means nothing to send or no room in the congestion window.
    if (nwrite == 0) break;
    send_packet(txbuf_.data(), static_cast<std::size_t>(nwrite));
    if (send_blocked_) break;
  }
  // Called once after the whole burst, and before update_timer(), because pacing can move the
  // expiry read there.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  update_timer();
}

// Errors other than the two handled here are ignored: ngtcp2 already counts the packet as sent, so
// its loss detection recovers the data.
void Connection::send_packet(const std::uint8_t* data, std::size_t n) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(data, n), remote_, 0, ec);
  if (ec == asio::error::connection_refused) {
    on_send_refused();
    return;
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    // Keep the packet and go on once the socket drains: dropping it would cost a
    // loss-detection delay and a congestion-window cut for a loss the network never had.
    pending_tx_.assign(data, data + n);
    send_blocked_ = true;
    asio::co_spawn(timer_.get_executor(), resume_sending(shared_from_this()), asio::detached);
  }
}

asio::awaitable<void> Connection::resume_sending(std::shared_ptr<Connection> self) {
  auto [ec] = co_await self->socket_.async_wait(udp::socket::wait_write,
                                                asio::as_tuple(asio::use_awaitable));
  if (self->stopped_ || ec) co_return;
  self->send_blocked_ = false;
  // Moved out first because send_packet() may block again and assign to pending_tx_, which must
  // not be the buffer it is reading from. In that case send_blocked_ is set again and the flush
  // below returns at once.
  auto packet = std::move(self->pending_tx_);
  self->send_packet(packet.data(), packet.size());
  self->flush();
}

void Connection::send_close(const ngtcp2_connection_close_error& ccerr) {
  if (stopped_ || conn_ == nullptr || ngtcp2_conn_is_in_closing_period(conn_) ||
      ngtcp2_conn_is_in_draining_period(conn_)) {
    return;
  }
  auto p = path();
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &p, nullptr, txbuf_.data(),
                                                      txbuf_.size(), &ccerr, quic_now());
  if (n > 0) {
    boost::system::error_code ec;
    // Best effort: the result is ignored and the packet is not parked for a retry.
    socket_.send_to(asio::buffer(txbuf_.data(), static_cast<std::size_t>(n)), remote_, 0, ec);
  }
}

ngtcp2_connection_close_error Connection::send_close_for(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // For a TLS failure the library code says little, so the alert recorded by the connection is
  // sent instead.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  send_close(ccerr);
  return ccerr;
}

void Connection::stop() {
  stopped_ = true;
  // Wakes timer_loop(), which sees stopped_ and returns, releasing its reference.
  timer_.cancel();
}

int Connection::on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  // An acknowledgement can arrive after the role has forgotten the stream; it is then ignored, and
  // 0 still reports success to ngtcp2.
  if (SendBuffer* stream = send_buffer(id); stream != nullptr) stream->on_acked(offset, len);
  return 0;
}

}  // namespace orvalen::core::quic

#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "quic/callbacks.h"
#include "quic/stream_buffers.h"
#include "quic/tls_session.h"

// One ngtcp2 connection over a UDP socket, for either end: it writes the packets
// ngtcp2 has (queued stream data first), keeps a packet the socket could not take
// yet, and runs the connection's timer. The client and the service derive from it
// and keep their own roles: who opens which streams, what the bytes mean, how an
// ending is reported. Everything runs on the executor given at construction.
namespace orvalen::core::quic {

// Largest UDP payload either end sends.
inline constexpr std::size_t kMaxUdpPayload = 1452;
inline constexpr std::size_t kCidLength = 18;

class Connection : public CallbackHandler, public std::enable_shared_from_this<Connection> {
 public:
  // |socket| must outlive the connection; the client owns its own, the service shares one.
  Connection(const boost::asio::any_io_executor& ex, boost::asio::ip::udp::socket& socket);
  virtual ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool stopped() const { return stopped_; }

  // Writes every packet ngtcp2 has for us, stream data first, then re-arms the timer.
  void flush();

  int on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t len) final;

 protected:
  // The send buffer of stream |id|, or nullptr once the role has forgotten it.
  virtual SendBuffer* send_buffer(std::int64_t id) = 0;
  // ngtcp2 took bytes of stream |id|.
  virtual void on_stream_written(std::int64_t /*id*/) {}
  // ngtcp2_conn_handle_expiry failed with |rv|.
  virtual void on_expiry_error(int rv) = 0;
  // ngtcp2 could not write a packet; CONNECTION_CLOSE has gone out already.
  virtual void on_write_error(std::string text) = 0;
  // A send on a connected socket reported the peer's ICMP "port unreachable".
  virtual void on_send_refused() {}

  ngtcp2_crypto_conn_ref* conn_ref() { return &conn_ref_; }
  ngtcp2_path path();
  int read_packet(const std::uint8_t* data, std::size_t n);

  // Starts the timer; call once conn_ exists.
  void start_timer();
  // A flush from a callback or a read, once the current handler returns.
  void schedule_flush();
  // Sends CONNECTION_CLOSE once, unless the connection is closing or draining already.
  void send_close(const ngtcp2_connection_close_error& ccerr);
  // CONNECTION_CLOSE for a library error, a TLS alert for a failed handshake; returns
  // the error sent.
  ngtcp2_connection_close_error send_close_for(int liberr);
  // No more packets or timer events.
  void stop();

  // Stream |id| has something to write.
  void enqueue(std::int64_t id);
  void dequeue(std::int64_t id);

  template <class Derived>
  std::shared_ptr<Derived> self() {
    return std::static_pointer_cast<Derived>(shared_from_this());
  }

  boost::asio::ip::udp::socket& socket_;
  boost::asio::steady_timer timer_;
  boost::asio::ip::udp::endpoint local_;
  boost::asio::ip::udp::endpoint remote_;
  TlsSession tls_;
  ngtcp2_conn* conn_ = nullptr;

 private:
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static boost::asio::awaitable<void> timer_loop(std::shared_ptr<Connection> self);
  static boost::asio::awaitable<void> resume_sending(std::shared_ptr<Connection> self);
  void send_packet(const std::uint8_t* data, std::size_t n);
  void update_timer();

  ngtcp2_crypto_conn_ref conn_ref_{};
  bool stopped_ = false;
  bool flush_posted_ = false;
  bool send_blocked_ = false;
  std::deque<std::int64_t> send_queue_;
  std::vector<std::int64_t> blocked_;  // streams ngtcp2 refused during one flush
  std::array<std::uint8_t, kMaxUdpPayload> txbuf_{};
  std::vector<std::uint8_t> pending_tx_;
};

}  // namespace orvalen::core::quic

#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

// The ngtcp2 callbacks of either end, turned into calls on one handler object:
// the connection's user_data must be a CallbackHandler*.
namespace orvalen::core::quic {

class CallbackHandler {
 public:
  virtual int on_handshake_completed() { return 0; }
  virtual int on_handshake_confirmed() { return 0; }
  virtual int on_stream_open(std::int64_t /*id*/) { return 0; }
  virtual int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                  std::size_t len) = 0;
  virtual int on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t len) = 0;
  virtual int on_stream_close(std::int64_t /*id*/) { return 0; }
  virtual int on_stream_reset(std::int64_t /*id*/, std::uint64_t /*code*/) { return 0; }
  virtual int on_stream_stop_sending(std::int64_t /*id*/, std::uint64_t /*code*/) { return 0; }
  // The peer allows more streams of the kind this end opens.
  virtual int on_extend_max_local_streams() { return 0; }
  // A connection ID this end just issued (already filled in) or retired.
  virtual int on_new_connection_id(const ngtcp2_cid& /*cid*/) { return 0; }
  virtual int on_remove_connection_id(const ngtcp2_cid& /*cid*/) { return 0; }

 protected:
  ~CallbackHandler() = default;
};

// A client opens bidirectional streams, a server unidirectional ones.
ngtcp2_callbacks client_callbacks();
ngtcp2_callbacks server_callbacks();

}  // namespace orvalen::core::quic

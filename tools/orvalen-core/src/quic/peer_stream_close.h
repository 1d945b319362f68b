#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>

namespace orvalen::core::quic {

// Frees the library's state of a stream the peer opened for sending only, once its
// data and its end have all been read. ngtcp2 before 0.13 never closes such a stream
// itself (it waits for an acknowledgement of data this side never sends), so a
// connection that receives a message per stream would keep one object per message
// for its whole life. Sends nothing: a later copy of the stream's frames is taken
// for a closed stream's and dropped, as later versions of the library do.
// Must not be called from inside one of the library's callbacks.
void close_finished_peer_stream(ngtcp2_conn* conn, std::int64_t stream_id);

// Whether the library still keeps state for |stream_id|; false on a library that
// cannot be asked.
bool library_has_stream(ngtcp2_conn* conn, std::int64_t stream_id);

}  // namespace orvalen::core::quic

#include "quic/peer_stream_close.h"

#if NGTCP2_VERSION_NUM < 0x000d00
// The library's own stream functions, from its static archive (the shared object
// does not export them). Their signatures are those of ngtcp2 0.12.
extern "C" {
struct ngtcp2_strm;
ngtcp2_strm* ngtcp2_conn_find_stream(ngtcp2_conn* conn, int64_t stream_id);
int ngtcp2_conn_close_stream(ngtcp2_conn* conn, ngtcp2_strm* strm);
}
#endif

namespace orvalen::core::quic {

void close_finished_peer_stream([[maybe_unused]] ngtcp2_conn* conn,
                                [[maybe_unused]] std::int64_t stream_id) {
#if NGTCP2_VERSION_NUM < 0x000d00
  if (ngtcp2_is_bidi_stream(stream_id)) return;
  if (ngtcp2_strm* strm = ngtcp2_conn_find_stream(conn, stream_id)) {
    (void)ngtcp2_conn_close_stream(conn, strm);
  }
#endif
}

bool library_has_stream([[maybe_unused]] ngtcp2_conn* conn,
                        [[maybe_unused]] std::int64_t stream_id) {
#if NGTCP2_VERSION_NUM < 0x000d00
  return ngtcp2_conn_find_stream(conn, stream_id) != nullptr;
#else
  return false;
#endif
}

}  // namespace orvalen::core::quic

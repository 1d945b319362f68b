/*
 * Adapts ngtcp2's C callbacks to virtual calls on a CallbackHandler and assembles the callback
 * tables for both ends of a connection. Each adapter recovers the handler from user_data, drops
 * the arguments the handler has no use for and passes the handler's return value back to ngtcp2,
 * where a nonzero value reports failure. Packet protection and TLS steps go directly to ngtcp2's
 * crypto helpers. The shared table is filled first, and the client or server function then adds
 * the entries of its own role.
 */
#include "quic/callbacks.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include "quic/ngtcp2_support.h"

namespace orvalen::core::quic {

namespace {

// The cast from void* adjusts nothing, so the stored pointer must have been converted to
// CallbackHandler* before it was stored. A pointer to a derived class with several bases could
// point elsewhere.
CallbackHandler* handler_of(void* user_data) { return static_cast<CallbackHandler*>(user_data); }

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  return handler_of(user_data)->on_handshake_completed();
}

int handshake_confirmed_cb(ngtcp2_conn*, void* user_data) {
  return handler_of(user_data)->on_handshake_confirmed();
}

// The stream offset is dropped: ngtcp2 delivers a stream's data in order, so the handler can
// simply append.
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
  return handler_of(user_data)->on_recv_stream_data(flags, stream_id, data, datalen);
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                std::uint64_t datalen, void* user_data, void*) {
  return handler_of(user_data)->on_acked_stream_data(stream_id, offset, datalen);
}

int stream_open_cb(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  return handler_of(user_data)->on_stream_open(stream_id);
}

int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                    void* user_data, void*) {
  return handler_of(user_data)->on_stream_close(stream_id);
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                    std::uint64_t app_error_code, void* user_data, void*) {
  return handler_of(user_data)->on_stream_reset(stream_id, app_error_code);
}

int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t app_error_code,
                           void* user_data, void*) {
  return handler_of(user_data)->on_stream_stop_sending(stream_id, app_error_code);
}

// Serves bidirectional and unidirectional streams alike; the table that installs it decides which
// kind is meant. The new limit is dropped, so the handler learns of a change but not of its size.
int extend_max_local_streams_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  return handler_of(user_data)->on_extend_max_local_streams();
}

// Fills in a fresh random connection ID and its stateless reset token, then tells the handler,
// which sees the finished ID.
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) {
  if (!fill_random(cid->data, cidlen) || !fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN)) {
    // An ID or token without random content must not be issued, so a failing generator fails the
    // connection.
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // The length has to be set before the handler gets the ID, since it is part of the ID's value.
  cid->datalen = cidlen;
  return handler_of(user_data)->on_new_connection_id(*cid);
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  return handler_of(user_data)->on_remove_connection_id(*cid);
}

ngtcp2_callbacks common_callbacks() {
  // The empty braces set every entry to null, which marks the callbacks not assigned below as
  // absent.
  ngtcp2_callbacks callbacks{};
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = handshake_completed_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = recv_stream_data_cb;
  callbacks.acked_stream_data_offset = acked_stream_data_offset_cb;
  callbacks.stream_open = stream_open_cb;
  callbacks.stream_close = stream_close_cb;
  callbacks.rand = random_callback;
  callbacks.get_new_connection_id = get_new_connection_id_cb;
  callbacks.remove_connection_id = remove_connection_id_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.stream_reset = stream_reset_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.stream_stop_sending = stream_stop_sending_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.handshake_confirmed = handshake_confirmed_cb;
  return callbacks;
}

}  // namespace

ngtcp2_callbacks client_callbacks() {
  ngtcp2_callbacks callbacks = common_callbacks();
  // The client starts the handshake and may be answered with a Retry packet, so these two entries
  // exist on its side alone.
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  // The client opens bidirectional streams, so it wants to hear when the peer allows more of
  // those.
  callbacks.extend_max_local_streams_bidi = extend_max_local_streams_cb;
  return callbacks;
}

ngtcp2_callbacks server_callbacks() {
  ngtcp2_callbacks callbacks = common_callbacks();
  // Initial keys on the server depend on the client's first packet, hence the different entry.
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.extend_max_local_streams_uni = extend_max_local_streams_cb;
  return callbacks;
}

}  // namespace orvalen::core::quic

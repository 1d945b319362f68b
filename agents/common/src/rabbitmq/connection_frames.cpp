// Frames the broker sends on its own: deliveries assembled from their method,
// header and body frames, consumer cancellations and closes.
#include <fmt/format.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <utility>

#include "rabbitmq/amqp_reply.h"
#include "rabbitmq/connection_core.h"

namespace vantrelle::common::amqp::detail {

namespace {

// RabbitMQ refuses a max_message_size above 512 MiB, so a larger body never
// comes from a working broker; a header announcing one is a broken peer.
constexpr std::uint64_t kMaxBodySize = std::uint64_t{512} << 20;
// A body's buffer grows as its frames arrive; only this much is reserved on
// the header's word alone.
constexpr std::uint64_t kBodyReserve = std::uint64_t{1} << 20;
// Frames read in one go before queued acks and methods get their turn.
constexpr int kFramesPerWake = 512;

bool socket_has_data(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

}  // namespace

void ConnectionCore::read_available() {
  // Until the socket is empty too: the library takes in at most its buffer (a TLS
  // record) at a time.
  for (int frames = 0; conn != nullptr && frames < kFramesPerWake; ++frames) {
    if (!read_frame() || conn == nullptr) break;
    if (!amqp_frames_enqueued(conn) && !amqp_data_in_buffer(conn) &&
        !socket_has_data(amqp_get_sockfd(conn))) {
      break;
    }
  }
  flush_deliveries();
}

bool ConnectionCore::read_frame() {
  amqp_frame_t frame;
  timeval zero{0, 0};
  int status = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
  if (status == AMQP_STATUS_TIMEOUT) return false;
  if (status != AMQP_STATUS_OK) {
    lost(status);
    return false;
  }
  handle_frame(frame);
  if (conn != nullptr) amqp_maybe_release_buffers_on_channel(conn, frame.channel);
  return true;
}

void ConnectionCore::flush_deliveries() {
  for (auto& [id, channel] : channels) {
    for (auto& [tag, feed] : channel->consumers) feed.flush();
  }
}

void ConnectionCore::handle_frame(const amqp_frame_t& frame) {
  if (frame.channel == 0) {
    if (frame.frame_type == AMQP_FRAME_METHOD &&
        frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      std::string text = reply_text(m->reply_code, m->reply_text);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      mark_dead(fmt::format("connection closed by the broker: {}", text), ConnectionState::Closed);
    }
    return;
  }
  auto found = channels.find(frame.channel);
  if (found == channels.end()) return;
  ChannelCore& channel = *found->second;
  switch (frame.frame_type) {
    case AMQP_FRAME_METHOD:
      handle_method(channel, frame.payload.method);
      break;
    case AMQP_FRAME_HEADER:
      if (channel.pending && !channel.pending_has_header) {
        std::uint64_t size = frame.payload.properties.body_size;
        if (size > kMaxBodySize) {
          mark_dead(fmt::format("connection lost: message body too large ({} bytes announced, "
                                "limit {})",
                                size, kMaxBodySize),
                    ConnectionState::Error);
          return;
        }
        channel.pending_has_header = true;
        channel.pending_body_size = size;
        channel.pending->body.reserve(std::min(size, kBodyReserve));
        if (channel.pending_body_size == 0) dispatch(channel);
      }
      break;
    case AMQP_FRAME_BODY:
      if (channel.pending && channel.pending_has_header) {
        const auto& fragment = frame.payload.body_fragment;
        channel.pending->body.append(static_cast<const char*>(fragment.bytes), fragment.len);
        if (channel.pending->body.size() >= channel.pending_body_size) dispatch(channel);
      }
      break;
    default:
      break;
  }
}

void ConnectionCore::handle_method(ChannelCore& channel, const amqp_method_t& method) {
  switch (method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      auto* m = static_cast<amqp_basic_deliver_t*>(method.decoded);
      Delivery delivery;
      delivery.delivery_tag = m->delivery_tag;
      delivery.redelivered = m->redelivered != 0;
      delivery.exchange = bytes_to_string(m->exchange);
      delivery.routing_key = bytes_to_string(m->routing_key);
      channel.pending = std::move(delivery);
      channel.pending_consumer_tag = bytes_to_string(m->consumer_tag);
      channel.pending_has_header = false;
      channel.pending_body_size = 0;
      break;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      auto* m = static_cast<amqp_basic_cancel_t*>(method.decoded);
      std::string tag = bytes_to_string(m->consumer_tag);
      if (!m->nowait) {
        amqp_basic_cancel_ok_t ok{m->consumer_tag};
        amqp_send_method(conn, channel.id, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
      }
      if (auto it = channel.consumers.find(tag); it != channel.consumers.end()) {
        it->second.flush();
        it->second.queue->close();
        channel.consumers.erase(it);
      }
      break;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* m = static_cast<amqp_channel_close_t*>(method.decoded);
      std::string text = reply_text(m->reply_code, m->reply_text);
      amqp_channel_close_ok_t ok{};
      int status = amqp_send_method(conn, channel.id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      channel.set_closed(ChannelState::Closed, text, true);
      if (status != AMQP_STATUS_OK) lost(status);
      break;
    }
    case AMQP_CHANNEL_FLOW_METHOD: {
      auto* m = static_cast<amqp_channel_flow_t*>(method.decoded);
      amqp_channel_flow_ok_t ok{m->active};
      amqp_send_method(conn, channel.id, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
      break;
    }
    default:
      break;  // basic.return, confirms and the like are not used
  }
}

void ConnectionCore::dispatch(ChannelCore& channel) {
  Delivery delivery = std::move(*channel.pending);
  channel.pending.reset();
  channel.pending_has_header = false;
  auto it = channel.consumers.find(channel.pending_consumer_tag);
  if (it != channel.consumers.end()) it->second.batch.push_back(std::move(delivery));
}

}  // namespace vantrelle::common::amqp::detail

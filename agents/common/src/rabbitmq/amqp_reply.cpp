#include "rabbitmq/amqp_reply.h"

#include <fmt/format.h>

#include <string_view>

#include "types/peer_text.h"

namespace vantrelle::common::amqp::detail {

namespace {

// An unknown code gives an empty view, which reply_text takes as the sign to print the number.
std::string_view reply_code_name(int code) {
  switch (code) {
    case 200:
      return "REPLY_SUCCESS";
    case 311:
      return "CONTENT_TOO_LARGE";
    case 312:
      return "NO_ROUTE";
    case 313:
      return "NO_CONSUMERS";
    case 320:
      return "CONNECTION_FORCED";
    case 402:
      return "INVALID_PATH";
    case 403:
      return "ACCESS_REFUSED";
    case 404:
      return "NOT_FOUND";
    case 405:
      return "RESOURCE_LOCKED";
    case 406:
      return "PRECONDITION_FAILED";
    case 501:
      return "FRAME_ERROR";
    case 502:
      return "SYNTAX_ERROR";
    case 503:
      return "COMMAND_INVALID";
    case 504:
      return "CHANNEL_ERROR";
    case 505:
      return "UNEXPECTED_FRAME";
    case 506:
      return "RESOURCE_ERROR";
    case 530:
      return "NOT_ALLOWED";
    case 540:
      return "NOT_IMPLEMENTED";
    case 541:
      return "INTERNAL_ERROR";
  }
  return {};
}

}  // namespace

// Copies by length, since the bytes have no terminating zero.
std::string bytes_to_string(amqp_bytes_t bytes) {
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

std::string reply_text(int code, amqp_bytes_t text_bytes) {
  // The broker's words: they reach log lines.
  std::string text = orvalen::peer_text(bytes_to_string(text_bytes), orvalen::kPeerQuotingChars);
  std::string_view name = reply_code_name(code);
  if (name.empty()) return fmt::format("{} - {}", code, text);
  if (text.starts_with(name)) return text;
  return fmt::format("{} - {}", name, text);
}

// Borrows the string's memory, so the string must outlive the result and stay unchanged; never
// pass a temporary that ends before the call does.
amqp_bytes_t as_bytes(const std::string& text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

std::string describe_reply(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "no error";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      // The id tells which struct decoded points to, so it has to be tested before the cast.
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        return reply_text(m->reply_code, m->reply_text);
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        return reply_text(m->reply_code, m->reply_text);
      }
      return fmt::format("unexpected method 0x{:08x} from the broker", reply.reply.id);
  }
  return "unknown RPC reply";
}

}  // namespace vantrelle::common::amqp::detail

#pragma once

// AMQP bytes and the broker's replies as text.

#include <amqp.h>

#include <string>

namespace vantrelle::common::amqp::detail {

std::string bytes_to_string(amqp_bytes_t bytes);

// Points into |text|, which must outlive the result.
amqp_bytes_t as_bytes(const std::string& text);

// "NOT_FOUND - no queue 'q' in vhost '/'": RabbitMQ already starts its reply
// texts with the code name; other brokers get it added.
std::string reply_text(int code, amqp_bytes_t text_bytes);

// The text of a failed RPC reply, without side effects.
std::string describe_reply(const amqp_rpc_reply_t& reply);

}  // namespace vantrelle::common::amqp::detail

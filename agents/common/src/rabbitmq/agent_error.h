#pragma once

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace vantrelle::common {

namespace agent_error {
struct ConfigError {
  std::string message;
};
struct RabbitMQError {
  std::string message;
};
struct WebSocketError {
  std::string message;
};
// The JSON reader's error text.
struct SerializationError {
  std::string message;
};
// The TOML reader's error text.
struct TomlError {
  std::string message;
};
struct IoError {
  std::error_code code;
};
struct AsyncError {
  std::string message;
};
struct HealthCheckError {
  std::string message;
};
struct ProcessingError {
  std::string message;
};
struct ChannelError {
  std::string message;
};
struct Other {
  std::string message;
};
}  // namespace agent_error

// The error type of the shared agent library; each variant prints as a fixed
// prefix and its payload.
class AgentError {
 public:
  using Variant =
      std::variant<agent_error::ConfigError, agent_error::RabbitMQError,
                   agent_error::WebSocketError, agent_error::SerializationError,
                   agent_error::TomlError, agent_error::IoError, agent_error::AsyncError,
                   agent_error::HealthCheckError, agent_error::ProcessingError,
                   agent_error::ChannelError, agent_error::Other>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> AgentError(V&& value)
      : value_(std::forward<V>(value)) {}

  static AgentError rabbitmq(std::string message) {
    return AgentError(agent_error::RabbitMQError{std::move(message)});
  }

  const Variant& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }

  // The payload's own text, without the prefix.
  std::string message() const;
  // The prefix and the payload, e.g. "RabbitMQ error: Failed to connect: ...".
  std::string to_string() const;

 private:
  Variant value_;
};

}  // namespace vantrelle::common

template <>
struct fmt::formatter<vantrelle::common::AgentError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vantrelle::common::AgentError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};

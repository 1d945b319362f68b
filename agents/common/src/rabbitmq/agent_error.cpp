/*
 * Renders an error variant as text: message() gives the bare detail, and to_string() puts a prefix
 * for the error's kind in front of it. Both pick their branch by visiting the stored alternative.
 */
#include "rabbitmq/agent_error.h"

namespace vantrelle::common {

namespace {

// Merges several lambdas into one visitor by inheriting their call operators.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string AgentError::message() const {
  // The exact IoError overload beats the generic one, since that type holds an error code instead
  // of a message string.
  return std::visit(Overloaded{[](const agent_error::IoError& e) { return e.code.message(); },
                               [](const auto& e) { return e.message; }},
                    value_);
}

std::string AgentError::to_string() const {
  using namespace agent_error;
  // With no generic branch here, an alternative added to the variant fails to compile until it
  // gets a prefix.
  const char* prefix =
      std::visit(Overloaded{[](const ConfigError&) { return "Configuration error: "; },
                            [](const RabbitMQError&) { return "RabbitMQ error: "; },
                            [](const WebSocketError&) { return "WebSocket error: "; },
                            [](const SerializationError&) { return "Serialization error: "; },
                            [](const TomlError&) { return "TOML parse error: "; },
                            [](const IoError&) { return "IO error: "; },
                            [](const AsyncError&) { return "Async error: "; },
                            [](const HealthCheckError&) { return "Health check failed: "; },
                            [](const ProcessingError&) { return "Message processing error: "; },
                            [](const ChannelError&) { return "Channel error: "; },
                            [](const Other&) { return "Unknown error: "; }},
                 value_);
  return prefix + message();
}

}  // namespace vantrelle::common

/*
 * Fixes the printed text of every AgentError alternative and the order of the alternatives in the
 * variant. A table of cases feeds one parameterised test for the texts, and a plain test checks
 * the indices.
 */
#include "rabbitmq/agent_error.h"

#include <gtest/gtest.h>

namespace vantrelle::common {
namespace {

using namespace agent_error;

struct PrefixCase {
  // Becomes the last part of the test name, so it has to be unique and made of letters, digits or
  // underscores.
  std::string description;
  AgentError error;
  std::string printed;
};

class AgentErrorPrefixTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(AgentErrorPrefixTest, PrintsItsPrefixAndPayload) {
  EXPECT_EQ(GetParam().error.to_string(), GetParam().printed);
  // The fmt formatter is a second way to the text and has to agree with to_string().
  EXPECT_EQ(fmt::format("{}", GetParam().error), GetParam().printed);
}

// Io is the one case whose payload is an error code; its message, here "Connection refused", takes
// the place of the "x".
INSTANTIATE_TEST_SUITE_P(
    Variants, AgentErrorPrefixTest,
    ::testing::Values(PrefixCase{"Config", ConfigError{"x"}, "Configuration error: x"},
                      PrefixCase{"RabbitMQ", RabbitMQError{"x"}, "RabbitMQ error: x"},
                      PrefixCase{"WebSocket", WebSocketError{"x"}, "WebSocket error: x"},
                      PrefixCase{"Serialization", SerializationError{"x"},
                                 "Serialization error: x"},
                      PrefixCase{"Toml", TomlError{"x"}, "TOML parse error: x"},
                      PrefixCase{"Io", IoError{std::make_error_code(std::errc::connection_refused)},
                                 "IO error: Connection refused"},
                      PrefixCase{"Async", AsyncError{"x"}, "Async error: x"},
                      PrefixCase{"HealthCheck", HealthCheckError{"x"}, "Health check failed: x"},
                      PrefixCase{"Processing", ProcessingError{"x"}, "Message processing error: x"},
                      PrefixCase{"Channel", ChannelError{"x"}, "Channel error: x"},
                      PrefixCase{"Other", Other{"x"}, "Unknown error: x"}),
    [](const auto& info) { return info.param.description; });

// An alternative inserted in the middle would move Other from index 10 to 11 and raise the size to
// 12, so both checks would fail.
TEST(AgentErrorTest, VariantsAreDeclaredInOrder) {
  EXPECT_EQ(AgentError(ConfigError{}).value().index(), 0u);
  EXPECT_EQ(AgentError(RabbitMQError{}).value().index(), 1u);
  EXPECT_EQ(AgentError(IoError{}).value().index(), 5u);
  EXPECT_EQ(AgentError(Other{}).value().index(), 10u);
  EXPECT_EQ(std::variant_size_v<AgentError::Variant>, 11u);
}

}  // namespace
}  // namespace vantrelle::common

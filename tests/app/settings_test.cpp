#include "app/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvalen::app {
namespace {

Config minimal() { return *parse_config("[agent]\n[display]\n"); }

TEST(SettingsTest, CommandLineOverridesTheDisplayAndBroker) {
  Args args;
  args.rabbitmq_url = "amqp://cli";
  args.tier = "a";
  args.lines = 0;
  args.standard = true;
  args.status = true;
  Config config = minimal();
  config.display.display_mode = display::DisplayMode::Compact;
  config.rabbitmq.failover_urls = {"amqp://second"};
  Settings s = effective_settings(args, config);
  EXPECT_EQ(s.config.rabbitmq.url, "amqp://cli");
  // The override replaces the first node only.
  EXPECT_EQ(s.config.rabbitmq.failover_urls, std::vector<std::string>{"amqp://second"});
  EXPECT_EQ(s.config.display.min_tier, "a");
  EXPECT_EQ(s.config.display.display_lines, 0u);
  EXPECT_EQ(s.config.display.display_mode, display::DisplayMode::Standard);
  EXPECT_TRUE(s.config.display.show_status);
}

TEST(SettingsTest, FileWinsForProtocolAndQuicUrlButNotForWebSocketAndKey) {
  Args args;
  args.protocol = "quic";
  args.quic_url = "quic://cli:1";
  args.websocket_url = "wss://cli/p";
  args.api_key = "cli-key";
  Config config = minimal();
  config.connection.protocol = "ws";
  config.connection.quic_url = "quic://file:2";
  config.connection.websocket_url = "wss://file/p";
  config.connection.api_key = "file-key";
  Settings s = effective_settings(args, config);
  EXPECT_EQ(s.protocol, "ws");
  EXPECT_EQ(s.quic_url, "quic://file:2");
  EXPECT_EQ(s.websocket_url, "wss://cli/p?api_key=cli-key");
  EXPECT_EQ(s.api_key, "cli-key");
  EXPECT_EQ(s.source(), SourceKind::WebSocket);
}

TEST(SettingsTest, LogFileOptionWinsOverTheFile) {
  Args args;
  Config config = minimal();
  EXPECT_FALSE(effective_settings(args, config).log_file);
  config.log.log_file = "/file.log";
  EXPECT_EQ(effective_settings(args, config).log_file, "/file.log");
  args.log_file = "/option.log";
  EXPECT_EQ(effective_settings(args, config).log_file, "/option.log");
}

struct SourceCase {
  const char* description;
  const char* protocol;
  std::optional<std::string> websocket_url;
  SourceKind expected;
};

class SourceChoice : public testing::TestWithParam<SourceCase> {};

TEST_P(SourceChoice, FollowsProtocolThenWebSocketUrl) {
  Args args;
  args.protocol = GetParam().protocol;
  args.websocket_url = GetParam().websocket_url;
  EXPECT_EQ(effective_settings(args, minimal()).source(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceChoice,
    testing::Values(SourceCase{"QuicWinsOverWebSocketUrl", "quic", "wss://h/p", SourceKind::Quic},
                    SourceCase{"WsWithUrl", "ws", "wss://h/p", SourceKind::WebSocket},
                    SourceCase{"WsWithoutUrlIsBroker", "ws", std::nullopt, SourceKind::Broker},
                    SourceCase{"OtherProtocolWithUrl", "QUIC", "ws://h/p", SourceKind::WebSocket},
                    SourceCase{"OtherProtocolNoUrl", "tcp", std::nullopt, SourceKind::Broker}),
    [](const auto& info) { return info.param.description; });

TEST(SettingsTest, KeyJoinsAnExistingQueryAndIsNeverShown) {
  Args args;
  args.websocket_url = "wss://h/p?x=1";
  args.api_key = "k";
  Settings s = effective_settings(args, minimal());
  EXPECT_EQ(s.websocket_url, "wss://h/p?x=1&api_key=k");
  EXPECT_EQ(connection_line(s, ""), "Connection: WebSocket (wss://h/p (with auth))");
}

TEST(SettingsTest, EmptyKeyIsNotAppendedButStillMarksAuth) {
  Args args;
  args.websocket_url = "wss://h/p";
  args.api_key = "";
  Settings s = effective_settings(args, minimal());
  EXPECT_EQ(s.websocket_url, "wss://h/p");
  EXPECT_EQ(connection_line(s, ""), "Connection: WebSocket (wss://h/p (with auth))");
}

TEST(SettingsTest, ConnectionLines) {
  Args args;
  args.websocket_url = "ws://h/p?x=1";
  EXPECT_EQ(connection_line(effective_settings(args, minimal()), ""),
            "Connection: WebSocket (ws://h/p?x=1)");

  Args quic;
  quic.protocol = "quic";
  quic.quic_url = "quic://h:4433";
  EXPECT_EQ(connection_line(effective_settings(quic, minimal()), ""),
            "Connection: QUIC (quic://h:4433)");
  quic.api_key = "secret";
  EXPECT_EQ(connection_line(effective_settings(quic, minimal()), ""),
            "Connection: QUIC (quic://h:4433) (with auth)");

  EXPECT_EQ(connection_line(effective_settings(Args{}, minimal()), "amqp://u:****@h/"),
            "Connection: RabbitMQ (amqp://u:****@h/)");
}

struct SecretLineCase {
  std::string description;
  std::string protocol;
  std::string url;
  std::optional<std::string> api_key;
  std::string line;
};

class SecretLineTest : public testing::TestWithParam<SecretLineCase> {};

TEST_P(SecretLineTest, ShowsNoPasswordOrKey) {
  const SecretLineCase& c = GetParam();
  Args args;
  args.protocol = c.protocol;
  if (c.protocol == "quic") {
    args.quic_url = c.url;
  } else {
    args.websocket_url = c.url;
  }
  args.api_key = c.api_key;
  EXPECT_EQ(connection_line(effective_settings(args, minimal()), ""), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SecretLineTest,
    testing::Values(SecretLineCase{"WsPassword", "ws", "ws://u:pw@h/p", std::nullopt,
                                   "Connection: WebSocket (ws://u:****@h/p)"},
                    // Cut before the first '?' only once the password is masked.
                    SecretLineCase{"WssQuestionMarkInPasswordWithKey", "ws", "wss://u:p?w@h/p?x=1",
                                   "k", "Connection: WebSocket (wss://u:****@h/p (with auth))"},
                    SecretLineCase{"WssKeyWrittenIntoTheUrl", "ws", "wss://h/p?x=1&api_key=k&y=2",
                                   std::nullopt,
                                   "Connection: WebSocket (wss://h/p?x=1&api_key=****&y=2)"},
                    SecretLineCase{"QuicPassword", "quic", "quic://u:p/w@h:4433", "k",
                                   "Connection: QUIC (quic://u:****@h:4433) (with auth)"}),
    [](const auto& info) { return info.param.description; });

struct FailoverLineCase {
  const char* description;
  std::vector<std::string> failover_urls;
  const char* expected;
};

class FailoverLine : public testing::TestWithParam<FailoverLineCase> {};

// The further nodes are counted, never shown: their passwords stay off the banner.
TEST_P(FailoverLine, CountsTheFurtherNodes) {
  Config config = minimal();
  config.rabbitmq.failover_urls = GetParam().failover_urls;
  EXPECT_EQ(connection_line(effective_settings(Args{}, config), "amqp://u:****@h/"),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailoverLine,
    testing::Values(FailoverLineCase{"None", {}, "Connection: RabbitMQ (amqp://u:****@h/)"},
                    FailoverLineCase{"One",
                                     {"amqp://u:secret@h2/"},
                                     "Connection: RabbitMQ (amqp://u:****@h/ (+1 failover))"},
                    FailoverLineCase{"Three",
                                     {"amqp://h2", "amqp://h3", "amqp://h4"},
                                     "Connection: RabbitMQ (amqp://u:****@h/ (+3 failover))"}),
    [](const auto& info) { return info.param.description; });

}  // namespace
}  // namespace orvalen::app

#include <gtest/gtest.h>

#include "rabbitmq/amqp_url.h"

namespace vantrelle::common {
namespace {

struct MaskCase {
  std::string description;
  std::string url;
  std::string shown;
};

class MaskBrokerUrlTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskBrokerUrlTest, HidesOnlyThePassword) {
  EXPECT_EQ(mask_broker_url(GetParam().url), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, MaskBrokerUrlTest,
    ::testing::Values(
        MaskCase{"UserAndPassword", "amqp://user:secret@host:5672/vhost",
                 "amqp://user:****@host:5672/vhost"},
        MaskCase{"Amqps", "amqps://u:p@broker.example.com/%2f?heartbeat=10",
                 "amqps://u:****@broker.example.com/%2f?heartbeat=10"},
        MaskCase{"AtSignInPassword", "amqp://user:p@ss@host/", "amqp://user:****@host/"},
        // The host the library connects to is shown as it is.
        MaskCase{"AtSignInBracketedHost", "amqps://:pw@[t:guest@h]:5673/v",
                 "amqps://:****@[t:guest@h]:5673/v"},
        MaskCase{"AtSignInBracketedHostOnly", "amqp://[u:p@h]:5/", "amqp://[u:p@h]:5/"},
        MaskCase{"BracketInPassword", "amqp://u:p[w@h/", "amqp://u:****@h/"},
        MaskCase{"UserOnly", "amqp://user@host/", "amqp://user@host/"},
        MaskCase{"EmptyPassword", "amqp://user:@host/", "amqp://user:@host/"},
        MaskCase{"NoUserInformation", "amqp://host:5672", "amqp://host:5672"},
        MaskCase{"AtSignInQueryOnly", "amqp://host/?x=a@b", "amqp://host/?x=a@b"},
        MaskCase{"Empty", "", ""}),
    [](const auto& info) { return info.param.description; });

struct ParseCase {
  std::string description;
  std::string url;
  std::string host;
  int port;
  std::string vhost;
  bool tls;
  int heartbeat;
};

class ParseAmqpUrlTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseAmqpUrlTest, TakesTheUrlApart) {
  auto parsed = amqp::parse_amqp_url(GetParam().url);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->host, GetParam().host);
  EXPECT_EQ(parsed->port, GetParam().port);
  EXPECT_EQ(parsed->vhost, GetParam().vhost);
  EXPECT_EQ(parsed->tls, GetParam().tls);
  EXPECT_EQ(parsed->heartbeat_seconds, GetParam().heartbeat);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseAmqpUrlTest,
    ::testing::Values(
        ParseCase{"Defaults", "amqp://h", "h", 5672, "/", false, 60},
        ParseCase{"TrailingSlashIsTheDefaultVhost", "amqp://h/", "h", 5672, "/", false, 60},
        ParseCase{"EncodedSlash", "amqp://u:p@h:1234/%2f", "h", 1234, "/", false, 60},
        ParseCase{"NamedVhost", "amqp://h/prod", "h", 5672, "prod", false, 60},
        ParseCase{"Tls", "amqps://h", "h", 5671, "/", true, 60},
        ParseCase{"HeartbeatOption", "amqp://h/?heartbeat=5&other=1", "h", 5672, "/", false, 5}),
    [](const auto& info) { return info.param.description; });

TEST(ParseAmqpUrlErrorTest, ErrorsNeverEchoTheUrl) {
  for (std::string url : {"", "http://u:secret@h/", "amqp://u:secret@h/?heartbeat=x"}) {
    auto parsed = amqp::parse_amqp_url(url);
    ASSERT_FALSE(parsed) << url;
    EXPECT_TRUE(parsed.error().starts_with("invalid URL: ")) << parsed.error();
    EXPECT_EQ(parsed.error().find("secret"), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace vantrelle::common

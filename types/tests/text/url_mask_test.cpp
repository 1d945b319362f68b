#include "types/url_mask.h"

#include <gtest/gtest.h>

#include <string_view>

namespace orvalen {
namespace {

struct MaskCase {
  const char* name;
  std::string_view url;
  std::string_view shown;
};

class MaskUrl : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskUrl, ShowsNoSecret) { EXPECT_EQ(mask_url(GetParam().url), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskUrl,
    testing::Values(
        // Broker URLs.
        MaskCase{"AmqpPassword", "amqp://user:secret@host:5672/vhost",
                 "amqp://user:****@host:5672/vhost"},
        MaskCase{"AmqpSlashInPassword", "amqp://u:pa/ss@host/vh", "amqp://u:****@host/vh"},
        MaskCase{"AmqpQuestionMarkInPassword", "amqp://u:pa?ss@host/vh", "amqp://u:****@host/vh"},
        MaskCase{"AmqpHashInPassword", "amqp://u:pa#ss@host/vh", "amqp://u:****@host/vh"},
        MaskCase{"AmqpAtSignInPassword", "amqp://u:p@ss@host", "amqp://u:****@host"},
        // The broker library reads this as password "p", host "ss", vhost "w" and a
        // query: what was meant as the password must still not show.
        MaskCase{"AmqpsEveryDelimiterInPassword", "amqps://u:p@ss/w?rd#x@host:5671/vh?heartbeat=5",
                 "amqps://u:****@host:5671/vh?heartbeat=5"},
        MaskCase{"AmqpsBracketedHost", "amqps://u:pw@[::1]:5671/vh",
                 "amqps://u:****@[::1]:5671/vh"},
        MaskCase{"AmqpUserOnly", "amqp://user@host/", "amqp://user@host/"},
        MaskCase{"AmqpEmptyPassword", "amqp://user:@host/", "amqp://user:@host/"},
        MaskCase{"AmqpNoUserInformation", "amqp://host:5672", "amqp://host:5672"},
        MaskCase{"AmqpApiKeyInQuery", "amqp://u:p@host/?heartbeat=5&api_key=K",
                 "amqp://u:****@host/?heartbeat=5&api_key=****"},
        // WebSocket URLs.
        MaskCase{"WsPassword", "ws://user:pass@host:8080/alerts",
                 "ws://user:****@host:8080/alerts"},
        MaskCase{"WssSlashInPassword", "wss://u:pa/ss@feed.example.com/api/ws/alerts",
                 "wss://u:****@feed.example.com/api/ws/alerts"},
        MaskCase{"WssQuestionMarkInPasswordAndApiKey", "wss://u:pa?ss@h/api/ws/alerts?api_key=K",
                 "wss://u:****@h/api/ws/alerts?api_key=****"},
        MaskCase{"WsHashInPassword", "ws://u:pa#ss@host/", "ws://u:****@host/"},
        MaskCase{"WsAtSignInPasswordBeforeIpv6Host", "ws://u:p@ss@[::1]:8080/x",
                 "ws://u:****@[::1]:8080/x"},
        MaskCase{"WsUserOnly", "ws://user@host/x", "ws://user@host/x"},
        MaskCase{"WssApiKeyAlone", "wss://h/api/ws/alerts?api_key=K0123",
                 "wss://h/api/ws/alerts?api_key=****"},
        MaskCase{"WssApiKeyAmongOtherParameters", "wss://h/p?x=1&api_key=K&y=2",
                 "wss://h/p?x=1&api_key=****&y=2"},
        MaskCase{"WssApiKeyNameEncodedInCapitals", "wss://h/p?API%5fKEY=K",
                 "wss://h/p?API%5fKEY=****"},
        // A key appended verbatim may hold '#': its value runs to the next '&'.
        MaskCase{"WssHashInApiKey", "wss://h/p?api_key=ab#cd", "wss://h/p?api_key=****"},
        MaskCase{"WssEmptyApiKey", "wss://h/p?api_key=", "wss://h/p?api_key="},
        MaskCase{"WssOtherKeyEndingInApiKey", "wss://h/p?my_api_key=K&api_keys=L",
                 "wss://h/p?my_api_key=K&api_keys=L"},
        MaskCase{"WsAtSignInQueryOnly", "ws://host/feed?email=a@b.com",
                 "ws://host/feed?email=a@b.com"},
        // "8080/feed?email=a" could be a password for the host b.com: it is not shown.
        MaskCase{"WsAtSignInQueryAfterPort", "ws://host:8080/feed?email=a@b.com",
                 "ws://host:****@b.com"},
        // QUIC URLs.
        MaskCase{"QuicPassword", "quic://user:pass@host:4433", "quic://user:****@host:4433"},
        MaskCase{"QuicSlashInPassword", "quic://u:pa/ss@host:4433", "quic://u:****@host:4433"},
        MaskCase{"QuicAtSignInPassword", "quic://u:p@ss@host:4433", "quic://u:****@host:4433"},
        MaskCase{"QuicIpv6Address", "quic://[::1]:4433", "quic://[::1]:4433"},
        MaskCase{"QuicApiKeyInQuery", "quic://host:4433/?api_key=K",
                 "quic://host:4433/?api_key=****"},
        // Not URLs.
        MaskCase{"NoScheme", "host:5672/?api_key=K", "host:5672/?api_key=****"},
        MaskCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvalen

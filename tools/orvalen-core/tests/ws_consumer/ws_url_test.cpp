/*
 * Table-driven tests for splitting a WebSocket URL into connection parts and for stripping its
 * query. Valid cases compare each parsed part, and invalid ones compare the exact error text. The
 * URLs carry API keys in the query, so the tests also pin down that errors don't leak them.
 */
#include "ws_consumer/ws_url.h"

#include <gtest/gtest.h>

namespace orvalen::core {
namespace {

// The host and host_header fields differ on purpose: the IPv6 case expects "::1" for the host but
// "[::1]:9443" in the header. A port the URL leaves out, 443 for wss or 80 for ws, stays out of
// the header.
struct ValidCase {
  std::string description;
  std::string url;
  bool tls;
  std::string host;
  bool host_is_ip;
  std::uint16_t port;
  std::string host_header;
  std::string target;
};

class ParseValid : public testing::TestWithParam<ValidCase> {};

// The ASSERT stops the test on a failed parse, before the lines below read a value that isn't
// there.
TEST_P(ParseValid, GivesTheConnectionParts) {
  const ValidCase& c = GetParam();
  auto parsed = parse_ws_url(c.url);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->tls, c.tls);
  EXPECT_EQ(parsed->host, c.host);
  EXPECT_EQ(parsed->host_is_ip, c.host_is_ip);
  EXPECT_EQ(parsed->port, c.port);
  EXPECT_EQ(parsed->host_header, c.host_header);
  EXPECT_EQ(parsed->target, c.target);
}

// Each description becomes part of the test name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Urls, ParseValid,
    testing::Values(
        ValidCase{"WssDefaultPortKeepsQuery", "wss://alerts.example.com/api/ws/alerts?api_key=K",
                  true, "alerts.example.com", false, 443, "alerts.example.com",
                  "/api/ws/alerts?api_key=K"},
        ValidCase{"WsDefaultPort", "ws://h/p", false, "h", false, 80, "h", "/p"},
        ValidCase{"ExplicitPortInHostHeader", "ws://127.0.0.1:8080/x?a=1&api_key=k", false,
                  "127.0.0.1", true, 8080, "127.0.0.1:8080", "/x?a=1&api_key=k"},
        ValidCase{"EmptyPathIsRoot", "wss://h", true, "h", false, 443, "h", "/"},
        ValidCase{"QueryWithoutPath", "ws://h?api_key=K", false, "h", false, 80, "h",
                  "/?api_key=K"},
        ValidCase{"FragmentNotSent", "ws://h/p?q=1#frag", false, "h", false, 80, "h", "/p?q=1"},
        ValidCase{"UserInfoDropped", "ws://user:pw@h:81/", false, "h", false, 81, "h:81", "/"},
        ValidCase{"Ipv6Literal", "wss://[::1]:9443/a", true, "::1", true, 9443, "[::1]:9443", "/a"},
        ValidCase{"SchemeCaseIgnored", "WSS://h/", true, "h", false, 443, "h", "/"}),
    [](const auto& info) { return info.param.description; });

struct InvalidCase {
  std::string description;
  std::string url;
  std::string error;
};

class ParseInvalid : public testing::TestWithParam<InvalidCase> {};

// Every URL in the table has SECRET in its query, so the last check would catch an error message
// that echoes it.
TEST_P(ParseInvalid, FailsWithoutRepeatingTheQuery) {
  const InvalidCase& c = GetParam();
  auto parsed = parse_ws_url(c.url);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), c.error);
  EXPECT_EQ(parsed.error().find("SECRET"), std::string::npos);
}

// Ports 0 and 65536 sit just outside the accepted range 1 to 65535, and "8o" must fail rather than
// be read as 8.
INSTANTIATE_TEST_SUITE_P(
    Urls, ParseInvalid,
    testing::Values(
        InvalidCase{"HttpScheme", "http://h/p?api_key=SECRET", "Unsupported URL scheme: http"},
        InvalidCase{"NoScheme", "h/p?api_key=SECRET", "Invalid URL: missing scheme"},
        InvalidCase{"GarbageScheme", "w s://h/?api_key=SECRET", "Invalid URL: malformed scheme"},
        InvalidCase{"EmptyHost", "ws:///p?api_key=SECRET", "Invalid URL: empty host"},
        InvalidCase{"PortZero", "ws://h:0/?api_key=SECRET", "Invalid URL: invalid port"},
        InvalidCase{"PortTooLarge", "ws://h:65536/?api_key=SECRET", "Invalid URL: invalid port"},
        InvalidCase{"PortNotNumeric", "ws://h:8o/?api_key=SECRET", "Invalid URL: invalid port"},
        InvalidCase{"UnclosedIpv6", "ws://[::1/?api_key=SECRET", "Invalid URL: unclosed '['"}),
    [](const auto& info) { return info.param.description; });

// The second URL has another question mark inside the key, so cutting at the last one would leave
// "api_key=k" in the result.
TEST(UrlWithoutQuery, CutsBeforeTheFirstQuestionMark) {
  EXPECT_EQ(url_without_query("wss://h/api/ws/alerts?api_key=K"), "wss://h/api/ws/alerts");
  EXPECT_EQ(url_without_query("wss://h/p?x=1&api_key=k?z"), "wss://h/p");
  EXPECT_EQ(url_without_query("ws://h/p"), "ws://h/p");
}

}  // namespace
}  // namespace orvalen::core

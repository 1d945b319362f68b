/*
 * Runs a table of QUIC URLs through parse_quic_url and resolve_quic_url and compares the outcome
 * with either an endpoint and server name or an exact error text. target_of joins the two steps,
 * so the test body handles a parse error and a resolution error alike. An empty error field marks
 * a row as a success, and the description of a row becomes its test name.
 */
#include "quic_consumer/quic_url.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

namespace orvalen::core {
namespace {

// Rows that expect an error leave endpoint and server_name empty; the test does not compare them
// in that case.
struct UrlCase {
  std::string description;
  std::string url;
  // An IPv6 address stands in brackets here, as in [::1]:4433, but without them in server_name.
  std::string endpoint;     // "ip:port" on success
  std::string server_name;  // on success
  std::string error;        // empty on success
};

class QuicUrlTest : public ::testing::TestWithParam<UrlCase> {};

// Parses |url| and resolves its host, as an attempt does.
Result<QuicTarget, std::string> target_of(std::string_view url) {
  auto parsed = parse_quic_url(url);
  if (!parsed) return fail(parsed.error());
  boost::asio::io_context ioc;
  // Starts empty so that a coroutine that never stored a result can be told from one that stored
  // an error.
  std::optional<Result<QuicTarget, std::string>> target;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> { target.emplace(co_await resolve_quic_url(*parsed)); },
      boost::asio::detached);
  // Blocks until the coroutine has no work left, so the locals it captured by reference outlive
  // it.
  ioc.run();
  // The detached token drops an exception thrown by the coroutine; it shows up here as an empty
  // target.
  if (!target) return fail(std::string("resolution did not complete"));
  return std::move(*target);
}

TEST_P(QuicUrlTest, ParsesOrExplains) {
  const auto& c = GetParam();
  auto target = target_of(c.url);
  if (c.error.empty()) {
    // ASSERT leaves the test on failure, so the lines below can dereference target.
    ASSERT_TRUE(target) << target.error();
    ASSERT_FALSE(target->addresses.empty());
    const auto& first = target->addresses.front();
    // Rebuilds the table's notation: address ::1 with port 4433 becomes [::1]:4433.
    std::string endpoint = first.address().is_v6() ? "[" + first.address().to_string() + "]"
                                                   : first.address().to_string();
    endpoint += ":" + std::to_string(first.port());
    EXPECT_EQ(endpoint, c.endpoint);
    EXPECT_EQ(target->server_name, c.server_name);
  } else {
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error(), c.error);
  }
}

// Names resolve through /etc/hosts only ("localhost"; an empty host fails locally),
// so the table never asks a DNS server.
INSTANTIATE_TEST_SUITE_P(
    Table, QuicUrlTest,
    ::testing::Values(
        UrlCase{"Ipv4SkipsResolution", "quic://192.0.2.7:4433", "192.0.2.7:4433", "192.0.2.7", ""},
        UrlCase{"Ipv6InBrackets", "quic://[::1]:4433", "[::1]:4433", "::1", ""},
        UrlCase{"HostIsResolvedAndNamesTheServer", "quic://localhost:4433", "127.0.0.1:4433",
                "localhost", ""},
        UrlCase{"PortWithPlus", "quic://localhost:+4433", "127.0.0.1:4433", "localhost", ""},
        UrlCase{"NumericAddressWithPlusPortIsResolved", "quic://127.0.0.1:+4433", "127.0.0.1:4433",
                "127.0.0.1", ""},
        UrlCase{"PortZeroIsANumber", "quic://192.0.2.7:0", "192.0.2.7:0", "192.0.2.7", ""},
        UrlCase{"SchemeIsLowerCaseOnly", "QUIC://host:4433", "", "",
                "QUIC URL must start with quic://"},
        UrlCase{"OtherScheme", "https://host:4433", "", "", "QUIC URL must start with quic://"},
        UrlCase{"NoPort", "quic://host", "", "", "QUIC URL must include port: host"},
        UrlCase{"EmptyPort", "quic://host:", "", "",
                "Invalid port '': cannot parse integer from empty string"},
        UrlCase{"PathAfterPort", "quic://host:4433/alerts", "", "",
                "Invalid port '4433/alerts': invalid digit found in string"},
        UrlCase{"PlusAlone", "quic://host:+", "", "",
                "Invalid port '+': invalid digit found in string"},
        UrlCase{"NegativePort", "quic://host:-1", "", "",
                "Invalid port '-1': invalid digit found in string"},
        UrlCase{"PortTooLarge", "quic://host:65536", "", "",
                "Invalid port '65536': number too large to fit in target type"},
        UrlCase{"ResolverFailure", "quic://:4433", "", "",
                "DNS resolution failed for '': Name or service not known"}),
    [](const auto& info) { return info.param.description; });

}  // namespace
}  // namespace orvalen::core

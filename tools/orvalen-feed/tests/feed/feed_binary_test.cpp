// The real orvalen-feed binary on loopback, received by Orvalen's own sources.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "events/alert_channel.h"
#include "events/shutdown_signal.h"
#include "feed_process.h"
#include "quic_consumer/quic_consumer.h"
#include "support/scratch_dir.h"
#include "ws_consumer/ws_consumer.h"

namespace orvalen::feed {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FeedProcess;
using testing_support::kSampleData;

constexpr int kAlerts = 5;
constexpr const char* kApiKey = "k3y";

class FeedBinaryTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  orvalen::testing_support::ScratchDir scratch_ =
      orvalen::testing_support::ScratchDir::for_test("feed-bin");
  fs::path dir_ = scratch_.path();
};

struct TransportCase {
  const char* transport;
  bool tls;
  // Started with a PATH where no program is found (no openssl command): the
  // throwaway certificate is the feed's own work.
  bool bare_path = false;
};

class Transports : public FeedBinaryTest, public testing::WithParamInterface<TransportCase> {};

// Collects the symbols of the first |n| rows a source sends.
asio::awaitable<std::vector<std::string>> collect_rows(core::AlertReceiver& receiver, int n) {
  std::vector<std::string> symbols;
  while (static_cast<int>(symbols.size()) < n) {
    auto event = co_await receiver.receive();
    if (!event) break;
    if (auto* row = std::get_if<core::event::Row>(&*event)) symbols.push_back(row->row.symbol);
  }
  co_return symbols;
}

TEST_P(Transports, ServesTaggedAlertsToOrvalensSource) {
  const bool quic = std::string_view(GetParam().transport) == "quic";
  std::vector<std::string> args{"--transport",    GetParam().transport,
                                "--listen",       "127.0.0.1:0",
                                "--data",         kSampleData,
                                "--count",        std::to_string(kAlerts),
                                "--rate",         "0",
                                "--tag-symbols",  "--send-log",
                                path("sent.log"), "--api-key",
                                kApiKey};
  if (GetParam().tls) args.insert(args.end(), {"--ca-out", path("ca.pem")});
  std::optional<std::string> path_before;
  if (GetParam().bare_path) {
    if (const char* path = std::getenv("PATH")) path_before = path;
    fs::create_directories(dir_ / "bin");
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  FeedProcess feed(args);
  if (path_before) ::setenv("PATH", path_before->c_str(), 1);
  const auto address = feed.wait_ready(30s);
  ASSERT_TRUE(address) << feed.err();

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread io([&ioc] { ioc.run(); });
  core::ShutdownSender shutdown;
  auto [sender, receiver] = core::make_alert_channel();
  std::optional<std::string> ca;
  if (GetParam().tls) ca = path("ca.pem");
  std::future<void> source;
  if (quic) {
    core::QuicSourceSettings settings{.url = *address, .api_key = kApiKey, .tls_ca_file = ca};
    source = asio::co_spawn(asio::make_strand(ioc),
                            core::run_quic_consumer(std::move(settings), std::move(sender),
                                                    core::ShutdownReceiver(shutdown)),
                            asio::use_future);
  } else {
    core::WsSourceSettings settings{.url = *address + "?api_key=" + kApiKey, .tls_ca_file = ca};
    source = asio::co_spawn(asio::make_strand(ioc),
                            core::run_ws_consumer(std::move(settings), std::move(sender),
                                                  core::ShutdownReceiver(shutdown)),
                            asio::use_future);
  }
  auto rows =
      asio::co_spawn(asio::make_strand(ioc), collect_rows(receiver, kAlerts), asio::use_future);
  ASSERT_EQ(rows.wait_for(60s), std::future_status::ready) << feed.err();
  EXPECT_EQ(rows.get(),
            (std::vector<std::string>{"Z00001", "Z00002", "Z00003", "Z00004", "Z00005"}));

  EXPECT_EQ(feed.finish(SIGTERM, 30s), 0) << feed.err();
  EXPECT_NE(feed.err().find("stopped: 5 messages sent"), std::string::npos) << feed.err();
  shutdown.send(true);
  ASSERT_EQ(source.wait_for(30s), std::future_status::ready);
  work.reset();
  io.join();

  std::ifstream log(path("sent.log"));
  std::vector<std::string> logged;
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    std::string symbol;
    std::int64_t monotonic = 0, realtime = 0;
    EXPECT_TRUE(fields >> symbol >> monotonic >> realtime) << line;
    EXPECT_GT(monotonic, 0);
    EXPECT_GT(realtime, 0);
    logged.push_back(symbol);
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"Z00001", "Z00002", "Z00003", "Z00004", "Z00005"}));
}

INSTANTIATE_TEST_SUITE_P(Feed, Transports,
                         testing::Values(TransportCase{"ws", false}, TransportCase{"wss", true},
                                         TransportCase{"quic", true},
                                         TransportCase{"wss", true, true},
                                         TransportCase{"quic", true, true}),
                         [](const auto& info) {
                           return std::string(info.param.transport) +
                                  (info.param.bare_path ? "WithoutOpensslCommand" : "");
                         });

// A journal line: an Alert row for |symbol|, received |received_ms| after 14:30:05. Every
// row has the same alert time, so only the received times can spread them out.
std::string journal_line(const std::string& symbol, int received_ms) {
  return fmt::format(
      R"({{"received":"2027-01-03T14:30:{:02}.{:03}000Z","type":"Alert","data":{{)"
      R"("timestamp":"2027-01-03T14:30:00Z","symbol":"{}","alert_type":"hod_break",)"
      R"("alert_type_code":"H","alert_type_display":"HOD Break","price":4.25,"move_amount":0.15,)"
      R"("move_percent":3.66,"volume":1500000,"volume_display":"1.5M","volume_ratio":3.5,)"
      R"("tier":"A","tier_display":"A","details":"Brk #2","recommendation":"TAKE",)"
      R"("confidence_score":0.8,"reasoning":[]}}}})",
      5 + received_ms / 1000, received_ms % 1000, symbol);
}

using Arrival = std::pair<std::string, std::chrono::steady_clock::time_point>;

// The symbols of the first |n| rows a source sends, with when each arrived here.
asio::awaitable<std::vector<Arrival>> collect_arrivals(core::AlertReceiver& receiver, int n) {
  std::vector<Arrival> arrivals;
  while (static_cast<int>(arrivals.size()) < n) {
    auto event = co_await receiver.receive();
    if (!event) break;
    if (auto* row = std::get_if<core::event::Row>(&*event)) {
      arrivals.emplace_back(row->row.symbol, std::chrono::steady_clock::now());
    }
  }
  co_return arrivals;
}

class JournalReplay : public FeedBinaryTest, public testing::WithParamInterface<const char*> {};

// A journal goes out in its order, and no line sooner than its received time's offset:
// after the client came (as seen here) and after the first line went (as the feed logs).
TEST_P(JournalReplay, KeepsTheReceivedGaps) {
  const std::string transport = GetParam();
  const bool quic = transport == "quic";
  const std::vector<std::chrono::milliseconds> offsets{0ms, 200ms, 400ms};
  const std::vector<std::string> symbols{"JRNA", "JRNB", "JRNC"};
  {
    std::ofstream journal(path("journal.jsonl"), std::ios::binary);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      journal << journal_line(symbols[i], static_cast<int>(offsets[i].count())) << '\n';
    }
    // The writer stopped in the middle of a fourth line.
    journal << journal_line("JRND", 600).substr(0, 70);
  }
  std::vector<std::string> args{"--transport", transport,    "--listen",
                                "127.0.0.1:0", "--data",     path("journal.jsonl"),
                                "--replay",    "--send-log", path("sent.log")};
  if (quic) args.insert(args.end(), {"--ca-out", path("ca.pem")});
  FeedProcess feed(args);
  const auto address = feed.wait_ready(30s);
  ASSERT_TRUE(address) << feed.err();

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread io([&ioc] { ioc.run(); });
  core::ShutdownSender shutdown;
  auto [sender, receiver] = core::make_alert_channel();
  // The feed paces from its first send, which waits for this client.
  const auto before_client = std::chrono::steady_clock::now();
  std::future<void> source;
  if (quic) {
    core::QuicSourceSettings settings{
        .url = *address, .api_key = std::nullopt, .tls_ca_file = path("ca.pem")};
    source = asio::co_spawn(asio::make_strand(ioc),
                            core::run_quic_consumer(std::move(settings), std::move(sender),
                                                    core::ShutdownReceiver(shutdown)),
                            asio::use_future);
  } else {
    core::WsSourceSettings settings{.url = *address, .tls_ca_file = std::nullopt};
    source = asio::co_spawn(asio::make_strand(ioc),
                            core::run_ws_consumer(std::move(settings), std::move(sender),
                                                  core::ShutdownReceiver(shutdown)),
                            asio::use_future);
  }
  auto rows =
      asio::co_spawn(asio::make_strand(ioc), collect_arrivals(receiver, 3), asio::use_future);
  ASSERT_EQ(rows.wait_for(60s), std::future_status::ready) << feed.err();
  const auto arrivals = rows.get();

  EXPECT_EQ(feed.finish(SIGTERM, 30s), 0) << feed.err();
  EXPECT_NE(feed.err().find("replaying at the lines' received times"), std::string::npos)
      << feed.err();
  EXPECT_NE(feed.err().find("leaving out line 4 of " + path("journal.jsonl") +
                            ": the journal ends in the middle of it"),
            std::string::npos)
      << feed.err();
  EXPECT_NE(feed.err().find("stopped: 3 messages sent"), std::string::npos) << feed.err();
  shutdown.send(true);
  ASSERT_EQ(source.wait_for(30s), std::future_status::ready);
  work.reset();
  io.join();

  ASSERT_EQ(arrivals.size(), symbols.size());
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    EXPECT_EQ(arrivals[i].first, symbols[i]);
    EXPECT_GE(arrivals[i].second - before_client, offsets[i]) << symbols[i];
  }
  std::ifstream log(path("sent.log"));
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> sent;
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    std::string symbol;
    std::int64_t monotonic = 0, realtime = 0;
    ASSERT_TRUE(fields >> symbol >> monotonic >> realtime) << line;
    sent.emplace_back(symbol, std::chrono::nanoseconds(monotonic));
  }
  ASSERT_EQ(sent.size(), symbols.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].first, symbols[i]);
    EXPECT_GE(sent[i].second - sent[0].second, offsets[i]) << symbols[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Feed, JournalReplay, testing::Values("ws", "quic"),
                         [](const auto& info) { return std::string(info.param); });

struct StartError {
  const char* description;
  std::vector<std::string> args;  // "{dir}", "{port}" (busy) and "{closed}" are filled in
  std::string expected;           // on stderr, with the same placeholders
  std::string secret;             // must not appear anywhere
};

class StartErrors : public FeedBinaryTest, public testing::WithParamInterface<StartError> {};

// Nothing is served: exit status 1, one clear error, no ready line.
TEST_P(StartErrors, FailBeforeServing) {
  asio::io_context ioc;
  // A port some other program listens on.
  asio::ip::tcp::acceptor busy(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(busy.local_endpoint().port());
  // A port nobody listens on: bound, so no other program takes it meanwhile.
  asio::ip::tcp::socket closed(ioc);
  closed.open(asio::ip::tcp::v4());
  closed.bind({asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed_port = std::to_string(closed.local_endpoint().port());
  std::ofstream(path("bad.jsonl")) << "{\"type\":\"Ping\"}\n{\"symbol\":\"NVXA\"}\n";
  std::ofstream(path("bad-received.jsonl")) << journal_line("JRNA", 0) << "\n"
                                            << R"({"received":"2027-01-03 14:30","type":"Ping"})"
                                            << "\n";
  std::ofstream(path("journal.jsonl")) << journal_line("JRNA", 0) << "\n"
                                       << journal_line("JRNB", 200) << "\n";
  auto fill = [&](std::string text) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{dir}", dir_.string()},
                                   {"{port}", port},
                                   {"{closed}", closed_port}}) {
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  };
  std::vector<std::string> args;
  for (const auto& a : GetParam().args) args.push_back(fill(a));
  FeedProcess feed(args);
  EXPECT_EQ(feed.finish(0, 30s), 1) << feed.err();
  EXPECT_EQ(feed.out(), "");
  EXPECT_NE(feed.err().find(fill(GetParam().expected)), std::string::npos) << feed.err();
  if (!GetParam().secret.empty()) {
    EXPECT_EQ(feed.err().find(GetParam().secret), std::string::npos) << feed.err();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Feed, StartErrors,
    testing::Values(
        StartError{"BadDataLine",
                   {"--data", "{dir}/bad.jsonl"},
                   "orvalen-feed: error: {dir}/bad.jsonl:2: not an evaluated alert: missing field "
                   "`recommendation`",
                   ""},
        StartError{"BadReceivedTime",
                   {"--data", "{dir}/bad-received.jsonl", "--replay"},
                   "orvalen-feed: error: {dir}/bad-received.jsonl:2: invalid received time "
                   "\"2027-01-03 14:30\": expected an RFC 3339 time such as "
                   "2027-01-03T14:30:00.123456Z",
                   ""},
        StartError{"JournalToABroker",
                   {"--data", "{dir}/journal.jsonl", "--replay", "--transport", "broker",
                    "--broker-url", "amqp://feeder:s3cret-pw@127.0.0.1:{closed}/%2f"},
                   "orvalen-feed: error: {dir}/journal.jsonl: nothing to publish: a broker "
                   "carries evaluated alert bodies, and every line here is a server envelope",
                   "s3cret-pw"},
        StartError{
            "BusyPort",
            {"--listen", "127.0.0.1:{port}"},
            "orvalen-feed: error: Failed to listen on 127.0.0.1:{port}: Address already in use",
            ""},
        StartError{"UnreachableBroker",
                   {"--transport", "broker", "--broker-url",
                    "amqp://feeder:s3cret-pw@127.0.0.1:{closed}/%2f"},
                   "orvalen-feed: error: Cannot reach the broker at "
                   "amqp://feeder:****@127.0.0.1:{closed}/%2f: ",
                   "s3cret-pw"}),
    [](const auto& info) { return std::string(info.param.description); });

}  // namespace
}  // namespace orvalen::feed

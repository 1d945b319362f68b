// The feed publishing to the test broker (scripts/test-broker), read back as Orvalen
// reads a message body.
#include <gtest/gtest.h>

#include "feed_process.h"
#include "rabbitmq/amqp_client.h"
#include "support/broker_env.h"
#include "types/evaluated_alert.h"

namespace orvalen::feed {
namespace {

namespace amqp = vantrelle::common::amqp;
using namespace std::chrono_literals;
using testing_support::FeedProcess;
using testing_support::kSampleData;

TEST(BrokerOutputTest, PublishesEvaluatedAlertBodiesToTheExchange) {
  const std::string url = vantrelle::testing::broker_url();
  ASSERT_FALSE(url.empty());
  vantrelle::testing::BrokerLock lock;
  vantrelle::testing::TestRuntime runtime;
  const std::string exchange = vantrelle::testing::unique_name("orvalen-t-feed");
  const std::string queue = exchange + ".q";

  auto channel = runtime.run([&]() -> boost::asio::awaitable<std::shared_ptr<amqp::AmqpChannel>> {
    auto connection = co_await amqp::AmqpConnection::connect(url);
    if (!connection) co_return nullptr;
    auto opened = co_await (*connection)->open_channel();
    if (!opened) co_return nullptr;
    auto ch = std::move(opened).value();
    auto declared = co_await ch->exchange_declare(exchange, "fanout", {.durable = true});
    auto queued = co_await ch->queue_declare(queue, {});
    auto bound = co_await ch->queue_bind(queue, exchange, "");
    if (!declared || !queued || !bound) co_return nullptr;
    co_return ch;
  }());
  ASSERT_TRUE(channel);

  FeedProcess feed({"--transport", "broker", "--broker-url", url, "--exchange", exchange, "--data",
                    kSampleData, "--count", "3", "--rate", "0", "--tag-symbols"});
  EXPECT_EQ(feed.finish(0, 60s), 0) << feed.err();
  EXPECT_EQ(feed.out().rfind("ready amqp://guest:****@", 0), 0u) << feed.out();

  std::vector<std::string> symbols;
  EvaluatedAlertReader reader;
  for (int i = 0; i < 4; ++i) {
    auto got = runtime.run(channel->basic_get(queue, true));
    ASSERT_TRUE(got) << got.error();
    if (!*got) break;
    auto alert = reader.read((*got)->body);
    ASSERT_TRUE(alert) << alert.error();
    symbols.push_back(alert->enriched.alert.symbol);
  }
  EXPECT_EQ(symbols, (std::vector<std::string>{"Z00001", "Z00002", "Z00003"}));

  auto deleted = runtime.run(channel->queue_delete(queue));
  EXPECT_TRUE(deleted);
  auto gone = runtime.run(channel->exchange_delete(exchange));
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace orvalen::feed

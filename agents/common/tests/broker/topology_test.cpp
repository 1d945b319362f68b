/*
 * Checks how RabbitMQPool sets up, finds, migrates and repairs its queues, dead-letter queues and
 * bindings on a running broker. The pool is driven through runtime_.run, and its return values and
 * log lines are then compared with what a separate admin channel sees. Queue names come from
 * unique_name, so tests do not meet each other's queues. A name goes into created_ before its
 * queue is declared, so TearDown can remove it even when an assertion ends the test early.
 */
#include <fmt/format.h>

#include "pool_fixture.h"

namespace vantrelle::common::testing {
namespace {

using vantrelle::testing::unique_name;

// Both TTLs and the expiry are in milliseconds. The assertions below repeat them as literals
// (5000, 60000, 120000), so a change here has to be made there too. The two TTLs differ so that a
// check can tell which queue received which.
constexpr std::uint64_t kMessageTtl = 5000;
constexpr std::uint64_t kDlqTtl = 60000;
constexpr std::uint64_t kExpires = 120000;
// Has to be on the pool's list of known exchanges, which
// UnknownExchangeIsRejectedBeforeAnyChannelIsRequested spells out; setup() with any other name
// fails before it declares anything.
constexpr std::string_view kExchange = "vantrelle.alerts.evaluated";

class TopologyTest : public PoolFixture {
 protected:
  void SetUp() override {
    PoolFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // pool would be built on a half-prepared fixture.
    if (HasFatalFailure()) return;
    pool_ = make_pool(source_url(), 1);
    ASSERT_TRUE(pool_);
  }

  void TearDown() override {
    // Also runs after a failed SetUp, when the list is empty. Otherwise it may ask for names that
    // were never declared, because setup() records every candidate and not just the one chosen.
    for (const auto& queue : created_) delete_queue(queue);
  }

  // Runs the pool's queue setup to its end with the TTLs above. Passing std::nullopt for expires
  // asks for queues without x-expires.
  AgentResult<std::string> setup(std::string exchange, std::string base,
                                 std::optional<std::uint64_t> expires = kExpires) {
    // These ten suffixes match the 10 attempts passed below. The first candidate carries no
    // number, so the last is "-9". With exchange "e" and base "b" the names run from e.b, e.b-1 to
    // e.b-9, each with its ".dlq", which makes 20 entries per call.
    for (const char* suffix : {"", "-1", "-2", "-3", "-4", "-5", "-6", "-7", "-8", "-9"}) {
      std::string queue = fmt::format("{}.{}{}", exchange, base, suffix);
      created_.push_back(queue);
      created_.push_back(queue + ".dlq");
    }
    return runtime_.run(
        pool_->setup_fanout_consumer_queue(exchange, base, kMessageTtl, kDlqTtl, expires, 10));
  }

  std::shared_ptr<RabbitMQPool> pool_;
  // May hold the same name several times, since repeated setup() calls with one base record the
  // same candidates again.
  std::vector<std::string> created_;
};

TEST_F(TopologyTest, FreshBrokerGetsQueueAndDlqWithTheirArgumentsAndBinding) {
  std::string base = unique_name("orvalen-t-fresh");
  auto queue = setup(std::string(kExchange), base);
  ASSERT_TRUE(queue) << queue.error().to_string();
  std::string expected = fmt::format("{}.{}", kExchange, base);
  EXPECT_EQ(*queue, expected);
  EXPECT_TRUE(log_.has(spdlog::level::info, kLibrary,
                       fmt::format("Created new queue '{}' for consumer '{}' (message TTL: 5000ms)",
                                   expected, base)))
      << log_.dump();
  EXPECT_TRUE(log_.has(spdlog::level::info, kLibrary,
                       fmt::format("Declared DLQ: {}.dlq (TTL: 60000ms)", expected)));
  EXPECT_TRUE(log_.has(spdlog::level::info, kLibrary,
                       fmt::format("Bound queue {} to exchange {}", expected, kExchange)));

  // The arguments are read back from the broker, so these checks do not rest on what the pool
  // logged.
  auto all = queue_arguments();
  std::string arguments = all[expected];
  // rabbitmqctl prints the empty exchange name as [].
  EXPECT_NE(arguments.find(R"({"x-dead-letter-exchange",[]})"), std::string::npos) << arguments;
  // fmt prints a doubled brace as a single one, so the text searched for is
  // {"x-dead-letter-routing-key","<queue>.dlq"}.
  EXPECT_NE(arguments.find(fmt::format(R"({{"x-dead-letter-routing-key","{}.dlq"}})", expected)),
            std::string::npos)
      << arguments;
  EXPECT_NE(arguments.find(R"({"x-expires",120000})"), std::string::npos) << arguments;
  EXPECT_NE(arguments.find(R"({"x-message-ttl",5000})"), std::string::npos) << arguments;
  std::string dlq_arguments = all[expected + ".dlq"];
  EXPECT_NE(dlq_arguments.find(R"({"x-expires",120000})"), std::string::npos) << dlq_arguments;
  EXPECT_NE(dlq_arguments.find(R"({"x-message-ttl",60000})"), std::string::npos) << dlq_arguments;
  // An empty text would pass this check as well; the two finds above make sure that there are
  // arguments to look at.
  EXPECT_EQ(dlq_arguments.find("x-dead-letter"), std::string::npos) << dlq_arguments;

  // Bound with an empty routing key: a message on the fanout exchange arrives,
  // and one rejected without requeue goes to the DLQ.
  publish(std::string(kExchange), "any-key", "hello");
  // Routing is asynchronous, so the message has to be waited for. It must also be fetched within
  // its 5000 ms TTL, because an expired message is dead-lettered too and the queue would then be
  // empty.
  ASSERT_TRUE(wait_for_ready(expected, 1));
  // Kept in a variable because a delivery tag is valid only on the channel that delivered the
  // message, so the nack has to go out on the same one.
  auto channel = admin_channel();
  auto got = runtime_.run(channel->basic_get(expected, false));
  // The outer value is false when the call failed, the inner one when the queue had no message.
  ASSERT_TRUE(got && *got);
  ASSERT_TRUE(runtime_.run(channel->basic_nack((*got)->delivery_tag, false, false)));
  ASSERT_TRUE(wait_for_ready(expected + ".dlq", 1));
  auto dead = runtime_.run(admin_channel()->basic_get(expected + ".dlq", true));
  ASSERT_TRUE(dead && *dead);
  EXPECT_EQ((*dead)->body, "hello");
}

TEST_F(TopologyTest, WithoutExpiryNeitherQueueCarriesXExpires) {
  std::string base = unique_name("orvalen-t-noexpiry");
  auto queue = setup(std::string(kExchange), base, std::nullopt);
  ASSERT_TRUE(queue) << queue.error().to_string();
  // The broker accepts a second declaration of an existing queue only if the arguments are equal.
  // Listing all of them without x-expires therefore proves that it is absent.
  EXPECT_TRUE(redeclare(*queue, {{"x-dead-letter-exchange", std::string()},
                                 {"x-dead-letter-routing-key", *queue + ".dlq"},
                                 {"x-message-ttl", std::int64_t{5000}}}));
  EXPECT_TRUE(redeclare(*queue + ".dlq", {{"x-message-ttl", std::int64_t{60000}}}));
}

// Each round leaves a live consumer on the queue it was given, which makes the next setup() move
// on to the following candidate. Round 0 gets the plain name, round 3 the one ending in "-3".
TEST_F(TopologyTest, TakenCandidatesAreSkippedUntilAllTenAreTaken) {
  std::string base = unique_name("orvalen-t-taken");
  std::vector<Consumer> consumers;
  for (int i = 0; i < 10; ++i) {
    auto queue = setup(std::string(kExchange), base);
    ASSERT_TRUE(queue) << queue.error().to_string();
    std::string expected = i == 0 ? fmt::format("{}.{}", kExchange, base)
                                  : fmt::format("{}.{}-{}", kExchange, base, i);
    ASSERT_EQ(*queue, expected);
    auto consumer = runtime_.run(pool_->create_consumer(*queue, "other-terminal", 10));
    ASSERT_TRUE(consumer) << consumer.error().to_string();
    // Holding the consumer is what keeps the candidate taken; destroying it would free the queue
    // for the next round.
    consumers.push_back(std::move(consumer).value());
  }
  // The eleventh call finds a consumer on all ten candidates and has to fail rather than share
  // one.
  auto none = setup(std::string(kExchange), base);
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().to_string(),
      fmt::format("RabbitMQ error: Could not find available queue after 10 attempts (base: {})",
                  base));

  // A candidate whose consumer left is found again, as it is.
  consumers.erase(consumers.begin() + 3);
  // Element 3 of the vector held the queue ending in "-3". The three candidates before it still
  // have consumers, so the search passes them and stops there.
  auto freed = setup(std::string(kExchange), base);
  ASSERT_TRUE(freed) << freed.error().to_string();
  EXPECT_EQ(*freed, fmt::format("{}.{}-3", kExchange, base));
  EXPECT_TRUE(log_.has(spdlog::level::info, kLibrary,
                       fmt::format("Found available queue '{}' (exists, 0 consumers) - ensuring "
                                   "queue/DLQ config is current",
                                   *freed)));
}

TEST_F(TopologyTest, FreeQueueAndDlqWithOtherArgumentsAreMigrated) {
  std::string base = unique_name("orvalen-t-migrate");
  std::string queue = fmt::format("{}.{}", kExchange, base);
  std::string dlq = queue + ".dlq";
  // Recorded by hand because both queues are declared before setup() is called.
  created_.push_back(queue);
  created_.push_back(dlq);
  auto channel = admin_channel();
  // Both queues get arguments that differ from the wanted ones: the main queue a TTL of 60000 and
  // no dead-letter settings, the DLQ a TTL of 1000. Each must therefore be deleted and declared
  // anew.
  ASSERT_TRUE(
      runtime_.run(channel->queue_declare(queue, {}, {{"x-message-ttl", std::int64_t{60000}}})));
  ASSERT_TRUE(
      runtime_.run(channel->queue_declare(dlq, {}, {{"x-message-ttl", std::int64_t{1000}}})));
  // The default exchange routes by queue name, so no binding is needed to place a message in the
  // old queue.
  publish("", queue, "old");
  ASSERT_TRUE(wait_for_ready(queue, 1));

  auto result = setup(std::string(kExchange), base);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, queue);
  // Each line is looked up on its own, so the order in which the pool logs them is not checked.
  for (const auto& [level, message] :
       std::vector<std::pair<spdlog::level::level_enum, std::string>>{
           {spdlog::level::warn,
            fmt::format("Queue {} exists with different arguments, deleting and recreating...",
                        queue)},
           {spdlog::level::info, fmt::format("Deleted queue: {}", queue)},
           {spdlog::level::info,
            fmt::format("Recreated queue: {} with message TTL: 5000ms", queue)},
           {spdlog::level::warn,
            fmt::format("DLQ {} exists with different arguments, deleting and recreating...", dlq)},
           {spdlog::level::info, fmt::format("Deleted DLQ: {}", dlq)},
           {spdlog::level::info, fmt::format("Recreated DLQ: {} with TTL: 60000ms", dlq)},
       }) {
    EXPECT_TRUE(log_.has(level, kLibrary, message)) << message << "\n" << log_.dump();
  }
  auto state = inspect(queue);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->message_count, 0u) << "the migration deletes the old queue's messages";
  EXPECT_TRUE(redeclare(queue, {{"x-dead-letter-exchange", std::string()},
                                {"x-dead-letter-routing-key", dlq},
                                {"x-message-ttl", std::int64_t{5000}},
                                {"x-expires", std::int64_t{120000}}}));
  EXPECT_TRUE(redeclare(
      dlq, {{"x-message-ttl", std::int64_t{60000}}, {"x-expires", std::int64_t{120000}}}));
}

TEST_F(TopologyTest, VerifyBindingRecreatesADeletedExchange) {
  // Not kExchange, because this test deletes the exchange and other tests use that one.
  std::string exchange = "vantrelle.luld";
  std::string base = unique_name("orvalen-t-verify");
  auto queue = setup(exchange, base);
  ASSERT_TRUE(queue) << queue.error().to_string();
  ASSERT_TRUE(runtime_.run(admin_channel()->exchange_delete(exchange)));
  // A passive declare creates nothing and fails if the exchange does not exist, which confirms the
  // deletion before the pool is asked to repair it. The queue survives the deletion, but its
  // binding goes with the exchange.
  auto missing =
      runtime_.run(admin_channel()->exchange_declare(exchange, "fanout", {.passive = true}));
  ASSERT_FALSE(missing);

  auto verified = runtime_.run(pool_->verify_binding(*queue, exchange));
  ASSERT_TRUE(verified) << verified.error().to_string();
  EXPECT_TRUE(
      log_.has(spdlog::level::info, kLibrary,
               fmt::format("Exchange {} not found while binding queue {}, re-creating exchange",
                           exchange, *queue)));
  EXPECT_TRUE(
      log_.has(spdlog::level::info, kLibrary,
               fmt::format("Re-established binding: queue {} -> exchange {}", *queue, exchange)));
  // Arrival needs both the exchange and the binding, which the log lines alone would not prove.
  publish(exchange, "", "after re-creation");
  EXPECT_TRUE(wait_for_ready(*queue, 1));

  // A healthy binding verifies quietly.
  log_.clear();
  ASSERT_TRUE(runtime_.run(pool_->verify_binding(*queue, exchange)));
  EXPECT_EQ(log_.count_containing(kLibrary, "re-creating"), 0u);
}

// A missing exchange is also answered with NOT_FOUND, but that case is repaired. Here the reply
// names the queue, so it has to come back as an error.
TEST_F(TopologyTest, VerifyBindingOfAMissingQueueFails) {
  std::string queue = unique_name("orvalen-t-noqueue");
  auto verified = runtime_.run(pool_->verify_binding(queue, std::string(kExchange)));
  ASSERT_FALSE(verified);
  EXPECT_EQ(
      verified.error().to_string(),
      fmt::format("RabbitMQ error: Failed to bind queue {} to exchange {}: NOT_FOUND - no queue "
                  "'{}' in vhost '/'",
                  queue, kExchange, queue));
}

TEST_F(TopologyTest, UnknownExchangeIsRejectedBeforeAnyChannelIsRequested) {
  // With the fixture's single channel the cursor would stay at 0 and show nothing, hence a pool of
  // three.
  auto pool = make_pool(source_url(), 3);
  ASSERT_TRUE(pool);
  // Reading the index advances it too. If this returns 0, the next read gives 1 when bind_queue
  // took no channel, and 2 when it took one.
  std::size_t before = pool->next_channel_index();
  // Differs from kExchange only in upper-case letters, so the name match has to be case-sensitive.
  auto bound = runtime_.run(pool->bind_queue("some-queue", "vantrelle.Alerts.Evaluated"));
  // get_channel would have advanced the round-robin cursor.
  EXPECT_EQ(pool->next_channel_index(), (before + 1) % 3);
  ASSERT_FALSE(bound);
  // Fixes the list in full and in order, so adding or moving a known exchange means changing this
  // text.
  EXPECT_EQ(
      bound.error().to_string(),
      "RabbitMQ error: Unknown exchange 'vantrelle.Alerts.Evaluated'. Exchange must be "
      "declared in KNOWN_EXCHANGES whitelist (common/src/rabbitmq). Known exchanges: "
      "vantrelle.api.commands, vantrelle.alerts, vantrelle.alerts.enriched, "
      "vantrelle.alerts.evaluated, vantrelle.bars, vantrelle.candles, vantrelle.config.updates, "
      "vantrelle.market-data, vantrelle.news, vantrelle.news.context, vantrelle.pattern-alerts, "
      "vantrelle.universe.updates, vantrelle.volume-acceleration, vantrelle.watchlist.commands, "
      "vantrelle.watchlist.updates, vantrelle.luld, vantrelle.l2, vantrelle.scanner, "
      "vantrelle.ticks");
  EXPECT_EQ(log_.count_containing(kLibrary, "Declared fanout exchange"), 0u);
}

TEST_F(TopologyTest, UnknownExchangeIsRejectedBeforeAnythingIsDeclared) {
  std::string exchange = unique_name("vantrelle.alerts.unlisted");
  std::string base = unique_name("orvalen-t-unlisted");
  auto queue = setup(exchange, base);
  ASSERT_FALSE(queue);
  EXPECT_TRUE(queue.error().to_string().starts_with(
      fmt::format("RabbitMQ error: Unknown exchange '{}'. Exchange must be declared in "
                  "KNOWN_EXCHANGES whitelist (common/src/rabbitmq). Known exchanges: "
                  "vantrelle.api.commands, ",
                  exchange)))
      << queue.error().to_string();

  auto declared =
      runtime_.run(admin_channel()->exchange_declare(exchange, "fanout", {.passive = true}));
  ASSERT_FALSE(declared) << "the exchange was declared";
  // The reply text tells a missing exchange from another failure, such as a lost connection.
  EXPECT_TRUE(declared.error().starts_with("NOT_FOUND - no exchange")) << declared.error();
  std::string name = fmt::format("{}.{}", exchange, base);
  for (const std::string& left : {name, name + ".dlq"}) {
    auto found = inspect(left);
    ASSERT_FALSE(found) << left << " was declared";
    EXPECT_TRUE(found.error().starts_with("NOT_FOUND - no queue")) << found.error();
  }
}

TEST_F(TopologyTest, ConsumerHoldsAtMostPrefetchUnackedDeliveries) {
  std::string queue = unique_name("orvalen-t-prefetch");
  created_.push_back(queue);
  // Declared without a TTL, so no message can expire while the ready counts are compared.
  ASSERT_TRUE(runtime_.run(admin_channel()->queue_declare(queue, {})));
  for (int i = 0; i < 10; ++i) publish("", queue, fmt::format("m{}", i));
  // All ten must be in the queue first, or a later count of 7 could mean that some were still on
  // their way.
  ASSERT_TRUE(wait_for_ready(queue, 10));

  auto consumer = runtime_.run(pool_->create_consumer(queue, "prefetch", 3));
  ASSERT_TRUE(consumer) << consumer.error().to_string();
  EXPECT_TRUE(log_.has(spdlog::level::info, kLibrary,
                       fmt::format("Started consuming from queue: {} (prefetch: 3)", queue)));
  std::vector<amqp::Delivery> held;
  for (int i = 0; i < 3; ++i) {
    auto delivery = runtime_.run((*consumer)->next());
    ASSERT_TRUE(delivery && *delivery);
    held.push_back(std::move(**delivery));
  }
  EXPECT_TRUE(wait_for_ready(queue, 7)) << "the broker stops at 3 unacknowledged deliveries";
  // Acknowledging m0 frees one slot, so the broker sends m3. The consumer then holds m1, m2 and
  // m3, which leaves 10 - 1 - 3 = 6 ready.
  ASSERT_TRUE(runtime_.run((*consumer)->ack(held[0].delivery_tag)));
  auto fourth = runtime_.run((*consumer)->next());
  ASSERT_TRUE(fourth && *fourth);
  EXPECT_EQ((*fourth)->body, "m3");
  EXPECT_TRUE(wait_for_ready(queue, 6));
}

// create_consumer does not declare the queue, so the broker's refusal is passed on behind the
// pool's own prefix.
TEST_F(TopologyTest, ConsumingAMissingQueueReportsTheBrokersNotFound) {
  std::string queue = unique_name("orvalen-t-gone");
  auto consumer = runtime_.run(pool_->create_consumer(queue, "gone", 10));
  ASSERT_FALSE(consumer);
  EXPECT_EQ(consumer.error().to_string(),
            fmt::format("RabbitMQ error: Failed to start consuming: NOT_FOUND - no queue '{}' in "
                        "vhost '/'",
                        queue));
}

}  // namespace
}  // namespace vantrelle::common::testing

// Alerts per second through the broker source (decode, Evaluated event, ack at
// prefetch 10) against a consumer that only acknowledges, on the same broker and
// the same messages. Needs the test broker: ORVALEN_TEST_AMQP_URL as printed by
// scripts/test-broker start <dir>.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "consumer/alert_consumer.h"
#include "rabbitmq/amqp_client.h"

namespace {

namespace asio = boost::asio;
using orvalen::core::AlertConsumer;
using vantrelle::common::amqp::AmqpChannel;
using vantrelle::common::amqp::AmqpConnection;

// A whitelisted exchange the tests leave alone.
constexpr const char* kExchange = "vantrelle.bars";
constexpr int kBatch = 2000;

std::string body(int i) {
  return fmt::format(
      R"({{"recommendation":"TAKE","confidence_score":0.82,"total_points":7,"reasoning":["Volume 3.5x average"],)"
      R"("evaluation_latency_us":1250,"quality_tier":"A","company_name":"Example Industries","country":"US",)"
      R"("float_shares":12000000,"symbol":"B{}","timestamp":"2025-03-14T13:05:09Z","alert_type":"hod_break",)"
      R"("price":4.25,"volume":1500000,"volume_ratio":3.5,"session":"regular",)"
      R"("details":{{"type":"hod_break","previous_hod":4.1,"percent_above_hod":3.66,"break_count":2}}}})",
      i % 10000);
}

class Runtime {
 public:
  Runtime() : work_(ioc_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Runtime() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(ioc_), as_optional(std::move(task)), asio::use_future)
        .get()
        .value();
  }
  template <class T>
  static asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  asio::io_context& context() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

std::string broker_url() {
  const char* url = std::getenv("ORVALEN_TEST_AMQP_URL");
  return url == nullptr ? std::string() : std::string(url);
}

// Publishes one batch to the exchange from a connection of its own.
struct Publisher {
  std::shared_ptr<AmqpConnection> connection;
  std::shared_ptr<AmqpChannel> channel;
  std::vector<std::string> bodies;

  bool open(Runtime& runtime, const std::string& url) {
    auto connected = runtime.run(AmqpConnection::connect(url));
    if (!connected) return false;
    connection = std::move(connected).value();
    auto opened = runtime.run(connection->open_channel());
    if (!opened) return false;
    channel = std::move(opened).value();
    for (int i = 0; i < kBatch; ++i) bodies.push_back(body(i));
    return static_cast<bool>(
        runtime.run(channel->exchange_declare(kExchange, "fanout", {.durable = true})));
  }

  // Publishes without waiting for each message: the connection's operations
  // run in order, so once the last one is done all are.
  void publish_batch(Runtime& runtime) {
    runtime.run([](std::shared_ptr<AmqpChannel> ch,
                   const std::vector<std::string>* all) -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      for (std::size_t i = 0; i + 1 < all->size(); ++i) {
        asio::co_spawn(ex, publish_one(ch, (*all)[i]), asio::detached);
      }
      co_return co_await publish_one(ch, all->back());
    }(channel, &bodies));
  }

  static asio::awaitable<bool> publish_one(std::shared_ptr<AmqpChannel> ch, std::string body) {
    std::string exchange = kExchange;
    std::string key;
    co_return static_cast<bool>(
        co_await ch->basic_publish(std::move(exchange), std::move(key), std::move(body)));
  }
};

void BM_BrokerSourceEndToEnd(benchmark::State& state) {
  std::string url = broker_url();
  if (url.empty()) {
    state.SkipWithError("ORVALEN_TEST_AMQP_URL is not set");
    return;
  }
  Runtime runtime;
  auto created =
      runtime.run(AlertConsumer::create(url, kExchange, fmt::format("bench-{}", ::getpid()), 10));
  if (!created) {
    state.SkipWithError(created.error().report().c_str());
    return;
  }
  auto consumer = std::move(created).value();
  auto [sender, receiver] = orvalen::core::make_alert_channel();
  orvalen::core::ShutdownSender shutdown;
  auto done = asio::co_spawn(asio::make_strand(runtime.context()),
                             Runtime::as_optional(consumer->run(
                                 std::move(sender), orvalen::core::ShutdownReceiver(shutdown))),
                             asio::use_future);
  // Wait for the first Connected event.
  for (;;) {
    if (auto event = receiver.try_receive()) {
      if (std::holds_alternative<orvalen::core::event::Connected>(*event)) break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Publisher publisher;
  if (!publisher.open(runtime, url)) {
    state.SkipWithError("cannot publish");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    publisher.publish_batch(runtime);
    int received = 0;
    while (received < kBatch) {
      if (auto event = receiver.try_receive()) {
        received += std::holds_alternative<orvalen::core::event::Evaluated>(*event);
      } else {
        std::this_thread::yield();
      }
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  shutdown.send(true);
  done.wait();
}
BENCHMARK(BM_BrokerSourceEndToEnd)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// The limit: the same messages, consumed and acknowledged without decoding.
void BM_AckOnlyConsumer(benchmark::State& state) {
  std::string url = broker_url();
  if (url.empty()) {
    state.SkipWithError("ORVALEN_TEST_AMQP_URL is not set");
    return;
  }
  Runtime runtime;
  auto connected = runtime.run(AmqpConnection::connect(url));
  if (!connected) {
    state.SkipWithError(connected.error().c_str());
    return;
  }
  auto connection = std::move(connected).value();
  auto channel = runtime.run(connection->open_channel()).value();
  std::string queue = fmt::format("bench-ack-only-{}", ::getpid());
  if (!runtime.run(channel->exchange_declare(kExchange, "fanout", {.durable = true})) ||
      !runtime.run(channel->queue_declare(queue, {.auto_delete = true})) ||
      !runtime.run(channel->queue_bind(queue, kExchange, "")) ||
      !runtime.run(channel->basic_qos(10, false))) {
    state.SkipWithError("cannot set up the queue");
    return;
  }
  auto consumer = runtime.run(channel->basic_consume(queue, "ack-only", {})).value();
  Publisher publisher;
  if (!publisher.open(runtime, url)) {
    state.SkipWithError("cannot publish");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    publisher.publish_batch(runtime);
    runtime.run(
        [](std::shared_ptr<vantrelle::common::amqp::AmqpConsumer> c) -> asio::awaitable<bool> {
          for (int i = 0; i < kBatch; ++i) {
            auto delivery = co_await c->next();
            if (!delivery || !*delivery) co_return false;
            if (!co_await c->ack((*delivery)->delivery_tag)) co_return false;
          }
          co_return true;
        }(consumer));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AckOnlyConsumer)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();

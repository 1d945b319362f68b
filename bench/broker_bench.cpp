// Alerts per second through the broker source (decode, Evaluated event, ack at
// prefetch 10) against a consumer that only acknowledges, on the same broker and
// the same messages; then the whole road to the screen (source, run loop, redraw
// into a sink that throws the frame away) with publish-to-render latency, and a
// Python consumer (pika, json.loads and ack at prefetch 10) as the baseline. Needs
// the test broker: ORVALEN_TEST_AMQP_URL as printed by
// scripts/test-broker start <dir>.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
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

#include "bench_support.h"
#include "consumer/alert_consumer.h"
#include "rabbitmq/amqp_client.h"

namespace {

namespace asio = boost::asio;
using orvalen::core::AlertConsumer;
using vantrelle::common::amqp::AmqpChannel;
using vantrelle::common::amqp::AmqpConnection;

// A whitelisted exchange the tests leave alone.
constexpr const char* kExchange = "vantrelle.bars";
// Messages per iteration in the batch benches, and also the render burst size and the count handed
// to the Python script. The receiving loops wait for exactly this many, so publisher and consumer
// have to share the one constant.
constexpr int kBatch = 2000;

std::string body(std::string_view symbol) {
  // Doubled braces are fmt's escape for a literal brace, so the only placeholder is the one after
  // "symbol". The four closing braces at the end come out as two: one ends "details", the other
  // the message.
  return fmt::format(
      R"({{"recommendation":"TAKE","confidence_score":0.82,"total_points":7,"reasoning":["Volume 3.5x average"],)"
      R"("evaluation_latency_us":1250,"quality_tier":"A","company_name":"Example Industries","country":"US",)"
      R"("float_shares":12000000,"symbol":"{}","timestamp":"2025-03-14T13:05:09Z","alert_type":"hod_break",)"
      R"("price":4.25,"volume":1500000,"volume_ratio":3.5,"session":"regular",)"
      R"("details":{{"type":"hod_break","previous_hod":4.1,"percent_above_hod":3.66,"break_count":2}}}})",
      symbol);
}

// A batch runs from B0 to B1999. The leading B keeps these symbols apart from the render benches'
// kRenderPrefix, which RecordingOutput matches on.
std::string body(int i) { return body(fmt::format("B{}", i % 10000)); }

// Lets plain benchmark code call coroutines: run() starts one on the two threads here and blocks
// until it ends. Call run() from outside those threads, since it would hold up the one it was
// called on. The benches declare their connections after the Runtime, so those are destroyed while
// the context still exists.
class Runtime {
 public:
  // The work guard is made before the threads start; without it ioc_.run() would return at once
  // for lack of work, and later tasks would never run.
  Runtime() : work_(ioc_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Runtime() {
    // stop() makes run() return even with operations still pending, so the joins don't wait for
    // them. The threads must be gone before ioc_ is destroyed.
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Each call gets a strand of its own, which the task sees as its executor. The optional gives
    // the completion something default-constructible to carry beside an exception, so T needs no
    // default constructor. get() rethrows what the task threw; otherwise the optional is full and
    // value() succeeds.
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

  // Call once, before publishing: a second call would append another kBatch bodies and double the
  // batch. Building the bodies here keeps their formatting out of the timed loops. False means
  // that the connection, the channel or the exchange declaration failed.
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
    // Spawns all but the last message detached and awaits the last: of 2000, 1999 are detached.
    // The list must not be empty, because back() is read unconditionally. The lambda captures
    // nothing and takes its state as arguments, which live in the coroutine frame; the pointer to
    // the bodies stays valid because run() blocks.
    runtime.run([](std::shared_ptr<AmqpChannel> ch,
                   const std::vector<std::string>* all) -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      for (std::size_t i = 0; i + 1 < all->size(); ++i) {
        asio::co_spawn(ex, publish_one(ch, (*all)[i]), asio::detached);
      }
      co_return co_await publish_one(ch, all->back());
    }(channel, &bodies));
  }

  // Publishes |numbered| noting each send in |book|; returns once all are out.
  void publish_numbered(Runtime& runtime, const std::vector<std::string>& numbered,
                        std::uint64_t base, orvalen::bench::LatencyBook& book) {
    // Element i of the list must carry the number base + i in its symbol, and the book must
    // already have begun a batch covering those numbers, or the sends are not recorded.
    runtime.run([](std::shared_ptr<AmqpChannel> ch, const std::vector<std::string>* all,
                   std::uint64_t first,
                   orvalen::bench::LatencyBook* sent) -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      for (std::size_t i = 0; i + 1 < all->size(); ++i) {
        // Stamped before the publish is even spawned: LatencyBook::rendered() ignores an alert
        // with no send time, so a later stamp could lose a fast one. Time spent queued in the
        // publishing client therefore counts as latency.
        sent->sent(first + i);
        asio::co_spawn(ex, publish_one(ch, (*all)[i]), asio::detached);
      }
      sent->sent(first + all->size() - 1);
      co_return co_await publish_one(ch, all->back());
    }(channel, &numbered, base, &book));
  }

  // Takes the channel and body by value so that the coroutine frame owns them; a detached publish
  // outlives the loop step that spawned it. A fanout exchange ignores the routing key.
  static asio::awaitable<bool> publish_one(std::shared_ptr<AmqpChannel> ch, std::string body) {
    std::string exchange = kExchange;
    std::string key;
    co_return static_cast<bool>(
        co_await ch->basic_publish(std::move(exchange), std::move(key), std::move(body)));
  }
};

// The source's queue and its dead-letter queue outlive the source by two minutes;
// later benches would feed them too.
void delete_source_queues(Runtime& runtime, const std::string& url,
                          const std::string& consumer_name) {
  auto connected = runtime.run(AmqpConnection::connect(url));
  if (!connected) return;
  auto connection = std::move(connected).value();
  auto opened = runtime.run(connection->open_channel());
  if (!opened) return;
  auto channel = std::move(opened).value();
  // Has to match the name the source gives its queue. For consumer name "bench-1234" it is
  // "vantrelle.bars.orvalen-bench-1234", with ".dlq" appended for the dead-letter queue.
  std::string queue = fmt::format("{}.orvalen-{}", kExchange, consumer_name);
  // Best effort: a queue already gone is fine.
  (void)runtime.run(channel->queue_delete(queue + ".dlq"));
  (void)runtime.run(channel->queue_delete(queue));
}

// Measures the source without a display: this thread polls the alert channel itself. The time runs
// from just before the first publish to the last Evaluated event, so publishing is part of it.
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
        // Adds 1 for an Evaluated event and 0 for any other kind, so connection events don't count
        // towards the batch.
        received += std::holds_alternative<orvalen::core::event::Evaluated>(*event);
      } else {
        // Yields instead of sleeping as the wait above does, because a 5 ms sleep here would show
        // up in the measured time.
        std::this_thread::yield();
      }
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  shutdown.send(true);
  // The source must have ended before its queues are deleted, and before the receiver and shutdown
  // sender on this stack go away.
  done.wait();
  delete_source_queues(runtime, url, fmt::format("bench-{}", ::getpid()));
}
// To fill the three seconds the library may call the function again with more iterations. Setup
// and queue deletion then repeat under the same name, since the process id does not change.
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
  // The order matters: the binding needs both the exchange and the queue, and the prefetch has to
  // be set before basic_consume to apply to that consumer. The 10 matches the source's prefetch,
  // which keeps the two benches comparable. The auto-delete queue goes away with its last
  // consumer, so nothing deletes it here.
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
            // With ten messages unacknowledged the broker sends no more, so leaving out the ack
            // would stall the loop after the tenth.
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

// ---- The whole road to the screen: publish -> source -> run loop -> redraw.

constexpr std::size_t kRenderBurst = kBatch;
constexpr int kRenderBursts = 5;
constexpr std::size_t kPaced = 2000;
constexpr auto kPace = std::chrono::milliseconds(1);
// Must not exceed the capacity of the books, 2000 in both render benches: LatencyBook::begin()
// cuts the count down to it and would not track the rest.
constexpr std::size_t kWarmUp = 500;
constexpr std::string_view kRenderPrefix = "R";

// Numbers for symbols, never reused within the process.
std::uint64_t take_numbers(std::size_t count) {
  // fetch_add returns the old value, so if next is 2, taking 500 gives 2 to 501 and leaves 502. As
  // numbers only grow, a late draw from an earlier batch falls below the new base and the book
  // ignores it.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(count);
}

std::vector<std::string> numbered_bodies(std::uint64_t base, std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(body(fmt::format("{}{}", kRenderPrefix, base + i)));
  return out;
}

// The arguments are taken by value because the coroutine runs on after the call that made it has
// returned. The consumer lives in its frame until run() ends.
asio::awaitable<void> run_source(std::string url, std::string name,
                                 orvalen::core::AlertSender sender,
                                 orvalen::core::ShutdownReceiver shutdown) {
  auto created = co_await AlertConsumer::create(std::move(url), kExchange, std::move(name), 10);
  if (!created) co_return;  // the closed channel ends the loop
  auto consumer = std::move(created).value();
  auto finished = co_await consumer->run(std::move(sender), std::move(shutdown));
  (void)finished;
}

// The source with the run loop, and a publisher; warmed up once the source's queue
// is bound (alerts published before that go nowhere).
struct RenderRig {
  std::string url = broker_url();
  std::string name = fmt::format("bench-render-{}", ::getpid());
  Runtime runtime;
  Publisher publisher;

  bool start(benchmark::State& state, orvalen::bench::Pipeline& pipeline,
             orvalen::bench::LatencyBook& book) {
    if (url.empty()) {
      state.SkipWithError("ORVALEN_TEST_AMQP_URL is not set");
      return false;
    }
    if (!publisher.open(runtime, url)) {
      state.SkipWithError("cannot publish");
      return false;
    }
    // Taken after the publisher has connected and the Pipeline has started its own threads, so
    // neither is mistaken for a thread of the source.
    const auto before = orvalen::bench::thread_ids();
    pipeline.start(
        [this](orvalen::core::AlertSender sender, orvalen::core::ShutdownReceiver shutdown) {
          return run_source(url, name, std::move(sender), std::move(shutdown));
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      // An alert sent before the queue is bound is lost, so each try sends a new one under a new
      // number and waits 200 ms for it to be drawn. The deadline is checked after a failed try.
      std::uint64_t probe = take_numbers(1);
      book.begin(probe, 1);
      publisher.publish_numbered(runtime, numbered_bodies(probe, 1), probe, book);
      if (book.wait_all(std::chrono::milliseconds(200))) break;
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the source never showed an alert");
        return false;
      }
    }
    std::uint64_t base = take_numbers(kWarmUp);
    book.begin(base, kWarmUp);
    publisher.publish_numbered(runtime, numbered_bodies(base, kWarmUp), base, book);
    if (!book.wait_all()) {
      state.SkipWithError("the warm-up alerts were not all drawn");
      return false;
    }
    // The threads the source started: its broker connection's reader.
    for (pid_t id : orvalen::bench::thread_ids()) {
      if (std::find(before.begin(), before.end(), id) == before.end()) source_threads.push_back(id);
    }
    return true;
  }

  // CPU time of the receiving side: the source's own threads and the runtime's.
  std::int64_t cpu_ns(orvalen::bench::Pipeline& pipeline) const {
    // Nothing is counted twice: the pipeline's threads were already in the snapshot, so they are
    // not in source_threads. The publisher's threads are left out.
    return pipeline.cpu_ns() + orvalen::bench::threads_cpu_ns(source_threads);
  }

  std::vector<pid_t> source_threads;

  ~RenderRig() {
    // With no URL start() created nothing. The body runs before the members are destroyed, so
    // runtime still works here.
    if (!url.empty()) delete_source_queues(runtime, url, name);
  }
};

void BM_BrokerSourceToRender(benchmark::State& state) {
  orvalen::bench::LatencyBook book(kRenderBurst);
  RenderRig rig;
  std::vector<std::int64_t> latencies;
  std::int64_t cpu_ns = 0;
  {
    // Declared after the rig and in an inner block, so it is destroyed first, on an early return
    // too. Its destructor waits for the source to end, and only then does the rig delete the
    // queues.
    orvalen::bench::Pipeline pipeline(book, std::string(kRenderPrefix));
    if (!rig.start(state, pipeline, book)) return;
    for (auto _ : state) {
      std::uint64_t base = take_numbers(kRenderBurst);
      auto bodies = numbered_bodies(base, kRenderBurst);
      book.begin(base, kRenderBurst);
      std::int64_t cpu_before = rig.cpu_ns(pipeline);
      rig.publisher.publish_numbered(rig.runtime, bodies, base, book);
      // RecordingOutput reports just the newest row of a frame, so this succeeds only if every
      // alert of the burst headed some frame.
      if (!book.wait_all()) {
        state.SkipWithError(
            fmt::format("only {} of {} alerts drawn", book.rendered_count(), kRenderBurst).c_str());
        break;
      }
      cpu_ns += rig.cpu_ns(pipeline) - cpu_before;
      state.SetIterationTime(static_cast<double>(book.span_ns()) / 1e9);
      // Must come before the next begin(), which clears the slots. The samples of all bursts build
      // up here, and the percentiles are taken over them together.
      book.latencies(latencies);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRenderBurst));
  orvalen::bench::report_latency(state, latencies);
  orvalen::bench::report_cpu(state, cpu_ns,
                             state.iterations() * static_cast<std::int64_t>(kRenderBurst));
}
BENCHMARK(BM_BrokerSourceToRender)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRenderBursts);

// One alert every millisecond, each drawn long before the next is published.
void BM_BrokerSourceToRenderPaced(benchmark::State& state) {
  orvalen::bench::LatencyBook book(kPaced);
  RenderRig rig;
  std::vector<std::int64_t> latencies;
  {
    orvalen::bench::Pipeline pipeline(book, std::string(kRenderPrefix));
    if (!rig.start(state, pipeline, book)) return;
    for (auto _ : state) {
      std::uint64_t base = take_numbers(kPaced);
      auto bodies = numbered_bodies(base, kPaced);
      std::vector<std::string> one(1);
      book.begin(base, kPaced);
      auto start = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < kPaced; ++i) {
        // Deadlines count from the start, not from the previous send, so one late send does not
        // push back the rest: alert 500 is due 500 ms in.
        orvalen::bench::pace_until(start + i * kPace);
        one[0] = bodies[i];
        // With a single element nothing is spawned detached; the call returns once that one
        // publish is done.
        rig.publisher.publish_numbered(rig.runtime, one, base + i, book);
      }
      if (!book.wait_all()) {
        state.SkipWithError("not every alert was drawn");
        break;
      }
      // The span is about two seconds by design, so the items per second reflect the pace and not
      // the capacity. The latency counters are the result here.
      state.SetIterationTime(static_cast<double>(book.span_ns()) / 1e9);
      book.latencies(latencies);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPaced));
  orvalen::bench::report_latency(state, latencies);
}
BENCHMARK(BM_BrokerSourceToRenderPaced)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The baseline: pika + json.loads + ack at prefetch 10, on the same messages as the
// first two benches.
void BM_PikaConsumer(benchmark::State& state) {
  std::string url = broker_url();
  if (url.empty()) {
    state.SkipWithError("ORVALEN_TEST_AMQP_URL is not set");
    return;
  }
  Runtime runtime;
  Publisher publisher;
  if (!publisher.open(runtime, url)) {
    state.SkipWithError("cannot publish");
    return;
  }
  std::int64_t cpu_ns = 0;
  for (auto _ : state) {
    orvalen::bench::ChildProcess consumer({"/usr/bin/python3",
                                           orvalen::bench::baseline_script("pika_consumer.py"), url,
                                           kExchange, std::to_string(kBatch)});
    // Blocks until the script reports that it is consuming, which keeps the interpreter's start
    // and the queue setup out of the measured time.
    auto ready = consumer.read_line();
    if (!ready || *ready != "ready") {
      state.SkipWithError("the Python consumer did not start");
      break;
    }
    auto start = orvalen::bench::now_ns();
    publisher.publish_batch(runtime);
    auto result = consumer.read_line();
    auto count = result ? orvalen::bench::field(*result, "count") : std::nullopt;
    auto last = result ? orvalen::bench::field(*result, "last_ns") : std::nullopt;
    auto cpu = result ? orvalen::bench::field(*result, "cpu_ns") : std::nullopt;
    if (!count || !last || !cpu || *count != kBatch) {
      state.SkipWithError(
          fmt::format("bad baseline result: {}", result.value_or("<none>")).c_str());
      break;
    }
    cpu_ns += *cpu;
    // Subtracts this process's clock reading from the script's, which works only while both use
    // the same system-wide monotonic clock; on Linux steady_clock reads CLOCK_MONOTONIC.
    state.SetIterationTime(static_cast<double>(*last - start) / 1e9);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  orvalen::bench::report_cpu(state, cpu_ns, state.iterations() * kBatch);
}
BENCHMARK(BM_PikaConsumer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

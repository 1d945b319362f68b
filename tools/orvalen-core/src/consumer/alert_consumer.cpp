/*
 * Takes evaluated alerts from a RabbitMQ queue and passes them on as channel events. create()
 * opens the pool, and run() sets up the queue, starts the binding task and lets the reconnect loop
 * call consume_once() for each attempt. An attempt obtains a consumer, then streams deliveries
 * through consume() and handle_delivery() until a failure or shutdown. The binding task runs
 * beside this and shares just the pool and the mutex-guarded Maintenance record with the consumer.
 */
#include "consumer/alert_consumer.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "types/log_target.h"
#include "types/peer_text.h"

namespace orvalen::core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using vantrelle::common::AgentResult;
using vantrelle::common::Consumer;
using vantrelle::common::RabbitMQPool;

namespace {

spdlog::logger& log() { return log_target("orvalen_core::consumer"); }

constexpr ReconnectTexts kReconnectTexts{
    .shutdown_requested = "Shutdown requested, stopping consumer",
    .error_prefix = "",
    .reconnecting = "Reconnecting to RabbitMQ...",
};

// The broker no longer has |queue|: it was deleted, expired, or lost with a
// broker restart (the queue is not durable).
bool is_missing_queue(std::string_view error, std::string_view queue) {
  // The quotes belong to the match, so the whole name must agree: "no queue 'q10'" does not count
  // as the loss of q1.
  return error.find("NOT_FOUND") != std::string_view::npos &&
         error.find(fmt::format("no queue '{}'", queue)) != std::string_view::npos;
}

// Holds its own shares of the pool and the record and no pointer to the AlertConsumer, so it
// neither keeps the consumer alive nor dangles when the consumer goes first.
asio::awaitable<void> binding_maintenance(std::shared_ptr<RabbitMQPool> pool,
                                          std::shared_ptr<AlertConsumer::Maintenance> maintenance,
                                          std::string exchange, ShutdownReceiver stop) {
  auto next_check = std::chrono::steady_clock::now();
  for (;;) {
    std::string queue;
    {
      std::lock_guard lock(maintenance->mutex);
      // Read afresh each round, because start_binding_maintenance() may have named another queue
      // since. The lock is released before the wait on the broker.
      queue = maintenance->queue;
    }
    // A check in progress gives way to the stop, and with it the pool's locks.
    auto checked = co_await (pool->verify_binding(queue, exchange) || stop.until_true());
    if (checked.index() == 1) break;
    // A failed check is only logged, and the next round tries again.
    if (auto& verified = std::get<0>(checked); !verified) {
      log().warn("Failed to verify binding {} -> {}: {}", queue, exchange, verified.error());
    }
    // Counted from the planned time, not from the end of the check, so delays do not add up: after
    // a check of 4 seconds the wait is 296 seconds.
    next_check += AlertConsumer::kBindingMaintenanceInterval;
    auto woken = co_await stop.wait_or_change(next_check - std::chrono::steady_clock::now());
    if (woken == ShutdownReceiver::WaitEnd::StoppedByShutdown) break;
  }
}

}  // namespace

// base_ is built from the member consumer_name_, since the parameter has been moved from by then.
// That relies on consumer_name_ being declared before base_ in the class.
AlertConsumer::AlertConsumer(Token, asio::any_io_executor executor,
                             std::shared_ptr<RabbitMQPool> pool, std::string exchange,
                             std::string consumer_name, std::uint16_t prefetch)
    : executor_(std::move(executor)),
      pool_(std::move(pool)),
      exchange_(std::move(exchange)),
      consumer_name_(std::move(consumer_name)),
      base_(fmt::format("orvalen-{}", consumer_name_)),
      prefetch_(prefetch),
      maintenance_(std::make_shared<Maintenance>()) {}

// The detached task holds shares of its own and would go on without the consumer, so it has to be
// told to stop. This cannot happen during run(), which holds a share of the consumer.
AlertConsumer::~AlertConsumer() {
  std::lock_guard lock(maintenance_->mutex);
  if (maintenance_->running) maintenance_->stop->send(true);
}

asio::awaitable<Result<std::shared_ptr<AlertConsumer>, ErrorChain>> AlertConsumer::create(
    std::string url, std::string exchange, std::string consumer_name, std::uint16_t prefetch,
    std::vector<std::string> failover_urls) {
  auto executor = co_await asio::this_coro::executor;
  vantrelle::common::PoolSettings settings{std::move(url), 1, std::move(failover_urls)};
  auto pool = co_await RabbitMQPool::create(std::move(settings));
  if (!pool) {
    co_return fail(ErrorChain(pool.error().to_string()).context("Failed to create RabbitMQ pool"));
  }
  // Must be owned by a shared_ptr, because run() calls shared_from_this().
  co_return std::make_shared<AlertConsumer>(Token{}, std::move(executor), std::move(pool).value(),
                                            std::move(exchange), std::move(consumer_name),
                                            prefetch);
}

// The result is the name of the queue to consume and keep bound. Callers use that name, while
// base_ itself serves later as the consumer tag.
asio::awaitable<AgentResult<std::string>> AlertConsumer::setup_queue() {
  std::string exchange = exchange_;
  std::string base = base_;
  co_return co_await pool_->setup_fanout_consumer_queue(std::move(exchange), std::move(base),
                                                        kMessageTtlMs, kDlqTtlMs, kQueueExpiresMs,
                                                        kQueueCandidates);
}

asio::awaitable<Result<void, ErrorChain>> AlertConsumer::run(AlertSender sender,
                                                             ShutdownReceiver shutdown) {
  // Keeps the consumer alive across every suspension below, even if the caller drops its pointer.
  auto self = shared_from_this();
  // Index 1 means the shutdown won the race. That is a normal end, so it returns success and no
  // binding task has been started.
  auto raced = co_await (setup_queue() || shutdown.until_true());
  if (raced.index() == 1) {
    log().info("Shutdown signal received");
    co_return Result<void, ErrorChain>();
  }
  auto setup = std::get<0>(std::move(raced));
  if (!setup) {
    co_return fail(
        ErrorChain(setup.error().to_string()).context("Failed to setup fanout consumer queue"));
  }
  std::string queue = std::move(setup).value();
  log().info("Consuming from queue: {}", queue);
  start_binding_maintenance(queue);

  EvaluatedAlertReader reader;
  // The lambda borrows locals of this coroutine, which is sound because the loop is awaited here.
  // As queue is captured by reference, a replacement name found in one attempt is used by the
  // next.
  std::function<asio::awaitable<AttemptOutcome>()> attempt = [&] {
    return consume_once(queue, reader, sender, shutdown);
  };
  co_await run_reconnect_loop(log(), kReconnectTexts, sender, shutdown, attempt);
  stop_binding_maintenance();
  co_return Result<void, ErrorChain>();
}

// Makes one attempt from connecting to the end of the stream. It returns AttemptStopped on
// shutdown and AttemptFailed with the reason otherwise, and may replace |queue| when the broker
// has lost it.
asio::awaitable<AttemptOutcome> AlertConsumer::consume_once(std::string& queue,
                                                            EvaluatedAlertReader& reader,
                                                            const AlertSender& sender,
                                                            ShutdownReceiver& shutdown) {
  // Every step that may wait on the broker gives way to the shutdown signal.
  auto create_consumer = [&]() -> asio::awaitable<std::optional<AgentResult<Consumer>>> {
    std::string tag = base_;
    std::string consumed = queue;
    auto raced = co_await (pool_->create_consumer(std::move(consumed), std::move(tag), prefetch_) ||
                           shutdown.until_true());
    // Two layers of result: an empty optional means shutdown, while a filled one holds either the
    // consumer or the pool's error.
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(raced));
  };
  auto stopped = [] {
    log().info("Shutdown signal received");
    return AttemptStopped{};
  };

  auto consumer = co_await create_consumer();
  if (!consumer) co_return stopped();
  if (!*consumer && is_missing_queue(consumer->error().to_string(), queue)) {
    // Consuming a queue that is gone would fail for ever: set one up again.
    log().warn("Queue {} no longer exists, setting up the consumer queue again", queue);
    auto raced = co_await (setup_queue() || shutdown.until_true());
    if (raced.index() == 1) co_return stopped();
    auto setup = std::get<0>(std::move(raced));
    if (!setup) {
      std::string text = setup.error().to_string();
      log().error("Failed to setup fanout consumer queue: {}", text);
      sender.send(event::Error{text});
      co_return AttemptFailed{std::move(text), true};
    }
    // Written through the reference into run()'s local, so later attempts do not ask for the lost
    // queue.
    queue = std::move(setup).value();
    log().info("Consuming from queue: {}", queue);
    // The task is normally running already, in which case this only changes the name it reads at
    // its next check.
    start_binding_maintenance(queue);
    // Tried once more within this attempt. If that fails too, the check below reports it and the
    // reconnect loop takes over.
    consumer = co_await create_consumer();
    if (!consumer) co_return stopped();
  }
  if (!*consumer) {
    std::string text = (*consumer).error().to_string();
    log().error("Failed to connect consumer: {}", text);
    sender.send(event::Error{text});
    co_return AttemptFailed{std::move(text), true};
  }
  // Sent only once a consumer exists, so a failed connect yields an Error event without a
  // Connected before it.
  sender.send(event::Connected{});
  log().info("Connected to RabbitMQ, consuming from {}", queue);

  // One race for the whole consumer: a race built for each delivery would cost more
  // than the delivery.
  auto streamed =
      co_await (consume(*(*consumer).value(), reader, sender, shutdown) || shutdown.until_true());
  // Shutdown can show up in two ways: the signal wins the race, or consume() sees it first and
  // returns nothing.
  if (streamed.index() == 1 || !std::get<0>(streamed)) co_return stopped();
  // A change that left the signal false is taken here, not by the next pause.
  if (shutdown.has_changed() && !shutdown.current()) shutdown.mark_seen();
  co_return std::move(*std::get<0>(streamed));
}

asio::awaitable<std::optional<AttemptFailed>> AlertConsumer::consume(
    vantrelle::common::amqp::AmqpConsumer& consumer, EvaluatedAlertReader& reader,
    const AlertSender& sender, const ShutdownReceiver& shutdown) {
  for (;;) {
    // The signal is looked at first when it and a delivery are both ready.
    if (shutdown.current()) co_return std::nullopt;
    // Takes a delivery that is already there without suspending, and waits only when there is
    // none.
    auto item = consumer.try_next();
    if (!item) item = co_await consumer.next();
    if (!item) {
      log().warn("Consumer stream ended");
      // Unlike the error case below, a stream that simply ends sends no Error event. Its reason
      // travels only in the outcome.
      co_return AttemptFailed{"Consumer stream ended", true};
    }
    if (!*item) {
      std::string text = item->error();
      log().error("Consumer error: {}", text);
      sender.send(event::Error{text});
      co_return AttemptFailed{std::move(text), true};
    }
    // Marked before the body is read, so a message that cannot be parsed still counts as activity.
    activity_->mark();
    co_await handle_delivery(consumer, std::move(*item).value(), reader, sender);
  }
}

// Settles one delivery: a readable body is forwarded and acked, an unreadable one is nacked. A
// failed ack or nack is logged and does not end the stream.
asio::awaitable<void> AlertConsumer::handle_delivery(
    vantrelle::common::amqp::AmqpConsumer& consumer, vantrelle::common::amqp::Delivery delivery,
    EvaluatedAlertReader& reader, const AlertSender& sender) {
  auto alert = reader.read(delivery.body);
  if (alert) {
    // Forwarded before the ack, so a connection lost in between can bring the same alert again but
    // does not lose it.
    sender.send(event::Evaluated{std::move(alert).value()});
    if (auto acked = co_await consumer.ack(delivery.delivery_tag); !acked) {
      log().error("Failed to ack message: {}", acked.error());
    }
    co_return;
  }
  log().error("Failed to parse evaluated alert: {}", PeerText(alert.error(), kPeerQuotingChars));
  // Rejected without requeue, the broker moves it into the dead-letter queue.
  if (auto nacked = co_await consumer.nack(delivery.delivery_tag, false); !nacked) {
    log().error("Failed to ack message: {}", nacked.error());
  }
}

// Either starts the task or, if one is running, just swaps the queue name under the lock.
void AlertConsumer::start_binding_maintenance(std::string queue) {
  {
    std::lock_guard lock(maintenance_->mutex);
    maintenance_->queue = std::move(queue);
    if (maintenance_->running) return;
    maintenance_->running = true;
    // A new sender for each run, since the previous one was left at true and would end the new
    // task at once.
    maintenance_->stop.emplace();
  }
  // Gets a strand of its own, as the task races a broker check against the stop signal.
  asio::co_spawn(
      asio::make_strand(executor_),
      binding_maintenance(pool_, maintenance_, exchange_, ShutdownReceiver(*maintenance_->stop)),
      asio::detached);
  log().info("Started periodic binding maintenance task (every 5 minutes)");
}

void AlertConsumer::stop_binding_maintenance() {
  std::lock_guard lock(maintenance_->mutex);
  if (!maintenance_->running) return;
  // Not waited for: a check in progress is cut off and ends on its own.
  maintenance_->stop->send(true);
  // Cleared so that a later start launches a new task and the destructor does not signal again.
  maintenance_->running = false;
}

}  // namespace orvalen::core

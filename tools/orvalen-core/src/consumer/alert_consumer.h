#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "events/alert_channel.h"
#include "events/shutdown_signal.h"
#include "events/source_activity.h"
#include "rabbitmq/pool.h"
#include "source/reconnect_loop.h"
#include "types/error_chain.h"
#include "types/evaluated_alert.h"
#include "types/result.h"

namespace orvalen::core {

// The broker alert source: finds or creates its own queue on the fanout
// exchange, keeps it bound, and sends every message body, read as an
// EvaluatedAlert, on the alert channel.
class AlertConsumer : public std::enable_shared_from_this<AlertConsumer> {
 public:
  static constexpr std::uint64_t kMessageTtlMs = 5000;
  static constexpr std::uint64_t kDlqTtlMs = 60000;
  static constexpr std::uint64_t kQueueExpiresMs = 120000;
  static constexpr std::uint32_t kQueueCandidates = 10;
  static constexpr std::chrono::seconds kBindingMaintenanceInterval{300};

  // Connects to the broker and opens a pool with one channel slot. The error
  // is "Failed to create RabbitMQ pool" over the pool's own error. The source's
  // tasks later run on this coroutine's executor. |failover_urls| are further
  // nodes of the broker's cluster, tried in turn after |url|.
  static boost::asio::awaitable<Result<std::shared_ptr<AlertConsumer>, ErrorChain>> create(
      std::string url, std::string exchange, std::string consumer_name, std::uint16_t prefetch,
      std::vector<std::string> failover_urls = {});

  // The base queue name, "orvalen-" and the consumer name.
  const std::string& queue_name() const { return base_; }

  // Sets up the queue and consumes until the shutdown signal is true, reconnecting
  // after every failure; a set-up or connect in progress gives way to the signal.
  // Fails only when the queue cannot be set up at the start ("Failed to setup
  // fanout consumer queue" over the cause). Run it on a strand.
  boost::asio::awaitable<Result<void, ErrorChain>> run(AlertSender sender,
                                                       ShutdownReceiver shutdown);

  // Starts the task that re-verifies |queue|'s binding every 5 minutes, the
  // first time at once; returns at once. There is one such task per consumer: a
  // later call points it at |queue| instead. It is told to end when run() ends,
  // which waits for it (so no broker operation of it outlives the source), or
  // when the consumer is dropped.
  void start_binding_maintenance(std::string queue);

  // The counter marked for every delivery; set it before run().
  void set_activity(std::shared_ptr<SourceActivity> activity) { activity_ = std::move(activity); }

  // Ends the maintenance task, if one still runs.
  ~AlertConsumer();

  struct Token {};
  AlertConsumer(Token, boost::asio::any_io_executor executor,
                std::shared_ptr<vantrelle::common::RabbitMQPool> pool, std::string exchange,
                std::string consumer_name, std::uint16_t prefetch);

  struct Maintenance {
    std::mutex mutex;
    std::string queue;
    bool running = false;
    std::optional<ShutdownSender> stop;   // one per run of the task
    std::optional<ShutdownSender> ended;  // true once that run has ended
  };

 private:
  boost::asio::awaitable<vantrelle::common::AgentResult<std::string>> setup_queue();
  boost::asio::awaitable<AttemptOutcome> consume_once(std::string& queue,
                                                      EvaluatedAlertReader& reader,
                                                      const AlertSender& sender,
                                                      ShutdownReceiver& shutdown);
  // Handles deliveries until the stream fails (the reason) or the signal is true
  // (nothing).
  boost::asio::awaitable<std::optional<AttemptFailed>> consume(
      vantrelle::common::amqp::AmqpConsumer& consumer, EvaluatedAlertReader& reader,
      const AlertSender& sender, const ShutdownReceiver& shutdown);
  boost::asio::awaitable<void> handle_delivery(vantrelle::common::amqp::AmqpConsumer& consumer,
                                               vantrelle::common::amqp::Delivery delivery,
                                               EvaluatedAlertReader& reader,
                                               const AlertSender& sender);
  // Tells the task to end; what turns true once it has, if it ran.
  std::optional<ShutdownSender> stop_binding_maintenance();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<vantrelle::common::RabbitMQPool> pool_;
  std::string exchange_;
  std::string consumer_name_;
  std::string base_;
  std::uint16_t prefetch_;
  std::shared_ptr<Maintenance> maintenance_;
  std::shared_ptr<SourceActivity> activity_ = std::make_shared<SourceActivity>();
};

}  // namespace orvalen::core

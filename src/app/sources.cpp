/*
 * Starts the one alert source that Settings::source() selects, as a detached task on a strand of
 * its own. The QUIC and WebSocket tasks are spawned at once, while the broker consumer is first
 * created here and then run by run_broker_source. Ownership of the alert sender moves into the
 * task, so the channel's closing tells the rest of the program that the source has ended. A late
 * broker error travels through SourceFailure, whose mutex lets the task and the reader be on
 * different threads.
 */
#include "app/sources.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "async/task_strand.h"
#include "consumer/alert_consumer.h"
#include "quic_consumer/quic_consumer.h"
#include "rabbitmq/amqp_url.h"
#include "types/log_target.h"
#include "types/url_mask.h"
#include "ws_consumer/ws_consumer.h"

namespace orvalen::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A queue that cannot be set up ends the source, which closes the alert channel and
// so stops the program; the error is left for the shell to report after the stop.
asio::awaitable<void> run_broker_source(std::shared_ptr<core::AlertConsumer> consumer,
                                        core::AlertSender sender, core::ShutdownReceiver shutdown,
                                        std::shared_ptr<SourceFailure> failure) {
  // Held until the failure is recorded: the shell reads it once the channel closes.
  core::AlertSender copy = sender;
  auto ran = co_await consumer->run(std::move(copy), std::move(shutdown));
  // A run that ends without an error leaves |failure| empty, which is how the reader tells an
  // orderly end from a broken one.
  if (ran) co_return;
  ErrorChain error = std::move(ran).error();
  const auto& messages = error.messages();
  // The log line brings its own heading, so the second message is used when there is one: "a",
  // "b", "c" logs "b", a lone "a" logs "a". The copy is needed because |messages| refers into
  // |error|, which is moved away below.
  std::string cause = messages.size() > 1 ? messages[1] : messages.front();
  log_target("orvalen_core::consumer").error("Failed to setup fanout consumer queue: {}", cause);
  failure->set(std::move(error));
}

}  // namespace

void SourceFailure::set(ErrorChain error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::optional<ErrorChain> SourceFailure::take() {
  std::lock_guard lock(mutex_);
  std::optional<ErrorChain> taken = std::move(error_);
  // Moving from an optional leaves it engaged with a moved-from value; without the reset a second
  // take() would return that husk instead of nothing.
  error_.reset();
  return taken;
}

std::string masked_broker_url(std::string_view url) {
  return vantrelle::common::mask_broker_url(url);
}

// A coroutine that keeps |ioc| and |settings| by reference, so both must live until it has been
// awaited to its end.
asio::awaitable<Result<void, ErrorChain>> start_source(
    asio::io_context& ioc, const Settings& settings, core::AlertSender sender,
    core::ShutdownReceiver shutdown, std::shared_ptr<SourceFailure> failure,
    std::shared_ptr<core::SourceActivity> activity) {
  spdlog::logger& log = log_target("orvalen_tui");
  const auto& tls_ca_file = settings.config.connection.tls_ca_file;
  switch (settings.source()) {
    case SourceKind::Quic: {
      core::QuicSourceSettings quic{
          .url = settings.quic_url, .api_key = settings.api_key, .tls_ca_file = tls_ca_file};
      quic.activity = std::move(activity);
      log.info("Using QUIC consumer ({})", mask_url(settings.quic_url));
      asio::co_spawn(
          vantrelle::common::make_task_strand(ioc),
          core::run_quic_consumer(std::move(quic), std::move(sender), std::move(shutdown)),
          asio::detached);
      co_return Result<void, ErrorChain>();
    }
    case SourceKind::WebSocket: {
      // The URL already carries the API key, so unlike for QUIC the key is not passed separately,
      // and the log line below leaves the URL out.
      core::WsSourceSettings ws{.url = *settings.websocket_url, .tls_ca_file = tls_ca_file};
      ws.activity = std::move(activity);
      log.info("Using WebSocket consumer");
      asio::co_spawn(vantrelle::common::make_task_strand(ioc),
                     core::run_ws_consumer(std::move(ws), std::move(sender), std::move(shutdown)),
                     asio::detached);
      co_return Result<void, ErrorChain>();
    }
    case SourceKind::Broker:
      break;
  }
  const RabbitMQConfig& broker = settings.config.rabbitmq;
  // Creating connects before the terminal is in raw mode, where Ctrl+C is still a
  // signal: a broker that does not answer must not hold the program.
  auto raced = co_await (core::AlertConsumer::create(broker.url, broker.alerts_exchange, "terminal",
                                                     broker.prefetch_count, broker.failover_urls) ||
                         shutdown.until_true());
  // Index 1 means the shutdown came first. The || operator cancels the losing side but still waits
  // for it to finish, so a quick stop depends on create() reacting to cancellation. The caller
  // sees plain success although nothing was started.
  if (raced.index() == 1) co_return Result<void, ErrorChain>();
  auto created = std::get<0>(std::move(raced));
  if (!created)
    co_return fail(std::move(created).error().context("Failed to create alert consumer"));
  std::shared_ptr<core::AlertConsumer> consumer = std::move(created).value();
  // Done before the task is spawned, while nothing else uses the consumer yet.
  if (activity) consumer->set_activity(std::move(activity));
  log.info("Consumer created for queue: {}", consumer->queue_name());
  asio::co_spawn(vantrelle::common::make_task_strand(ioc),
                 run_broker_source(std::move(consumer), std::move(sender), std::move(shutdown),
                                   std::move(failure)),
                 asio::detached);
  co_return Result<void, ErrorChain>();
}

}  // namespace orvalen::app

/*
 * Repeats connection attempts, one at a time, reporting each failure and pausing before the next
 * try, until an attempt ends as stopped or the shutdown signal is seen.
 */
#include "source/reconnect_loop.h"

namespace orvalen::core {

namespace asio = boost::asio;

asio::awaitable<void> run_reconnect_loop(
    spdlog::logger& log, const ReconnectTexts& texts, const AlertSender& sender,
    ShutdownReceiver& shutdown, const std::function<asio::awaitable<AttemptOutcome>()>& attempt,
    std::chrono::steady_clock::duration delay) {
  for (;;) {
    if (shutdown.current()) {
      log.info("{}", texts.shutdown_requested);
      co_return;
    }
    AttemptOutcome outcome = co_await attempt();
    auto* failed = std::get_if<AttemptFailed>(&outcome);
    // Anything but a failure means the attempt was stopped, so no Disconnected is sent.
    if (failed == nullptr) co_return;
    if (!failed->logged) log.error("{}{}", texts.error_prefix, failed->error);
    sender.send(event::Disconnected{failed->error});

    auto waited = co_await shutdown.wait_or_change(delay);
    switch (waited) {
      case ShutdownReceiver::WaitEnd::Elapsed:
        log.info("{}", texts.reconnecting);
        break;
      case ShutdownReceiver::WaitEnd::StoppedByShutdown:
        co_return;
      case ShutdownReceiver::WaitEnd::ChangedStillFalse:
        // The signal changed without asking for a stop: the rest of the pause is skipped and the
        // next attempt starts without the reconnecting line.
        break;
    }
  }
}

}  // namespace orvalen::core

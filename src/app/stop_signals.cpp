/*
 * Turns the first stop signal from the system into the program's shutdown signal.
 * watch_stop_signals registers the signals and spawns a task that waits for one of them. The task
 * holds |signals| by reference, so the set must outlive it.
 */
#include "app/stop_signals.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "async/task_strand.h"
#include "types/log_target.h"

namespace orvalen::app {

namespace asio = boost::asio;

namespace {

spdlog::logger& tui_log() { return log_target("orvalen_tui"); }

asio::awaitable<void> interrupt_task(core::ShutdownSender shutdown, asio::signal_set& signals) {
  auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return;
  if (ec) {
    tui_log().error("Failed to listen for Ctrl+C: {}", ec.message());
    co_return;
  }
  tui_log().info("Shutdown signal received");
  // The wait is not renewed: while |signals| lives, a further signal is caught but has no effect.
  shutdown.send(true);
}

}  // namespace

void watch_stop_signals(asio::io_context& ioc, asio::signal_set& signals,
                        core::ShutdownSender shutdown) {
  boost::system::error_code error;
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    // Skipped after a failure, since a later successful add would clear |error|.
    if (!error) signals.add(number, error);
  }
  if (error) {
    tui_log().error("Failed to listen for Ctrl+C: {}", error.message());
    return;
  }
  asio::co_spawn(vantrelle::common::make_task_strand(ioc),
                 interrupt_task(std::move(shutdown), signals), asio::detached);
}

}  // namespace orvalen::app

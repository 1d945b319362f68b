#include "app/application.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/config.h"
#include "app/connection_status.h"
#include "app/journal_start.h"
#include "app/log_file.h"
#include "app/pipe_mode.h"
#include "app/run_loop.h"
#include "app/settings.h"
#include "app/sources.h"
#include "app/stop_signals.h"
#include "app/terminal_events.h"
#include "async/task_strand.h"
#include "display/alert_display.h"
#include "display/frame_writer.h"
#include "display/output.h"
#include "types/log_target.h"

namespace orvalen::app {

namespace asio = boost::asio;

namespace {

spdlog::logger& tui_log() { return log_target("orvalen_tui"); }

void write_stdout(std::string_view text) {
  display::FdOutput out(STDOUT_FILENO);
  out.write(text);
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

constexpr std::string_view kFarewell = "\nOrvalen stopped\n";
// How long a stop waits at most for the terminal to take the last bytes it is given.
constexpr std::chrono::milliseconds kStopGrace{300};

void report(const ErrorChain& error) { write_stderr(error.report()); }

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A key or section nothing reads is ignored, but named: in the log and on the
// terminal before the display takes it over.
void warn_ignored(const Config& config) {
  for (const std::string& line : config.ignored) {
    tui_log().warn("Config: {}", line);
    write_stderr(fmt::format("warning: {}\n", line));
  }
}

// The size of the terminal the box is drawn on; none when standard output is not one.
std::optional<display::TerminalSize> box_terminal_size() {
  if (!::isatty(STDOUT_FILENO)) return std::nullopt;
  auto size = display::terminal_size(STDOUT_FILENO);
  if (!size) return std::nullopt;
  return *size;
}

// Reads the terminal's size at each SIGWINCH, at once (a frame drawn for the old size
// after the change would land in the wrong place), and hands it to the run loop.
asio::awaitable<void> resize_task(asio::signal_set& signals,
                                  core::ChannelSender<TerminalEvent> events) {
  for (;;) {
    auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (auto size = box_terminal_size()) {
      if (!events.send(TerminalEvent::resize(*size))) co_return;
    }
  }
}

// SIGUSR1 asks for a reload of the configuration, as the key r does: it goes to the run
// loop as that key.
asio::awaitable<void> reload_task(asio::signal_set& signals,
                                  core::ChannelSender<TerminalEvent> events) {
  for (;;) {
    auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!events.send(TerminalEvent::key(display::Command::Reload))) co_return;
  }
}

// The program from the configuration on; returns the exit status.
asio::awaitable<int> start(asio::io_context& ioc, const Args& given) {
  const std::vector<std::string> search_path =
      config_search_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  const ConfigChoice choice = choose_config(given, search_path, file_exists);
  Args args = given;
  args.config = choice.path;
  auto loaded = load_config(args.config);
  if (!loaded) {
    report(std::move(loaded).error().context(
        fmt::format("Failed to load config from {}", args.config)));
    if (choice.found_none) write_stderr("\n" + config_not_found_help(search_path));
    co_return 1;
  }
  Settings settings = effective_settings(args, std::move(loaded).value());
  LogFileOutcome log = install_log_file(settings.log_file);
  auto journal_start = start_journal(settings);
  if (!journal_start) {
    report(journal_start.error());
    co_return 1;
  }
  // No terminal is touched in pipe mode: what would be said before the banner goes to
  // standard error, as always, and the rest of the program is its own.
  if (settings.pipe_output) {
    if (!log.note.empty()) write_stderr(log.note + "\n");
    warn_ignored(settings.config);
    co_return co_await run_pipe_mode(ioc, args, settings, *journal_start);
  }
  // Started in the background (orvalen &), it waits for fg before it prints anything more
  // (its warnings, the banner) or reads the terminal's settings.
  if (auto tty = display::open_terminal()) {
    if (auto foreground = display::wait_for_foreground(tty->get()); !foreground) {
      report(ErrorChain(std::move(foreground).error()).context("Failed to enable raw mode"));
      co_return 1;
    }
  }

  // Said before the banner, so the line is not lost above the box.
  if (!log.note.empty()) {
    log.note.push_back('\n');
    std::fwrite(log.note.data(), 1, log.note.size(), stderr);
    std::fflush(stderr);
  }
  warn_ignored(settings.config);

  write_stdout(
      fmt::format("Starting Orvalen\nConfig: {}\n{}\n\n", settings.config_path,
                  connection_line(settings, masked_broker_url(settings.config.rabbitmq.url))));
  if (auto missing = missing_connection(args, settings)) {
    report(ErrorChain(std::move(*missing)));
    co_return 1;
  }

  // On a terminal, frames go through a writer that never blocks, so a slow or stopped
  // terminal holds neither the loop nor a stop; anywhere else, as any program writes.
  display::FrameWriter* writer = nullptr;
  std::unique_ptr<display::Output> output;
  if (auto terminal_out = display::open_output_terminal(STDOUT_FILENO)) {
    auto frames =
        std::make_unique<display::FrameWriter>(ioc.get_executor(), std::move(terminal_out).value());
    writer = frames.get();
    output = std::move(frames);
  } else {
    output = std::make_unique<display::FdOutput>(STDOUT_FILENO);
  }
  auto created = display::AlertDisplay::create(settings.config.display, std::move(output));
  if (!created) {
    report(ErrorChain(std::move(created).error()).context("Failed to create alert display"));
    co_return 1;
  }
  display::AlertDisplay display = std::move(created).value();
  if (auto size = box_terminal_size()) display.set_terminal_size(*size);
  display.show_legend();
  show_history(display, filter::AlertFilter(settings.config.filter), journal_start->history);
  journal_start->history.clear();

  auto [sender, alerts] = core::make_alert_channel();
  core::ShutdownSender shutdown;

  // Every way out, a hang-up included, restores the terminal.
  asio::signal_set signals(ioc);
  watch_stop_signals(ioc, signals, shutdown);

  // Watched from here on, so that a SIGUSR1 sent before the loop runs is held for it
  // instead of ending the program.
  asio::signal_set reloads(ioc);
  boost::system::error_code reload_error;
  reloads.add(SIGUSR1, reload_error);
  if (reload_error) {
    tui_log().error("Failed to listen for SIGUSR1: {}", reload_error.message());
  }

  auto source_failure = std::make_shared<SourceFailure>();
  auto activity = std::make_shared<core::SourceActivity>();
  std::optional<ConnectionStatus> status;
  if (settings.config.display.show_status) {
    status.emplace(settings.config.display.quiet_after_s, activity, ConnectionStatus::Clock::now());
  }
  auto started = co_await start_source(ioc, settings, std::move(sender),
                                       core::ShutdownReceiver(shutdown), source_failure, activity);
  if (!started) {
    report(started.error());
    if (auto missing = missing_broker_url(args, settings)) write_stderr("\n" + *missing + "\n");
    co_return 1;
  }

  auto entered = enter_terminal(ioc, shutdown);
  if (!entered) {
    report(ErrorChain(std::move(entered).error()).context("Failed to enable raw mode"));
    // The source is not waited for, but a wait of its own must not outlive the
    // runtime: the signal hands it back to the runtime, which then ends it.
    shutdown.send(true);
    co_return 1;
  }
  std::unique_ptr<TerminalSession> terminal = std::move(entered).value();

  // The box follows the terminal's size; the loop alone draws, so the new size goes to it.
  asio::signal_set resizes(ioc);
  boost::system::error_code resize_error;
  resizes.add(SIGWINCH, resize_error);
  if (resize_error) {
    tui_log().error("Failed to listen for terminal resizes: {}", resize_error.message());
  } else {
    asio::co_spawn(vantrelle::common::make_task_strand(ioc),
                   resize_task(resizes, terminal->more_events), asio::detached);
  }
  // A resize between the legend and here is not signalled again; the loop has not
  // begun, so the display is still this task's to set.
  if (auto size = box_terminal_size()) display.set_terminal_size(*size);
  TerminalHooks hooks{[&terminal] { terminal->suspend(); }, box_terminal_size};
  filter::AlertFilter alert_filter(settings.config.filter);
  actions::ActionRunner action_runner(ioc.get_executor(), settings.config.actions);
  AlertRules rules;
  rules.filter = &alert_filter;
  rules.actions = &action_runner;
  if (journal_start->journal) rules.journal = &*journal_start->journal;
  rules.reload = [&args] { return reload_settings(args); };
  if (!reload_error) {
    asio::co_spawn(vantrelle::common::make_task_strand(ioc),
                   reload_task(reloads, terminal->more_events), asio::detached);
  }

  // The loop is one task and needs no strand: on one, every tick's wake-up would go
  // through the strand's queue, which wakes a second thread each time.
  co_await asio::co_spawn(ioc.get_executor(),
                          run_loop(display, alerts, terminal->events, shutdown,
                                   tick_period(settings.config.display.update_interval_ms),
                                   status ? &*status : nullptr, writer, &hooks, &rules),
                          asio::use_awaitable);
  // Raised on either way out, so that every task still waiting on it (the key
  // reader after the source closed the channel) ends before the runtime does.
  shutdown.send(true);

  // The source ends once it sees the signal; its sender goes with it. What it still
  // hands over is never shown, but it did arrive: the journal keeps it.
  for (;;) {
    auto left = co_await alerts.receive();
    if (!left) break;
    rules.record_arrival(*left);
  }
  if (rules.journal != nullptr) rules.journal->flush();
  // The terminal gets a moment to take the frame it was given; then what it never
  // took is dropped, its mode restored and the box cleared, all without waiting on it.
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  if (writer != nullptr) co_await writer->finish(deadline);
  terminal->leave();
  display.clear();
  if (writer != nullptr) {
    writer->write(kFarewell);
    writer->flush();
    co_await writer->finish(deadline);
  } else {
    write_stdout(kFarewell);
  }
  boost::system::error_code ignored;
  signals.cancel(ignored);
  resizes.cancel(ignored);
  reloads.cancel(ignored);
  // A source that ended for good: reported like a start-up error, after the stop.
  if (auto failed = source_failure->take()) {
    report(*failed);
    co_return 1;
  }
  co_return 0;
}

// The program runs a handful of tasks, and every hand-off between them wakes an idle
// runtime thread if there is one: a thread per core would have each alert wake
// threads that find nothing to do (measured on 15 cores: 9 futex calls and 127 µs of
// CPU per alert, against 1 and 35 µs with two threads).
constexpr unsigned kRuntimeThreads = 2;

// Asio's hint that work is best kept on the thread that made it. The runtime still
// runs on kRuntimeThreads threads, with every lock in place: a handler posted or
// completed on a runtime thread runs next on that thread, and the other thread takes
// what comes from outside the runtime (the broker's I/O thread, name lookups).
// Without it each readable socket woke both threads, one to run the
// handler and one to go back to waiting on the sockets: a broker alert cost 63 µs of
// CPU against 36 µs with it, a WebSocket alert 20 µs against 14 µs.
constexpr int kConcurrencyHint = 1;

}  // namespace

int run_application(int argc, char** argv) {
  auto parsed = parse_command_line(argc, argv);
  if (auto* exit = std::get_if<ExitNow>(&parsed)) return exit->status;
  const Args& args = std::get<Args>(parsed);

  asio::io_context ioc(kConcurrencyHint);
  std::vector<std::thread> workers;
  int status = 1;
  asio::co_spawn(asio::make_strand(ioc), start(ioc, args),
                 [&](std::exception_ptr error, int result) {
                   status = error ? 1 : result;
                   // Ends the detached tasks too (binding maintenance, the key reader).
                   ioc.stop();
                 });
  try {
    for (unsigned i = 1; i < kRuntimeThreads; ++i) workers.emplace_back([&ioc] { ioc.run(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
  ioc.run();
  for (auto& worker : workers) worker.join();
  return status;
}

}  // namespace orvalen::app

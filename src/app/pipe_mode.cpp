/*
 * Runs the program without its terminal box, turning alerts and news into journal lines on
 * standard output while messages for the user go to standard error. run_pipe_mode prepares the
 * output, rules, signals and source, then waits for pipe_loop, which takes events in batches,
 * passes them through handle_event into the output's buffer and decides when to flush. New alerts,
 * ticks, reload signals and room in the pipe all wake the loop through one shared Wakeup. Once the
 * loop ends, whatever its reason, the source is told to stop and its remaining events are drained
 * before the exit status is chosen.
 */
#include "app/pipe_mode.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>

#include "app/run_loop.h"
#include "app/sources.h"
#include "app/stop_signals.h"
#include "async/task_strand.h"
#include "async/wakeup.h"
#include "journal/journal_line.h"
#include "types/log_target.h"

namespace orvalen::app {

namespace asio = boost::asio;

namespace {

spdlog::logger& tui_log() { return log_target("orvalen_tui"); }

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// What one event adds to the journal and to the output, and the actions it starts.
void handle_event(core::ConsumerEvent& event, journal::LineOutput& out, const AlertRules& rules) {
  auto take_row = [&](const core::AlertRow& row) {
    // One time serves both the journal record and the output line, so the two agree on when the
    // row came.
    const UtcTime received = journal::now();
    rules.record(row, received);
    // No terminal to ring: an action's bell is for the box alone.
    bool ring = false;
    if (rules.admit(row, ring)) journal::append_alert_line(out.buffer(), received, row);
  };
  // Evaluated alerts are turned into rows first, so both kinds take the same path. News is
  // recorded and written without asking the filter; any other event adds nothing here.
  if (auto* evaluated = std::get_if<core::event::Evaluated>(&event)) {
    take_row(core::AlertRow::from_evaluated(evaluated->alert));
  } else if (auto* row = std::get_if<core::event::Row>(&event)) {
    take_row(row->row);
  } else if (auto* news = std::get_if<core::event::News>(&event)) {
    const UtcTime received = journal::now();
    rules.record(news->news, received);
    journal::append_news_line(out.buffer(), received, news->news);
  }
}

// SIGUSR1: the filter and the actions from the file again, as the box's key r does; how
// it went goes to standard error (and the log).
void reload(const AlertRules& rules) {
  if (!rules.reload) return;
  auto loaded = rules.reload();
  // A configuration that fails to load leaves the filter and actions in force as they were.
  if (!loaded) {
    write_stderr(fmt::format("Config not reloaded: {}\n", loaded.error()));
    return;
  }
  rules.apply(loaded.value());
  write_stderr("Config reloaded\n");
}

}  // namespace

asio::awaitable<PipeEnd> pipe_loop(core::AlertReceiver& alerts, journal::LineOutput& out,
                                   AlertRules& rules, asio::signal_set* reloads,
                                   core::ShutdownReceiver& shutdown,
                                   asio::steady_timer::duration tick) {
  using namespace asio::experimental::awaitable_operators;
  using clock = asio::steady_timer::clock_type;
  auto executor = co_await asio::this_coro::executor;
  // Shared because the handlers below hold copies of it and may still run after the loop's frame
  // is gone.
  auto wakeup = std::make_shared<vantrelle::common::Wakeup>();
  alerts.wake_through(wakeup);
  asio::steady_timer timer(executor);
  auto next_tick = clock::now() + tick;
  // Matches no real tick, so the first pass that parks arms the timer.
  auto armed = clock::time_point::min();
  // Told when the reader has made room again; a descriptor of its own to wait on.
  std::optional<asio::posix::stream_descriptor> room;
  if (out.nonblocking()) {
    // The stream descriptor closes what it holds, so it gets a duplicate and the output keeps its
    // own. If dup fails, room stays empty and a blocked write is tried again at the next tick.
    if (int fd = ::dup(out.fd()); fd >= 0) room.emplace(executor, fd);
  }
  bool room_wait = false;
  bool reload_wanted = false;
  std::function<void()> watch_reloads = [&] {
    reloads->async_wait([&, wakeup](boost::system::error_code ec, int) {
      // A cancelled wait must leave before touching the captured locals, which may no longer
      // exist.
      if (ec) return;
      // Only a flag is set, so the reload happens between batches and several signals before the
      // next pass make one reload. A plain bool is enough because this handler and the loop share
      // a strand.
      reload_wanted = true;
      wakeup->notify();
      // One async_wait delivers one signal, so the next has to be asked for.
      watch_reloads();
    });
  };
  if (reloads != nullptr) watch_reloads();
  // Cancelled on every way out, before the frame its handler refers to goes.
  struct CancelOnExit {
    asio::signal_set* signals;
    ~CancelOnExit() {
      boost::system::error_code ignored;
      if (signals != nullptr) signals->cancel(ignored);
    }
  } cancel_reloads{reloads};

  for (;;) {
    if (reload_wanted) {
      reload_wanted = false;
      reload(rules);
    }
    std::size_t taken = 0;
    // The cap lets reloads, ticks and flushes have their turn during a long burst.
    for (; taken < kMaxBatch; ++taken) {
      auto event = alerts.try_receive();
      if (!event) break;
      handle_event(*event, out, rules);
    }
    // A full batch may have left events behind even in a closed channel, so the end counts only
    // when the batch stopped short.
    const bool ended = taken < kMaxBatch && alerts.closed();
    bool write_now = out.per_line() || out.buffer().size() >= journal::Journal::kFlushAt || ended;
    if (clock::now() >= next_tick) {
      // The journal is flushed on the tick whether or not the reader is taking output.
      if (rules.journal != nullptr) rules.journal->flush();
      write_now = true;
      // A late pass does not replay missed ticks: with a 100 ms tick due at 100 and the clock at
      // 350, the next is due at 350, not 200.
      next_tick = std::max(next_tick + tick, clock::now());
    }
    auto state = write_now ? out.flush() : journal::LineOutput::State::Done;
    if (state == journal::LineOutput::State::Closed) co_return PipeEnd::ReaderGone;
    if (state == journal::LineOutput::State::Failed) co_return PipeEnd::WriteFailed;
    const bool blocked = state == journal::LineOutput::State::Blocked;
    // When the source has ended but the pipe is full, the loop stays to deliver the last lines.
    if (ended && !blocked) co_return PipeEnd::SourceEnded;
    // More events may be waiting, so the loop goes round again without parking.
    if (taken == kMaxBatch) continue;

    // room_wait keeps a single wait outstanding, however many passes find the pipe still full.
    if (blocked && room && !room_wait) {
      room_wait = true;
      room->async_wait(asio::posix::stream_descriptor::wait_write,
                       [wakeup, &room_wait](boost::system::error_code ec) {
                         // Destroying room aborts the wait, and room_wait may be gone by then.
                         if (ec == asio::error::operation_aborted) return;
                         room_wait = false;
                         wakeup->notify();
                       });
    }
    // Setting the expiry cancels the pending wait, so it is done once per tick and not on each
    // wake-up.
    if (armed != next_tick) {
      armed = next_tick;
      timer.expires_at(next_tick);
      timer.async_wait([wakeup](boost::system::error_code ec) {
        if (!ec) wakeup->notify();
      });
    }
    if (blocked) {
      // The reader holds the output: only a stop request ends the wait early.
      co_await (wakeup->wait() || shutdown.until_true());
      if (shutdown.current()) co_return PipeEnd::Stopped;
    } else {
      // A stop request is not watched here: it ends the source, the channel closes, and the loop
      // leaves as SourceEnded with its last rows written.
      co_await wakeup->wait();
    }
  }
}

asio::awaitable<int> run_pipe_mode(asio::io_context& ioc, const Args& args, Settings& settings,
                                   JournalStart& start) {
  // A reader that goes is told by EPIPE, not by a signal that ends the program.
  ::signal(SIGPIPE, SIG_IGN);
  write_stderr(
      fmt::format("Starting Orvalen\nConfig: {}\n{}\n", settings.config_path,
                  connection_line(settings, masked_broker_url(settings.config.rabbitmq.url))));
  if (auto missing = missing_connection(args, settings)) {
    write_stderr(ErrorChain(std::move(*missing)).report());
    co_return 1;
  }

  journal::LineOutput out = journal::LineOutput::for_stdout();
  filter::AlertFilter filter(settings.config.filter);
  // Only the filter is asked, not the rules, so old rows are neither recorded again nor offered to
  // the actions. The lines wait in the buffer until pipe_loop first flushes.
  for (const journal::HistoryRecord& record : start.history) {
    if (const auto* row = std::get_if<core::AlertRow>(&record.item)) {
      if (filter.passes(*row)) journal::append_alert_line(out.buffer(), record.received, *row);
    } else {
      journal::append_news_line(out.buffer(), record.received,
                                std::get<core::NewsContext>(record.item));
    }
  }
  start.history.clear();
  actions::ActionRunner action_runner(ioc.get_executor(), settings.config.actions);
  AlertRules rules;
  // The rules point at objects in this coroutine's frame and at the journal in |start|, so these
  // must outlive both the loop and the drain after it.
  rules.filter = &filter;
  rules.actions = &action_runner;
  rules.reload = [&args] { return reload_settings(args); };
  if (start.journal) rules.journal = &*start.journal;

  auto [sender, alerts] = core::make_alert_channel();
  core::ShutdownSender shutdown;
  asio::signal_set signals(ioc);
  watch_stop_signals(ioc, signals, shutdown);
  // SIGUSR1 is watched from before the source starts (its default ends the program), on
  // the strand the loop will run on, so its handler and the loop never run at once.
  auto loop_strand = vantrelle::common::make_task_strand(ioc);
  asio::signal_set reloads(loop_strand);
  boost::system::error_code reload_error;
  reloads.add(SIGUSR1, reload_error);
  // Not fatal: the loop is given a null set below and runs without reloads.
  if (reload_error) tui_log().error("Failed to listen for SIGUSR1: {}", reload_error.message());

  auto source_failure = std::make_shared<SourceFailure>();
  auto started =
      co_await start_source(ioc, settings, std::move(sender), core::ShutdownReceiver(shutdown),
                            source_failure, std::make_shared<core::SourceActivity>());
  if (!started) {
    write_stderr(started.error().report());
    if (auto missing = missing_broker_url(args, settings)) write_stderr("\n" + *missing + "\n");
    co_return 1;
  }

  core::ShutdownReceiver stop(shutdown);
  const PipeEnd end =
      co_await asio::co_spawn(loop_strand,
                              pipe_loop(alerts, out, rules, reload_error ? nullptr : &reloads, stop,
                                        tick_period(settings.config.display.update_interval_ms)),
                              asio::use_awaitable);
  // Needed also when the reader went or a write failed, as the source is then still running and
  // the drain below would not end.
  shutdown.send(true);
  // The source ends once it sees the signal; what it still sends is recorded.
  for (;;) {
    auto left = co_await alerts.receive();
    if (!left) break;
    // Gives handle_event somewhere to put its lines; they are dropped with it each round, since no
    // flush is asked for.
    journal::LineOutput none(-1, false, false, false);
    handle_event(*left, none, rules);
  }
  if (rules.journal != nullptr) rules.journal->flush();
  boost::system::error_code ignored;
  // A signal wait left pending would keep the io_context from running out of work.
  signals.cancel(ignored);
  if (end == PipeEnd::WriteFailed) {
    write_stderr(ErrorChain(out.error()).context("Failed to write standard output").report());
    co_return 1;
  }
  // Looked at after the drain, so a failure during shutdown counts too; a failed write takes
  // precedence over it.
  if (auto failed = source_failure->take()) {
    write_stderr(failed->report());
    co_return 1;
  }
  co_return 0;
}

}  // namespace orvalen::app

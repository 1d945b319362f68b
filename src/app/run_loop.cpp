#include "app/run_loop.h"

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <random>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "journal/journal_line.h"
#include "types/date_time.h"

namespace orvalen::app {

namespace asio = boost::asio;

void apply_news_context(display::AlertDisplay& display, const core::NewsContext& news) {
  if (!news.has_breaking_news) return;
  std::string_view headline = "Breaking news available";
  std::optional<std::string> time;
  if (!news.articles.empty()) {
    headline = news.articles.front().headline;
    time = format_rfc3339_utc(news.articles.front().article_time);
  }
  display.apply_news(news.symbol, headline, time, news.keywords, news.news_sentiment);
}

namespace {

enum class Step { Continue, Quit, Closed };

void handle_row(display::AlertDisplay& display, core::AlertRow row, AlertRules* rules) {
  bool ring = false;
  if (rules != nullptr && !rules->admit(row, ring)) return;
  display.add_alert(std::move(row), ring);
}

// Reads the configuration again and applies what may change; the outcome goes to the
// footer.
void reload(display::AlertDisplay& display, AlertRules& rules) {
  auto loaded = rules.reload();
  if (!loaded) {
    display.set_notice(display::StatusTone::Bad, "Config not reloaded: " + loaded.error());
    return;
  }
  LiveSettings live = std::move(loaded).value();
  rules.apply(live);
  display.set_highlight_symbols(live.highlight_symbols);
  display.set_notice(display::StatusTone::Good, "Config reloaded");
}

template <class Item>
void record(AlertRules* rules, const Item& item) {
  if (rules != nullptr) rules->record(item, journal::now());
}

void handle_event(display::AlertDisplay& display, core::ConsumerEvent& event,
                  ConnectionStatus* status, AlertRules* rules) {
  if (auto* evaluated = std::get_if<core::event::Evaluated>(&event)) {
    core::AlertRow derived = core::AlertRow::from_evaluated(evaluated->alert);
    record(rules, derived);
    handle_row(display, std::move(derived), rules);
  } else if (auto* row = std::get_if<core::event::Row>(&event)) {
    record(rules, row->row);
    handle_row(display, std::move(row->row), rules);
  } else if (auto* news = std::get_if<core::event::News>(&event)) {
    record(rules, news->news);
    apply_news_context(display, news->news);
  } else if (status != nullptr) {
    status->on_event(event, ConnectionStatus::Clock::now());
  }
}

// A burst's backlog is freed in pieces that lie between rows the display keeps, so
// the allocator holds on to it; handed back once the loop has caught up, an all-day
// run stays flat instead of stepping up with each burst.
constexpr std::size_t kEventsBetweenTrims = 4096;

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// A key other than quit, or a new size. Returns true for Ctrl+Z when the loop can
// suspend: that is up to the loop, which waits for the terminal first.
bool handle_terminal_event(display::AlertDisplay& display, const TerminalEvent& event,
                           const TerminalHooks* hooks) {
  using display::Command;
  if (event.resized) {
    // The next frame clears what the old geometry left before drawing.
    display.set_terminal_size(*event.resized);
    display.render();
    return false;
  }
  switch (event.command) {
    case Command::Redraw:
      display.redraw();
      return false;
    case Command::Suspend:
      return hooks != nullptr && hooks->suspend;
    default:
      // Any key closes the help, unbound ones too.
      if (display.apply(event.command)) display.render();
      return false;
  }
}

// |at| + |step|, held at the clock's end instead of wrapping past it.
asio::steady_timer::time_point saturating_add(asio::steady_timer::time_point at,
                                              asio::steady_timer::duration step) {
  using time_point = asio::steady_timer::time_point;
  if (step > time_point::max() - at) return time_point::max();
  return at + step;
}

}  // namespace

asio::steady_timer::duration tick_period(std::uint64_t milliseconds) {
  using duration = asio::steady_timer::duration;
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::milliseconds>(duration::max()).count();
  if (milliseconds >= static_cast<std::uint64_t>(kLongest)) return duration::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds));
}

asio::awaitable<LoopEnd> run_loop(display::AlertDisplay& display, core::AlertReceiver& alerts,
                                  TerminalReceiver& terminal, const core::ShutdownSender& shutdown,
                                  asio::steady_timer::duration tick, ConnectionStatus* status,
                                  display::FrameWriter* writer, const TerminalHooks* hooks,
                                  AlertRules* rules) {
  using clock = asio::steady_timer::clock_type;
  // The alert channel, the key channel, the tick timer and the terminal taking more
  // all wake the loop through this one wake-up, so a pass parks once, with no group
  // of waits.
  auto wakeup = std::make_shared<vantrelle::common::Wakeup>();
  alerts.wake_through(wakeup);
  terminal.wake_through(wakeup);
  if (writer != nullptr) writer->wake_through(wakeup);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = clock::now();  // the first tick fires at once
  auto armed = clock::time_point::min();
  // A frame asked for within kMinFramePeriod of the last one waits for the rest of
  // that period, so a burst arriving alert by alert still draws once per period.
  auto last_frame = clock::time_point::min();
  auto frame_due = clock::time_point::max();
  std::minstd_rand random(std::random_device{}());
  std::array<int, 3> order = {0, 1, 2};
  bool terminal_open = true;
  std::size_t events_since_trim = 0;

  auto show_status = [&](clock::time_point now) {
    status->update(now);
    display.set_status(status->tone(), status->text());
  };
  // Set before anything can draw: an alert may come before the first tick.
  if (status != nullptr) show_status(clock::now());

  // Until when the footer shows a reload's outcome.
  std::optional<clock::time_point> notice_until;

  // Events handled since the last trim, as seen by the previous tick.
  std::size_t events_at_last_tick = 0;
  auto on_tick = [&] {
    if (status != nullptr) show_status(clock::now());
    if (notice_until && clock::now() >= *notice_until) {
      display.set_notice(display::StatusTone::Good, "");
      notice_until.reset();
    }
    display.render();
    if (rules != nullptr && rules->journal != nullptr) rules->journal->flush();
    // A whole tick without events after some: the feed has gone quiet, so whatever a
    // backlog left behind is handed back now, even when it never reached a trim's
    // worth of events at once (bursts drained in pieces under load).
    if (events_since_trim > 0 && events_since_trim == events_at_last_tick) {
      release_free_memory();
      events_since_trim = 0;
    }
    events_at_last_tick = events_since_trim;
    auto now = clock::now();
    next_tick = saturating_add(next_tick, tick);
    if (next_tick <= now) next_tick = saturating_add(now, tick);
  };
  // Whatever alerts wait, up to a batch; true when any was there or the channel closed.
  auto take_alerts = [&](Step& step) {
    std::size_t taken = 0;
    for (; taken < kMaxBatch; ++taken) {
      auto event = alerts.try_receive();
      if (!event) break;
      handle_event(display, *event, status, rules);
    }
    events_since_trim += taken;
    if (taken < kMaxBatch && alerts.closed()) step = Step::Closed;
    return taken > 0 || step == Step::Closed;
  };
  bool suspend_wanted = false;
  auto take_keys = [&](Step& step) {
    bool any = false;
    while (auto event = terminal.try_receive()) {
      any = true;
      if (event->quit || event->command == display::Command::Quit) {
        shutdown.send(true);
        step = Step::Quit;
        return true;
      }
      if (event->command == display::Command::Reload && rules != nullptr && rules->reload) {
        // The file is small and local: read on the loop, it holds the loop for well
        // under a frame, and the rules change between two rows, never during one.
        reload(display, *rules);
        notice_until = clock::now() + kNoticeTime;
        (void)display.apply(event->command);  // closes the help, as any key does
        display.render();
        continue;
      }
      // The keys after Ctrl+Z are for the program once it is continued.
      if (handle_terminal_event(display, *event, hooks)) {
        suspend_wanted = true;
        return true;
      }
    }
    // No more key events once it closes; the other branches go on.
    if (terminal.closed()) terminal_open = false;
    return any;
  };

  for (;;) {
    // Whatever is ready already, looked at in a random order, then drawn once.
    std::shuffle(order.begin(), order.end(), random);
    Step step = Step::Continue;
    bool handled = false;
    display.begin_batch();
    // One clock read for the pass: in a burst the loop passes about twice per alert.
    const auto pass_start = clock::now();
    if (pass_start >= frame_due) handled = true;
    for (int branch : order) {
      if (branch == 0 && pass_start >= next_tick) {
        on_tick();
        handled = true;
      } else if (branch == 1) {
        handled |= take_alerts(step);
      } else if (branch == 2 && terminal_open) {
        handled |= take_keys(step);
      }
      if (step != Step::Continue || suspend_wanted) break;
    }
    if (suspend_wanted && step == Step::Continue) {
      suspend_wanted = false;
      // The box is erased and the terminal has taken it (or had its chance) before the
      // mode is given back; once continued, the box is drawn where the cursor is then.
      display.clear();
      if (writer != nullptr) co_await writer->finish(clock::now() + kSuspendGrace);
      hooks->suspend();
      if (hooks->size) {
        if (auto size = hooks->size()) display.set_terminal_size(*size);
      }
      display.render();
    }
    // The bells of this batch are out already; its one frame follows them, unless the
    // last frame is too recent: then the batch goes on until the period is over.
    if (step != Step::Continue) {
      display.end_batch();
    } else if (display.redraw_wanted()) {
      auto now = clock::now();
      if (last_frame == clock::time_point::min() || now - last_frame >= kMinFramePeriod) {
        display.end_batch();
        last_frame = now;
        frame_due = clock::time_point::max();
      } else {
        frame_due = last_frame + kMinFramePeriod;
      }
    }
    if (writer != nullptr) writer->resume();
    if (step == Step::Quit) co_return LoopEnd::Quit;
    if (step == Step::Closed) co_return LoopEnd::ChannelClosed;
    if (handled) continue;

    // Nothing is ready: whatever backlog there was is gone.
    if (events_since_trim >= kEventsBetweenTrims) {
      release_free_memory();
      events_since_trim = 0;
      events_at_last_tick = 0;
    }
    // The timer is armed once per tick (or held-back frame), not once per wait.
    auto wake_at = std::min(next_tick, frame_due);
    if (armed != wake_at && wake_at != clock::time_point::max()) {
      armed = wake_at;
      timer.expires_at(wake_at);
      // The timer's handler runs on the loop's own executor: the loop resumes inside it.
      timer.async_wait([wakeup](boost::system::error_code ec) {
        if (!ec) wakeup->notify_here();
      });
    }
    co_await wakeup->wait();
  }
}

}  // namespace orvalen::app

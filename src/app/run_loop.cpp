#include "app/run_loop.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "types/date_time.h"

namespace orvalen::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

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

Step handle_event(display::AlertDisplay& display, core::ConsumerEvent& event) {
  if (auto* evaluated = std::get_if<core::event::Evaluated>(&event)) {
    display.add_alert(core::AlertRow::from_evaluated(evaluated->alert));
  } else if (auto* row = std::get_if<core::event::Row>(&event)) {
    display.add_alert(std::move(row->row));
  } else if (auto* news = std::get_if<core::event::News>(&event)) {
    apply_news_context(display, news->news);
  }
  return Step::Continue;
}

}  // namespace

asio::awaitable<LoopEnd> run_loop(display::AlertDisplay& display, core::AlertReceiver& alerts,
                                  TerminalReceiver& terminal, const core::ShutdownSender& shutdown,
                                  std::chrono::milliseconds tick) {
  using clock = asio::steady_timer::clock_type;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = clock::now();  // the first tick fires at once
  std::minstd_rand random(std::random_device{}());
  std::array<int, 3> order = {0, 1, 2};
  bool terminal_open = true;

  auto on_tick = [&] {
    display.render();
    next_tick += tick;
    if (auto now = clock::now(); next_tick <= now) next_tick = now + tick;
  };
  auto on_terminal = [&](const TerminalEvent& event) {
    if (!event.quit) return Step::Continue;
    shutdown.send(true);
    return Step::Quit;
  };

  for (;;) {
    // Whatever is ready already, looked at in a random order.
    std::shuffle(order.begin(), order.end(), random);
    Step step = Step::Continue;
    bool handled = false;
    for (int branch : order) {
      if (branch == 0 && clock::now() >= next_tick) {
        on_tick();
        handled = true;
      } else if (branch == 1) {
        if (auto event = alerts.try_receive()) {
          step = handle_event(display, *event);
          handled = true;
        } else if (alerts.closed()) {
          step = Step::Closed;
          handled = true;
        }
      } else if (branch == 2 && terminal_open) {
        if (auto event = terminal.try_receive()) {
          step = on_terminal(*event);
          handled = true;
        } else if (terminal.closed()) {
          terminal_open = false;  // no more key events; the other branches go on
        }
      }
      if (handled) break;
    }

    if (!handled) {
      // Only readiness is raced; the item is taken on the next pass, so a branch
      // that loses the race loses nothing.
      timer.expires_at(next_tick);
      if (terminal_open) {
        co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || alerts.wait_ready() ||
                  terminal.wait_ready());
      } else {
        co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || alerts.wait_ready());
      }
      continue;
    }

    if (step == Step::Quit) co_return LoopEnd::Quit;
    if (step == Step::Closed) co_return LoopEnd::ChannelClosed;
  }
}

}  // namespace orvalen::app

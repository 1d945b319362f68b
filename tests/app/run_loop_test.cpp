#include "app/run_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <limits>
#include <optional>

#include "display/display_test_support.h"

namespace orvalen::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using display::testing::TestDisplay;

core::NewsContext breaking_news(std::string symbol, std::string headline) {
  core::NewsContext news;
  news.symbol = std::move(symbol);
  news.has_breaking_news = true;
  core::NewsContextArticle article;
  article.headline = std::move(headline);
  news.articles.push_back(std::move(article));
  news.keywords = {"fda"};
  return news;
}

// A source, a terminal and the run loop on one runtime, as the program wires them.
struct LoopFixture : ::testing::Test {
  LoopFixture() {
    auto [alert_tx, alert_rx] = core::make_alert_channel();
    alert_sender.emplace(std::move(alert_tx));
    alert_receiver.emplace(std::move(alert_rx));
    auto [key_tx, key_rx] = core::make_channel<TerminalEvent>();
    key_sender.emplace(std::move(key_tx));
    key_receiver.emplace(std::move(key_rx));
  }

  void run_loop_to_end() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          end = co_await run_loop(*screen, *alert_receiver, *key_receiver, shutdown, tick);
        },
        asio::detached);
    io.run_for(10s);
  }

  bool shutdown_raised() const { return core::ShutdownReceiver(shutdown).current(); }

  asio::io_context io;
  TestDisplay screen{display::testing::config(5, display::DisplayMode::Standard)};
  std::optional<core::AlertSender> alert_sender;
  std::optional<core::AlertReceiver> alert_receiver;
  std::optional<core::ChannelSender<TerminalEvent>> key_sender;
  std::optional<TerminalReceiver> key_receiver;
  core::ShutdownSender shutdown;
  asio::steady_timer::duration tick = 10ms;
  std::optional<LoopEnd> end;
};

TEST_F(LoopFixture, DrawsRowsAndNewsThenEndsWhenTheSourceCloses) {
  // The source sends its events over time and then ends, closing the channel.
  asio::co_spawn(
      io,
      [this]() -> asio::awaitable<void> {
        asio::steady_timer pause(io);
        alert_sender->send(core::event::Connected{});
        alert_sender->send(core::event::Row{display::testing::sample_row("AAPL")});
        pause.expires_after(30ms);
        co_await pause.async_wait(asio::use_awaitable);
        alert_sender->send(core::event::Row{display::testing::sample_row("TSLA")});
        alert_sender->send(core::event::News{breaking_news("AAPL", "FDA approves new device")});
        alert_sender->send(core::event::Disconnected{});
        pause.expires_after(30ms);
        co_await pause.async_wait(asio::use_awaitable);
        alert_sender.reset();
      },
      asio::detached);
  run_loop_to_end();

  ASSERT_EQ(end, LoopEnd::ChannelClosed);
  ASSERT_EQ(screen->size(), 2u);
  EXPECT_EQ(screen->row(0).symbol, "TSLA");
  EXPECT_EQ(screen->row(1).symbol, "AAPL");
  EXPECT_EQ(screen->row(1).headline(), "FDA approves new device");
  EXPECT_TRUE(screen->row(1).has_breaking_news);
  EXPECT_FALSE(screen->row(0).headline().has_value());
  EXPECT_FALSE(shutdown_raised());

  // The last frame drawn is exactly what a fresh render of the same list gives.
  std::string drawn = screen.out->take();
  screen->render();
  std::string fresh = screen.out->take();
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(drawn.rfind(fresh), std::string::npos);
}

TEST_F(LoopFixture, NewsWithoutBreakingNewsChangesNothing) {
  alert_sender->send(core::event::Row{display::testing::sample_row("AAPL")});
  auto quiet = breaking_news("AAPL", "Old story");
  quiet.has_breaking_news = false;
  alert_sender->send(core::event::News{quiet});
  alert_sender.reset();
  run_loop_to_end();

  ASSERT_EQ(end, LoopEnd::ChannelClosed);
  ASSERT_EQ(screen->size(), 1u);
  EXPECT_FALSE(screen->row(0).headline().has_value());
}

TEST_F(LoopFixture, QuitKeyRaisesTheShutdownSignalAndTheSourceStops) {
  bool source_stopped = false;
  core::ShutdownReceiver source_view(shutdown);
  asio::co_spawn(
      io,
      [&, this]() -> asio::awaitable<void> {
        alert_sender->send(core::event::Row{display::testing::sample_row()});
        co_await source_view.until_true();
        alert_sender.reset();
        source_stopped = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [this]() -> asio::awaitable<void> {
        asio::steady_timer pause(io, 50ms);
        co_await pause.async_wait(asio::use_awaitable);
        key_sender->send(TerminalEvent{false});  // not a quit key
        key_sender->send(TerminalEvent{true});
      },
      asio::detached);
  run_loop_to_end();

  ASSERT_EQ(end, LoopEnd::Quit);
  EXPECT_TRUE(shutdown_raised());
  EXPECT_TRUE(source_stopped);
  EXPECT_EQ(screen->size(), 1u);
}

TEST_F(LoopFixture, AFloodOfAlertsStarvesNeitherTheKeysNorTheTick) {
  for (int i = 0; i < 20000; ++i) {
    alert_sender->send(core::event::Row{display::testing::sample_row("FLOOD")});
  }
  key_sender->send(TerminalEvent{true});
  run_loop_to_end();

  ASSERT_EQ(end, LoopEnd::Quit);
  // The quit key was taken long before the queue ran dry.
  EXPECT_TRUE(alert_receiver->try_receive().has_value());
}

TEST_F(LoopFixture, ClosedTerminalLeavesTheLoopRunningOnAlerts) {
  key_sender.reset();
  asio::co_spawn(
      io,
      [this]() -> asio::awaitable<void> {
        asio::steady_timer pause(io, 40ms);
        co_await pause.async_wait(asio::use_awaitable);
        alert_sender->send(core::event::Row{display::testing::sample_row()});
        alert_sender.reset();
      },
      asio::detached);
  run_loop_to_end();

  ASSERT_EQ(end, LoopEnd::ChannelClosed);
  EXPECT_EQ(screen->size(), 1u);
}

// An interval too long for the clock draws the first frame and no other: it must
// not wrap around into a deadline that is always due.
TEST_F(LoopFixture, AnIntervalTooLongForTheClockDrawsOnlyTheFirstFrame) {
  screen->render();
  const std::size_t frame = screen.out->take().size();
  ASSERT_GT(frame, 0u);
  for (std::uint64_t ms : {std::uint64_t{9'223'372'036'000ull}, std::uint64_t{1'000'000'000'000ull},
                           std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max() - 1}) {
    SCOPED_TRACE(ms);
    tick = tick_period(ms);
    end.reset();
    io.restart();
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          asio::steady_timer pause(io, 100ms);
          co_await pause.async_wait(asio::use_awaitable);
          key_sender->send(TerminalEvent{true});
        },
        asio::detached);
    run_loop_to_end();
    ASSERT_EQ(end, LoopEnd::Quit);
    EXPECT_EQ(screen.out->take().size(), frame);
  }
}

// A connection event moves the state at once, but the display hears of it, and
// draws it, only on a tick.
TEST_F(LoopFixture, TheConnectionStateReachesTheDisplayOnTicksOnly) {
  for (auto period : {asio::steady_timer::duration(1h), asio::steady_timer::duration(10ms)}) {
    SCOPED_TRACE(period.count());
    tick = period;
    end.reset();
    io.restart();
    screen.out->take();
    std::size_t writes = screen.out->writes();
    ConnectionStatus status(60, nullptr, ConnectionStatus::Clock::now());
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          asio::steady_timer pause(io, 30ms);
          co_await pause.async_wait(asio::use_awaitable);
          alert_sender->send(core::event::Connected{});
          pause.expires_after(50ms);
          co_await pause.async_wait(asio::use_awaitable);
          key_sender->send(TerminalEvent{true});
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&, this]() -> asio::awaitable<void> {
          end = co_await run_loop(*screen, *alert_receiver, *key_receiver, shutdown, tick, &status);
        },
        asio::detached);
    io.run_for(10s);
    ASSERT_EQ(end, LoopEnd::Quit);
    if (period == asio::steady_timer::duration(1h)) {
      // Only the first tick drew; the event alone drew nothing.
      EXPECT_EQ(screen.out->writes() - writes, 1u);
      EXPECT_EQ(screen->status_text(), "connecting");
    } else {
      EXPECT_EQ(screen->status_text(), "live");
    }
  }
}

}  // namespace
}  // namespace orvalen::app

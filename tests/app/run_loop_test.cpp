/*
 * Runs run_loop on one io_context and checks how it ends, what it draws and when. LoopFixture owns
 * both ends of an alert channel and a key channel; a test queues events or spawns a coroutine that
 * sends them over time, runs the loop under a 10 s cap, then looks at the end reason, the rows and
 * the bytes written. Dropping the alert sender ends the loop with ChannelClosed, a quit key with
 * Quit. RulesFixture adds a watchlist, actions and a reload callback. Everything shares the thread
 * that calls run_for, so a coroutine lets the loop proceed only by suspending.
 */
#include "app/run_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "display/display_test_support.h"

namespace orvalen::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using display::testing::TestDisplay;

// Sets both the flag and an article, so a test can clear the flag alone and show that the flag,
// not the presence of an article, decides whether the news is applied.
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
  // The channel ends move into optionals because tests have to destroy one side early: resetting a
  // sender is how a test closes its channel.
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
    // run_for returns as soon as no work is left, so 10 s is a ceiling and not the usual running
    // time.
    io.run_for(10s);
  }

  bool shutdown_raised() const { return core::ShutdownReceiver(shutdown).current(); }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the display
  // and the channel ends below it.
  asio::io_context io;
  TestDisplay screen{display::testing::config(5, display::DisplayMode::Standard)};
  std::optional<core::AlertSender> alert_sender;
  std::optional<core::AlertReceiver> alert_receiver;
  std::optional<core::ChannelSender<TerminalEvent>> key_sender;
  std::optional<TerminalReceiver> key_receiver;
  core::ShutdownSender shutdown;
  // Tests that count frames raise this to an hour, which leaves the first tick as the only one
  // that falls within the run.
  asio::steady_timer::duration tick = 10ms;
  // Empty until a run_loop coroutine returns. An empty optional equals no LoopEnd, so a loop still
  // running when the time is up fails the test's comparison instead of hanging it.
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
        // Three ticks' worth of waiting lets the loop take the first row before TSLA and the news
        // are sent.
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
  // The newest row comes first, so TSLA stands at 0. The news names AAPL and has to reach the row
  // at 1, not simply the newest one.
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
  // An empty string is found in any text, so without this check an empty frame would let the next
  // one pass.
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(drawn.rfind(fresh), std::string::npos);
}

TEST_F(LoopFixture, NewsWithoutBreakingNewsChangesNothing) {
  alert_sender->send(core::event::Row{display::testing::sample_row("AAPL")});
  auto quiet = breaking_news("AAPL", "Old story");
  quiet.has_breaking_news = false;
  alert_sender->send(core::event::News{quiet});
  // Both events are queued and the sender is gone before the loop starts. The loop has to work
  // through what the channel still holds before it reports the close, or the row counted below
  // would be lost.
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
        // Suspends the source until the loop raises the signal. The flag set afterwards shows that
        // the source was resumed and ran to its end, not merely that the loop returned.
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

// All 20000 rows and the quit key are queued before the loop starts, and the alert sender stays
// open, so the channel can't close. An alert still waiting afterwards shows that the key didn't
// have to wait for the queue to empty.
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

TEST_F(LoopFixture, KeysReachTheViewAndANewSizeFitsTheBox) {
  using display::Command;
  alert_sender->send(core::event::Row{display::testing::sample_row("ALFA")});
  alert_sender->send(core::event::Row{display::testing::sample_row("BRVO")});
  asio::co_spawn(
      io,
      [this]() -> asio::awaitable<void> {
        asio::steady_timer pause(io, 50ms);
        co_await pause.async_wait(asio::use_awaitable);
        // The keys share one channel, so they are handled in the order sent. Older moves the top
        // row from 0 to 1, the pause stays on, and the help that ToggleHelp opens is closed by the
        // key after it, which is why the view ends paused but without help.
        key_sender->send(TerminalEvent::key(Command::Older));
        key_sender->send(TerminalEvent::key(Command::TogglePause));
        key_sender->send(TerminalEvent::key(Command::Redraw));
        key_sender->send(TerminalEvent::resize({80, 9}));
        key_sender->send(TerminalEvent::key(Command::ToggleHelp));
        key_sender->send(TerminalEvent::key(Command::None));  // any key closes the help
        key_sender->send(TerminalEvent::key(Command::Quit));
      },
      asio::detached);
  run_loop_to_end();

  ASSERT_EQ(end, LoopEnd::Quit);
  EXPECT_EQ(screen->view().top(), 1u);
  EXPECT_TRUE(screen->view().paused());
  EXPECT_FALSE(screen->view().help());
  EXPECT_EQ(screen->terminal_size(), (display::TerminalSize{80, 9}));
  EXPECT_EQ(screen->rows_on_screen(), 2u);
}

TEST_F(LoopFixture, CtrlZErasesTheBoxBeforeSuspendingAndDrawsItOnceContinued) {
  std::string at_suspend;
  int suspends = 0;
  // The first hook is called in place of really stopping the process, and the second supplies the
  // terminal size once the loop continues.
  TerminalHooks hooks{[&] {
                        ++suspends;
                        // Taking the output here splits it in two: at_suspend holds what was
                        // written up to the stop, and the display's output afterwards holds only
                        // what was drawn after it.
                        at_suspend = screen.out->take();
                      },
                      [] {
                        return std::optional<display::TerminalSize>({102, 40});
                      }};
  alert_sender->send(core::event::Row{display::testing::sample_row("ALFA")});
  asio::co_spawn(
      io,
      [this]() -> asio::awaitable<void> {
        asio::steady_timer pause(io, 50ms);
        co_await pause.async_wait(asio::use_awaitable);
        key_sender->send(TerminalEvent::key(display::Command::Suspend));
        // Leaves time to return from the suspend hook and redraw before the quit key arrives.
        pause.expires_after(50ms);
        co_await pause.async_wait(asio::use_awaitable);
        key_sender->send(TerminalEvent{true});
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        end = co_await run_loop(*screen, *alert_receiver, *key_receiver, shutdown, tick, nullptr,
                                nullptr, &hooks);
      },
      asio::detached);
  io.run_for(10s);

  ASSERT_EQ(end, LoopEnd::Quit);
  EXPECT_EQ(suspends, 1);
  // What was written last before the stop erases every line of the box (14 of them).
  auto footer = at_suspend.rfind("┘");
  ASSERT_NE(footer, std::string::npos) << at_suspend;
  // The last bottom-right corner ends the last complete box, so what follows it is the erasing
  // alone. A top-left corner in that part would mean that another box was drawn before the stop.
  std::string erase = at_suspend.substr(footer);
  EXPECT_EQ(erase.find("┌"), std::string::npos);
  std::size_t cleared = 0;
  // Counts the sequences that clear to the end of a line, one of which is expected for each line
  // of the box.
  for (auto at = erase.find("\x1b[K"); at != std::string::npos; at = erase.find("\x1b[K", at + 1)) {
    ++cleared;
  }
  // The height is read after the loop has ended, so the check also relies on the box being as tall
  // in the 102 by 40 terminal as it was before the stop.
  EXPECT_EQ(cleared, screen->box_height());
  // Continued: the size is read again and the box drawn anew.
  EXPECT_EQ(screen->terminal_size(), (display::TerminalSize{102, 40}));
  // The output was emptied at the stop, so finding the row here means that it was drawn again.
  EXPECT_NE(screen.out->text().find("ALFA"), std::string::npos);
}

// run_loop_to_end passes no hooks. The suspend key then has to be skipped without ending the loop
// or keeping it from the quit key behind it.
TEST_F(LoopFixture, CtrlZWithoutAWayToSuspendIsIgnored) {
  key_sender->send(TerminalEvent::key(display::Command::Suspend));
  key_sender->send(TerminalEvent{true});
  run_loop_to_end();
  ASSERT_EQ(end, LoopEnd::Quit);
}

TEST_F(LoopFixture, ClosedTerminalLeavesTheLoopRunningOnAlerts) {
  // Closed before the loop starts, so the loop meets a finished key channel at once. It must
  // neither end on that nor stop listening for the alert that comes 40 ms later.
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

// Frames drawn into |out|: each redraw begins by moving the cursor up over the box.
std::size_t frames_in(std::string_view out) {
  std::size_t n = 0;
  for (std::size_t at = out.find("\x1b["); at != std::string_view::npos;
       at = out.find("\x1b[", at + 1)) {
    // Skips the escape character and the bracket, then runs over the digits. For "\x1b[14A" at
    // position 0 the digits start at 2 and end is 4, where the 'A' makes it a frame. "\x1b[K" has
    // no digits, so end stays at 2 and it isn't counted; "\x1b[7m" ends in the wrong letter.
    std::size_t end = out.find_first_not_of("0123456789", at + 2);
    if (end != std::string_view::npos && end > at + 2 && out[end] == 'A') ++n;
  }
  return n;
}

// A burst already waiting is one batch: every tier-A row rings first, then one frame
// shows the newest state, the very frame a redraw after each alert would end on.
TEST_F(LoopFixture, ABurstAlreadyWaitingDrawsOneFrameAfterEveryBell) {
  auto c = display::testing::config(5, display::DisplayMode::Standard);
  c.audio_alerts = true;
  // A display of its own, because the fixture's was already built without audio alerts.
  TestDisplay loud(c);
  std::size_t tier_a = 0;
  for (int i = 0; i < 300; ++i) {
    auto row = display::testing::sample_row("S" + std::to_string(i));
    // Every third row from 0 to 297 is tier A, so 100 of the 300 rows should ring.
    row.tier = i % 3 == 0 ? QualityTier::A : QualityTier::B;
    tier_a += row.tier == QualityTier::A;
    alert_sender->send(core::event::Row{std::move(row)});
  }
  alert_sender->send(core::event::News{breaking_news("S299", "Late news")});
  alert_sender.reset();
  // Keeps a second tick from adding a frame. The 300 rows and the news make 301 events, and they
  // can share one frame only while kMaxBatch is large enough to take them together.
  tick = 1h;
  asio::co_spawn(
      io,
      [&, this]() -> asio::awaitable<void> {
        end = co_await run_loop(*loud, *alert_receiver, *key_receiver, shutdown, tick);
      },
      asio::detached);
  io.run_for(10s);
  ASSERT_EQ(end, LoopEnd::ChannelClosed);

  std::string drawn = loud.out->take();
  loud->render();
  std::string fresh = loud.out->take();
  // Comparing the whole output, not searching it, also rules out a bell after the frame or between
  // two parts of it.
  EXPECT_EQ(drawn, std::string(tier_a, '\a') + fresh);
  EXPECT_EQ(frames_in(drawn), 1u);
  // Shows that the frame compared above includes the news, which was queued last and belongs to
  // S299, the newest row.
  EXPECT_NE(fresh.find("Late news"), std::string::npos);
}

// Alerts that come one at a time are each their own batch: a frame per alert.
TEST_F(LoopFixture, AlertsThatComeOneAtATimeDrawAFrameEach) {
  tick = 1h;
  // A constexpr constant, so the lambda below can use it without capturing it.
  constexpr std::size_t kAlerts = 20;
  asio::co_spawn(
      io,
      [this]() -> asio::awaitable<void> {
        asio::steady_timer pause(io);
        // Flushes serve as the signal that a frame is out. At i = 0 the source waits for the first
        // tick's frame and sends the first alert; at i = 1 it waits for the second flush, and so
        // on. The extra turn at i = 20 sends nothing: it waits for flush 21, the last alert's
        // frame, before the channel closes.
        for (std::size_t i = 0; i <= kAlerts; ++i) {
          // Each waits until the loop has drawn everything before it.
          while (screen.out->flushes() < i + 1) {
            pause.expires_after(1ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
          if (i < kAlerts) alert_sender->send(core::event::Row{display::testing::sample_row()});
        }
        alert_sender.reset();
      },
      asio::detached);
  run_loop_to_end();
  ASSERT_EQ(end, LoopEnd::ChannelClosed);
  // The alerts are identical samples, yet each one is held as a row of its own.
  EXPECT_EQ(screen->size(), kAlerts);
  // The first tick's frame, then one per alert.
  EXPECT_EQ(frames_in(screen.out->text()), kAlerts + 1);
}

// The keys wait for one batch at most, however long the burst behind it.
TEST_F(LoopFixture, AQuitKeyWaitsForOneBatchAtMost) {
  // Three full batches, so that at least two must remain when the loop takes no more than one
  // before it sees the quit key.
  constexpr std::size_t kBurst = 3 * kMaxBatch;
  for (std::size_t i = 0; i < kBurst; ++i) {
    alert_sender->send(core::event::Row{display::testing::sample_row("FLOOD")});
  }
  key_sender->send(TerminalEvent{true});
  run_loop_to_end();
  ASSERT_EQ(end, LoopEnd::Quit);
  // Emptying the channel by hand counts what the loop left. The sender is still open, so the count
  // ends when nothing is waiting, not on a close.
  std::size_t left = 0;
  while (alert_receiver->try_receive()) ++left;
  EXPECT_GE(left, kBurst - kMaxBatch);
  EXPECT_LE(frames_in(screen.out->text()), 1u);
}

// A terminal whose reader stopped: the loop still takes every alert as it comes and
// ends when the source does; once the reader reads again it gets whole frames, the
// last of them the newest state.
TEST_F(LoopFixture, AStoppedReaderDoesNotHoldTheLoop) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Raw mode turns off output processing. Otherwise the terminal could turn "\n" into "\r\n", and
  // the byte comparisons below would fail.
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  // Opens the slave side a second time by its path. O_NONBLOCK belongs to this new open
  // description, so a full terminal refuses the write instead of blocking the thread, and O_NOCTTY
  // keeps the terminal from becoming the test's controlling one.
  auto writer = std::make_unique<display::FrameWriter>(
      io.get_executor(),
      display::UniqueFd(::open(::ptsname(master), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)));
  // The display takes ownership of the writer next. This plain pointer stays usable because the
  // display lives until the test ends.
  display::FrameWriter* frames = writer.get();
  auto created =
      display::AlertDisplay::create(display::testing::config(5, display::DisplayMode::Standard),
                                    std::move(writer), display::testing::fixed_now);
  ASSERT_TRUE(created);
  display::AlertDisplay& shown = *created;

  constexpr int kAlerts = 2000;
  asio::co_spawn(
      io,
      [this]() -> asio::awaitable<void> {
        asio::steady_timer pause(io);
        for (int i = 0; i < kAlerts; ++i) {
          alert_sender->send(
              core::event::Row{display::testing::sample_row("Z" + std::to_string(i))});
          // Now and then the loop gets a pass of its own, and draws.
          if (i % 20 == 0) {
            pause.expires_after(1ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
        }
        alert_sender.reset();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&, this]() -> asio::awaitable<void> {
        end = co_await run_loop(shown, *alert_receiver, *key_receiver, shutdown, tick, nullptr,
                                frames);
        io.stop();  // the writer's wait for the terminal would keep the runtime going
      },
      asio::detached);
  io.run_for(10s);
  ASSERT_EQ(end, LoopEnd::ChannelClosed);
  // Z1999 is the last alert sent, so the loop took them all although the terminal had stopped
  // accepting output.
  EXPECT_EQ(shown.row(0).symbol, "Z" + std::to_string(kAlerts - 1));
  ASSERT_TRUE(frames->busy()) << "the terminal should have filled up";
  EXPECT_GT(frames->frames_replaced(), 0u);

  // The reader reads again; the writer finishes what waits.
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await frames->finish(std::chrono::steady_clock::now() + 10s);
        finished = true;
      },
      asio::detached);
  std::string got;
  char buffer[65536];
  // Reads until nothing arrives for timeout_ms. The wait starts again after each read, so a long
  // run of output is collected in one call.
  auto read_some = [&](int timeout_ms) {
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, timeout_ms) > 0) {
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  };
  // io.stop() left the context stopped, and run_for would return at once without this.
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Reading and writing share this thread, so they take turns: reading makes room in the terminal,
  // and the short run lets the writer fill it again.
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    read_some(1);
    io.run_for(5ms);
  }
  ASSERT_TRUE(finished);
  // The writer is done, but its last bytes may still be in the terminal's buffer.
  read_some(100);

  // Every frame is whole, each starting where the one before ended, and the last is a
  // fresh redraw of the final list.
  std::string up = "\x1b[" + std::to_string(shown.box_height()) + "A";
  // The cursor-up sequence marks where a redraw starts. The first and last of them bound the
  // stretch of frames checked below.
  std::size_t first = got.find(up);
  ASSERT_NE(first, std::string::npos);
  std::size_t last = got.rfind(up);
  std::string tail = got.substr(last);
  auto fresh_output = std::make_unique<display::StringOutput>();
  display::StringOutput* fresh = fresh_output.get();
  // A second display with the same configuration and the same fixed clock, so that equal rows give
  // equal text.
  auto again =
      display::AlertDisplay::create(display::testing::config(5, display::DisplayMode::Standard),
                                    std::move(fresh_output), display::testing::fixed_now);
  ASSERT_TRUE(again);
  // Adds Z1995 to Z1999 in the order the loop got them, which puts the newest on top in both
  // displays.
  for (int i = 0; i < 5; ++i) {
    again->add_alert(display::testing::sample_row("Z" + std::to_string(kAlerts - 5 + i)));
  }
  // Drops anything written while the rows were added, so the next take holds one render only.
  fresh->take();
  // The footer counts every row held, so the fresh list holds as many.
  EXPECT_NE(tail.find(" alerts (standard)"), std::string::npos);
  // The bottom border carries the count, and this list was given only 5 rows, so both texts are
  // compared just up to the border's left corner.
  EXPECT_EQ(tail.substr(0, tail.find("└")), [&] {
    again->render();
    std::string f = fresh->take();
    return f.substr(0, f.find("└"));
  }());
  const std::string bottom_end = "┘\x1b[0m\n";
  std::size_t whole = 0;
  // Steps from one frame start to the next and checks that the bytes just before it are the end of
  // a box. A frame cut short would leave something else there. The last frame has no successor, so
  // its end is checked separately.
  for (std::size_t at = first; at < last; ++whole) {
    std::size_t next = got.find(up, at + up.size());
    EXPECT_EQ(got.substr(next - bottom_end.size(), bottom_end.size()), bottom_end)
        << "a frame cut short at byte " << at;
    at = next;
  }
  EXPECT_GT(whole, 1u);
  EXPECT_EQ(tail.substr(tail.size() - bottom_end.size()), bottom_end);
  ::close(slave);
  ::close(master);
}

// An interval too long for the clock draws the first frame and no other: it must
// not wrap around into a deadline that is always due.
TEST_F(LoopFixture, AnIntervalTooLongForTheClockDrawsOnlyTheFirstFrame) {
  screen->render();
  const std::size_t frame = screen.out->take().size();
  ASSERT_GT(frame, 0u);
  // On a clock that counts nanoseconds in a signed 64-bit integer, the first value is
  // 9.223372036e18 ns, less than a second below the limit. It fits as a duration, but adding the
  // current time can pass the limit. The last two values don't even fit a signed count of
  // milliseconds.
  for (std::uint64_t ms : {std::uint64_t{9'223'372'036'000ull}, std::uint64_t{1'000'000'000'000ull},
                           std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max() - 1}) {
    SCOPED_TRACE(ms);
    tick = tick_period(ms);
    // Clears the previous round's result, which would otherwise pass for this round's. The runtime
    // has to be restarted too, as it stopped when its work ran out.
    end.reset();
    io.restart();
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          asio::steady_timer pause(io, 100ms);
          // A deadline that is always due would fill these 100 ms with frames, and the size check
          // would show it.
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
    // The counter keeps running over both rounds, so the test compares differences.
    std::size_t writes = screen.out->writes();
    ConnectionStatus status(60, nullptr, ConnectionStatus::Clock::now());
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          asio::steady_timer pause(io, 30ms);
          co_await pause.async_wait(asio::use_awaitable);
          alert_sender->send(core::event::Connected{});
          // Room for about five ticks at 10 ms, and for none at an hour.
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

namespace orvalen::app {
namespace {

// The loop with a watchlist, an action and a reload that hands over |next|, driven
// one step at a time: each step waits (with a deadline) until the loop has taken the
// one before, since alerts and keys come through separate channels.
struct RulesFixture : LoopFixture {
  RulesFixture() {
    filter::FilterSettings watch;
    watch.symbols = {"ABC"};
    alert_filter = filter::AlertFilter(watch);
    // The rules hold pointers to the fixture's own members, so a test can change the runner in
    // place and the loop will see the change.
    rules.filter = &alert_filter;
    rules.actions = &runner;
    rules.reload = [this]() -> Result<LiveSettings, std::string> {
      // Counted before the outcome is decided, so a step can wait for a failed reload just as for
      // a successful one.
      ++reloads;
      if (!next) return fail(std::string("TOML parse error at line 1 column 7: bad"));
      return *next;
    };
  }

  // The steps are copied into the spawned lambda because a suspended coroutine lambda still reads
  // its captures from the closure object. Quit is sent even when the steps give up early, so a
  // failed wait ends the run promptly and shows up as a steps_done that is still false.
  void run_steps(std::function<asio::awaitable<void>()> steps) {
    asio::co_spawn(
        io,
        [this, steps]() -> asio::awaitable<void> {
          co_await steps();
          key_sender->send(TerminalEvent::key(display::Command::Quit));
        },
        asio::detached);
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          end = co_await run_loop(*screen, *alert_receiver, *key_receiver, shutdown, tick, nullptr,
                                  nullptr, nullptr, &rules);
        },
        asio::detached);
    io.run_for(10s);
  }

  // Polls |ready| until it holds or 5 s pass.
  asio::awaitable<bool> until(std::function<bool()> ready) {
    asio::steady_timer pause(io);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The condition is tested before the first wait, so one that already holds costs no pause.
    // Waiting on a timer instead of spinning hands the thread to the loop, without which the
    // condition could never come true.
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return true;
  }

  void send(const std::string& symbol, QualityTier tier = QualityTier::B) {
    auto row = display::testing::sample_row(symbol);
    row.tier = tier;
    alert_sender->send(core::event::Row{std::move(row)});
  }

  filter::AlertFilter alert_filter;
  actions::ActionRunner runner{io.get_executor(), {}};
  AlertRules rules;
  // What the next reload returns; while it is empty, a reload fails with a parse error.
  std::optional<LiveSettings> next;
  int reloads = 0;
};

TEST_F(RulesFixture, AReloadAppliesTheNewWatchlistToLaterRowsAndKeepsHeldOnes) {
  LiveSettings live;
  // Lower case here and upper case in the rows sent later, so the watchlist must match regardless
  // of case.
  live.filter.symbols = {"xyz"};
  live.highlight_symbols = {"XYZ"};
  next = live;
  bool steps_done = false;
  run_steps([&]() -> asio::awaitable<void> {
    send("XYZ");  // not watched yet
    send("ABC");
    // Alerts arrive in order, so once ABC is held the XYZ sent before it has already been turned
    // away. Reloading earlier could let the new watchlist judge these rows.
    if (!co_await until([&] { return screen->size() == 1; })) co_return;
    key_sender->send(TerminalEvent::key(display::Command::Reload));
    if (!co_await until([&] { return reloads == 1; })) co_return;
    send("ABC");  // no longer watched
    send("XYZ");
    if (!co_await until([&] { return screen->size() == 2; })) co_return;
    steps_done = true;
  });
  ASSERT_TRUE(steps_done) << screen.out->text();
  ASSERT_EQ(end, LoopEnd::Quit);
  ASSERT_EQ(screen->size(), 2u);
  EXPECT_EQ(screen->row(0).symbol, "XYZ");
  EXPECT_EQ(screen->row(1).symbol, "ABC");
  EXPECT_EQ(screen->notice(), "Config reloaded");
  // Reverse video switched on and off around the symbol, which shows that the highlight list was
  // reloaded as well as the filter.
  EXPECT_NE(screen.out->text().find("\x1b[7mXYZ\x1b[27m"), std::string::npos);
}

TEST_F(RulesFixture, AFailedReloadKeepsTheOldWatchlistAndSaysWhy) {
  bool steps_done = false;
  run_steps([&]() -> asio::awaitable<void> {
    key_sender->send(TerminalEvent::key(display::Command::Reload));
    if (!co_await until([&] { return reloads == 1; })) co_return;
    // Sent ahead of ABC on purpose: when ABC appears, XYZ has been judged, and a size of 1 means
    // that it was rejected.
    send("XYZ");
    send("ABC");
    if (!co_await until([&] { return screen->size() == 1; })) co_return;
    steps_done = true;
  });
  ASSERT_TRUE(steps_done);
  ASSERT_EQ(screen->size(), 1u);
  EXPECT_EQ(screen->row(0).symbol, "ABC");
  EXPECT_EQ(screen->notice(), "Config not reloaded: TOML parse error at line 1 column 7: bad");
  EXPECT_NE(screen.out->text().find("Config not reloaded: TOML parse error"), std::string::npos);
}

TEST_F(RulesFixture, TheNoticeGoesAfterItsTime) {
  next = LiveSettings{};
  tick = 100ms;
  bool steps_done = false;
  run_steps([&]() -> asio::awaitable<void> {
    key_sender->send(TerminalEvent::key(display::Command::Reload));
    if (!co_await until([&] { return !screen->notice().empty(); })) co_return;
    // The notice has been seen by now, so it is due to go after this wait; the check that follows
    // allows up to 5 s more for a tick to clear it.
    asio::steady_timer pause(io, kNoticeTime);
    co_await pause.async_wait(asio::use_awaitable);
    if (!co_await until([&] { return screen->notice().empty(); })) co_return;
    steps_done = true;
  });
  EXPECT_TRUE(steps_done);
}

TEST_F(RulesFixture, AFilteredRowNeverRingsAndAnActionsBellRingsForAnyTier) {
  screen->set_notice(display::StatusTone::Good, "");
  actions::ActionSettings bell;
  bell.bell = true;
  bell.filter.symbols = {"ABC"};
  runner.replace({bell});
  bool steps_done = false;
  run_steps([&]() -> asio::awaitable<void> {
    send("XYZ", QualityTier::A);  // filtered out
    // Neither the display's audio setting nor the tier would ring for this row, so the one bell
    // counted below can come only from the action. A second would mean that the filtered tier-A
    // row rang.
    send("ABC", QualityTier::C);
    if (!co_await until([&] { return screen->size() == 1; })) co_return;
    steps_done = true;
  });
  ASSERT_TRUE(steps_done);
  const std::string out = screen.out->text();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\a'), 1) << "audio_alerts is off here";
}

}  // namespace
}  // namespace orvalen::app

/*
 * Checks that drawing alerts and writing frames stop using the heap once their buffers have grown.
 * The tests do some warm-up work, read an allocation counter, repeat similar work and expect a
 * difference of zero; the test with the big news message bounds the number of bytes instead.
 * Whatever the measured part needs, such as rows and frame text, is built before the reading,
 * because the test's own allocations would count as well. The display tests draw into an output
 * that discards its bytes, while the last test writes to a real pseudo-terminal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "display/alert_display.h"
#include "display/frame_writer.h"
#include "display_test_support.h"
#include "support/allocation_count.h"

namespace orvalen::display {
namespace {

using namespace testing;

// Counts bytes and keeps none, so it allocates nothing itself.
class CountingOutput final : public Output {
 public:
  bool write(std::string_view bytes) override {
    bytes_ += bytes.size();
    return true;
  }
  std::size_t bytes_ = 0;
};

TEST(Allocation, DrawingAndAddingAtCapacityAllocateNothingOnceWarm) {
  auto c = config(3, DisplayMode::Standard, 3);
  c.audio_alerts = true;
  auto created = AlertDisplay::create(c, std::make_unique<CountingOutput>(), fixed_now);
  ASSERT_TRUE(created);
  AlertDisplay& d = *created;

  // Built before the reading. Even rows carry news and odd ones do not, so the rows added later, 3
  // to 9, cover both kinds.
  std::vector<core::AlertRow> rows;
  for (int i = 0; i < 10; ++i) {
    auto r = sample_row("SYM" + std::to_string(i));
    if (i % 2 == 0) {
      r.has_breaking_news = true;
      r.breaking_news_keywords = {"acquisition", "merger"};
      r.news_headline = "A headline of some length about the company and its plans";
      r.news_sentiment = 0.8f;
    }
    rows.push_back(std::move(r));
  }
  // Three rows fill the display, so each later add has to make room by giving up a row; the size
  // is still 3 at the end.
  for (int i = 0; i < 3; ++i) d.add_alert(std::move(rows[i]));
  d.render();
  d.render();

  std::size_t before = testing_support::allocation_count();
  for (int i = 0; i < 100; ++i) d.render();
  // The rows are moved in, since copying their strings and vectors would allocate and be counted.
  for (int i = 3; i < 10; ++i) d.add_alert(std::move(rows[i]));
  EXPECT_EQ(testing_support::allocation_count() - before, 0u);
  EXPECT_EQ(d.size(), 3u);
}

TEST(Allocation, PausedScrolledDetailsAndHelpAllocateNothingOnceWarm) {
  auto c = config(3, DisplayMode::Standard, 5);
  auto created = AlertDisplay::create(c, std::make_unique<CountingOutput>(), fixed_now);
  ASSERT_TRUE(created);
  AlertDisplay& d = *created;
  d.set_terminal_size({102, 9});  // two of the three rows fit

  std::vector<core::AlertRow> rows;
  // Forty rows are enough: 5 go in first and each of the two cycles adds 12, one per step, so 29
  // are used and the index stays in range.
  for (int i = 0; i < 40; ++i) {
    auto r = sample_row("SYM" + std::to_string(i));
    r.has_breaking_news = true;
    r.breaking_news_keywords = {"acquisition", "merger"};
    r.news_headline = std::string(300, 'h');
    r.reasoning = {"volume 3x average", "fresh news", "above VWAP"};
    rows.push_back(std::move(r));
  }
  std::size_t next = 0;
  // The order sets up the states to draw: scrolling follows the pause, and the view moves again
  // between the two detail toggles. The None step still draws a frame and adds a row.
  const std::vector<Command> steps = {
      Command::TogglePause,   Command::Older, Command::PageOlder,   Command::Oldest,
      Command::ToggleDetails, Command::Older, Command::Oldest,      Command::ToggleDetails,
      Command::ToggleHelp,    Command::None,  Command::TogglePause, Command::Newest};
  auto cycle = [&] {
    for (Command step : steps) {
      d.apply(step);
      d.render();
      d.add_alert(std::move(rows[next++]));
    }
  };
  for (int i = 0; i < 5; ++i) d.add_alert(std::move(rows[next++]));
  // This first cycle is the warm-up for the measured one. The redraw belongs to it because the
  // measured part redraws too.
  cycle();
  d.redraw();

  std::size_t before = testing_support::allocation_count();
  cycle();
  d.set_terminal_size({80, 4});
  d.render();
  d.set_terminal_size({102, 9});
  d.render();
  d.redraw();
  EXPECT_EQ(testing_support::allocation_count() - before, 0u);
}

TEST(Allocation, TheFooterStateAllocatesNothingOnceWarm) {
  auto c = config(3, DisplayMode::Compact);
  c.show_status = true;
  auto created = AlertDisplay::create(c, std::make_unique<CountingOutput>(), fixed_now);
  ASSERT_TRUE(created);
  AlertDisplay& d = *created;
  d.add_alert(sample_row("SYM"));
  // The warm-up text has 18 characters, longer than the \"down 12s\" and \"live\" set later, so
  // storage grown for it can hold both.
  d.set_status(StatusTone::Waiting, "live, quiet 86400s");
  d.render();

  std::size_t before = testing_support::allocation_count();
  for (int i = 0; i < 100; ++i) {
    d.set_status(i % 2 == 0 ? StatusTone::Bad : StatusTone::Good, i % 2 == 0 ? "down 12s" : "live");
    d.render();
  }
  EXPECT_EQ(testing_support::allocation_count() - before, 0u);
}

// The news message that once cost 1.4 GB over a full list: a 600 KB headline and
// 10 000 keywords for the symbol of all 1000 rows held.
TEST(Allocation, BigNewsOverManyRowsCostsOneBoundedCopy) {
  auto created = AlertDisplay::create(config(3, DisplayMode::Standard, 1000),
                                      std::make_unique<CountingOutput>(), fixed_now);
  ASSERT_TRUE(created);
  AlertDisplay& d = *created;
  for (int i = 0; i < 1000; ++i) d.add_alert(sample_row("BIG"));
  const std::string headline(600'000, 'h');
  const std::vector<std::string> keywords(10'000, std::string(31, 'k'));
  // 600,000 bytes of headline and 10,000 keywords of 31 bytes make 910,000, so the assertion below
  // proves that the message is far larger than what may be kept.
  std::size_t message_bytes = headline.size();
  for (const std::string& k : keywords) message_bytes += k.size();
  ASSERT_GT(message_bytes, 900'000u);
  d.render();

  const std::size_t before = testing_support::allocated_byte_count();
  d.apply_news("BIG", headline, "2025-03-14T13:05:09+00:00", keywords, 0.9f);
  const std::size_t cost = testing_support::allocated_byte_count() - before;

  // What a row keeps, once, and a little for the bookkeeping around it.
  const std::size_t kept = kMaxHeadlineBytes + kMaxKeywords * (kMaxKeywordBytes + 64);
  // The bound depends on neither the row count nor the message size, so a copy for each of the
  // 1000 rows would break it.
  EXPECT_LE(cost, kept + 1024) << "bytes allocated for a " << message_bytes << "-byte message";
  EXPECT_EQ(d.row(0).attached_news, d.row(999).attached_news);
  EXPECT_EQ(d.row(0).headline()->size(), kMaxHeadlineBytes);
  EXPECT_EQ(d.row(999).keywords().size(), kMaxKeywords);
}

// Frames to a terminal that takes them, and frames replacing one another while it
// takes nothing, allocate nothing once the writer's buffers have grown to a frame.
TEST(Allocation, TheFrameWriterAllocatesNothingOnceWarm) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  boost::asio::io_context io;
  auto writer = std::make_unique<FrameWriter>(
      io.get_executor(),
      UniqueFd(::open(::ptsname(master), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)));
  auto wakeup = std::make_shared<vantrelle::common::Wakeup>();
  writer->wake_through(wakeup);
  const std::string frame(1200, 'x');
  // The zero timeout makes poll return at once when nothing is left to read, and the buffer is on
  // the stack, so draining inside the measured part adds no allocation.
  auto drain = [&] {
    char buffer[65536];
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && ::read(master, buffer, sizeof buffer) > 0) {
    }
  };
  auto send = [&] {
    writer->write(frame);
    writer->flush();
  };
  for (int i = 0; i < 3; ++i) {
    send();
    drain();
  }
  while (!writer->busy()) send();
  // The terminal is full here: the first frame waits and the second replaces it, which warms up
  // the replacement path before it is measured.
  send();
  send();
  drain();
  writer->resume();

  std::size_t before = testing_support::allocation_count();
  for (int i = 0; i < 100; ++i) {
    send();
    writer->bell();
    drain();
  }
  while (!writer->busy()) send();
  for (int i = 0; i < 100; ++i) send();
  EXPECT_EQ(testing_support::allocation_count() - before, 0u);
  writer.reset();
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace orvalen::display

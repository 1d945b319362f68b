#include "display/frame_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace orvalen::display {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A pseudo-terminal in raw mode (bytes pass unchanged) whose reader is the test: the
// writer gets a non-blocking descriptor of its own for the terminal side.
struct Terminal {
  Terminal() {
    int slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    writer.emplace(
        io.get_executor(),
        UniqueFd(::open(::ptsname(master), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)));
    ::close(slave);
  }
  ~Terminal() {
    writer.reset();
    ::close(master);
  }

  // Flushes numbered frames until the terminal takes no more; returns how many.
  int fill() {
    int n = 0;
    while (!writer->busy()) send(n++);
    return n;
  }
  void send(int number) {
    writer->write(frame(number));
    writer->flush();
  }
  // Frame |n|: its number, then filler; always kFrameBytes long.
  static std::string frame(int n) {
    std::string f = "<" + std::to_string(n) + ">";
    f.resize(kFrameBytes - 1, '.');
    return f + "\n";
  }
  static constexpr std::size_t kFrameBytes = 1500;

  // Reads everything the terminal holds now, and whatever comes within |quiet|.
  std::string read_all(std::chrono::milliseconds quiet = 100ms) {
    std::string got;
    char buffer[65536];
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Lets the writer write on as the terminal takes more, while a reader drains it.
  std::string drain_while_resuming() {
    auto wakeup = std::make_shared<vantrelle::common::Wakeup>();
    writer->wake_through(wakeup);
    writer->resume();
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (writer->busy()) {
            co_await wakeup->wait();
            writer->resume();
          }
          done = true;
        },
        asio::detached);
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      got += read_all(1ms);
      io.run_for(5ms);
    }
    EXPECT_TRUE(done) << "the writer never finished";
    return got + read_all();
  }

  asio::io_context io;
  int master = -1;
  std::optional<FrameWriter> writer;
};

// The numbers of the whole frames in |bytes|, in order; -1 for anything else.
std::vector<int> frames_in(std::string_view bytes) {
  std::vector<int> numbers;
  while (!bytes.empty()) {
    if (bytes.size() < Terminal::kFrameBytes || bytes[0] != '<') {
      numbers.push_back(-1);
      break;
    }
    std::string_view f = bytes.substr(0, Terminal::kFrameBytes);
    int n = std::stoi(std::string(f.substr(1, f.find('>') - 1)));
    numbers.push_back(f == Terminal::frame(n) ? n : -1);
    bytes.remove_prefix(Terminal::kFrameBytes);
  }
  return numbers;
}

TEST(FrameWriter, AFrameTheTerminalTakesGoesOutAtOnce) {
  Terminal t;
  t.send(7);
  EXPECT_FALSE(t.writer->busy());
  EXPECT_EQ(t.read_all(), Terminal::frame(7));
}

TEST(FrameWriter, WhileTheReaderStopsOnlyTheNewestFrameWaitsAndEveryFrameIsWhole) {
  Terminal t;
  int filled = t.fill();
  ASSERT_GT(filled, 1);
  for (int n = 1000; n < 1050; ++n) t.send(n);
  EXPECT_EQ(t.writer->frames_replaced(), 49u);

  std::vector<int> expected;
  for (int n = 0; n < filled; ++n) expected.push_back(n);
  expected.push_back(1049);
  EXPECT_EQ(frames_in(t.drain_while_resuming()), expected);
  EXPECT_FALSE(t.writer->busy());
}

TEST(FrameWriter, BellsWaitingBehindAFrameGoOutBeforeTheNextFrame) {
  Terminal t;
  int filled = t.fill();
  t.writer->bell();
  t.send(2000);
  t.writer->bell();
  t.send(2001);

  std::string got = t.drain_while_resuming();
  std::string tail = "\a\a" + Terminal::frame(2001);
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
  std::vector<int> expected;
  for (int n = 0; n < filled; ++n) expected.push_back(n);
  EXPECT_EQ(frames_in(got.substr(0, got.size() - tail.size())), expected);
}

TEST(FrameWriter, FinishDropsWhatAStoppedReaderNeverTakesAndMakesRoom) {
  Terminal t;
  t.fill();
  t.send(3000);
  auto deadline = std::chrono::steady_clock::now() + 100ms;
  bool finished = false;
  asio::co_spawn(
      t.io,
      [&]() -> asio::awaitable<void> {
        co_await t.writer->finish(deadline);
        finished = true;
      },
      asio::detached);
  t.io.run_for(5s);
  // Ends by its deadline at the latest; sooner when the pty's own buffering makes room
  // for what waits after all.
  ASSERT_TRUE(finished);
  EXPECT_FALSE(t.writer->busy());

  // What the terminal was left holding made room for the bytes that come last.
  t.writer->write("bye\n");
  t.writer->flush();
  EXPECT_FALSE(t.writer->busy());
  std::string got = t.read_all();
  EXPECT_EQ(got.substr(got.size() - 4), "bye\n");
  // The waiting frame went out whole if the terminal found room for it in time, or
  // not at all.
  std::size_t waiting = got.find("<3000>");
  if (waiting != std::string::npos) {
    EXPECT_EQ(got.substr(waiting, Terminal::kFrameBytes), Terminal::frame(3000));
  }
}

TEST(FrameWriter, FinishWritesWhatWaitsWhenTheReaderTakesIt) {
  Terminal t;
  int filled = t.fill();
  t.send(4000);
  bool finished = false;
  asio::co_spawn(
      t.io,
      [&]() -> asio::awaitable<void> {
        co_await t.writer->finish(std::chrono::steady_clock::now() + 10s);
        finished = true;
      },
      asio::detached);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    got += t.read_all(1ms);
    t.io.run_for(5ms);
  }
  ASSERT_TRUE(finished);
  got += t.read_all();
  std::vector<int> expected;
  for (int n = 0; n < filled; ++n) expected.push_back(n);
  expected.push_back(4000);
  EXPECT_EQ(frames_in(got), expected);
}

}  // namespace
}  // namespace orvalen::display

#include "display/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "display/key_stream.h"

namespace orvalen::display {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A pseudo-terminal: the test types on the master side, the code under test reads the slave.
struct Pty {
  Pty() {
    int master_fd = -1, slave_fd = -1;
    if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    master.reset(master_fd);
    slave.reset(slave_fd);
  }
  void type(const std::string& bytes) const {
    ASSERT_EQ(::write(master.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  UniqueFd slave_copy() const { return UniqueFd(::dup(slave.get())); }
  // Everything the terminal was sent until |want| shows up (or 5 s pass).
  std::string read_until(const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (output.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        char buffer[256];
        ssize_t n = ::read(master.get(), buffer, sizeof buffer);
        if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return output;
  }
  // Bytes typed that no one has read yet.
  int unread_input() const {
    int n = -1;
    ::ioctl(slave.get(), FIONREAD, &n);
    return n;
  }
  termios settings() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave.get(), &t), 0);
    return t;
  }

  UniqueFd master;
  UniqueFd slave;
  std::string output;
};

const std::string kWrapOff = "\x1b[?7l";
const std::string kWrapOn = "\x1b[?7h";

bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(RawMode, EntersAndRestoresTheSavedSettings) {
  Pty pty;
  termios before = pty.settings();
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    auto raw = RawMode::enter(pty.slave_copy());
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_TRUE(raw->active());
    termios during = pty.settings();
    EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(during.c_iflag & (ICRNL | IXON));
    EXPECT_EQ(during.c_cc[VMIN], 1);

    EXPECT_TRUE(raw->leave());
    EXPECT_FALSE(raw->active());
    EXPECT_TRUE(same(pty.settings(), before));

    // Someone else changes the terminal afterwards: a second leave must not undo that.
    termios later = before;
    later.c_lflag &= ~ECHO;
    ASSERT_EQ(::tcsetattr(pty.slave.get(), TCSANOW, &later), 0);
    EXPECT_TRUE(raw->leave());
    EXPECT_TRUE(same(pty.settings(), later));
    ASSERT_EQ(::tcsetattr(pty.slave.get(), TCSANOW, &before), 0);
  }
  EXPECT_TRUE(same(pty.settings(), before));
}

TEST(RawMode, RestoresWhenTheGuardGoesAway) {
  Pty pty;
  termios before = pty.settings();
  {
    auto raw = RawMode::enter(pty.slave_copy());
    ASSERT_TRUE(raw) << raw.error();
    RawMode moved = std::move(raw).value();
    EXPECT_FALSE(pty.settings().c_lflag & ICANON);
  }
  EXPECT_TRUE(same(pty.settings(), before));
}

TEST(RawMode, TurnsAutoWrapOffAndBackOnWithTheSettings) {
  Pty pty;
  {
    auto raw = RawMode::enter(pty.slave_copy());
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(pty.read_until(kWrapOff), kWrapOff);
    EXPECT_TRUE(raw->leave());
    EXPECT_EQ(pty.read_until(kWrapOff + kWrapOn), kWrapOff + kWrapOn);
    // A second leave, and the one at destruction, write nothing more.
    EXPECT_TRUE(raw->leave());
  }
  auto again = RawMode::enter(pty.slave_copy());
  ASSERT_TRUE(again) << again.error();
  { RawMode gone = std::move(again).value(); }
  EXPECT_EQ(pty.read_until(kWrapOff + kWrapOn + kWrapOff + kWrapOn),
            kWrapOff + kWrapOn + kWrapOff + kWrapOn);
}

TEST(TerminalSize, ReadsWhatTheTerminalWasSetTo) {
  Pty pty;
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  ASSERT_EQ(::ioctl(pty.master.get(), TIOCSWINSZ, &size), 0);
  auto got = terminal_size(pty.slave.get());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (TerminalSize{80, 24}));

  size.ws_col = 132;
  size.ws_row = 7;
  ASSERT_EQ(::ioctl(pty.master.get(), TIOCSWINSZ, &size), 0);
  EXPECT_EQ(*terminal_size(pty.slave.get()), (TerminalSize{132, 7}));
}

TEST(TerminalSize, RefusesSomethingThatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  auto got = terminal_size(read_end.get());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("size"), std::string::npos);
}

// Waits for |child| to stop or end; false after 5 s.
bool wait_for(pid_t child, int& status, int options) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t got = ::waitpid(child, &status, options | WNOHANG);
    if (got == child) return true;
    if (got < 0) return false;
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 5);
  }
  return false;
}

// A job-control stop needs a process of its own: the child suspends, the test looks
// at the terminal while it is stopped, continues it and looks again.
TEST(RawMode, SuspendRestoresTheTerminalStopsAndComesBackRaw) {
  Pty pty;
  termios before = pty.settings();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A process group of its own whose parent is in this session: SIGTSTP stops it.
    ::setpgid(0, 0);
    ::close(ready[0]);
    auto raw = RawMode::enter(pty.slave_copy());
    if (!raw) ::_exit(10);
    if (!raw->suspend()) ::_exit(11);
    termios after{};
    if (::tcgetattr(raw->fd(), &after) != 0 || (after.c_lflag & ICANON)) ::_exit(12);
    if (::write(ready[1], "c", 1) != 1) ::_exit(13);
    (void)raw->leave();
    ::_exit(0);
  }
  ::close(ready[1]);
  UniqueFd from_child(ready[0]);

  int status = 0;
  ASSERT_TRUE(wait_for(child, status, WUNTRACED));
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
  // Stopped: the shell gets its terminal back as it was, wrapping lines again.
  EXPECT_TRUE(same(pty.settings(), before));
  EXPECT_EQ(pty.read_until(kWrapOff + kWrapOn), kWrapOff + kWrapOn);

  ASSERT_EQ(::kill(child, SIGCONT), 0);
  char c = 0;
  pollfd p{from_child.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_EQ(::read(from_child.get(), &c, 1), 1);
  // Continued: raw and cutting long lines again, until it leaves for good.
  EXPECT_TRUE(
      pty.read_until(kWrapOff + kWrapOn + kWrapOff).starts_with(kWrapOff + kWrapOn + kWrapOff));

  ASSERT_TRUE(wait_for(child, status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(same(pty.settings(), before));
  EXPECT_EQ(pty.read_until(kWrapOff + kWrapOn + kWrapOff + kWrapOn),
            kWrapOff + kWrapOn + kWrapOff + kWrapOn);
}

TEST(RawMode, SuspendOutsideRawModeIsAnError) {
  Pty pty;
  auto raw = RawMode::enter(pty.slave_copy());
  ASSERT_TRUE(raw) << raw.error();
  ASSERT_TRUE(raw->leave());
  EXPECT_FALSE(raw->suspend());
}

TEST(RawMode, RefusesSomethingThatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd write_end(fds[1]);
  auto raw = RawMode::enter(UniqueFd(fds[0]));
  ASSERT_FALSE(raw);
  EXPECT_FALSE(raw.error().empty());
}

// Runs the coroutine |body| with a key stream over a pseudo-terminal in raw mode.
template <class Body>
void with_keys(Body body, std::chrono::milliseconds esc_delay = KeyStream::kEscDelay) {
  Pty pty;
  auto raw = RawMode::enter(pty.slave_copy());
  ASSERT_TRUE(raw) << raw.error();
  asio::io_context io;
  auto keys = KeyStream::open(io.get_executor(), raw->fd(), esc_delay);
  ASSERT_TRUE(keys) << keys.error();
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(pty, *keys);
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(done);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(KeyStream, ReadsKeysFromARawTerminal) {
  with_keys([](Pty& pty, KeyStream& keys) -> asio::awaitable<void> {
    pty.type("a\x1b[1;5A\x03");
    std::vector<KeyEvent> got;
    for (int i = 0; i < 3; ++i) {
      auto key = co_await keys.next();
      EXPECT_TRUE(key);
      if (key) got.push_back(*key);
    }
    EXPECT_EQ(got, (std::vector<KeyEvent>{char_key(U'a'), special_key(Key::Up, Modifiers::Control),
                                          char_key(U'c', Modifiers::Control)}));
    EXPECT_TRUE(is_quit_key(got.back()));

    // A lone Esc becomes the Esc key once nothing follows it.
    pty.type("\x1b");
    auto esc = co_await keys.next();
    EXPECT_TRUE(esc && *esc == special_key(Key::Esc));

    // Esc followed by a letter is Alt and that letter, not Esc.
    pty.type("\x1bq");
    auto alt_q = co_await keys.next();
    EXPECT_TRUE(alt_q && *alt_q == char_key(U'q', Modifiers::Alt));
  });
}

// Esc is a quit key, so it may not wait long; an arrow's bytes may still come in two reads.
static_assert(KeyStream::kEscDelay >= std::chrono::milliseconds(50));
static_assert(KeyStream::kEscDelay < std::chrono::milliseconds(500));

TEST(KeyStream, AnArrowSplitAfterEscIsStillTheArrow) {
  // A wait far longer than the test needs, so that the second read surely comes in it.
  with_keys(
      [](Pty& pty, KeyStream& keys) -> asio::awaitable<void> {
        auto type_in_two_reads = [&]() -> asio::awaitable<void> {
          pty.type("\x1b");
          // The stream has taken the Esc in a read of its own before the rest is typed.
          auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (pty.unread_input() != 0 && std::chrono::steady_clock::now() < deadline) {
            co_await sleep_for(std::chrono::milliseconds(1));
          }
          EXPECT_EQ(pty.unread_input(), 0);
          pty.type("[B");
          co_await sleep_for(std::chrono::seconds(5));
        };
        auto got = co_await (keys.next() || type_in_two_reads());
        EXPECT_EQ(got.index(), 0u);
        if (got.index() != 0) co_return;
        auto& key = std::get<0>(got);
        EXPECT_TRUE(key);
        if (key) {
          EXPECT_EQ(*key, special_key(Key::Down));
          EXPECT_FALSE(is_quit_key(*key));
        }
      },
      std::chrono::seconds(30));
}

TEST(KeyStream, KeysSurviveACancelledWait) {
  with_keys([](Pty& pty, KeyStream& keys) -> asio::awaitable<void> {
    pty.type("xy");
    auto first = co_await keys.next();
    EXPECT_TRUE(first && *first == char_key(U'x'));
    // 'y' may already be queued; racing next() against an immediate timer either
    // returns it or leaves it for the next call, never loses it.
    auto race = co_await (keys.next() || sleep_for(std::chrono::milliseconds(0)));
    std::optional<KeyEvent> second;
    if (race.index() == 0) {
      auto& r = std::get<0>(race);
      if (r) second = *r;
    } else {
      auto r = co_await keys.next();
      if (r) second = *r;
    }
    EXPECT_EQ(second, char_key(U'y'));

    // Nothing typed: a wait raced against a timer loses and leaves nothing behind.
    auto idle = co_await (keys.next() || sleep_for(std::chrono::milliseconds(20)));
    EXPECT_EQ(idle.index(), 1u);
    pty.type("z");
    auto third = co_await keys.next();
    EXPECT_TRUE(third && *third == char_key(U'z'));
  });
}

TEST(KeyStream, ReportsTheEndOfInputOnceThenWaits) {
  with_keys([](Pty& pty, KeyStream& keys) -> asio::awaitable<void> {
    pty.master.reset();  // the terminal hangs up
    auto end = co_await keys.next();
    EXPECT_FALSE(end);
    // No busy loop of errors afterwards: the next wait only ends when cancelled.
    auto after = co_await (keys.next() || sleep_for(std::chrono::milliseconds(20)));
    EXPECT_EQ(after.index(), 1u);
  });
}

TEST(KeyStream, OpeningLeavesTheCallersDescriptorBlocking) {
  Pty pty;
  asio::io_context io;
  auto keys = KeyStream::open(io.get_executor(), pty.slave.get());
  ASSERT_TRUE(keys) << keys.error();
  // Standard output often shares standard input's open file: non-blocking reads of
  // keys must not make it non-blocking.
  EXPECT_FALSE(::fcntl(pty.slave.get(), F_GETFL) & O_NONBLOCK);
}

}  // namespace
}  // namespace orvalen::display

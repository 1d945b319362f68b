// The real binary with a journal, history and pipe mode, against a WebSocket alert
// service on loopback: in a pseudo-terminal for the box, on pipes for pipe mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "journal/journal_line.h"
#include "messages/server_message.h"
#include "support/alert_messages.h"
#include "support/piped_process.h"
#include "support/pty_process.h"
#include "support/scratch_dir.h"
#include "ws_service/ws_service.h"

namespace orvalen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::alert_message;
using testing_support::news_message;
using testing_support::PtyProcess;

// PipeChild passes this to execv, which does not search PATH, so it has to be a path to the file
// itself.
const std::string kBinary = std::string(ORVALEN_BINARY_DIR) + "/orvalen";

// A last line without a newline counts like any other, and a closing newline adds no empty line:
// "a\nb" and "a\nb\n" both give two.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file that cannot be opened reads as empty, which lets a test poll for a log that does not
// exist yet.
std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // Ten characters and the terminating null fit with room to spare.
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return date;
}

// The last box drawn, footer's clock aside.
std::string last_frame(const std::string& output) {
  // Searching from the end finds the newest frame. If its bottom corner has not arrived, the
  // result is empty rather than an older frame, so callers take it after the program has exited.
  const std::size_t top = output.rfind("┌─ ALERTS");
  if (top == std::string::npos) return "";
  const std::size_t end = output.find("┘", top);
  if (end == std::string::npos) return "";
  // Only a time directly before the alert count is masked: "12:34:56 - 3 alerts" becomes "--:--:--
  // - 3 alerts". Times inside the rows stay, so comparing two frames compares those as well.
  static const std::regex clock(R"(\d\d:\d\d:\d\d - (\d+ alerts))");
  return std::regex_replace(output.substr(top, end - top), clock, "--:--:-- - $1");
}

// The symbol of an Alert line, "news:SYMBOL" of a NewsContext line; the line's
// envelope checked on the way.
std::string symbol_of(const std::string& line) {
  // Fixes the key order, a UTC time with six decimals and the two allowed types. The data part is
  // only matched as braces here; the decoder below checks the JSON.
  static const std::regex envelope(
      R"re(^\{"received":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","type":"(Alert|NewsContext)","data":\{.*\}\}$)re");
  std::smatch m;
  // Problems come back as text in place of a symbol, so a failed list comparison shows the
  // offending line itself.
  if (!std::regex_match(line, m, envelope)) return "bad envelope: " + line;
  core::ServerMessageDecoder decoder;
  auto decoded = decoder.decode(line);
  if (!decoded) return "bad JSON: " + decoded.error();
  if (auto* row = std::get_if<core::AlertRowWrapper>(&*decoded)) return row->row.symbol;
  // std::get throws if the message is neither of the two kinds; the type alternatives in the
  // pattern are what make this branch a news line.
  return "news:" + std::get<core::NewsContext>(*decoded).symbol;
}

// Runs the alert service on its own thread while the test body drives the child program. Members
// are built in declaration order and several initialisers use earlier ones, so scratch_ must stay
// before dir_, dir_ before log_ and pattern_, and ioc_ before work_.
class JournalProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    // With an empty directory the paths below would be relative and land in the working directory.
    ASSERT_FALSE(dir_.empty());
    config_ = (dir_ / "orvalen.toml").string();
    std::ofstream(config_)
        << "[agent]\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n";
  }
  // The service goes first, then the guard and the loop are ended so that run() returns and the
  // join can finish. Destroying a joinable thread would terminate the process. Tests that start no
  // service have no thread, hence the check.
  void TearDown() override {
    service_.reset();
    work_.reset();
    ioc_.stop();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // A service that sends |messages| to each new connection and keeps it for more.
  std::string start_service(std::vector<std::string> messages) {
    feed::WsServiceConfig config;
    // The messages are captured by copy because the callback outlives this call and runs again for
    // later connections.
    config.on_open = [this, messages](feed::WsServiceConnection& connection) {
      for (const auto& m : messages) connection.send_text(m);
      std::lock_guard lock(mutex_);
      // Set after the opening messages are sent, so the first send() from a test queues behind
      // them. A later connection replaces this one, so send() talks to the newest. The mutex is
      // needed as the callback and the test body may be on different threads.
      connection_.emplace(connection);
    };
    auto service = feed::WsService::start(ioc_.get_executor(), std::move(config));
    // An ASSERT macro returns without a value and so cannot be used in a function that returns a
    // string.
    EXPECT_TRUE(service) << (service ? "" : service.error());
    service_ = std::move(service).value();
    // A test may start a second service; the thread already running the loop then serves it too.
    if (!io_thread_.joinable()) io_thread_ = std::thread([this] { ioc_.run(); });
    return service_->url("/api/ws/alerts");
  }
  void send(const std::string& message) {
    std::lock_guard lock(mutex_);
    // A client must have connected already, so tests first wait for output. On failure this leaves
    // send() only, not the calling test.
    ASSERT_TRUE(connection_);
    connection_->send_text(message);
  }

  std::vector<std::string> program(const std::string& url, std::vector<std::string> more) {
    std::vector<std::string> argv{kBinary,       "--config",        config_, "--log-file",
                                  log_.string(), "--websocket-url", url};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

  testing_support::ScratchDir scratch_ = testing_support::ScratchDir::for_test("journal-run");
  fs::path dir_ = scratch_.path();
  fs::path log_ = dir_ / "orvalen.log";
  // Handed to the program unexpanded; the tests work out the resulting file name with today().
  std::string pattern_ = (dir_ / "journal-%Y-%m-%d.jsonl").string();
  std::string config_;
  boost::asio::io_context ioc_;
  // Keeps run() from returning while the loop has nothing to do, as between dropping one service
  // and starting the next.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(ioc_);
  std::thread io_thread_;
  std::unique_ptr<feed::WsService> service_;
  std::mutex mutex_;
  std::optional<feed::WsServiceConnection> connection_;
};

TEST_F(JournalProgramTest, ARunWritesTheJournalAndTheNextStartsWithItsRows) {
  std::string url = start_service({alert_message("AAAA"), alert_message("BBBB", "C"),
                                   news_message("AAAA"), alert_message("CCCC", "A")});
  std::string first_frame;
  {
    PtyProcess run(program(url, {"--journal", pattern_}));
    ASSERT_TRUE(run.wait_for(" - 3 alerts (standard) - ", 10s)) << run.output();
    // The count covers the three alerts but not the news, so the news needs a wait of its own
    // before the frame is kept for comparison.
    ASSERT_TRUE(run.wait_for("Deal struck", 10s)) << run.output();
    run.write("q");
    ASSERT_EQ(run.wait_exit(10s), 0) << run.output();
    first_frame = last_frame(run.output());
  }
  const fs::path file = dir_ / ("journal-" + today() + ".jsonl");
  // lstat does not follow links, so a link in place of the file would show up with its own mode.
  // The mask drops the file type and keeps the permission and special bits.
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::vector<std::string> symbols;
  for (const auto& line : lines_of(text_of(file))) symbols.push_back(symbol_of(line));
  EXPECT_EQ(symbols, (std::vector<std::string>{"AAAA", "BBBB", "news:AAAA", "CCCC"}));

  // The service has nothing more; the rows come from the journal alone.
  service_.reset();
  // The new service has its own address, so the URL is taken again; it sends nothing on
  // connecting.
  url = start_service({});
  PtyProcess again(program(url, {"--journal", pattern_, "--history", "1h"}));
  ASSERT_TRUE(again.wait_for(" - 3 alerts (standard) - ", 10s)) << again.output();
  again.write("q");
  ASSERT_EQ(again.wait_exit(10s), 0) << again.output();
  ASSERT_FALSE(first_frame.empty());
  // Row times are part of the frame, so the restored rows must carry the times they had in the
  // first run.
  EXPECT_EQ(last_frame(again.output()), first_frame);
  // What history put on screen is not recorded again.
  EXPECT_EQ(lines_of(text_of(file)).size(), 4u);

  // The journal played back by the feed, with the alerts' own times, draws the same rows
  // in a third run.
  testing_support::PipedProcess feed({std::string(ORVALEN_BINARY_DIR) + "/orvalen-feed",
                                      "--transport", "ws", "--listen", "127.0.0.1:0", "--data",
                                      file.string(), "--replay", "--keep-times"});
  ASSERT_TRUE(feed.started());
  // Listening on port 0 lets the system pick a free port, so the address is known only from this
  // line.
  auto ready = feed.first_line(30s);
  ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << feed.err();
  // Drops the six characters of "ready " and keeps the address. No journal option is given, so
  // this run's rows come from the feed alone.
  PtyProcess replayed(program(ready->substr(6), {}));
  ASSERT_TRUE(replayed.wait_for(" - 3 alerts (standard) - ", 10s)) << replayed.output();
  ASSERT_TRUE(replayed.wait_for("Deal struck", 10s)) << replayed.output();
  replayed.write("q");
  ASSERT_EQ(replayed.wait_exit(10s), 0) << replayed.output();
  EXPECT_EQ(last_frame(replayed.output()), first_frame);
}

TEST_F(JournalProgramTest, ATornLastLineIsSkippedWithAWarning) {
  const fs::path file = dir_ / ("journal-" + today() + ".jsonl");
  std::string good, torn;
  core::AlertRow row;
  row.symbol = "KEPT";
  row.tier = QualityTier::B;
  journal::append_alert_line(good, journal::now(), row);
  row.symbol = "TORN";
  // Only the first 50 characters of this line are written. By the envelope that symbol_of checks,
  // 13 open the line, 27 are the time and 10 lead up to the type, so the cut falls just before the
  // type's value and leaves no newline.
  journal::append_alert_line(torn, journal::now(), row);
  { std::ofstream(file) << good << torn.substr(0, 50); }
  // A stream creates the file with whatever mode the umask leaves; this gives it the mode the
  // program's own journals have.
  fs::permissions(file, fs::perms(0600));

  PtyProcess run(program(start_service({}), {"--journal", pattern_, "--history", "30m"}));
  ASSERT_TRUE(run.wait_for(" - 1 alerts (standard) - ", 10s)) << run.output();
  EXPECT_NE(run.output().find("warning: history: " + file.string() + ":2: torn last line skipped"),
            std::string::npos)
      << run.output();
  EXPECT_NE(run.output().find("KEPT"), std::string::npos);
  run.write("q");
  ASSERT_EQ(run.wait_exit(10s), 0) << run.output();
  EXPECT_NE(text_of(log_).find("WARN"), std::string::npos);
  EXPECT_NE(text_of(log_).find(":2: torn last line skipped"), std::string::npos) << text_of(log_);
}

struct RefusedCase {
  const char* name;
  // A function, because the parameters are built before the fixture has a directory; it also
  // creates the files its case needs.
  std::function<std::vector<std::string>(const fs::path& dir)> options;
  std::string error;  // with <dir> for the scratch directory
};
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedJournal : public JournalProgramTest,
                       public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedJournal, StopsTheStartWithAClearError) {
  const auto& c = GetParam();
  testing_support::PipedProcess run(program("ws://127.0.0.1:9/api/ws/alerts", c.options(dir_)),
                                    /*new_session=*/true);
  ASSERT_TRUE(run.started());
  // No stop signal is passed here, so the program has to end by itself with status 1.
  EXPECT_EQ(run.finish(0, 30s), 1);
  EXPECT_EQ(run.out(), "");
  // The whole of standard error is compared, so a banner or an extra warning would fail the case.
  EXPECT_EQ(run.err(), std::regex_replace(c.error, std::regex("<dir>"), dir_.string()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedJournal,
    testing::Values(
        RefusedCase{
            "ASymbolicLink",
            [](const fs::path& dir) {
              // The target exists, so the error can only concern the link and not a missing file.
              std::ofstream(dir / "target") << "";
              fs::create_symlink(dir / "target", dir / "j.jsonl");
              return std::vector<std::string>{"--journal", (dir / "j.jsonl").string()};
            },
            "Error: Failed to open journal\n\nCaused by:\n    <dir>/j.jsonl: a symbolic link\n"},
        RefusedCase{
            "AMissingDirectory",
            [](const fs::path& dir) {
              return std::vector<std::string>{"--journal", (dir / "none" / "j.jsonl").string()};
            },
            "Error: Failed to open journal\n\nCaused by:\n    <dir>/none/j.jsonl: No such "
            "file or directory\n"},
        RefusedCase{"HistoryWithoutAJournal",
                    [](const fs::path&) {
                      // The fixture's configuration has no [journal] table, so neither source
                      // names a file.
                      return std::vector<std::string>{"--history", "1h"};
                    },
                    "Error: history needs a journal to read: give one with --journal or path in "
                    "[journal] of <dir>/orvalen.toml\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pipe mode's child: standard input /dev/null, no terminal at all, standard output a
// pipe this test reads and may close.
class PipeChild {
 public:
  explicit PipeChild(const std::vector<std::string>& argv) {
    // Built before the fork: the child of a threaded process must not allocate.
    std::vector<char*> args;
    // The pointers refer to the caller's strings, which live through the constructor. execv wants
    // non-const pointers but does not write through them.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    // Returning here leaves pid_ and out_ at -1, which the destructor takes as nothing to clean
    // up.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      // Opened for both directions as it serves as input and as standard error. The copies dup2
      // makes on 0, 1 and 2 do not inherit close-on-exec, so they survive the exec while
      // everything from 3 up is closed.
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(null, 2);
      ::close_range(3, ~0U, 0);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has just closed its write end; if it kept it, reads would not reach end of file
    // after the child exits.
    out_ = out[0];
  }
  ~PipeChild() {
    if (out_ >= 0) ::close(out_);
    // The test on pid_ matters, since kill with -1 signals every process it may. A stored status
    // means the child is reaped and its number may belong to another process.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Reads until |n| whole lines have come, or |limit| passes.
  bool wait_for_lines(std::size_t n, std::chrono::milliseconds limit) {
    // |n| counts all lines since the start, not new ones: after waiting for 1, waiting for 2 needs
    // one more. The deadline is fixed once, so output arriving in pieces does not stretch the
    // limit. False also covers end of file and errors.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n')) < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[65536];
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) return false;
      // A partial line is kept and completed by a later read.
      text_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  void close_reader() {
    ::close(out_);
    // Marks the descriptor as gone, so that wait_exit stops reading and the destructor does not
    // close it twice.
    out_ = -1;
  }
  void signal(int number) { ::kill(pid_, number); }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        // A death by signal is reported as a shell does, so SIGKILL gives 137 and cannot be
        // mistaken for a clean 0.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      if (out_ >= 0) {
        // Keeps emptying the pipe, since a child blocked on a full one could not exit. The line
        // count is out of reach, so the call ends after 20 ms or at end of file.
        wait_for_lines(~std::size_t{0}, 20ms);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }
  const std::string& text() const { return text_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
  std::optional<int> status_;
};

TEST_F(JournalProgramTest, PipeModeWritesOneLinePerAlertInOrderWithoutATerminal) {
  std::string url =
      start_service({alert_message("AAAA"), news_message("AAAA"), alert_message("BBBB", "A"),
                     alert_message("CCCC", "C"), alert_message("DDDD")});
  PipeChild run(program(url, {"--output", "jsonl", "--journal", pattern_}));
  // Four alerts and one news item make five lines; news is written out as well.
  ASSERT_TRUE(run.wait_for_lines(5, 10s)) << run.text();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(10s), 0) << run.text();
  std::vector<std::string> symbols;
  for (const auto& line : lines_of(run.text())) symbols.push_back(symbol_of(line));
  EXPECT_EQ(symbols, (std::vector<std::string>{"AAAA", "news:AAAA", "BBBB", "CCCC", "DDDD"}));
  // The journal holds the same lines.
  EXPECT_EQ(text_of(dir_ / ("journal-" + today() + ".jsonl")), run.text());
}

TEST_F(JournalProgramTest, PipeModeBannerAndWarningsGoToStandardError) {
  // Opening the stream truncates the fixture's file, so the whole configuration is written again,
  // now with a key the program does not know.
  std::ofstream(config_) << "[agent]\n[display]\naudio_alerts = false\ndisplay_line = 3\n";
  std::string url = start_service({alert_message("AAAA")});
  testing_support::PipedProcess run(program(url, {"--output", "jsonl"}), /*new_session=*/true);
  ASSERT_TRUE(run.started());
  auto first = run.first_line(10s);
  ASSERT_TRUE(first);
  // The first line on standard output is already a record, so neither warning nor banner came
  // before it there.
  EXPECT_EQ(symbol_of(*first), "AAAA");
  EXPECT_EQ(run.finish(SIGINT, 10s), 0);
  EXPECT_EQ(run.err().rfind("warning: unknown key display_line in [display]", 0), 0u) << run.err();
  EXPECT_NE(run.err().find("Starting Orvalen\nConfig: " + config_ + "\nConnection: WebSocket ("),
            std::string::npos)
      << run.err();
  EXPECT_EQ(run.out().find("Orvalen stopped"), std::string::npos);
}

TEST_F(JournalProgramTest, AReaderThatClosesEndsPipeModeQuietlyWithStatusZero) {
  std::string url =
      start_service({alert_message("AAAA"), alert_message("BBBB"), alert_message("CCCC")});
  PipeChild run(program(url, {"--output", "jsonl"}));
  ASSERT_TRUE(run.wait_for_lines(3, 10s)) << run.text();
  run.close_reader();
  // The next line out finds no reader.
  send(alert_message("DDDD"));
  // No signal is sent, so the closed pipe alone must end the program. Being killed by SIGPIPE
  // would show as 141 instead of 0.
  EXPECT_EQ(run.wait_exit(10s), 0);
}

TEST_F(JournalProgramTest, SigusrOneReloadsPipeModesWatchlist) {
  const std::string base = "[agent]\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n";
  std::ofstream(config_) << base << "[filter]\nsymbols = [\"AAAA\"]\n";
  std::string url = start_service({alert_message("AAAA"), alert_message("BBBB")});
  PipeChild run(program(url, {"--output", "jsonl"}));
  // A line out means the loop, which watches SIGUSR1, is running.
  ASSERT_TRUE(run.wait_for_lines(1, 10s)) << run.text();
  // Written in full before the signal, because the reload reads the file as it finds it.
  std::ofstream(config_) << base << "[filter]\nsymbols = [\"BBBB\"]\n";
  run.signal(SIGUSR1);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The signal is handled at some later moment in the child; sending alerts before the log
  // confirms the reload could have them filtered by the old list.
  while (text_of(log_).find("Config reloaded from") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(text_of(log_).find("Config reloaded from"), std::string::npos) << text_of(log_);
  // Sent ahead of BBBB on purpose: if the old list still applied, this would become the second
  // line and the final comparison would fail.
  send(alert_message("AAAA"));
  send(alert_message("BBBB"));
  ASSERT_TRUE(run.wait_for_lines(2, 10s)) << run.text();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(10s), 0) << run.text();
  std::vector<std::string> symbols;
  for (const auto& line : lines_of(run.text())) symbols.push_back(symbol_of(line));
  EXPECT_EQ(symbols, (std::vector<std::string>{"AAAA", "BBBB"}));
}

}  // namespace
}  // namespace orvalen

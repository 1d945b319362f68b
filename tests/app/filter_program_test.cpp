// The watchlist, highlighted symbols and reloads of the real binary, in a pseudo-terminal
// against a WebSocket alert service on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/alert_messages.h"
#include "support/pty_process.h"
#include "support/scratch_dir.h"
#include "ws_service/ws_service.h"

namespace orvalen {
namespace {

using namespace std::chrono_literals;
using testing_support::PtyProcess;

const std::string kBinary = std::string(ORVALEN_BINARY_DIR) + "/orvalen";
constexpr auto kDeadline = 10s;

class FilterProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    auto service = feed::WsService::start(ioc_.get_executor(), feed::WsServiceConfig{});
    ASSERT_TRUE(service) << (service ? "" : service.error());
    service_ = std::move(service).value();
    io_thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    program_.reset();
    work_.reset();
    ioc_.stop();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // The configuration file, written whole under a temporary name and renamed over the
  // old one, so that a reload never reads half of it.
  void write_config(const std::string& extra, bool audio_alerts = false) {
    const auto temporary = dir_ / "orvalen.toml.new";
    std::ofstream(temporary) << "[agent]\n[display]\nupdate_interval_ms = 100\naudio_alerts = "
                             << (audio_alerts ? "true" : "false") << "\n"
                             << extra;
    std::filesystem::rename(temporary, config_path());
  }
  void write_raw_config(const std::string& text) {
    const auto temporary = dir_ / "orvalen.toml.new";
    std::ofstream(temporary) << text;
    std::filesystem::rename(temporary, config_path());
  }
  std::string config_path() const { return (dir_ / "orvalen.toml").string(); }
  std::string log_path() const { return (dir_ / "orvalen.log").string(); }

  // Starts the program and waits for its connection to the service.
  void start(const std::vector<std::string>& more = {}) {
    // The environment is set by env(1): the child of a threaded test must not allocate
    // between fork and exec. env execs the program in the same process, so the pid is
    // the program's.
    std::vector<std::string> argv{
        "/usr/bin/env", "NO_COLOR=1",      kBinary,
        "--config",     config_path(),     "--log-file",
        log_path(),     "--websocket-url", service_->url("/api/ws/alerts")};
    argv.insert(argv.end(), more.begin(), more.end());
    program_ = std::make_unique<PtyProcess>(argv);
    ASSERT_TRUE(program_->wait_for("alerts (standard)", kDeadline)) << program_->output();
    connection_ = service_->wait_for_connection(kDeadline);
    ASSERT_TRUE(connection_) << "the program never connected";
  }

  void send(const std::string& symbol, char tier = 'B') {
    connection_->send_text(testing_support::alert_message(symbol, std::string(1, tier)));
  }

  bool wait_for(const std::string& text, std::size_t from = 0) {
    return program_->wait_for(
        text, std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline), from);
  }
  const std::string& output() const { return program_->output(); }

  // The count in the footer of the frame that first shows |symbol|.
  std::string count_when_shown(const std::string& symbol, std::size_t from = 0) {
    if (!wait_for(symbol, from)) return "never shown";
    const std::size_t at = output().find(symbol, from);
    if (!wait_for(" alerts (", at)) return "no footer";
    const std::size_t end = output().find(" alerts (", at);
    const std::size_t start = output().rfind(" - ", end);
    return output().substr(start + 3, end - start - 3);
  }

  // Waits until the log holds |text|.
  bool log_has(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      std::ifstream in(log_path());
      std::stringstream all;
      all << in.rdbuf();
      if (all.str().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "not in the log: " << text << "\n" << all.str();
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  void quit() {
    program_->write("q");
    EXPECT_EQ(program_->wait_exit(kDeadline), 0) << output();
  }

  testing_support::ScratchDir scratch_ = testing_support::ScratchDir::for_test("filter-program");
  std::filesystem::path dir_ = scratch_.path();
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(ioc_);
  std::thread io_thread_;
  std::unique_ptr<feed::WsService> service_;
  std::shared_ptr<feed::WsServiceConnection> connection_;
  std::unique_ptr<PtyProcess> program_;
};

// Rows come in order, so once a later row is shown an earlier one was either shown
// or dropped.
TEST_F(FilterProgramTest, AWatchlistShowsOnlyItsSymbolsAndAFilteredRowNeverRings) {
  write_config("[filter]\nsymbols = [\"wtch\"]\n", /*audio_alerts=*/true);
  ASSERT_NO_FATAL_FAILURE(start());
  send("ZZFL", 'A');
  send("WTCH", 'B');
  EXPECT_EQ(count_when_shown("WTCH"), "1");
  EXPECT_EQ(output().find("ZZFL"), std::string::npos);
  EXPECT_EQ(output().find('\a'), std::string::npos) << "a filtered tier-A row rang";

  // A watched tier-A row does ring, before its frame.
  const std::size_t mark = output().size();
  send("WTCH", 'A');
  ASSERT_TRUE(wait_for(" - 2 alerts (", mark)) << output().substr(mark);
  EXPECT_NE(output().find('\a', mark), std::string::npos);
  quit();
}

TEST_F(FilterProgramTest, SymbolsOnTheCommandLineReplaceTheFilesWatchlist) {
  write_config("[filter]\nsymbols = [\"ZZFL\"]\n");
  ASSERT_NO_FATAL_FAILURE(start({"--symbols", "WTCH,OTHR"}));
  send("ZZFL");
  send("WTCH");
  EXPECT_EQ(count_when_shown("WTCH"), "1");
  EXPECT_EQ(output().find("ZZFL"), std::string::npos);
  quit();
}

TEST_F(FilterProgramTest, HighlightedSymbolsAreDrawnInReverseVideo) {
  write_config("[filter]\nhighlight_symbols = [\"hlgt\"]\n");
  ASSERT_NO_FATAL_FAILURE(start());
  send("PLAN");
  send("HLGT");
  ASSERT_TRUE(wait_for("\x1b[7mHLGT\x1b[27m  \x1b[0m")) << output();
  EXPECT_NE(output().find("PLAN  \x1b[0m"), std::string::npos);
  EXPECT_EQ(output().find("\x1b[7mPLAN"), std::string::npos);
  quit();
}

// Polls for |path| until it exists or the deadline passes.
bool appears(const std::filesystem::path& path) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The [[action]] tables reach the runner: an action runs for its symbols, also for a row
// below the box's minimum tier (the box's tier is the box's alone), and a reload puts
// the file's new actions in place.
TEST_F(FilterProgramTest, ActionsRunForTheirRowsWhateverTheBoxsTierAndAReloadReplacesThem) {
  const std::string touch =
      "[[action]]\ncommand = [\"/usr/bin/touch\", \"" + dir_.string() + "/{symbol}.ran\"]\n";
  write_config("min_tier = \"A\"\n" + touch + "symbols = [\"ACTN\"]\n");
  ASSERT_NO_FATAL_FAILURE(start());
  send("SKIP", 'C');
  send("ACTN", 'C');
  ASSERT_TRUE(appears(dir_ / "ACTN.ran"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "SKIP.ran"));
  EXPECT_EQ(output().find("ACTN"), std::string::npos) << "the box shows tier A only";

  write_config("min_tier = \"A\"\n" + touch + "symbols = [\"SKIP\"]\n");
  const std::size_t mark = output().size();
  program_->write("r");
  ASSERT_TRUE(wait_for("Config reloaded", mark)) << output().substr(mark);
  send("SKIP", 'C');
  EXPECT_TRUE(appears(dir_ / "SKIP.ran"));
  quit();
}

struct ReloadCase {
  const char* description;
  bool by_signal;  // SIGUSR1, else the key r
};

class Reload : public FilterProgramTest, public testing::WithParamInterface<ReloadCase> {
 protected:
  void ask_for_reload() {
    if (GetParam().by_signal) {
      ASSERT_EQ(::kill(program_->pid(), SIGUSR1), 0);
    } else {
      program_->write("r");
    }
  }
};

TEST_P(Reload, AppliesANewWatchlistToLaterRowsAndKeepsHeldRows) {
  write_config("[filter]\nsymbols = [\"AAAA\"]\n");
  ASSERT_NO_FATAL_FAILURE(start());
  send("AAAA");
  EXPECT_EQ(count_when_shown("AAAA"), "1");

  write_config("[filter]\nsymbols = [\"BBBB\"]\nhighlight_symbols = [\"BBBB\"]\n");
  std::size_t mark = output().size();
  ask_for_reload();
  ASSERT_TRUE(wait_for("Config reloaded", mark)) << output().substr(mark);
  EXPECT_TRUE(log_has("INFO orvalen_tui: Config reloaded from " + config_path()));

  mark = output().size();
  send("AAAA");  // no longer watched
  send("BBBB");
  // The held AAAA row and the new BBBB one, highlighted now; the later AAAA is dropped.
  EXPECT_EQ(count_when_shown("\x1b[7mBBBB\x1b[27m", mark), "2");
  // Still running as before: no reconnection.
  EXPECT_EQ(service_->connections().size(), 1u);
  quit();
}

TEST_P(Reload, ABrokenFileKeepsTheOldWatchlistAndTheFooterSaysWhy) {
  write_config("[filter]\nsymbols = [\"AAAA\"]\n");
  ASSERT_NO_FATAL_FAILURE(start());
  send("AAAA");
  EXPECT_EQ(count_when_shown("AAAA"), "1");

  write_raw_config("[agent\n[display]\n[filter]\nsymbols = [\"BBBB\"]\n");
  std::size_t mark = output().size();
  ask_for_reload();
  ASSERT_TRUE(wait_for("Config not reloaded: TOML parse error", mark)) << output().substr(mark);
  EXPECT_TRUE(log_has("ERROR orvalen_tui: Failed to reload config from " + config_path() +
                      ": Failed to parse config: " + config_path() +
                      ": TOML parse error at line 1"));

  mark = output().size();
  send("BBBB");
  send("AAAA");
  EXPECT_EQ(count_when_shown("AAAA", mark), "2");
  EXPECT_EQ(output().find("BBBB"), std::string::npos);
  quit();
}

INSTANTIATE_TEST_SUITE_P(Ways, Reload,
                         testing::Values(ReloadCase{"ByTheKeyR", false},
                                         ReloadCase{"BySigusr1", true}),
                         [](const auto& info) { return std::string(info.param.description); });

}  // namespace
}  // namespace orvalen

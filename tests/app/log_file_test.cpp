/*
 * Writes real log lines through named targets, then reads the file back as plain text to check
 * format, colour and appending. The fixture gives each test a directory named after the process id
 * and takes the sinks down before deleting it. Tests that compare exact lines set NO_COLOR before
 * installing the file, because colour codes would otherwise sit between the parts they compare.
 */
#include "app/log_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "types/log_target.h"

namespace orvalen::app {
namespace {

namespace fs = std::filesystem;

// An empty file, or one that can't be opened, gives an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct LogFileTest : ::testing::Test {
  LogFileTest() {
    dir = fs::temp_directory_path() / ("orvalen-log-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    path = dir / "orvalen.log";
  }
  ~LogFileTest() override {
    // An empty sink list detaches the log file before its directory is deleted, and unsetting
    // NO_COLOR keeps one test's choice out of the next.
    install_log_sinks({});
    ::unsetenv("NO_COLOR");
    fs::remove_all(dir);
  }

  fs::path dir;
  fs::path path;
};

TEST_F(LogFileTest, PlainLinesCarryUtcMicrosecondsLevelTargetAndMessage) {
  ::setenv("NO_COLOR", "1", 1);
  install_log_file(path.string());
  log_target("orvalen_core::ws_consumer").info("WebSocket alerts: connected ({})", "enabled");
  log_target("vantrelle_common::rabbitmq").warn("Consumer stream ended");
  log_target("orvalen_tui").error("Alert channel closed");
  log_target("orvalen_tui").debug("not written: below INFO");

  const std::regex line(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z ( INFO| WARN|ERROR) [a-z_:]+: .*)");
  std::istringstream text(read_all(path));
  std::vector<std::string> lines;
  for (std::string l; std::getline(text, l);) lines.push_back(l);
  // Four lines were logged, but the debug one falls below the threshold.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  // A stamp such as 2025-01-02T03:04:05.678901Z is 27 characters; with the space after it, the
  // level starts at offset 28, padded to five.
  EXPECT_EQ(lines[0].substr(28),
            " INFO orvalen_core::ws_consumer: WebSocket alerts: connected (enabled)");
  EXPECT_EQ(lines[1].substr(28), " WARN vantrelle_common::rabbitmq: Consumer stream ended");
  EXPECT_EQ(lines[2].substr(28), "ERROR orvalen_tui: Alert channel closed");
}

TEST_F(LogFileTest, AppendsToWhatIsThere) {
  ::setenv("NO_COLOR", "1", 1);
  { std::ofstream(path) << "earlier line\n"; }
  install_log_file(path.string());
  log_target("orvalen_tui").info("Orvalen starting");
  std::string text = read_all(path);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
  EXPECT_NE(text.find("orvalen_tui: Orvalen starting\n"), std::string::npos);
}

TEST_F(LogFileTest, ColoursUnlessNoColorIsSetToSomething) {
  ::setenv("NO_COLOR", "", 1);  // empty counts as unset
  EXPECT_TRUE(log_colour_enabled());
  install_log_file(path.string());
  log_target("orvalen_tui").error("boom");
  std::string text = read_all(path);
  // Code 31 is red and 2 is dim; the message itself stays uncoloured after the last reset.
  EXPECT_NE(text.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << text;
  EXPECT_NE(text.find("\x1b[2morvalen_tui\x1b[0m\x1b[2m:\x1b[0m boom\n"), std::string::npos);

  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(log_colour_enabled());
}

TEST_F(LogFileTest, UnopenableFileTurnsLoggingOffSilently) {
  // The parent directory does not exist, so the open fails; logging must neither throw nor create
  // it.
  install_log_file((dir / "missing" / "orvalen.log").string());
  log_target("orvalen_tui").error("goes nowhere");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace orvalen::app

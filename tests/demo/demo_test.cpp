// The WebSocket demo in a pseudo-terminal of its own: whichever way it ends, the
// feed it started and Orvalen are gone and the feed's port is closed. (The broker and
// cluster demos share the same way out, but take 10 to 30 seconds to start RabbitMQ.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_processes.h"
#include "support/pty_process.h"
#include "support/scratch_dir.h"

namespace orvalen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::PtyProcess;
using namespace demo_test;

struct WayOut {
  const char* description;
  const char* key;  // typed into the terminal, or
  int signal;       // sent to the script (or its whole process group), or
  bool to_group;
  bool close_terminal;  // the terminal closed under it (its window shut)
  int status;           // the script's exit status
};

class DemoEnds : public testing::TestWithParam<WayOut> {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  testing_support::ScratchDir scratch_ = testing_support::ScratchDir::for_test("demo");
  fs::path dir_ = scratch_.path();
};

TEST_P(DemoEnds, LeavingNoProcessAndNoPortBehind) {
  const WayOut& way = GetParam();
  PtyProcess demo({kDemo, "ws"}, {"ORVALEN_DEMO_SKIP_BUILD=1",
                                  "ORVALEN_BUILD_DIR=" + std::string(ORVALEN_BINARY_DIR),
                                  "ORVALEN_DEMO_DIR=" + dir_.string(), "ORVALEN_DEMO_RATE=20"});
  ASSERT_TRUE(demo.started());
  // The demo turns the connection state on: live once Orvalen has its feed.
  ASSERT_TRUE(demo.wait_for("live\x1b[0m", 30s)) << demo.output();

  std::string line;
  ASSERT_TRUE(std::getline(std::ifstream(dir_ / "feed.ready"), line));
  const auto colon = line.rfind(':');
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  ASSERT_TRUE(port_listening(port));
  const std::set<pid_t> children = descendants(demo.pid());
  ASSERT_GE(children.size(), 2u);  // the feed and Orvalen

  if (way.key != nullptr) {
    demo.write(way.key);
  } else if (way.close_terminal) {
    // Closes the terminal's master side, which hangs it up; the number stays taken
    // for the runner, which closes it later.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ::dup2(null, demo.master());
    ::close(null);
  } else {
    ::kill(way.to_group ? -demo.pid() : demo.pid(), way.signal);
  }
  EXPECT_EQ(demo.wait_exit(30s), way.status) << demo.output();

  for (pid_t child : children) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running(child) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(running(child)) << "process " << child << " outlived the demo";
  }
  EXPECT_FALSE(port_listening(port));
  EXPECT_EQ(holding_files_in(dir_), std::vector<pid_t>{});
  // Orvalen stopped in order, so the terminal was given back.
  if (!way.close_terminal) {
    EXPECT_NE(demo.output().find("Orvalen stopped"), std::string::npos) << demo.output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, DemoEnds,
    testing::Values(WayOut{"QuitKey", "q", 0, false, false, 0},
                    WayOut{"CtrlC", "\x03", 0, false, false, 0},
                    WayOut{"HangUpToTheScript", nullptr, SIGHUP, false, false, 129},
                    WayOut{"HangUpToTheTerminalsProcesses", nullptr, SIGHUP, true, false, 129},
                    WayOut{"TerminalClosed", nullptr, 0, false, true, 129},
                    WayOut{"TerminateTheScript", nullptr, SIGTERM, false, false, 143},
                    WayOut{"InterruptTheTerminalsProcesses", nullptr, SIGINT, true, false, 130}),
    [](const auto& info) { return info.param.description; });

// A demo whose feed cannot start says so and leaves nothing running.
TEST(DemoFails, WhenTheFeedCannotStartWithNothingLeftRunning) {
  const testing_support::ScratchDir scratch("demo-feed-fails");
  const fs::path dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  PtyProcess demo(
      {kDemo, "ws"},
      {"ORVALEN_DEMO_SKIP_BUILD=1", "ORVALEN_BUILD_DIR=" + std::string(ORVALEN_BINARY_DIR),
       "ORVALEN_DEMO_DIR=" + dir.string(), "ORVALEN_DEMO_RATE=not-a-rate"});
  EXPECT_EQ(demo.wait_exit(30s), 1) << demo.output();
  EXPECT_NE(demo.output().find("orvalen-feed did not start"), std::string::npos) << demo.output();
  EXPECT_EQ(holding_files_in(dir), std::vector<pid_t>{});
}

}  // namespace
}  // namespace orvalen

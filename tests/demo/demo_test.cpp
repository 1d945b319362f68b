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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_process.h"

namespace orvalen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::PtyProcess;

const std::string kDemo = std::string(ORVALEN_SOURCE_DIR) + "/scripts/demo";

// The parent of |pid| from /proc, or -1 once it is gone.
pid_t parent_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("PPid:", 0) == 0) return std::stoi(line.substr(5));
  }
  return -1;
}

// Whether |pid| still runs (a zombie waiting to be reaped has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// Every process below |root|.
std::set<pid_t> descendants(pid_t root) {
  std::set<pid_t> found{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (pid_t pid : all_pids()) {
      if (!found.contains(pid) && found.contains(parent_of(pid))) grew = found.insert(pid).second;
    }
  }
  found.erase(root);
  return found;
}

// Processes holding a file open under |dir| (the feed holds its log there).
std::vector<pid_t> holding_files_in(const fs::path& dir) {
  std::vector<pid_t> holders;
  for (pid_t pid : all_pids()) {
    std::error_code ec;
    for (fs::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && fd != end; fd.increment(ec)) {
      const fs::path target = fs::read_symlink(fd->path(), ec);
      if (!ec && target.string().rfind(dir.string(), 0) == 0) {
        holders.push_back(pid);
        break;
      }
    }
  }
  return holders;
}

bool port_listening(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return connected;
}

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
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("orvalen-demo-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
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
  const fs::path dir =
      fs::temp_directory_path() / ("orvalen-demo-" + std::to_string(::getpid()) + "-feed-fails");
  fs::create_directories(dir);
  PtyProcess demo(
      {kDemo, "ws"},
      {"ORVALEN_DEMO_SKIP_BUILD=1", "ORVALEN_BUILD_DIR=" + std::string(ORVALEN_BINARY_DIR),
       "ORVALEN_DEMO_DIR=" + dir.string(), "ORVALEN_DEMO_RATE=not-a-rate"});
  EXPECT_EQ(demo.wait_exit(30s), 1) << demo.output();
  EXPECT_NE(demo.output().find("orvalen-feed did not start"), std::string::npos) << demo.output();
  EXPECT_EQ(holding_files_in(dir), std::vector<pid_t>{});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvalen

// The broker demo, whose own RabbitMQ node a closed terminal used to leave running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "demo_processes.h"
#include "support/pty_process.h"
#include "support/scratch_dir.h"

namespace orvalen {
namespace {

using namespace std::chrono_literals;
using namespace demo_test;
using testing_support::PtyProcess;

// Beside the demo's own node (36772) and the test brokers (36672, 37672 and the
// clusters above them); the node takes this port and the next two, and its port
// mapper one 303 below.
constexpr std::uint16_t kAmqpPort = 36872;
constexpr std::uint16_t kEpmdPort = kAmqpPort - 303;

TEST(BrokerDemo, ClosedTerminalStopsTheDemoBrokerToo) {
  if (port_listening(kAmqpPort) || port_listening(kEpmdPort)) {
    GTEST_SKIP() << "port " << kAmqpPort << " or " << kEpmdPort << " is taken";
  }
  const testing_support::ScratchDir scratch("demo-broker");
  const fs::path dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  PtyProcess demo(
      {kDemo, "broker"},
      {"ORVALEN_DEMO_SKIP_BUILD=1", "ORVALEN_BUILD_DIR=" + std::string(ORVALEN_BINARY_DIR),
       "ORVALEN_DEMO_DIR=" + dir.string(), "ORVALEN_DEMO_RATE=20",
       "ORVALEN_DEMO_AMQP_PORT=" + std::to_string(kAmqpPort),
       "ORVALEN_DEMO_NODENAME=orvalen-demo-test-" + std::to_string(::getpid()) + "@localhost"});
  ASSERT_TRUE(demo.started());
  const bool live = demo.wait_for("live\x1b[0m", 90s);
  EXPECT_TRUE(live) << demo.output();
  EXPECT_TRUE(port_listening(kAmqpPort));

  // The window shut: the terminal's master side closes.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ::dup2(null, demo.master());
  ::close(null);
  EXPECT_EQ(demo.wait_exit(60s), 129);

  // The node is started apart from the demo's session; the demo stops it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (
      (port_listening(kAmqpPort) || port_listening(kEpmdPort) || !holding_files_in(dir).empty()) &&
      std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(port_listening(kAmqpPort));
  EXPECT_FALSE(port_listening(kEpmdPort));
  EXPECT_EQ(holding_files_in(dir), std::vector<pid_t>{});
}

}  // namespace
}  // namespace orvalen

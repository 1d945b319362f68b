// The real binary in a pseudo-terminal, drawing alerts published to the fanout
// exchange of the test broker, failing to set up its queue, and interrupted
// while a broker does not answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "broker/alert_publisher.h"
#include "support/broker_env.h"
#include "support/pty_process.h"
#include "support/scratch_dir.h"

namespace orvalen {
namespace {

using namespace std::chrono_literals;
using testing_support::PtyProcess;

TEST(ProgramBrokerTest, DrawsPublishedAlertsAndNeverShowsThePassword) {
  vantrelle::testing::BrokerLock lock;
  std::string url = vantrelle::testing::broker_url_as(vantrelle::testing::kSourceUser,
                                                      vantrelle::testing::kSourcePassword);
  ASSERT_FALSE(url.empty());
  const testing_support::ScratchDir dir("program-broker");
  ASSERT_FALSE(dir.path().empty());
  std::string config = (dir / "orvalen.toml").string();
  std::ofstream(config) << "[agent]\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n";

  vantrelle::testing::TestRuntime runtime;
  auto publisher = runtime.run(feed::AlertPublisher::connect(vantrelle::testing::broker_url(),
                                                             "vantrelle.alerts.evaluated"));
  ASSERT_TRUE(publisher) << publisher.error();

  PtyProcess program(
      {std::string(ORVALEN_BINARY_DIR) + "/orvalen", "--config", config, "--rabbitmq-url", url});
  ASSERT_TRUE(program.wait_for("Quality Tiers:", 10s)) << program.output();
  // Published until drawn: the first ones may go out before the queue is bound.
  bool drawn = false;
  for (int i = 0; i < 40 && !drawn; ++i) {
    auto sent = runtime.run((*publisher)->publish(feed::sample_evaluated_alert_json("QBRK")));
    ASSERT_TRUE(sent) << sent.error();
    drawn = program.wait_for("QBRK", 500ms);
  }
  EXPECT_TRUE(drawn) << program.output();
  EXPECT_EQ(program.output().find(vantrelle::testing::kSourcePassword), std::string::npos);
  EXPECT_NE(program.output().find("Connection: RabbitMQ (amqp://orvalen-source:"),
            std::string::npos)
      << program.output();

  program.write("q");
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
  EXPECT_NE(program.output().find("Orvalen stopped"), std::string::npos);
}

// The footer's state with --status: live once consuming, down and counting while
// the broker has dropped the connection, live again after the reconnect.
TEST(ProgramBrokerTest, StatusFollowsTheBrokerConnection) {
  vantrelle::testing::BrokerLock lock;
  std::string url = vantrelle::testing::broker_url_as(vantrelle::testing::kSourceUser,
                                                      vantrelle::testing::kSourcePassword);
  ASSERT_FALSE(url.empty());
  const testing_support::ScratchDir dir("program-broker-status");
  ASSERT_FALSE(dir.path().empty());
  std::string config = (dir / "orvalen.toml").string();
  std::ofstream(config) << "[agent]\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n";
  auto state = [](const char* colour, const std::string& text) {
    return std::string("\x1b[0m") + colour + text + "\x1b[0m\x1b[2m - v";
  };

  PtyProcess program({std::string(ORVALEN_BINARY_DIR) + "/orvalen", "--config", config,
                      "--rabbitmq-url", url, "--status"});
  ASSERT_TRUE(program.wait_for(state("\x1b[92m", "live"), 20s)) << program.output();

  ASSERT_TRUE(vantrelle::testing::rabbitmqctl(
      {"close_all_user_connections", std::string(vantrelle::testing::kSourceUser), "test"}));
  std::size_t lost = program.output().size();
  ASSERT_TRUE(program.wait_for(state("\x1b[91m", "down 0s: closed by the broker"), 20s, lost))
      << program.output();
  std::size_t down = program.output().size();
  EXPECT_TRUE(program.wait_for(state("\x1b[92m", "live"), 30s, down)) << program.output();

  program.write("q");
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
}

std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

class ProgramBrokerFailureTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    config_ = (dir_ / "orvalen.toml").string();
  }

  void write_config(std::string_view rabbitmq_section = "") {
    std::ofstream(config_) << "[agent]\n[rabbitmq]\n"
                           << rabbitmq_section
                           << "[display]\naudio_alerts = false\nupdate_interval_ms = 100\n";
  }

  testing_support::ScratchDir scratch_ = testing_support::ScratchDir::for_test("program-broker");
  std::filesystem::path dir_ = scratch_.path();
  std::string config_;
};

TEST_F(ProgramBrokerFailureTest, QueueSetUpFailureIsLoggedAndReportedAfterTheStop) {
  vantrelle::testing::BrokerLock lock;
  std::string url = vantrelle::testing::broker_url_as(vantrelle::testing::kSourceUser,
                                                      vantrelle::testing::kSourcePassword);
  ASSERT_FALSE(url.empty());
  std::string exchange = vantrelle::testing::unique_name("vantrelle.alerts.mistyped");
  write_config("alerts_exchange = \"" + exchange + "\"\n");

  PtyProcess program(
      {std::string(ORVALEN_BINARY_DIR) + "/orvalen", "--config", config_, "--rabbitmq-url", url},
      {"NO_COLOR=1"});
  ASSERT_EQ(program.wait_exit(20s), 1) << program.output();
  std::string output = without_carriage_returns(program.output());
  std::string report =
      "Error: Failed to setup fanout consumer queue\n\nCaused by:\n    RabbitMQ error: "
      "Unknown exchange '" +
      exchange + "'. Exchange must be declared in KNOWN_EXCHANGES whitelist";
  auto stopped = output.find("\nOrvalen stopped\n");
  ASSERT_NE(stopped, std::string::npos) << output;
  EXPECT_EQ(output.find(report), stopped + std::string("\nOrvalen stopped\n").size()) << output;

  std::ifstream log("/tmp/orvalen.log");
  std::stringstream lines;
  lines << log.rdbuf();
  EXPECT_NE(lines.str().find("ERROR orvalen_core::consumer: Failed to setup fanout consumer queue: "
                             "RabbitMQ error: Unknown exchange '" +
                             exchange + "'"),
            std::string::npos);
}

struct InterruptCase {
  const char* description;
  int signal;
};

class InterruptedStartUp : public ProgramBrokerFailureTest,
                           public testing::WithParamInterface<InterruptCase> {};

// A broker that accepts the connection and never speaks: the login would wait
// for the library's handshake timeout (12 s) and then fail the start-up.
TEST_P(InterruptedStartUp, StopsInAnOrderlyWayWithoutWaitingForTheBroker) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  write_config();

  PtyProcess program(
      {std::string(ORVALEN_BINARY_DIR) + "/orvalen", "--config", config_, "--rabbitmq-url",
       "amqp://guest:guest@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/%2f"});
  ASSERT_TRUE(program.wait_for("Quality Tiers:", 10s)) << program.output();
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 10000), 1) << "the program never connected";
  int accepted = ::accept(listener, nullptr, nullptr);
  ::kill(program.pid(), GetParam().signal);

  auto status = program.wait_exit(8s);
  ::close(accepted);
  ::close(listener);
  ASSERT_TRUE(status) << "still waiting for the broker\n" << program.output();
  EXPECT_EQ(*status, 0) << program.output();
  EXPECT_NE(program.output().find("Orvalen stopped"), std::string::npos) << program.output();
  EXPECT_EQ(program.output().find("Error"), std::string::npos) << program.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedStartUp,
                         testing::Values(InterruptCase{"Interrupt", SIGINT},
                                         InterruptCase{"Terminate", SIGTERM}),
                         [](const auto& info) { return info.param.description; });

}  // namespace
}  // namespace orvalen

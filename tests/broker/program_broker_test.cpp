// The real binary in a pseudo-terminal, drawing alerts published to the fanout
// exchange of the test broker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/pty_process.h"
#include "broker/alert_publisher.h"
#include "support/broker_env.h"

namespace orvalen {
namespace {

using namespace std::chrono_literals;
using testing_support::PtyProcess;

TEST(ProgramBrokerTest, DrawsPublishedAlertsAndNeverShowsThePassword) {
  vantrelle::testing::BrokerLock lock;
  std::string url = vantrelle::testing::broker_url_as(vantrelle::testing::kSourceUser,
                                                      vantrelle::testing::kSourcePassword);
  ASSERT_FALSE(url.empty());
  auto dir = std::filesystem::temp_directory_path() /
             ("orvalen-program-broker-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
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
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvalen

// The real binary in a pseudo-terminal against the two-node test cluster
// (scripts/test-cluster): it follows its alerts to the other node when the one it
// is attached to stops, and skips the nodes of its list that do not let it in.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "broker/alert_publisher.h"
#include "support/broker_env.h"
#include "support/pty_process.h"
#include "support/scratch_dir.h"

namespace orvalen {
namespace {

using namespace std::chrono_literals;
using testing_support::PtyProcess;
namespace vt = vantrelle::testing;

constexpr const char* kExchange = "vantrelle.alerts.evaluated";
constexpr const char* kQueue = "vantrelle.alerts.evaluated.orvalen-terminal";
constexpr const char* kLogPath = "/tmp/orvalen.log";
// Nothing listens on port 1 of the loopback: connecting is refused at once.
constexpr const char* kRefusedUrl = "amqp://orvalen-source:source-secret@127.0.0.1:1/%2f";
constexpr std::string_view kWrongPassword = "wrong-secret";

std::string source_url(int node) {
  return vt::url_as(vt::cluster_url(node), vt::kSourceUser, vt::kSourcePassword);
}

std::string masked(const std::string& url) {
  std::string shown = url;
  auto at = shown.find(vt::kSourcePassword);
  if (at != std::string::npos) shown.replace(at, vt::kSourcePassword.size(), "****");
  return shown;
}

// Each queue on |node| itself: name -> argument -> value as text.
using QueueArguments = std::map<std::string, std::map<std::string, std::string>>;

QueueArguments local_queues(int node) {
  QueueArguments queues;
  auto listed = vt::cluster_rabbitmqctl(
      node, {"list_queues", "name", "arguments", "--local", "--formatter", "json", "-q"});
  if (!listed) return queues;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(*listed).get(root) != simdjson::SUCCESS) {
    ADD_FAILURE() << "list_queues printed no JSON:\n" << *listed;
    return queues;
  }
  for (simdjson::dom::element queue : root.get_array()) {
    auto& arguments = queues[std::string(std::string_view(queue["name"]))];
    // Each argument is [key, type, value].
    for (simdjson::dom::element argument : queue["arguments"].get_array()) {
      simdjson::dom::array triple = argument.get_array();
      std::string key(std::string_view(triple.at(0)));
      simdjson::dom::element value = triple.at(2);
      arguments[key] = value.is_string() ? std::string(std::string_view(value))
                                         : std::to_string(std::int64_t(value));
    }
  }
  return queues;
}

bool bound(int node, std::string_view queue) {
  auto listed = vt::cluster_rabbitmqctl(
      node, {"list_bindings", "source_name", "destination_name", "--formatter", "json", "-q"});
  if (!listed) return false;
  return listed->find(fmt::format(R"({{"source_name":"{}","destination_name":"{}"}})", kExchange,
                                  queue)) != std::string::npos;
}

std::uintmax_t log_size() {
  std::error_code ignored;
  auto size = std::filesystem::file_size(kLogPath, ignored);
  return ignored ? 0 : size;
}

// What the program logged from |from| on.
std::string log_since(std::uintmax_t from) {
  std::ifstream log(kLogPath);
  log.seekg(static_cast<std::streamoff>(from));
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

// Whether |parts| appear in |text| in this order.
::testing::AssertionResult in_order(const std::string& text,
                                    std::initializer_list<std::string> parts) {
  std::size_t at = 0;
  for (const auto& part : parts) {
    auto found = text.find(part, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing, or out of order: " << part << "\n" << text;
    }
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

class ProgramFailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    // The queue and its DLQ outlive a run by their expiry (2 minutes): one left by
    // an earlier test would sit on whichever node that test ended on.
    auto listed = vt::cluster_rabbitmqctl(1, {"list_queues", "name", "-q"});
    for (const std::string& queue : {std::string(kQueue), std::string(kQueue) + ".dlq"}) {
      if (listed && ("\n" + *listed).find("\n" + queue + "\n") != std::string::npos) {
        (void)vt::cluster_rabbitmqctl(1, {"delete_queue", queue});
      }
    }
    log_from_ = log_size();
  }
  // Both nodes serve again for the next test, whatever this one stopped.
  void TearDown() override {
    vt::cluster_rabbitmqctl(1, {"start_app"});
    vt::cluster_rabbitmqctl(2, {"start_app"});
  }

  std::unique_ptr<PtyProcess> start(const std::string& url,
                                    const std::vector<std::string>& failover) {
    std::string config = (dir_ / "orvalen.toml").string();
    std::ofstream file(config);
    file << "[agent]\n[rabbitmq]\nurl = \"" << url << "\"\nfailover_urls = [";
    for (std::size_t i = 0; i < failover.size(); ++i) {
      file << (i == 0 ? "" : ", ") << '"' << failover[i] << '"';
    }
    file << "]\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n";
    file.close();
    return std::make_unique<PtyProcess>(
        std::vector<std::string>{std::string(ORVALEN_BINARY_DIR) + "/orvalen", "--config", config},
        std::vector<std::string>{"NO_COLOR=1"});
  }

  // Publishes |symbol| through |node| until the program draws it after |from|; the
  // first ones may go out before the queue on the new node is bound. The bound is
  // generous: the time a move takes is measured in bench/, not here.
  void publish_until_drawn(int node, const std::string& symbol, PtyProcess& program,
                           std::size_t from = 0) {
    auto publisher = runtime_.run(feed::AlertPublisher::connect(vt::cluster_url(node), kExchange));
    ASSERT_TRUE(publisher) << publisher.error();
    bool drawn = false;
    for (int i = 0; i < 80 && !drawn; ++i) {
      auto sent = runtime_.run((*publisher)->publish(feed::sample_evaluated_alert_json(symbol)));
      ASSERT_TRUE(sent) << sent.error();
      drawn = program.wait_for(symbol, 500ms, from);
    }
    ASSERT_TRUE(drawn) << program.output();
  }

  void quit(PtyProcess& program) {
    program.write("q");
    EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
    std::string everything = program.output() + log_since(log_from_);
    EXPECT_EQ(everything.find(vt::kSourcePassword), std::string::npos);
    EXPECT_EQ(everything.find(kWrongPassword), std::string::npos);
  }

  vt::ClusterLock lock_;
  vt::TestRuntime runtime_;
  testing_support::ScratchDir scratch_ = testing_support::ScratchDir::for_test("program-failover");
  std::filesystem::path dir_ = scratch_.path();
  std::uintmax_t log_from_ = 0;
};

TEST_F(ProgramFailoverTest, FollowsTheAlertsToTheOtherNodeAndBack) {
  auto program = start(source_url(1), {source_url(2)});
  ASSERT_TRUE(program->wait_for("Quality Tiers:", 10s)) << program->output();
  EXPECT_NE(
      program->output().find("Connection: RabbitMQ (" + masked(source_url(1)) + " (+1 failover))"),
      std::string::npos)
      << program->output();
  publish_until_drawn(2, "QONE", *program);
  EXPECT_TRUE(local_queues(1).contains(kQueue));

  ASSERT_TRUE(vt::cluster_rabbitmqctl(1, {"stop_app"}));
  publish_until_drawn(2, "QTWO", *program, program->output().size());
  EXPECT_TRUE(in_order(log_since(log_from_),
                       {"Connecting to RabbitMQ node 2 of 2: " + masked(source_url(2)),
                        "Successfully reconnected to RabbitMQ node 2 of 2!",
                        std::string("Queue ") + kQueue + " no longer exists"}));
  // The queue the program set up again on node 2 is the one it set up on node 1.
  auto queues = local_queues(2);
  std::string dlq = std::string(kQueue) + ".dlq";
  EXPECT_EQ(queues[kQueue], (std::map<std::string, std::string>{{"x-dead-letter-exchange", ""},
                                                                {"x-dead-letter-routing-key", dlq},
                                                                {"x-expires", "120000"},
                                                                {"x-message-ttl", "5000"}}));
  EXPECT_EQ(queues[dlq], (std::map<std::string, std::string>{{"x-expires", "120000"},
                                                             {"x-message-ttl", "60000"}}));
  EXPECT_TRUE(bound(2, kQueue));

  ASSERT_TRUE(vt::cluster_rabbitmqctl(1, {"start_app"}));
  std::uintmax_t back = log_size();
  ASSERT_TRUE(vt::cluster_rabbitmqctl(2, {"stop_app"}));
  publish_until_drawn(1, "QTRE", *program, program->output().size());
  EXPECT_TRUE(
      in_order(log_since(back), {"Connecting to RabbitMQ node 1 of 2: " + masked(source_url(1)),
                                 "Successfully reconnected to RabbitMQ node 1 of 2!"}));
  EXPECT_TRUE(local_queues(1).contains(kQueue));
  EXPECT_TRUE(bound(1, kQueue));
  quit(*program);
}

// After the loss of node 1 the refused node and the one that turns the password
// down each take one attempt, with its error, and node 4 serves.
TEST_F(ProgramFailoverTest, SkipsTheNodesThatDoNotLetItInAfterALoss) {
  std::string wrong_password = vt::url_as(vt::cluster_url(2), vt::kSourceUser, kWrongPassword);
  auto program = start(source_url(1), {kRefusedUrl, wrong_password, source_url(2)});
  ASSERT_TRUE(program->wait_for("Quality Tiers:", 10s)) << program->output();
  publish_until_drawn(2, "QONE", *program);

  ASSERT_TRUE(vt::cluster_rabbitmqctl(1, {"stop_app"}));
  publish_until_drawn(2, "QFOR", *program, program->output().size());
  std::string error = "ERROR orvalen_core::consumer: Failed to connect consumer: RabbitMQ error: ";
  EXPECT_TRUE(in_order(log_since(log_from_),
                       {"Connecting to RabbitMQ node 2 of 4: " + masked(kRefusedUrl),
                        error + "Failed to reconnect to RabbitMQ node 2 of 4: ",
                        "Connecting to RabbitMQ node 3 of 4: amqp://orvalen-source:****@",
                        error + "Failed to reconnect to RabbitMQ node 3 of 4: ",
                        "Connecting to RabbitMQ node 4 of 4: " + masked(source_url(2)),
                        "Successfully reconnected to RabbitMQ node 4 of 4!"}));
  quit(*program);
}

// At start-up every node gets its one attempt in turn: a cluster whose first
// nodes turn the program away still serves it.
TEST_F(ProgramFailoverTest, StartsOnTheFirstNodeThatLetsItIn) {
  std::string wrong_password = vt::url_as(vt::cluster_url(1), vt::kSourceUser, kWrongPassword);
  auto program = start(kRefusedUrl, {wrong_password, source_url(1)});
  ASSERT_TRUE(program->wait_for("Quality Tiers:", 10s)) << program->output();
  EXPECT_NE(
      program->output().find("Connection: RabbitMQ (" + masked(kRefusedUrl) + " (+2 failover))"),
      std::string::npos)
      << program->output();
  publish_until_drawn(1, "QONE", *program);
  std::string error = "ERROR vantrelle_common::rabbitmq: Failed to connect to RabbitMQ ";
  EXPECT_TRUE(in_order(
      log_since(log_from_),
      {"Connecting to RabbitMQ node 1 of 3: " + masked(kRefusedUrl),
       error + "node 1 of 3: ", "Connecting to RabbitMQ node 2 of 3: ", error + "node 2 of 3: ",
       "Connecting to RabbitMQ node 3 of 3: " + masked(source_url(1)),
       "Connected to RabbitMQ node 3 of 3"}));
  quit(*program);
}

}  // namespace
}  // namespace orvalen

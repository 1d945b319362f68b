#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "rabbitmq/pool.h"
#include "support/broker_env.h"
#include "support/log_capture.h"

namespace vantrelle::common::testing {

inline constexpr std::string_view kLibrary = "vantrelle_common::rabbitmq";

// A broker test with its own runtime, the captured log, and an inspection
// connection (as guest) of its own beside the pools under test.
class PoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url = vantrelle::testing::broker_url();
    ASSERT_FALSE(url.empty());
    auto connected = runtime_.run(amqp::AmqpConnection::connect(url));
    ASSERT_TRUE(connected) << "the test broker at " << mask_broker_url(url)
                           << " is not reachable: " << connected.error();
    admin_ = std::move(connected).value();
  }

  std::shared_ptr<RabbitMQPool> make_pool(std::string url, std::size_t size = 1) {
    auto created = runtime_.run(RabbitMQPool::create(PoolSettings{std::move(url), size}));
    EXPECT_TRUE(created) << created.error().to_string();
    return created ? created.value() : nullptr;
  }

  std::string source_url() const {
    return vantrelle::testing::broker_url_as(vantrelle::testing::kSourceUser,
                                             vantrelle::testing::kSourcePassword);
  }

  ChannelHandle admin_channel() {
    auto opened = runtime_.run(admin_->open_channel());
    EXPECT_TRUE(opened) << opened.error();
    return opened ? opened.value() : nullptr;
  }

  // The queue's counts, or the broker's error (a fresh channel each time, as an
  // error closes it).
  amqp::Result<amqp::QueueDeclareOk> inspect(const std::string& queue) {
    return runtime_.run(admin_channel()->queue_declare(queue, {.passive = true}));
  }

  void publish(const std::string& exchange, const std::string& routing_key, std::string body) {
    auto published =
        runtime_.run(admin_channel()->basic_publish(exchange, routing_key, std::move(body)));
    ASSERT_TRUE(published) << published.error();
  }

  // Waits until |queue| holds |count| ready messages.
  bool wait_for_ready(const std::string& queue, std::uint32_t count,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto state = inspect(queue);
      if (state && state->message_count == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void delete_queue(const std::string& queue) {
    static_cast<void>(runtime_.run(admin_channel()->queue_delete(queue)));
  }

  // Every queue's arguments as rabbitmqctl prints them, by queue name.
  std::map<std::string, std::string> queue_arguments() {
    std::map<std::string, std::string> arguments;
    auto listed = vantrelle::testing::rabbitmqctl(
        {"list_queues", "-q", "--no-table-headers", "name", "arguments"});
    if (!listed) return arguments;
    std::size_t pos = 0;
    while (pos < listed->size()) {
      auto end = listed->find('\n', pos);
      if (end == std::string::npos) end = listed->size();
      std::string line = listed->substr(pos, end - pos);
      if (auto tab = line.find('\t'); tab != std::string::npos) {
        arguments[line.substr(0, tab)] = line.substr(tab + 1);
      }
      pos = end + 1;
    }
    return arguments;
  }

  // Declaring a queue again succeeds only with the arguments the broker holds
  // for it (RabbitMQ compares x-message-ttl, x-expires and the dead-letter keys,
  // absent keys included).
  amqp::Result<amqp::QueueDeclareOk> redeclare(const std::string& queue,
                                               amqp::FieldTable arguments) {
    return runtime_.run(admin_channel()->queue_declare(queue, {}, std::move(arguments)));
  }

  vantrelle::testing::BrokerLock lock_;
  vantrelle::testing::LogCapture log_;
  vantrelle::testing::TestRuntime runtime_;
  ConnectionHandle admin_;
};

}  // namespace vantrelle::common::testing

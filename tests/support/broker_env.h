#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

// The test broker is started by `scripts/test-broker start <dir>`, which prints
// its URL. The test command exports:
//   ORVALEN_TEST_AMQP_URL    the broker URL (user guest)
//   ORVALEN_TEST_BROKER_DIR  <dir>, for rabbitmqctl and the lock serialising broker tests
// Broker tests fail, never skip, when either is missing or the broker is down.
namespace vantrelle::testing {

// ORVALEN_TEST_AMQP_URL, or empty after recording a test failure.
std::string broker_url();
// The same broker's TLS listener (user guest), trusting its own certificate; empty
// after recording a test failure.
std::string broker_tls_url();
// The same broker as user |user| (users are created by scripts/test-broker).
std::string broker_url_as(std::string_view user, std::string_view password);
inline constexpr std::string_view kSourceUser = "orvalen-source";
inline constexpr std::string_view kSourcePassword = "source-secret";
inline constexpr std::string_view kPasswordUser = "orvalen-pw";
inline constexpr std::string_view kPasswordUserPassword = "pw-secret";

// |url| with its user information replaced by |user| and |password|.
std::string url_as(const std::string& url, std::string_view user, std::string_view password);

// Runs the test node's rabbitmqctl; records a failure and returns nullopt when it fails.
std::optional<std::string> rabbitmqctl(const std::vector<std::string>& args);

// The two-node cluster of `scripts/test-cluster start <dir>`, exported as
// ORVALEN_TEST_CLUSTER_DIR. Nodes are numbered 1 and 2; URLs are for user guest.
// Both record a failure and return empty (nullopt) when the cluster is missing.
std::string cluster_url(int node);
std::optional<std::string> cluster_rabbitmqctl(int node, const std::vector<std::string>& args);

// Changes a test user's password on the broker for the life of this object.
class PasswordChange {
 public:
  PasswordChange(std::string user, std::string original, const std::string& changed);
  ~PasswordChange();
  PasswordChange(const PasswordChange&) = delete;
  PasswordChange& operator=(const PasswordChange&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string user_;
  std::string original_;
  bool ok_ = false;
};

// A name no earlier run used, e.g. "orvalen-t-consume-4711-3".
std::string unique_name(std::string_view prefix);

// An exclusive lock on tests.lock in the directory that |dir_variable| names (or on
// |fallback| without one), held for the life of this object, across test processes.
class TestsLock {
 public:
  TestsLock(const char* dir_variable, const char* fallback);
  ~TestsLock();
  TestsLock(const TestsLock&) = delete;
  TestsLock& operator=(const TestsLock&) = delete;

 private:
  int fd_ = -1;
};

// Broker tests take this lock, so that those that disturb the broker (closing
// connections, stopping the application) never run beside another one, even
// when ctest runs tests in parallel.
class BrokerLock : public TestsLock {
 public:
  BrokerLock() : TestsLock("ORVALEN_TEST_BROKER_DIR", "/tmp/orvalen-broker-tests.lock") {}
};

// Serialises the tests that stop and start the cluster's nodes.
class ClusterLock : public TestsLock {
 public:
  ClusterLock() : TestsLock("ORVALEN_TEST_CLUSTER_DIR", "/tmp/orvalen-cluster-tests.lock") {}
};

// An io_context on two threads for the code under test; the test thread waits.
class TestRuntime {
 public:
  explicit TestRuntime(int threads = 2);
  ~TestRuntime();

  boost::asio::io_context& context() { return ioc_; }

  // Runs |task| on a strand and waits for its result; aborts the test binary
  // when it does not finish in |limit| (a hang would otherwise stall the suite).
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if constexpr (std::is_void_v<T>) {
      auto future = boost::asio::co_spawn(boost::asio::make_strand(ioc_), std::move(task),
                                          boost::asio::use_future);
      wait_or_abort(future, limit);
      future.get();
    } else {
      // co_spawn wants a default-constructible result.
      auto future = boost::asio::co_spawn(boost::asio::make_strand(ioc_),
                                          as_optional(std::move(task)), boost::asio::use_future);
      wait_or_abort(future, limit);
      return std::move(*future.get());
    }
  }

  // Starts |task| on a strand; the future tells when it has ended.
  template <class T>
  std::future<std::optional<T>> spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(ioc_), as_optional(std::move(task)),
                                 boost::asio::use_future);
  }

  template <class T>
  static boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  template <class T>
  static void wait_or_abort(std::future<T>& future, std::chrono::seconds limit) {
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish within " << limit.count() << " s";
      std::fflush(nullptr);
      std::abort();
    }
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vantrelle::testing

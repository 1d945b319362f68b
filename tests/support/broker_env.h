#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Broker tests drive the client on a TestRuntime.
#include "support/runtime.h"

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

}  // namespace vantrelle::testing

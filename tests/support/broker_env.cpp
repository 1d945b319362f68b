/*
 * Connects the broker tests to a RabbitMQ broker or cluster started beforehand, which they find
 * through environment variables. URLs come from the environment or from files in the exported
 * directory, and administrative commands run that directory's rabbitmqctl through a shell. Missing
 * settings are recorded as test failures and give an empty result, which the later steps pass on.
 * The file also makes unique names, changes a password for a limited time and serialises test
 * processes with a file lock.
 */
#include "support/broker_env.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vantrelle::testing {

namespace {

// An unset variable and one set to nothing both come back empty, so callers need a single check.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string broker_dir() {
  std::string dir = env("ORVALEN_TEST_BROKER_DIR");
  if (dir.empty()) {
    ADD_FAILURE() << "ORVALEN_TEST_BROKER_DIR is not set: start the test broker with "
                     "scripts/test-broker start <dir> and export its directory";
  }
  return dir;
}

std::string cluster_dir() {
  std::string dir = env("ORVALEN_TEST_CLUSTER_DIR");
  if (dir.empty()) {
    ADD_FAILURE() << "ORVALEN_TEST_CLUSTER_DIR is not set: start the test cluster with "
                     "scripts/test-cluster start <dir> and export its directory";
  }
  return dir;
}

// Inside single quotes the shell treats every character literally except the quote itself, which
// is written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string broker_url() {
  std::string url = env("ORVALEN_TEST_AMQP_URL");
  if (url.empty()) {
    ADD_FAILURE() << "ORVALEN_TEST_AMQP_URL is not set: start the test broker with "
                     "scripts/test-broker start <dir> and export the URL it prints";
  }
  return url;
}

std::string broker_tls_url() {
  std::string dir = env("ORVALEN_TEST_BROKER_DIR");
  std::ifstream file(dir + "/amqps-url");
  std::string url;
  if (dir.empty() || !std::getline(file, url) || url.empty()) {
    ADD_FAILURE() << "no amqps-url in ORVALEN_TEST_BROKER_DIR (" << dir
                  << "): start the test broker with scripts/test-broker start <dir>";
    return {};
  }
  return url;
}

std::string broker_url_as(std::string_view user, std::string_view password) {
  return url_as(broker_url(), user, password);
}

std::string url_as(const std::string& url, std::string_view user, std::string_view password) {
  auto scheme = url.find("://");
  auto at = url.find('@');
  if (scheme == std::string::npos) return url;
  std::size_t host = at == std::string::npos ? scheme + 3 : at + 1;
  return fmt::format("{}{}:{}@{}", url.substr(0, scheme + 3), user, password, url.substr(host));
}

namespace {

std::optional<std::string> run_rabbitmqctl(const std::string& dir,
                                           const std::vector<std::string>& args) {
  // The caller has already recorded the failure for an empty directory.
  if (dir.empty()) return std::nullopt;
  std::string command = shell_quote(dir + "/rabbitmqctl");
  for (const auto& arg : args) command += " " + shell_quote(arg);
  // Error output joins the captured text, so a failure message shows why the command failed.
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return std::nullopt;
  }
  std::string output;
  std::array<char, 4096> buffer;
  // Reads to the end before pclose, so the command can't block on a full pipe or be cut off while
  // writing.
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), n);
  int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << command << " failed:\n" << output;
    return std::nullopt;
  }
  return output;
}

}  // namespace

std::optional<std::string> rabbitmqctl(const std::vector<std::string>& args) {
  return run_rabbitmqctl(broker_dir(), args);
}

std::string cluster_url(int node) {
  std::string dir = cluster_dir();
  if (dir.empty()) return std::string();
  std::ifstream urls(dir + "/urls");
  std::string url;
  // Nodes count from 1, one URL to a line: for node 2 two lines are read and the second is kept.
  for (int i = 0; i < node && std::getline(urls, url);) ++i;
  if (url.empty()) ADD_FAILURE() << "no URL for node " << node << " in " << dir << "/urls";
  return url;
}

std::optional<std::string> cluster_rabbitmqctl(int node, const std::vector<std::string>& args) {
  std::string dir = cluster_dir();
  if (dir.empty()) return std::nullopt;
  return run_rabbitmqctl(fmt::format("{}/node{}", dir, node), args);
}

// The process id separates runs at the same time, the stamp separates later runs that get the same
// id, and the counter separates calls within one run. The stamp is taken once, in milliseconds
// modulo 100000000, which repeats after about 27.8 hours.
std::string unique_name(std::string_view prefix) {
  static std::atomic<int> counter{0};
  static const long stamp = static_cast<long>(std::chrono::system_clock::now().time_since_epoch() /
                                              std::chrono::milliseconds(1)) %
                            100000000;
  return fmt::format("{}-{}-{}-{}", prefix, ::getpid(), stamp, counter++);
}

PasswordChange::PasswordChange(std::string user, std::string original, const std::string& changed)
    : user_(std::move(user)), original_(std::move(original)) {
  ok_ = rabbitmqctl({"change_password", user_, changed}).has_value();
}

PasswordChange::~PasswordChange() {
  // Restores the password only if the change was made.
  if (ok_) static_cast<void>(rabbitmqctl({"change_password", user_, original_}));
}

TestsLock::TestsLock(const char* dir_variable, const char* fallback) {
  std::string dir = env(dir_variable);
  std::string path = dir.empty() ? std::string(fallback) : dir + "/tests.lock";
  fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  // Waits until the holder lets go. The lock belongs to this open of the file, so a second
  // TestsLock on the same path in one process would wait for the first as well.
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

TestsLock::~TestsLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace vantrelle::testing

#pragma once

// A system resolver that never answers, for tests of stops during name resolution.
// It changes /etc/resolv.conf inside a private mount namespace, so it runs in a child
// process of the test (fork), and needs root.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "support/scratch_dir.h"

namespace orvalen::core::testing_support {

inline constexpr int kCannotHangResolver = 77;

// In the child: a DNS server on a loopback address that takes queries and never
// answers, named by this process's /etc/resolv.conf with a 30 s timeout.
class HungResolver {
 public:
  explicit HungResolver(boost::asio::io_context& ioc) : socket_(ioc) {
    namespace asio = boost::asio;
    if (unshare(CLONE_NEWNS) != 0) return;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    std::string address;
    std::mt19937 random(std::random_device{}());
    for (int i = 0; i < 20 && !socket_.is_open(); ++i) {
      address = fmt::format("127.{}.{}.{}", 1 + random() % 254, random() % 256, 1 + random() % 254);
      boost::system::error_code ec;
      socket_.open(asio::ip::udp::v4(), ec);
      if (!ec) socket_.bind({asio::ip::make_address_v4(address), 53}, ec);
      if (ec) socket_.close();
    }
    if (!socket_.is_open()) return;
    std::string conf = (std::filesystem::temp_directory_path() / "orvalen-resolv-XXXXXX").string();
    const int fd = mkstemp(conf.data());
    if (fd < 0) return;
    const std::string text = "nameserver " + address + "\noptions timeout:30 attempts:1\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    ready_ = written && mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(conf.c_str());
  }

  bool ready() const { return ready_; }

  // Completes when the first query has arrived: the resolver is then waiting.
  boost::asio::awaitable<void> first_query() {
    std::array<char, 512> query{};
    boost::asio::ip::udp::endpoint from;
    co_await socket_.async_receive_from(boost::asio::buffer(query), from,
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::ip::udp::socket socket_;
  bool ready_ = false;
};

// Runs |child| in a forked process: it returns 0 when it passes, kCannotHangResolver
// when it cannot set up. The child must end within |limit|, well inside the hung
// resolver's own 30 s. It ends with _exit, running no destructor, so what it makes
// under TMPDIR goes into a directory of this process, removed here.
inline void expect_child_passes(const std::function<int()>& child, std::chrono::seconds limit) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace and port 53";
  ::orvalen::testing_support::ScratchDir scratch("child");
  ASSERT_FALSE(scratch.path().empty());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("TMPDIR", scratch.path().c_str(), 1);
    _exit(child());
  }
  int status = 0;
  pid_t waited = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (waited == 0 && std::chrono::steady_clock::now() < deadline) {
    waited = waitpid(pid, &status, WNOHANG);
    if (waited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waited == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the source or its runtime was still waiting on the resolver after " << limit.count()
           << " s";
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotHangResolver) GTEST_SKIP() << "cannot set up a mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace orvalen::core::testing_support

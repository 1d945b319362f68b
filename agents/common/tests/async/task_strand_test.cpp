#include "async/task_strand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/require.hpp>
#include <functional>
#include <thread>
#include <vector>

namespace vantrelle::common {
namespace {

namespace asio = boost::asio;

// A chain of hand-offs between two tasks' strands, started on a runtime thread:
// each runs next on the thread that handed it over, so the whole chain stays on one
// thread while the other sleeps, and still runs in order.
TEST(TaskStrandTest, HandOffsBetweenTasksStayOnTheHandingThread) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread other([&] { ioc.run(); });
  TaskExecutor first = make_task_strand(ioc);
  TaskExecutor second = make_task_strand(ioc);

  constexpr int kHops = 1000;
  std::vector<std::thread::id> ran_on;
  ran_on.reserve(kHops);
  std::function<void()> hop = [&] {
    ran_on.push_back(std::this_thread::get_id());
    if (ran_on.size() == kHops) {
      work.reset();
      return;
    }
    // As a wake-up hands over: queued, never run inline.
    asio::require(ran_on.size() % 2 == 0 ? first : second, asio::execution::blocking.never)
        .execute(hop);
  };
  asio::require(first, asio::execution::blocking.never).execute(hop);
  ioc.run();
  other.join();

  ASSERT_EQ(ran_on.size(), static_cast<std::size_t>(kHops));
  int moves = 0;
  for (std::size_t i = 1; i < ran_on.size(); ++i) moves += ran_on[i] != ran_on[i - 1];
  EXPECT_EQ(moves, 0);
}

}  // namespace
}  // namespace vantrelle::common

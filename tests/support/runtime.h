#pragma once

// Ways to run a test's coroutine to its end, each with a limit: a hang aborts or fails
// the test instead of stalling the suite.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrelle::testing {

inline constexpr std::chrono::seconds kTaskLimit{60};

// co_spawn wants a default-constructible result.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Waits for |future|; aborts the test binary when it is not ready in |limit|, since the
// task may still touch the test's stack.
template <class T>
void wait_or_abort(std::future<T>& future, std::chrono::seconds limit) {
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish within " << limit.count() << " s";
    std::fflush(nullptr);
    std::abort();
  }
}

// Runs |task| on a strand of |context|, which other threads already run (a thread_pool,
// a TestRuntime's io_context), and returns its result.
template <class Context, class T>
T run(Context& context, boost::asio::awaitable<T> task, std::chrono::seconds limit = kTaskLimit) {
  if constexpr (std::is_void_v<T>) {
    auto future = boost::asio::co_spawn(boost::asio::make_strand(context), std::move(task),
                                        boost::asio::use_future);
    wait_or_abort(future, limit);
    future.get();
  } else {
    auto future = boost::asio::co_spawn(boost::asio::make_strand(context),
                                        as_optional(std::move(task)), boost::asio::use_future);
    wait_or_abort(future, limit);
    return std::move(*future.get());
  }
}

// Runs |task| to its end on an io_context of its own, on the calling thread.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  if constexpr (std::is_void_v<T>) {
    auto future = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
    ioc.run();
    future.get();
  } else {
    auto future = boost::asio::co_spawn(ioc, as_optional(std::move(task)), boost::asio::use_future);
    ioc.run();
    return std::move(*future.get());
  }
}

// Runs |body| to completion on |ioc| from the calling thread, failing the test if it
// throws or is still running after |limit|.
inline void run_coroutine(boost::asio::io_context& ioc, boost::asio::awaitable<void> body,
                          std::chrono::seconds limit = kTaskLimit) {
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(ioc, std::move(body), [&](std::exception_ptr e) {
    done = true;
    error = e;
    ioc.stop();
  });
  ioc.run_for(limit);
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "test coroutine threw: " << e.what();
    }
  }
  EXPECT_TRUE(done) << "test coroutine still running after " << limit.count() << " s";
}

// An io_context on two threads for the code under test; the test thread waits.
class TestRuntime {
 public:
  explicit TestRuntime(int threads = 2);
  ~TestRuntime();
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  boost::asio::io_context& context() { return ioc_; }

  // Runs |task| on a strand and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = kTaskLimit) {
    return vantrelle::testing::run(ioc_, std::move(task), limit);
  }

  // Starts |task| on a strand; the future tells when it has ended.
  template <class T>
  std::future<std::optional<T>> spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(ioc_), as_optional(std::move(task)),
                                 boost::asio::use_future);
  }

  template <class T>
  static void wait_or_abort(std::future<T>& future, std::chrono::seconds limit) {
    vantrelle::testing::wait_or_abort(future, limit);
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vantrelle::testing

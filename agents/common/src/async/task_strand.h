#pragma once

#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <utility>

namespace vantrelle::common {

// |Executor| with its hand-offs marked as continuations of the caller.
template <class Executor>
using ContinuingExecutor = decltype(boost::asio::prefer(
    std::declval<Executor>(), boost::asio::execution::relationship.continuation));

// The executor of a runtime task: a strand whose hand-offs to the runtime are
// continuations. A completion that reaches the task on a runtime thread (a read
// done at once, a post from another task) runs the task next on that same thread
// instead of waking an idle one for it, which costs more than most handlers; one
// from a thread outside the runtime wakes a runtime thread as usual.
using TaskExecutor =
    boost::asio::strand<ContinuingExecutor<boost::asio::io_context::executor_type>>;

inline TaskExecutor make_task_strand(boost::asio::io_context& ioc) {
  return TaskExecutor(
      boost::asio::prefer(ioc.get_executor(), boost::asio::execution::relationship.continuation));
}

}  // namespace vantrelle::common

/*
 * TestRuntime's threads all run one io_context, kept from returning by a work guard until the
 * destructor stops them.
 */
#include "support/runtime.h"

namespace vantrelle::testing {

TestRuntime::TestRuntime(int threads) : work_(ioc_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

TestRuntime::~TestRuntime() {
  work_.reset();
  ioc_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace vantrelle::testing

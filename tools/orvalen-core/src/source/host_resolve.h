#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "types/result.h"

namespace orvalen::core {

// The addresses the system resolver gives for |host|, in its order; the error is the
// resolver's own text ("cancelled" when the waiting task is cancelled). getaddrinfo
// cannot be interrupted, so it runs on a thread of its own: a task that stops waiting
// (a lost || race, a runtime shutting down) is not held up, and the late answer is
// dropped. Asio's resolver would make the runtime's shutdown join its lookup thread.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>, std::string>> resolve_host(
    std::string host);

}  // namespace orvalen::core

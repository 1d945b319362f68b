/*
 * Runs the blocking system lookup on a detached thread and lets a coroutine wait for its answer.
 * Both sides share one Handoff: the thread stores the result under the mutex and then notifies,
 * while the coroutine looks at the result under the same mutex before each wait. Shared ownership
 * keeps the Handoff alive until the later of the two is done with it.
 */
#include "source/host_resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "async/wakeup.h"

namespace orvalen::core {

namespace {

namespace asio = boost::asio;
using vantrelle::common::cancelled;
using vantrelle::common::Wakeup;
using Addresses = std::vector<asio::ip::address>;

Result<Addresses, std::string> resolve_blocking(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* found = nullptr;
  if (int rv = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rv != 0) {
    return fail(std::string(::gai_strerror(rv)));
  }
  // Taken only after the error check, since getaddrinfo gives a list to free only on success.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  Addresses addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    asio::ip::address address;
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      // The scope id is kept because a link-local address is usable only with its interface.
      address = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      continue;
    }
    // Drops repeats but keeps the first occurrence in place, so the resolver's order survives.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  return addresses;
}

// Shared with the resolver thread, which may outlive the task and the runtime: it
// touches nothing else, and a Wakeup may be notified once nobody waits on it.
struct Handoff {
  std::mutex mutex;
  std::optional<Result<Addresses, std::string>> result;
  Wakeup ready;
};

}  // namespace

asio::awaitable<Result<Addresses, std::string>> resolve_host(std::string host) {
  auto handoff = std::make_shared<Handoff>();
  try {
    // The lambda copies both the pointer and the host, because the coroutine's frame may be gone
    // while getaddrinfo still runs.
    std::thread([handoff, host] {
      auto found = resolve_blocking(host);
      {
        std::lock_guard lock(handoff->mutex);
        handoff->result = std::move(found);
      }
      // Notified after the result is stored and the mutex released, so a woken waiter finds the
      // answer.
      handoff->ready.notify();
    }).detach();
  } catch (const std::system_error& e) {
    // Reached when the system cannot start another thread; the lookup then fails like any other.
    co_return fail(std::string(e.what()));
  }
  for (;;) {
    {
      std::lock_guard lock(handoff->mutex);
      // Looked at before cancellation, so an answer already there is still returned.
      if (handoff->result) co_return std::move(*handoff->result);
    }
    // A named local: g++ 12 miscompiles co_await inside a condition.
    const bool stop = co_await cancelled();
    if (stop) co_return fail(std::string("cancelled"));
    co_await handoff->ready.wait();
  }
}

}  // namespace orvalen::core

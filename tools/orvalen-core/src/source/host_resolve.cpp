/*
 * Looks up a host on a detached thread while the awaiting coroutine sleeps on a timer that never
 * expires by itself. The thread posts its result to the coroutine's executor, where it is stored
 * and the timer is cancelled to wake the waiter. A mutex-guarded handoff decides whether that post
 * still happens: the coroutine empties it when its frame ends, and a thread that comes later finds
 * no executor and drops its result.
 */
#include "source/host_resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace orvalen::core {

namespace {

namespace asio = boost::asio;
using Addresses = std::vector<asio::ip::address>;

Result<Addresses, std::string> resolve_blocking(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* found = nullptr;
  if (int rv = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rv != 0) {
    return fail(std::string(::gai_strerror(rv)));
  }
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
      address = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      continue;
    }
    // Drops repeats but keeps the order: A, B, A becomes A, B. IPv6 addresses that differ only in
    // scope id count as two.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  return addresses;
}

// Lives on the waiting task's executor: touched only there.
struct Answer {
  explicit Answer(const asio::any_io_executor& ex)
      : ready(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer ready;  // cancelled once |result| is set
  std::optional<Result<Addresses, std::string>> result;
};

// Shared with the resolver thread, which may outlive the task and the runtime:
// once the task gives up, the thread must touch neither the executor nor the answer.
struct Handoff {
  std::mutex mutex;
  std::optional<asio::any_io_executor> executor;
  std::shared_ptr<Answer> answer;
};

struct GiveUp {
  std::shared_ptr<Handoff> handoff;
  // Taking the mutex waits out a post already under way; an answer posted by then stays alive
  // through the handler's own pointer.
  ~GiveUp() {
    std::lock_guard lock(handoff->mutex);
    handoff->executor.reset();
    handoff->answer.reset();
  }
};

}  // namespace

asio::awaitable<Result<Addresses, std::string>> resolve_host(std::string host) {
  auto answer = std::make_shared<Answer>(co_await asio::this_coro::executor);
  auto handoff = std::make_shared<Handoff>();
  handoff->executor = answer->ready.get_executor();
  handoff->answer = answer;
  try {
    // Handoff and host are copied into the thread, which may still run after this frame is gone.
    std::thread([handoff, host] {
      auto found = resolve_blocking(host);
      std::lock_guard lock(handoff->mutex);
      // The lock is held through the post, so the executor cannot be dropped between this test and
      // its use.
      if (!handoff->executor) return;
      asio::post(*handoff->executor,
                 [answer = std::move(handoff->answer), found = std::move(found)]() mutable {
                   answer->result = std::move(found);
                   answer->ready.cancel();
                 });
    }).detach();
  } catch (const std::system_error& e) {
    co_return fail(std::string(e.what()));
  }
  // Runs however this frame ends, a lost race included.
  const GiveUp give_up{handoff};
  co_await answer->ready.async_wait(asio::as_tuple(asio::use_awaitable));
  // Woken without a result: the wait itself was cancelled.
  if (!answer->result) co_return fail(std::string("cancelled"));
  co_return std::move(*answer->result);
}

}  // namespace orvalen::core

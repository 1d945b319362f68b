// Name resolution of a QUIC service's host, apart from the URL parsing so that
// the parser stays free of coroutines and threads.
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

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

#include "quic_consumer/quic_url.h"

namespace orvalen::core {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

Result<QuicTarget, std::string> resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rv = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rv != 0) {
    return fail(fmt::format("DNS resolution failed for '{}': {}", host, ::gai_strerror(rv)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  // The client endpoint is IPv4-only, so an IPv4 address is preferred when the
  // resolver lists both kinds (it often puts ::1 before 127.0.0.1).
  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (chosen == nullptr || (ai->ai_family == AF_INET && chosen->ai_family != AF_INET)) {
      chosen = ai;
    }
    if (chosen->ai_family == AF_INET) break;
  }
  if (chosen == nullptr) return fail(fmt::format("No addresses found for '{}'", host));
  udp::endpoint address;
  std::memcpy(address.data(), chosen->ai_addr, chosen->ai_addrlen);
  address.resize(chosen->ai_addrlen);
  address.port(port);
  return QuicTarget{address, host};
}

// Lives on the waiting task's executor: touched only there.
struct Answer {
  explicit Answer(const asio::any_io_executor& ex)
      : ready(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer ready;  // cancelled once |result| is set
  std::optional<Result<QuicTarget, std::string>> result;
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
  ~GiveUp() {
    std::lock_guard lock(handoff->mutex);
    handoff->executor.reset();
    handoff->answer.reset();
  }
};

}  // namespace

asio::awaitable<Result<QuicTarget, std::string>> resolve_quic_url(QuicUrl url) {
  if (url.address) co_return QuicTarget{*url.address, std::move(url.host)};

  auto answer = std::make_shared<Answer>(co_await asio::this_coro::executor);
  auto handoff = std::make_shared<Handoff>();
  handoff->executor = answer->ready.get_executor();
  handoff->answer = answer;
  try {
    std::thread([handoff, host = url.host, port = url.port] {
      auto found = resolve_blocking(host, port);
      std::lock_guard lock(handoff->mutex);
      if (!handoff->executor) return;
      asio::post(*handoff->executor,
                 [answer = std::move(handoff->answer), found = std::move(found)]() mutable {
                   answer->result = std::move(found);
                   answer->ready.cancel();
                 });
    }).detach();
  } catch (const std::system_error& e) {
    co_return fail(fmt::format("DNS resolution failed for '{}': {}", url.host, e.what()));
  }
  // Runs however this frame ends, a lost race included.
  const GiveUp give_up{handoff};
  co_await answer->ready.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!answer->result)
    co_return fail(fmt::format("DNS resolution failed for '{}': cancelled", url.host));
  co_return std::move(*answer->result);
}

}  // namespace orvalen::core

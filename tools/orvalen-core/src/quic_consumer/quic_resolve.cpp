// Name resolution of a QUIC service's host, apart from the URL parsing so that
// the parser stays free of coroutines and threads.
#include <fmt/format.h>

#include <algorithm>

#include "quic_consumer/quic_url.h"
#include "source/host_resolve.h"

namespace orvalen::core {

boost::asio::awaitable<Result<QuicTarget, std::string>> resolve_quic_url(QuicUrl url) {
  if (url.address) co_return QuicTarget{*url.address, std::move(url.host)};
  auto found = co_await resolve_host(url.host);
  if (!found) {
    co_return fail(fmt::format("DNS resolution failed for '{}': {}", url.host, found.error()));
  }
  const auto& addresses = *found;
  if (addresses.empty()) co_return fail(fmt::format("No addresses found for '{}'", url.host));
  // The client endpoint is IPv4-only, so an IPv4 address is preferred when the
  // resolver lists both kinds (it often puts ::1 before 127.0.0.1).
  auto chosen = std::find_if(addresses.begin(), addresses.end(),
                             [](const auto& address) { return address.is_v4(); });
  if (chosen == addresses.end()) chosen = addresses.begin();
  co_return QuicTarget{boost::asio::ip::udp::endpoint(*chosen, url.port), std::move(url.host)};
}

}  // namespace orvalen::core

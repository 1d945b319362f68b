// Name resolution of a QUIC service's host, apart from the URL parsing so that
// the parser stays free of coroutines and threads.
#include <fmt/format.h>

#include "quic_consumer/quic_url.h"
#include "source/host_resolve.h"

namespace orvalen::core {

boost::asio::awaitable<Result<QuicTarget, std::string>> resolve_quic_url(QuicUrl url) {
  if (url.address) co_return QuicTarget{{*url.address}, std::move(url.host)};
  auto found = co_await resolve_host(url.host);
  if (!found) {
    co_return fail(fmt::format("DNS resolution failed for '{}': {}", shown_quic_text(url.host),
                               found.error()));
  }
  if (found->empty())
    co_return fail(fmt::format("No addresses found for '{}'", shown_quic_text(url.host)));
  // All of them, in the resolver's order: the client's socket takes each one's family.
  QuicTarget target{{}, std::move(url.host)};
  for (const auto& address : *found) target.addresses.emplace_back(address, url.port);
  co_return target;
}

}  // namespace orvalen::core

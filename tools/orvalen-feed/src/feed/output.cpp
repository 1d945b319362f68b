/*
 * Holds what the outputs share: a default task that just waits, address formatting, and the
 * certificate for the TLS services. server_identity either reads the given PEM files or issues a
 * certificate from a new throwaway CA, and returns the identity only once that CA has been written
 * out.
 */
#include "feed/output.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pki/throwaway_pki.h"

namespace orvalen::feed {

namespace asio = boost::asio;

asio::awaitable<void> FeedOutput::run() {
  // A timer that never expires keeps the task alive until it is cancelled. as_tuple delivers the
  // cancellation as a value, so the coroutine returns normally instead of throwing.
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string host_port(const std::string& host, std::uint16_t port) {
  // A colon marks an IPv6 host: "::1" and 4433 give "[::1]:4433". The host must come without
  // brackets, as split_listen leaves it.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

Result<std::string, std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(fmt::format("{}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << file.rdbuf();
  return std::move(text).str();
}

}  // namespace

Result<ServerIdentity, std::string> server_identity(const FeedOptions& options) {
  if (options.cert_file) {
    auto cert = read_file(*options.cert_file);
    if (!cert) return fail(std::move(cert).error());
    // Dereferenced untested: parse_options lets a certificate through only together with a key.
    auto key = read_file(*options.key_file);
    if (!key) return fail(std::move(key).error());
    return ServerIdentity{std::move(cert).value(), std::move(key).value()};
  }
  auto pki = ThrowawayPki::create();
  if (!pki) return fail("Failed to make a throwaway certificate: " + pki.error());
  std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
  // The loopback addresses are already in the list, and a wildcard is not an address a client
  // connects to; any other host is added so that clients can verify it.
  if (options.listen_host != "127.0.0.1" && options.listen_host != "::1" &&
      options.listen_host != "0.0.0.0" && options.listen_host != "::") {
    names += ",IP:" + options.listen_host;
  }
  auto identity = (*pki)->issue("localhost", names);
  if (!identity) return fail("Failed to make a throwaway certificate: " + identity.error());
  std::ofstream ca(*options.ca_out, std::ios::binary | std::ios::trunc);
  ca << (*pki)->ca_pem();
  // Closing flushes the buffer, so the test below also sees a write that fails late, as well as a
  // failed open.
  ca.close();
  if (!ca) {
    return fail(
        fmt::format("Failed to write the CA file {}: {}", *options.ca_out, std::strerror(errno)));
  }
  return ServerIdentity{std::move(identity->certificate_chain_pem),
                        std::move(identity->private_key_pem)};
}

}  // namespace orvalen::feed

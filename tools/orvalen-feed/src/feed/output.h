#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "feed/options.h"
#include "types/result.h"

namespace orvalen::feed {

// Where the feed's messages go. All calls come from the feed's one thread.
class FeedOutput {
 public:
  virtual ~FeedOutput() = default;

  // What a client connects to, e.g. "ws://127.0.0.1:8765/api/ws/alerts".
  virtual std::string address() const = 0;
  // Server envelopes (WebSocket, QUIC) rather than evaluated alert bodies (broker).
  virtual bool takes_envelopes() const = 0;
  // Clients connected (and authenticated) now; the broker has none it can see.
  virtual std::size_t clients() const = 0;

  virtual boost::asio::awaitable<Result<void, std::string>> send(std::string text) = 0;
  virtual void ping() {}
  // Runs while the output needs a task of its own (accepting QUIC sessions).
  virtual boost::asio::awaitable<void> run();
  // Closes every client connection and stops listening.
  virtual void stop() = 0;
};

// The certificate the TLS services present: given files, or a throwaway CA and
// certificate whose CA goes to options.ca_out.
struct ServerIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};
Result<ServerIdentity, std::string> server_identity(const FeedOptions& options);

Result<std::unique_ptr<FeedOutput>, std::string> start_ws_output(
    const boost::asio::any_io_executor& ex, const FeedOptions& options);
Result<std::unique_ptr<FeedOutput>, std::string> start_quic_output(
    const boost::asio::any_io_executor& ex, const FeedOptions& options);
boost::asio::awaitable<Result<std::unique_ptr<FeedOutput>, std::string>> connect_broker_output(
    const FeedOptions& options);

// "host:port", with brackets around an IPv6 host.
std::string host_port(const std::string& host, std::uint16_t port);

}  // namespace orvalen::feed

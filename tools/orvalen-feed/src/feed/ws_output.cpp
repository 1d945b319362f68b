/*
 * Adapts the WebSocket service to the feed's output interface: start_ws_output() builds the
 * configuration, starts the service and wraps it together with the address clients use. Messages
 * and pings both go out as text broadcasts.
 */
#include <fmt/format.h>

#include "feed/output.h"
#include "ws_service/ws_service.h"

namespace orvalen::feed {

namespace {

class WsOutput final : public FeedOutput {
 public:
  WsOutput(std::unique_ptr<WsService> service, std::string address)
      : service_(std::move(service)), address_(std::move(address)) {}

  std::string address() const override { return address_; }
  bool takes_envelopes() const override { return true; }
  // Counts the service's connections that aren't closed, so a closed one still in its list doesn't
  // pass for a client.
  std::size_t clients() const override {
    std::size_t open = 0;
    for (const auto& connection : service_->connections()) open += connection->closed() ? 0 : 1;
    return open;
  }
  // Completes without suspending and reports success whether or not a client is connected, so the
  // caller counts the message as sent either way.
  boost::asio::awaitable<Result<void, std::string>> send(std::string text) override {
    service_->broadcast_text(text);
    co_return Result<void, std::string>();
  }
  void ping() override { service_->broadcast_text(std::string(kAppPing)); }
  void stop() override { service_->stop(); }

 private:
  std::unique_ptr<WsService> service_;
  std::string address_;
};

}  // namespace

Result<std::unique_ptr<FeedOutput>, std::string> start_ws_output(
    const boost::asio::any_io_executor& ex, const FeedOptions& options) {
  WsServiceConfig config;
  config.address = options.listen_host;
  config.port = options.listen_port;
  config.path = std::string(kWsPath);
  config.api_key = options.api_key;
  if (options.transport == Transport::Wss) {
    auto identity = server_identity(options);
    if (!identity) return fail(std::move(identity).error());
    config.tls = TlsIdentity{std::move(identity->certificate_chain_pem),
                             std::move(identity->private_key_pem)};
  }
  // Read before |config| is moved away, as the address below still needs it.
  const bool tls = config.tls.has_value();
  auto service = WsService::start(ex, std::move(config));
  if (!service) return fail(std::move(service).error());
  // Takes the port from the running service, not from the options, and must come before |service|
  // is moved into the output.
  std::string address = fmt::format("{}://{}{}", tls ? "wss" : "ws",
                                    host_port(options.listen_host, (*service)->port()), kWsPath);
  return std::unique_ptr<FeedOutput>(
      std::make_unique<WsOutput>(std::move(service).value(), std::move(address)));
}

}  // namespace orvalen::feed

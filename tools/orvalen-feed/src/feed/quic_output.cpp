/*
 * Serves the feed over QUIC by wrapping a QuicAlertService as a FeedOutput. start_quic_output
 * checks the address, obtains the certificate and starts the service, and the resulting object
 * passes messages and pings to the service's broadcast. run() must be running for sessions to be
 * collected, since clients() counts only those it has stored. The session list has no lock and
 * depends on all calls coming from one thread.
 */
#include <fmt/format.h>

#include <vector>

#include "feed/output.h"
#include "quic_service/quic_alert_service.h"
#include "ws_service/ws_service.h"

namespace orvalen::feed {

namespace {

class QuicOutput final : public FeedOutput {
 public:
  QuicOutput(std::shared_ptr<QuicAlertService> service, std::string address)
      : service_(std::move(service)), address_(std::move(address)) {}

  std::string address() const override { return address_; }
  bool takes_envelopes() const override { return true; }
  std::size_t clients() const override {
    std::size_t open = 0;
    for (const auto& session : sessions_) {
      // Closed sessions stay in the list until another one arrives, so they have to be skipped
      // here as well as those not yet accepted.
      open += session->accepted() && !session->is_closed() ? 1 : 0;
    }
    return open;
  }
  boost::asio::awaitable<Result<void, std::string>> send(std::string text) override {
    service_->broadcast(text);
    // Success is reported whatever happens to individual clients, as the result of broadcast is
    // not examined.
    co_return Result<void, std::string>();
  }
  void ping() override { service_->broadcast(kAppPing); }
  boost::asio::awaitable<void> run() override {
    for (;;) {
      auto session = co_await service_->next_session();
      // A null session marks the end of accepting.
      if (!session) break;
      // Dropping closed sessions before each addition keeps the list from growing with every
      // client that has come and gone.
      std::erase_if(sessions_, [](const auto& s) { return s->is_closed(); });
      sessions_.push_back(std::move(session));
    }
    // Waiting in the base class keeps this task pending after accepting ends, instead of letting
    // run() return.
    co_await FeedOutput::run();
  }
  void stop() override { service_->stop(0, "feed stopping"); }

 private:
  std::shared_ptr<QuicAlertService> service_;
  std::string address_;
  std::vector<std::shared_ptr<QuicServiceSession>> sessions_;
};

}  // namespace

Result<std::unique_ptr<FeedOutput>, std::string> start_quic_output(
    const boost::asio::any_io_executor& ex, const FeedOptions& options) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(options.listen_host, ec);
  if (ec)
    return fail(fmt::format("Invalid listen address {}: {}", options.listen_host, ec.message()));
  auto identity = server_identity(options);
  if (!identity) return fail(std::move(identity).error());
  QuicServiceConfig config;
  config.certificate_pem = std::move(identity->certificate_chain_pem);
  config.private_key_pem = std::move(identity->private_key_pem);
  config.listen = boost::asio::ip::udp::endpoint(address, options.listen_port);
  config.expected_api_key = options.api_key;
  auto service = QuicAlertService::start(ex, std::move(config));
  if (!service) {
    return fail(fmt::format("Failed to start the QUIC service on {}: {}",
                            host_port(options.listen_host, options.listen_port), service.error()));
  }
  // The port is taken from the running service, because a requested port 0 is replaced by a free
  // one. The URL must be built before the service is moved into the output.
  std::string url = fmt::format("quic://{}", host_port(options.listen_host, (*service)->port()));
  return std::unique_ptr<FeedOutput>(
      std::make_unique<QuicOutput>(std::move(service).value(), std::move(url)));
}

}  // namespace orvalen::feed

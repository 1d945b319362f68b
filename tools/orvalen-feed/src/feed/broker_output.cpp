/*
 * Sends feed text to the message broker through an AlertPublisher, behind the FeedOutput
 * interface. The output is only created once the publisher has connected, so a caller gets either
 * a working object or an error text.
 */
#include <fmt/format.h>

#include "broker/alert_publisher.h"
#include "feed/output.h"
#include "rabbitmq/amqp_url.h"

namespace orvalen::feed {

namespace {

class BrokerOutput final : public FeedOutput {
 public:
  BrokerOutput(std::unique_ptr<AlertPublisher> publisher, std::string address)
      : publisher_(std::move(publisher)), address_(std::move(address)) {}

  std::string address() const override { return address_; }
  bool takes_envelopes() const override { return false; }
  std::size_t clients() const override { return 0; }
  boost::asio::awaitable<Result<void, std::string>> send(std::string text) override {
    auto published = co_await publisher_->publish(std::move(text));
    co_return published;
  }
  // Destroys the publisher. send dereferences it, so it must not be called after this.
  void stop() override { publisher_.reset(); }

 private:
  std::unique_ptr<AlertPublisher> publisher_;
  std::string address_;
};

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<FeedOutput>, std::string>> connect_broker_output(
    const FeedOptions& options) {
  // The masked form goes into the error text and the address; the full URL is passed only to the
  // publisher.
  const std::string shown = vantrelle::common::mask_broker_url(options.broker_url);
  auto publisher = co_await AlertPublisher::connect(options.broker_url, options.exchange);
  if (!publisher) {
    co_return fail(fmt::format("Cannot reach the broker at {}: {}", shown, publisher.error()));
  }
  co_return std::unique_ptr<FeedOutput>(std::make_unique<BrokerOutput>(
      std::move(publisher).value(), fmt::format("{} exchange {}", shown, options.exchange)));
}

}  // namespace orvalen::feed

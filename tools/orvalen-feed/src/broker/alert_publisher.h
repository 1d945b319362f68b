#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "rabbitmq/amqp_client.h"
#include "types/result.h"

namespace orvalen::feed {

// Publishes EvaluatedAlert bodies to a fanout exchange, as the upstream
// evaluator does. Reconnects by itself when its connection or channel is lost.
class AlertPublisher {
 public:
  // Connects and declares |exchange| as a durable fanout exchange.
  static boost::asio::awaitable<Result<std::unique_ptr<AlertPublisher>, std::string>> connect(
      std::string url, std::string exchange);

  const std::string& exchange() const { return exchange_; }

  // Publishes |body| with an empty routing key and content type application/json.
  boost::asio::awaitable<Result<void, std::string>> publish(std::string body);

  struct Token {};
  AlertPublisher(Token, std::string url, std::string exchange);

 private:
  boost::asio::awaitable<Result<void, std::string>> ensure_channel();

  std::string url_;
  std::string exchange_;
  std::shared_ptr<vantrelle::common::amqp::AmqpConnection> connection_;
  std::shared_ptr<vantrelle::common::amqp::AmqpChannel> channel_;
};

// A complete EvaluatedAlert body (a HOD break of |symbol|), for tests and demos.
std::string sample_evaluated_alert_json(std::string_view symbol);

}  // namespace orvalen::feed

/*
 * Publishes JSON messages to a durable fanout exchange over AMQP, and builds a sample alert body.
 * Both connecting and publishing go through one step that reuses the open channel or rebuilds what
 * is gone, so a dropped connection is replaced on the next publish. Failures come back as error
 * text in the result.
 */
#include "broker/alert_publisher.h"

#include <fmt/format.h>

namespace orvalen::feed {

namespace asio = boost::asio;
using vantrelle::common::amqp::AmqpConnection;

// Only stores the settings; the network work happens in connect(), which hands out a publisher
// only once its channel is ready.
AlertPublisher::AlertPublisher(Token, std::string url, std::string exchange)
    : url_(std::move(url)), exchange_(std::move(exchange)) {}

asio::awaitable<Result<std::unique_ptr<AlertPublisher>, std::string>> AlertPublisher::connect(
    std::string url, std::string exchange) {
  auto publisher = std::make_unique<AlertPublisher>(Token{}, std::move(url), std::move(exchange));
  auto ready = co_await publisher->ensure_channel();
  if (!ready) co_return fail(std::move(ready).error());
  co_return std::move(publisher);
}

asio::awaitable<Result<void, std::string>> AlertPublisher::ensure_channel() {
  if (channel_ && channel_->is_open()) co_return Result<void, std::string>();
  // The dead channel is released before the connection it was opened on may be replaced.
  channel_.reset();
  if (!connection_ || !connection_->is_connected()) {
    connection_.reset();
    // A copy is moved into the call, because url_ is needed again for a later reconnect.
    std::string url = url_;
    auto connected = co_await AmqpConnection::connect(std::move(url));
    if (!connected) co_return fail(fmt::format("Failed to connect: {}", connected.error()));
    connection_ = std::move(connected).value();
  }
  auto opened = co_await connection_->open_channel();
  if (!opened) co_return fail(fmt::format("Failed to open channel: {}", opened.error()));
  std::string exchange = exchange_;
  std::string type = "fanout";
  auto declared = co_await opened.value()->exchange_declare(std::move(exchange), std::move(type),
                                                            {.durable = true});
  if (!declared) {
    co_return fail(fmt::format("Failed to declare exchange {}: {}", exchange_, declared.error()));
  }
  // Stored only after the declare succeeds. After a failed declare channel_ stays empty, so the
  // next call opens a new channel, on the same connection if that is still up.
  channel_ = std::move(opened).value();
  co_return Result<void, std::string>();
}

asio::awaitable<Result<void, std::string>> AlertPublisher::publish(std::string body) {
  auto ready = co_await ensure_channel();
  if (!ready) co_return fail(std::move(ready).error());
  std::string exchange = exchange_;
  // A fanout exchange ignores the routing key, so none is set.
  std::string routing_key;
  vantrelle::common::amqp::PublishProperties properties{.content_type = "application/json"};
  auto published = co_await channel_->basic_publish(std::move(exchange), std::move(routing_key),
                                                    std::move(body), std::move(properties));
  // The message is not retried here; the caller decides whether to publish it again.
  if (!published) co_return fail(fmt::format("Failed to publish: {}", published.error()));
  co_return Result<void, std::string>();
}

// Doubled braces are literal braces to fmt, and the one "{}" takes the symbol as is, so it must
// need no JSON escaping. The figures agree: 4.25 is 3.66 percent above 4.1.
std::string sample_evaluated_alert_json(std::string_view symbol) {
  return fmt::format(
      R"({{"recommendation":"TAKE","confidence_score":0.82,"total_points":7,)"
      R"("historical_win_rate":0.61,"sample_size":140,"reasoning":["Volume 3.5x average","Clean break"],)"
      R"("evaluation_latency_us":1250,"quality_tier":"A","company_name":"Example Industries",)"
      R"("sector":"Technology","country":"US","float_shares":12000000,"has_breaking_news":false,)"
      R"("symbol":"{}","timestamp":"2025-03-14T13:05:09Z","alert_type":"hod_break","price":4.25,)"
      R"("volume":1500000,"volume_ratio":3.5,"session":"regular","data_source":"feed",)"
      R"("details":{{"type":"hod_break","previous_hod":4.1,"percent_above_hod":3.66,"break_count":2}}}})",
      symbol);
}

}  // namespace orvalen::feed

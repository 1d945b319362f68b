#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/rw_lock.h"
#include "rabbitmq/agent_error.h"
#include "rabbitmq/amqp_client.h"
#include "rabbitmq/amqp_url.h"
#include "rabbitmq/broker_nodes.h"
#include "types/result.h"

namespace vantrelle::common {

using ConnectionHandle = std::shared_ptr<amqp::AmqpConnection>;
using ChannelHandle = std::shared_ptr<amqp::AmqpChannel>;
using Consumer = std::shared_ptr<amqp::AmqpConsumer>;

template <class T>
using AgentResult = orvalen::Result<T, AgentError>;

// The exchanges bind_queue accepts, in the order its error message lists them.
inline constexpr std::array<std::string_view, 19> KNOWN_EXCHANGES = {
    "vantrelle.api.commands",
    "vantrelle.alerts",
    "vantrelle.alerts.enriched",
    "vantrelle.alerts.evaluated",
    "vantrelle.bars",
    "vantrelle.candles",
    "vantrelle.config.updates",
    "vantrelle.market-data",
    "vantrelle.news",
    "vantrelle.news.context",
    "vantrelle.pattern-alerts",
    "vantrelle.universe.updates",
    "vantrelle.volume-acceleration",
    "vantrelle.watchlist.commands",
    "vantrelle.watchlist.updates",
    "vantrelle.luld",
    "vantrelle.l2",
    "vantrelle.scanner",
    "vantrelle.ticks",
};

bool is_known_exchange(std::string_view exchange);

struct PoolSettings {
  std::string url;
  std::size_t pool_size = 1;
  // Further nodes of the same cluster, tried in turn after url.
  std::vector<std::string> failover_urls{};
};

// The process's one broker connection with a fixed set of channel slots. It
// reconnects lazily: a dead connection is noticed, and replaced, only when a
// channel is asked for. Each reconnect is one connect, to the node after the
// one last tried (see BrokerNodes). Shared through std::shared_ptr by its users.
class RabbitMQPool {
 public:
  // Connects and opens pool_size channels. With failover URLs, each node gets one
  // connect in turn until one answers.
  static boost::asio::awaitable<AgentResult<std::shared_ptr<RabbitMQPool>>> create(
      PoolSettings settings);

  RabbitMQPool(const RabbitMQPool&) = delete;
  RabbitMQPool& operator=(const RabbitMQPool&) = delete;

  const PoolSettings& settings() const { return settings_; }

  // The slot for the next request, round robin over the slots.
  std::size_t next_channel_index();

  // A channel opened for this call; repairs the slot it lands on first if that
  // slot's channel is dead.
  boost::asio::awaitable<AgentResult<ChannelHandle>> get_channel();
  // A new channel on a live connection, reconnecting first when needed.
  boost::asio::awaitable<AgentResult<ChannelHandle>> create_channel();
  // Reconnects once when the connection is dead.
  boost::asio::awaitable<AgentResult<void>> ensure_connected();

  // Topology (see topology.cpp).
  boost::asio::awaitable<AgentResult<void>> declare_fanout_exchange(std::string exchange);
  boost::asio::awaitable<AgentResult<void>> bind_queue(std::string queue, std::string exchange);
  boost::asio::awaitable<AgentResult<void>> declare_queue_with_dlq(
      std::string queue, std::string dlq, std::uint64_t dlq_ttl_ms, std::uint64_t message_ttl_ms,
      std::optional<std::uint64_t> expires_ms);
  // The name of the queue to consume from: "{exchange}.{base}", or with "-1" to
  // "-9" appended to base when the earlier candidates have consumers.
  boost::asio::awaitable<AgentResult<std::string>> setup_fanout_consumer_queue(
      std::string exchange, std::string base, std::uint64_t message_ttl_ms,
      std::uint64_t dlq_ttl_ms, std::optional<std::uint64_t> expires_ms,
      std::uint32_t max_attempts);
  boost::asio::awaitable<AgentResult<Consumer>> create_consumer(std::string queue,
                                                                std::string consumer_tag,
                                                                std::uint16_t prefetch);
  boost::asio::awaitable<AgentResult<void>> verify_binding(std::string queue, std::string exchange);

  struct Token {};
  RabbitMQPool(Token, PoolSettings settings, BrokerNodes nodes, ConnectionHandle connection,
               std::vector<ChannelHandle> channels);

 private:
  boost::asio::awaitable<AgentResult<void>> declare_queue_step(const std::string& queue,
                                                               const amqp::FieldTable& arguments,
                                                               bool is_dlq, std::uint64_t ttl_ms);

  PoolSettings settings_;
  std::vector<std::unique_ptr<AsyncRwLock<ChannelHandle>>> channels_;
  AsyncRwLock<ConnectionHandle> connection_;
  BrokerNodes nodes_;  // moved on only under connection_'s write lock
  std::atomic<std::size_t> next_{0};
};

}  // namespace vantrelle::common

/*
 * Opens the broker connection and its channels at start, then replaces them when a caller finds
 * them dead. create tries the nodes until one answers, opens a channel for each slot and passes
 * them to the constructor. Later, get_channel probes one slot, repairs it if needed and returns a
 * separate channel from create_channel, which runs ensure_connected first. A slot's lock is taken
 * before the connection's, never the other way round, so these waits cannot form a cycle.
 */
#include "rabbitmq/pool.h"

#include <fmt/format.h>

#include "types/log_target.h"

namespace vantrelle::common {

namespace asio = boost::asio;

namespace {

spdlog::logger& log() { return orvalen::log_target("vantrelle_common::rabbitmq"); }

AgentError rabbitmq_error(std::string message) { return AgentError::rabbitmq(std::move(message)); }

// Only a task that gave up waiting (a lost || race) sees it.
AgentError gave_up() { return rabbitmq_error("Operation cancelled"); }

}  // namespace

RabbitMQPool::RabbitMQPool(Token, PoolSettings settings, BrokerNodes nodes,
                           ConnectionHandle connection, std::vector<ChannelHandle> channels)
    : settings_(std::move(settings)), connection_(std::move(connection)), nodes_(std::move(nodes)) {
  channels_.reserve(channels.size());
  // Each slot has its own lock, so repairing one does not hold up tasks on the others. The vector
  // stays unchanged afterwards, which lets get_channel keep a reference to a slot across co_await.
  for (auto& channel : channels) {
    channels_.push_back(std::make_unique<AsyncRwLock<ChannelHandle>>(std::move(channel)));
  }
}

asio::awaitable<AgentResult<std::shared_ptr<RabbitMQPool>>> RabbitMQPool::create(
    PoolSettings settings) {
  BrokerNodes nodes(settings.url, settings.failover_urls);
  if (!nodes.has_failover()) {
    log().info("Connecting to RabbitMQ: {}", mask_broker_url(settings.url));
  }
  // next_channel_index takes a remainder by the number of slots, so zero is refused before any
  // connect.
  if (settings.pool_size == 0) {
    co_return orvalen::fail(
        rabbitmq_error("Failed to create channel pool: pool_size must be at least 1"));
  }
  // One pass over the nodes: a cluster whose first node is down still serves, and a
  // cluster with none up fails the start as a single broker does.
  std::optional<amqp::Result<ConnectionHandle>> connected;
  for (std::size_t tried = 1;; ++tried) {
    if (nodes.has_failover()) {
      log().info("Connecting to RabbitMQ {}: {}", nodes.position(), mask_broker_url(nodes.url()));
    }
    std::string url = nodes.url();
    connected = co_await amqp::AmqpConnection::connect(std::move(url));
    // nodes stays on the node that answered and the pool inherits that position, so a later
    // reconnect starts with the node after it.
    if (*connected) break;
    if (!nodes.has_failover()) {
      co_return orvalen::fail(
          rabbitmq_error(fmt::format("Failed to connect: {}", connected->error())));
    }
    log().error("Failed to connect to RabbitMQ {}: {}", nodes.position(), connected->error());
    // With three nodes, failures at tried 1 and 2 advance, and the one at 3 ends the pass.
    if (tried == nodes.size()) {
      co_return orvalen::fail(rabbitmq_error(fmt::format(
          "Failed to connect to any of the {} nodes, the last: {}", tried, connected->error())));
    }
    nodes.advance();
  }
  log().info("Connected to RabbitMQ{}", nodes.suffix());
  std::vector<ChannelHandle> channels;
  channels.reserve(settings.pool_size);
  for (std::size_t i = 0; i < settings.pool_size; ++i) {
    auto opened = co_await connected->value()->open_channel();
    if (!opened) {
      co_return orvalen::fail(
          rabbitmq_error(fmt::format("Failed to create channel {}: {}", i, opened.error())));
    }
    log().debug("Created channel {}", i);
    channels.push_back(std::move(opened).value());
  }
  co_return std::make_shared<RabbitMQPool>(Token{}, std::move(settings), std::move(nodes),
                                           std::move(*connected).value(), std::move(channels));
}

std::size_t RabbitMQPool::next_channel_index() {
  // Relaxed order is enough because the counter guards no other data. With three slots, counts 0,
  // 1, 2, 3 give slots 0, 1, 2, 0.
  return next_.fetch_add(1, std::memory_order_relaxed) % channels_.size();
}

asio::awaitable<AgentResult<ChannelHandle>> RabbitMQPool::get_channel() {
  std::size_t index = next_channel_index();
  AsyncRwLock<ChannelHandle>& slot = *channels_[index];
  {
    // This scope drops the shared lock before the exclusive one is requested; otherwise the task
    // would wait for itself.
    auto read = co_await slot.read();
    if (!read) co_return orvalen::fail(gave_up());
    // The slot's channel is only a probe and is not handed out, so a channel error caused by one
    // caller does not close a channel another is using.
    if ((**read)->is_open()) co_return co_await create_channel();
  }
  auto write = co_await slot.write();
  if (!write) co_return orvalen::fail(gave_up());
  // Another task may have repaired the slot while we waited.
  if ((**write)->is_open()) co_return co_await create_channel();
  // On failure the closed channel stays in the slot, and the next call that lands here tries the
  // repair again.
  auto replacement = co_await create_channel();
  if (!replacement) {
    co_return orvalen::fail(rabbitmq_error(fmt::format(
        "Failed to create replacement channel for slot {}: {}", index, replacement.error())));
  }
  log().warn("Replaced closed channel in pool slot {} with new channel", index);
  **write = std::move(replacement).value();
  co_return co_await create_channel();
}

asio::awaitable<AgentResult<ChannelHandle>> RabbitMQPool::create_channel() {
  if (auto connected = co_await ensure_connected(); !connected) {
    co_return orvalen::fail(std::move(connected).error());
  }
  // Openers share this lock, and a reconnect waits for them. The connection may have dropped since
  // ensure_connected returned, hence the second check.
  auto connection = co_await connection_.read();
  if (!connection) co_return orvalen::fail(gave_up());
  if (!(**connection)->is_connected()) {
    co_return orvalen::fail(
        rabbitmq_error(fmt::format("Failed to create channel: invalid connection state: {}",
                                   amqp::to_string((**connection)->state()))));
  }
  auto opened = co_await (**connection)->open_channel();
  if (!opened) {
    co_return orvalen::fail(
        rabbitmq_error(fmt::format("Failed to create channel: {}", opened.error())));
  }
  co_return std::move(opened).value();
}

asio::awaitable<AgentResult<void>> RabbitMQPool::ensure_connected() {
  {
    auto connection = co_await connection_.read();
    if (!connection) co_return orvalen::fail(gave_up());
    if ((**connection)->is_connected()) co_return AgentResult<void>();
  }
  auto connection = co_await connection_.write();
  if (!connection) co_return orvalen::fail(gave_up());
  // Another task may have reconnected while we waited.
  if ((**connection)->is_connected()) co_return AgentResult<void>();
  log().warn("RabbitMQ connection is dead, attempting to reconnect...");
  // The last attempt failed or its connection was lost: this one goes to the next node.
  nodes_.advance();
  if (nodes_.has_failover()) {
    log().info("Connecting to RabbitMQ {}: {}", nodes_.position(), mask_broker_url(nodes_.url()));
  }
  std::string url = nodes_.url();
  // The write lock is held throughout, so waiting tasks find the new connection instead of each
  // opening one. On failure the dead handle stays: after losing A, one call fails on B and the
  // next tries C.
  auto connected = co_await amqp::AmqpConnection::connect(std::move(url));
  if (!connected) {
    co_return orvalen::fail(rabbitmq_error(
        fmt::format("Failed to reconnect to RabbitMQ{}: {}", nodes_.suffix(), connected.error())));
  }
  **connection = std::move(connected).value();
  log().info("Successfully reconnected to RabbitMQ{}!", nodes_.suffix());
  co_return AgentResult<void>();
}

}  // namespace vantrelle::common

// Exchange whitelist and queue topology: the operations of RabbitMQPool that
// declare exchanges and queues, bind them and start consumers.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "rabbitmq/pool.h"
#include "types/log_target.h"

namespace vantrelle::common {

namespace asio = boost::asio;

namespace {

spdlog::logger& log() { return orvalen::log_target("vantrelle_common::rabbitmq"); }

AgentError rabbitmq_error(std::string message) { return AgentError::rabbitmq(std::move(message)); }

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The broker holds the queue with other arguments than those declared.
bool is_inequivalent(std::string_view error) {
  // Both texts are required because a match leads declare_queue_step to delete the queue. A
  // precondition failure of another kind must come back as an error and leave the queue alone.
  return contains(error, "PRECONDITION_FAILED") && contains(error, "inequivalent arg");
}

// These arguments are part of the queue's identity at the broker. If message_ttl_ms goes from
// 60000 to 30000, the next declare is refused as inequivalent and declare_queue_step deletes and
// rebuilds the queue, so a changed setting costs the messages still in it.
amqp::FieldTable consumer_queue_arguments(const std::string& dlq, std::uint64_t message_ttl_ms,
                                          std::optional<std::uint64_t> expires_ms) {
  amqp::FieldTable arguments{
      {"x-dead-letter-exchange", std::string()},
      {"x-dead-letter-routing-key", dlq},
      {"x-message-ttl", static_cast<std::int64_t>(message_ttl_ms)},
  };
  // x-expires is left out entirely when no value is given, so the broker then keeps an unused
  // queue. Adding or removing it counts as a change of arguments, just like a new TTL.
  if (expires_ms) arguments.push_back({"x-expires", static_cast<std::int64_t>(*expires_ms)});
  return arguments;
}

// No dead-letter arguments are set here, so a message that outlives dlq_ttl_ms in the DLQ is
// dropped and not passed on again. The DLQ gets the same expires_ms as its main queue.
amqp::FieldTable dlq_arguments(std::uint64_t dlq_ttl_ms, std::optional<std::uint64_t> expires_ms) {
  amqp::FieldTable arguments{{"x-message-ttl", static_cast<std::int64_t>(dlq_ttl_ms)}};
  if (expires_ms) arguments.push_back({"x-expires", static_cast<std::int64_t>(*expires_ms)});
  return arguments;
}

AgentError unknown_exchange(const std::string& exchange) {
  return rabbitmq_error(
      fmt::format("Unknown exchange '{}'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
                  "(common/src/rabbitmq). Known exchanges: {}",
                  exchange, fmt::join(KNOWN_EXCHANGES, ", ")));
}

}  // namespace

bool is_known_exchange(std::string_view exchange) {
  // The match is exact and case-sensitive; a prefix such as "vantrelle" alone is not accepted.
  return std::find(KNOWN_EXCHANGES.begin(), KNOWN_EXCHANGES.end(), exchange) !=
         KNOWN_EXCHANGES.end();
}

// Declaring an exchange again with the same type and durability changes nothing, so callers may
// repeat this freely. An exchange held with other properties yields an error; unlike queues, it is
// not deleted and rebuilt. The whitelist is not consulted here: bind_queue and
// setup_fanout_consumer_queue check it before they call.
asio::awaitable<AgentResult<void>> RabbitMQPool::declare_fanout_exchange(std::string exchange) {
  auto channel = co_await get_channel();
  if (!channel) co_return orvalen::fail(std::move(channel).error());
  std::string type = "fanout";
  auto declared =
      co_await channel.value()->exchange_declare(exchange, std::move(type), {.durable = true});
  if (!declared) {
    co_return orvalen::fail(rabbitmq_error(
        fmt::format("Failed to declare fanout exchange {}: {}", exchange, declared.error())));
  }
  log().info("Declared fanout exchange: {}", exchange);
  co_return AgentResult<void>();
}

asio::awaitable<AgentResult<void>> RabbitMQPool::bind_queue(std::string queue,
                                                            std::string exchange) {
  if (!is_known_exchange(exchange)) co_return orvalen::fail(unknown_exchange(exchange));
  // The broker refuses to bind to an exchange that does not exist, so the exchange is declared
  // first. The queue gets no such help and must already exist.
  if (auto declared = co_await declare_fanout_exchange(exchange); !declared) {
    co_return orvalen::fail(std::move(declared).error());
  }
  auto channel = co_await get_channel();
  if (!channel) co_return orvalen::fail(std::move(channel).error());
  // A fanout exchange ignores the routing key and copies each message to every bound queue.
  std::string routing_key;
  auto bound = co_await channel.value()->queue_bind(queue, exchange, std::move(routing_key));
  if (!bound) {
    co_return orvalen::fail(rabbitmq_error(
        fmt::format("Failed to bind queue {} to exchange {}: {}", queue, exchange, bound.error())));
  }
  log().info("Bound queue {} to exchange {}", queue, exchange);
  co_return AgentResult<void>();
}

// Declares one queue of declare_queue_with_dlq on |channel|, migrating it when
// the broker holds it with other arguments. The texts differ for the DLQ.
asio::awaitable<AgentResult<void>> RabbitMQPool::declare_queue_step(
    const std::string& queue, const amqp::FieldTable& arguments, bool is_dlq,
    std::uint64_t ttl_ms) {
  // This failure is only a starting value; both branches overwrite it before the channel is used.
  AgentResult<ChannelHandle> channel = orvalen::fail(rabbitmq_error(std::string()));
  // The main queue goes through get_channel, which also checks and repairs a pool slot, while the
  // DLQ asks for a new channel directly. Either way the two declares run on different channels, so
  // a refusal of one does not affect the other.
  if (is_dlq) {
    channel = co_await create_channel();
    if (!channel) {
      co_return orvalen::fail(
          rabbitmq_error(fmt::format("Failed to create DLQ channel: {}", channel.error())));
    }
  } else {
    channel = co_await get_channel();
    if (!channel) co_return orvalen::fail(std::move(channel).error());
  }
  // Declaring a queue that exists with equal arguments succeeds and keeps its messages, so this is
  // the normal path on a restart too.
  auto declared = co_await channel.value()->queue_declare(queue, {}, arguments);
  if (declared) {
    if (is_dlq) {
      log().info("Declared DLQ: {} (TTL: {}ms)", queue, ttl_ms);
    } else {
      log().info("Declared queue: {} (message TTL: {}ms)", queue, ttl_ms);
    }
    co_return AgentResult<void>();
  }
  if (!is_inequivalent(declared.error())) {
    co_return orvalen::fail(rabbitmq_error(fmt::format(
        fmt::runtime(is_dlq ? "Failed to declare DLQ {}: {}" : "Failed to declare queue {}: {}"),
        queue, declared.error())));
  }

  // Migration: the broker keeps a queue's arguments for its lifetime, so the
  // queue is deleted (with its messages) and declared again.
  if (is_dlq) {
    log().warn("DLQ {} exists with different arguments, deleting and recreating...", queue);
  } else {
    log().warn("Queue {} exists with different arguments, deleting and recreating...", queue);
  }
  // The refused declare was a channel error, after which the broker closes that channel. Delete
  // and redeclare therefore need a new one, which they share.
  auto migration = co_await create_channel();
  if (!migration) {
    co_return orvalen::fail(rabbitmq_error(
        fmt::format(fmt::runtime(is_dlq ? "Failed to create migration channel for DLQ: {}"
                                        : "Failed to create migration channel: {}"),
                    migration.error())));
  }
  // Deleting the queue also removes its bindings, and the redeclare below does not bring them
  // back. Whoever declares through here has to bind afterwards, as setup_fanout_consumer_queue
  // does. If the redeclare fails, the queue is absent until a later declare succeeds.
  auto deleted = co_await migration.value()->queue_delete(queue);
  if (!deleted) {
    co_return orvalen::fail(rabbitmq_error(
        fmt::format(fmt::runtime(is_dlq ? "Failed to delete DLQ {} during migration: {}"
                                        : "Failed to delete queue {} during migration: {}"),
                    queue, deleted.error())));
  }
  if (is_dlq) {
    log().info("Deleted DLQ: {}", queue);
  } else {
    log().info("Deleted queue: {}", queue);
  }
  auto recreated = co_await migration.value()->queue_declare(queue, {}, arguments);
  if (!recreated) {
    co_return orvalen::fail(rabbitmq_error(fmt::format(
        fmt::runtime(is_dlq ? "Failed to recreate DLQ {}: {}" : "Failed to recreate queue {}: {}"),
        queue, recreated.error())));
  }
  if (is_dlq) {
    log().info("Recreated DLQ: {} with TTL: {}ms", queue, ttl_ms);
  } else {
    log().info("Recreated queue: {} with message TTL: {}ms", queue, ttl_ms);
  }
  co_return AgentResult<void>();
}

// Runs the same step for the main queue and then for its DLQ, stopping at the first error. Nothing
// is rolled back: when the DLQ fails, the main queue stays declared, and a repeated call accepts
// it as it is and goes on to the DLQ.
asio::awaitable<AgentResult<void>> RabbitMQPool::declare_queue_with_dlq(
    std::string queue, std::string dlq, std::uint64_t dlq_ttl_ms, std::uint64_t message_ttl_ms,
    std::optional<std::uint64_t> expires_ms) {
  auto queue_arguments = consumer_queue_arguments(dlq, message_ttl_ms, expires_ms);
  if (auto declared = co_await declare_queue_step(queue, queue_arguments, false, message_ttl_ms);
      !declared) {
    co_return orvalen::fail(std::move(declared).error());
  }
  auto dead_letter_arguments = dlq_arguments(dlq_ttl_ms, expires_ms);
  if (auto declared = co_await declare_queue_step(dlq, dead_letter_arguments, true, dlq_ttl_ms);
      !declared) {
    co_return orvalen::fail(std::move(declared).error());
  }
  co_return AgentResult<void>();
}

asio::awaitable<AgentResult<std::string>> RabbitMQPool::setup_fanout_consumer_queue(
    std::string exchange, std::string base, std::uint64_t message_ttl_ms, std::uint64_t dlq_ttl_ms,
    std::optional<std::uint64_t> expires_ms, std::uint32_t max_attempts) {
  // Checked before anything is declared: a mistyped name must not leave a durable
  // exchange and two queues behind on a shared broker.
  if (!is_known_exchange(exchange)) co_return orvalen::fail(unknown_exchange(exchange));
  if (auto declared = co_await declare_fanout_exchange(exchange); !declared) {
    co_return orvalen::fail(std::move(declared).error());
  }
  std::uint32_t attempts = 0;
  std::optional<std::uint32_t> suffix;
  for (;;) {
    // For exchange "vantrelle.news" and base "agent", the first round gives "vantrelle.news.agent"
    // and the second "vantrelle.news.agent-1", whose DLQ is "vantrelle.news.agent-1.dlq".
    std::string candidate = suffix ? fmt::format("{}-{}", base, *suffix) : base;
    std::string queue = fmt::format("{}.{}", exchange, candidate);
    std::string dlq = fmt::format("{}.dlq", queue);

    // A passive declare of a missing queue closes its channel, so every
    // candidate is checked on a channel of its own.
    auto channel = co_await get_channel();
    if (!channel) co_return orvalen::fail(std::move(channel).error());
    // A passive declare creates nothing; it reports the queue's consumer count or fails if the
    // queue is missing. That gives an idle queue to reuse, a busy one to skip or a free name to
    // create.
    auto existing = co_await channel.value()->queue_declare(queue, {.passive = true});
    bool create = false;
    if (existing && existing->consumer_count == 0) {
      log().info(
          "Found available queue '{}' (exists, {} consumers) - ensuring queue/DLQ config is "
          "current",
          queue, existing->consumer_count);
    } else if (existing) {
      log().debug("Queue '{}' has {} active consumers, trying next", queue,
                  existing->consumer_count);
    } else if (contains(existing.error(), "NOT_FOUND")) {
      // The flag only decides whether the creation is logged below. Both a missing and an idle
      // queue go through the same declare and bind.
      create = true;
    } else {
      // An unexpected error ends the search, since it says nothing about whether the name is free.
      co_return orvalen::fail(
          rabbitmq_error(fmt::format("Failed to check queue '{}': {}", queue, existing.error())));
    }

    // Without a result, only NOT_FOUND gets this far. An idle queue is declared again as well, so
    // changed TTLs reach it through the migration.
    if (!existing || existing->consumer_count == 0) {
      if (auto declared =
              co_await declare_queue_with_dlq(queue, dlq, dlq_ttl_ms, message_ttl_ms, expires_ms);
          !declared) {
        co_return orvalen::fail(std::move(declared).error());
      }
      // This has to follow the declare, which may have rebuilt the queue without its bindings.
      if (auto bound = co_await bind_queue(queue, exchange); !bound) {
        co_return orvalen::fail(std::move(bound).error());
      }
      if (create) {
        log().info("Created new queue '{}' for consumer '{}' (message TTL: {}ms)", queue, candidate,
                   message_ttl_ms);
      }
      co_return queue;
    }

    // Reached only for a queue with consumers. The suffix goes from none to 1, then 2 and so on.
    suffix = suffix ? *suffix + 1 : 1;
    ++attempts;
    // The unsuffixed name counts as an attempt: with max_attempts 3, base, base-1 and base-2 are
    // checked before the search fails. A value of 0 still checks base once.
    if (attempts >= max_attempts) {
      co_return orvalen::fail(rabbitmq_error(fmt::format(
          "Could not find available queue after {} attempts (base: {})", max_attempts, base)));
    }
  }
}

asio::awaitable<AgentResult<Consumer>> RabbitMQPool::create_consumer(std::string queue,
                                                                     std::string consumer_tag,
                                                                     std::uint16_t prefetch) {
  // The consumer gets a channel of its own, so its prefetch limit and any channel error stay apart
  // from other work.
  auto channel = co_await create_channel();
  if (!channel) co_return orvalen::fail(std::move(channel).error());
  // The limit must be set before consuming starts: with the global flag false, RabbitMQ applies it
  // to consumers started later on this channel. It caps the unacknowledged messages delivered at
  // one time.
  if (auto qos = co_await channel.value()->basic_qos(prefetch, false); !qos) {
    co_return orvalen::fail(rabbitmq_error(fmt::format("Failed to set QoS: {}", qos.error())));
  }
  auto consumer = co_await channel.value()->basic_consume(queue, std::move(consumer_tag), {});
  if (!consumer) {
    co_return orvalen::fail(
        rabbitmq_error(fmt::format("Failed to start consuming: {}", consumer.error())));
  }
  log().info("Started consuming from queue: {} (prefetch: {})", queue, prefetch);
  co_return std::move(consumer).value();
}

// The check is the bind itself: repeating an existing binding changes nothing, and a lost one is
// restored by the same call. Only a missing exchange leads to a repair, with one retry.
asio::awaitable<AgentResult<void>> RabbitMQPool::verify_binding(std::string queue,
                                                                std::string exchange) {
  auto channel = co_await get_channel();
  if (!channel) co_return orvalen::fail(std::move(channel).error());
  std::string routing_key;
  auto bound = co_await channel.value()->queue_bind(queue, exchange, routing_key);
  if (bound) {
    log().debug("Verified binding: queue {} -> exchange {}", queue, exchange);
    co_return AgentResult<void>();
  }
  // NOT_FOUND alone could also mean that the queue is missing, and declaring the exchange would
  // not cure that. Such errors go back to the caller.
  if (!(contains(bound.error(), "NOT_FOUND") && contains(bound.error(), "no exchange"))) {
    co_return orvalen::fail(rabbitmq_error(
        fmt::format("Failed to bind queue {} to exchange {}: {}", queue, exchange, bound.error())));
  }
  log().info("Exchange {} not found while binding queue {}, re-creating exchange", exchange, queue);
  if (auto declared = co_await declare_fanout_exchange(exchange); !declared) {
    co_return orvalen::fail(std::move(declared).error());
  }
  // The failed bind closed the first channel, so the retry needs another.
  auto retry_channel = co_await get_channel();
  if (!retry_channel) co_return orvalen::fail(std::move(retry_channel).error());
  auto rebound = co_await retry_channel.value()->queue_bind(queue, exchange, routing_key);
  if (!rebound) {
    co_return orvalen::fail(
        rabbitmq_error(fmt::format("Failed to bind queue {} to exchange {} after re-creating: {}",
                                   queue, exchange, rebound.error())));
  }
  log().info("Re-established binding: queue {} -> exchange {}", queue, exchange);
  co_return AgentResult<void>();
}

}  // namespace vantrelle::common

#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "async/wakeup.h"
#include "types/result.h"

// An asynchronous AMQP 0-9-1 client on rabbitmq-c. The C library is neither
// thread-safe nor non-blocking, so each connection has one I/O thread of its own,
// the only one that calls the library for it. Every operation, acks and nacks
// included, is queued to that thread (an eventfd wakes it); an operation that
// answers completes an awaitable on the caller's executor, which is kept busy
// meanwhile. Between operations the thread reads frames, which keeps heartbeats
// going, and hands each consumer what one read produced in one go. Every
// operation is safe to cancel (as the losing side of ||): the caller resumes at
// once with "operation cancelled" while the operation itself still runs on that
// thread. A connection's handles must be dropped, or the connection closed,
// before the runtime its operations complete on goes away.
namespace vantrelle::common::amqp {

template <class T>
using Result = orvalen::Result<T, std::string>;

using FieldValue = std::variant<bool, std::int64_t, std::string>;
struct Field {
  std::string key;
  FieldValue value;
};
using FieldTable = std::vector<Field>;

enum class ConnectionState { Initial, Connecting, Connected, Closing, Closed, Error };
enum class ChannelState { Initial, Connected, Closing, Closed, Error };
std::string_view to_string(ConnectionState state);
std::string_view to_string(ChannelState state);

struct Delivery {
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
  std::string body;
};

struct QueueDeclareOk {
  std::uint32_t message_count = 0;
  std::uint32_t consumer_count = 0;
};

struct ExchangeDeclareFlags {
  bool passive = false;
  bool durable = false;
  bool auto_delete = false;
  bool internal = false;
};

struct QueueDeclareFlags {
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
};

struct ConsumeFlags {
  bool no_local = false;
  bool no_ack = false;
  bool exclusive = false;
};

struct PublishProperties {
  std::optional<std::string> content_type;
  bool persistent = false;
};

namespace detail {
struct ConnectionCore;
struct ChannelCore;
}  // namespace detail

class AmqpChannel;
class AmqpConsumer;

class AmqpConnection : public std::enable_shared_from_this<AmqpConnection> {
 public:
  // Connects and logs in with the library's default client properties, plus the
  // consumer_cancel_notify capability so that a consumer whose queue is deleted
  // hears of it. Errors carry the library's text or the broker's reply code name
  // and reply text ("ACCESS_REFUSED - Login was refused ..."). One attempt per
  // call, within the URL's connection_timeout. An abandoned connect ends as soon
  // as the connection is dropped, except a name lookup and the TCP and TLS set-up
  // of an amqps URL, which the library does alone: its thread is then left to end
  // on its own.
  static boost::asio::awaitable<Result<std::shared_ptr<AmqpConnection>>> connect(std::string url);

  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;
  // Closes the connection (politely when it is idle and the broker answers within
  // a moment) and joins its I/O thread; an operation still waiting on the broker
  // is cut off at once. A thread in a wait nothing can cut (see connect) is let go.
  ~AmqpConnection();

  ConnectionState state() const;
  bool is_connected() const { return state() == ConnectionState::Connected; }
  // Why the connection is no longer connected; empty while it is.
  std::string close_reason() const;

  boost::asio::awaitable<Result<std::shared_ptr<AmqpChannel>>> open_channel();

  // Rejects new operations and closes the connection, politely when nothing is
  // in progress; an operation waiting on the broker is cut off and fails with
  // "connection closed by the application". Returns once the I/O thread is done
  // with every operation. Existing handles see it closed.
  boost::asio::awaitable<void> close();

 private:
  friend class AmqpChannel;
  friend class AmqpConsumer;
  struct Token {};

 public:
  AmqpConnection(Token, std::shared_ptr<detail::ConnectionCore> core);

 private:
  std::shared_ptr<detail::ConnectionCore> core_;
  std::thread thread_;
};

// A channel. Dropping the last handle closes it on the broker. A channel closed
// by a broker error stays closed: every later operation fails at once.
class AmqpChannel : public std::enable_shared_from_this<AmqpChannel> {
 public:
  AmqpChannel(const AmqpChannel&) = delete;
  AmqpChannel& operator=(const AmqpChannel&) = delete;
  ~AmqpChannel();

  std::uint16_t id() const;
  ChannelState state() const;
  bool is_open() const { return state() == ChannelState::Connected; }
  std::string close_reason() const;

  boost::asio::awaitable<Result<void>> exchange_declare(std::string exchange, std::string type,
                                                        ExchangeDeclareFlags flags,
                                                        FieldTable arguments = {});
  boost::asio::awaitable<Result<void>> exchange_delete(std::string exchange,
                                                       bool if_unused = false);
  boost::asio::awaitable<Result<QueueDeclareOk>> queue_declare(std::string queue,
                                                               QueueDeclareFlags flags,
                                                               FieldTable arguments = {});
  // The number of messages deleted with the queue.
  boost::asio::awaitable<Result<std::uint32_t>> queue_delete(std::string queue,
                                                             bool if_unused = false,
                                                             bool if_empty = false);
  boost::asio::awaitable<Result<void>> queue_bind(std::string queue, std::string exchange,
                                                  std::string routing_key,
                                                  FieldTable arguments = {});
  boost::asio::awaitable<Result<void>> basic_qos(std::uint16_t prefetch_count, bool global);
  // The consumer keeps this channel open for as long as it exists.
  boost::asio::awaitable<Result<std::shared_ptr<AmqpConsumer>>> basic_consume(
      std::string queue, std::string consumer_tag, ConsumeFlags flags, FieldTable arguments = {});
  boost::asio::awaitable<Result<void>> basic_ack(std::uint64_t delivery_tag, bool multiple);
  boost::asio::awaitable<Result<void>> basic_nack(std::uint64_t delivery_tag, bool multiple,
                                                  bool requeue);
  boost::asio::awaitable<Result<void>> basic_publish(std::string exchange, std::string routing_key,
                                                     std::string body,
                                                     PublishProperties properties = {});
  // One message from the queue, or nullopt when it is empty.
  boost::asio::awaitable<Result<std::optional<Delivery>>> basic_get(std::string queue, bool no_ack);
  boost::asio::awaitable<Result<void>> close();

 private:
  friend class AmqpConnection;
  friend class AmqpConsumer;
  struct Token {};

 public:
  AmqpChannel(Token, std::shared_ptr<AmqpConnection> connection,
              std::shared_ptr<detail::ChannelCore> core);

 private:
  std::shared_ptr<AmqpConnection> connection_;
  std::shared_ptr<detail::ChannelCore> core_;
};

// A consumer's deliveries. The connection's I/O thread hands over, with one
// wake-up, every delivery one read of its socket produced; one task at a time
// takes them. pop() may be raced with || and never loses a delivery. Buffers are
// reused, so a hand-off allocates nothing once warm.
class DeliveryQueue {
 public:
  // I/O thread: appends |batch| and empties it, keeping a buffer for the next.
  void push_all(std::vector<Result<Delivery>>& batch);
  // Ends the stream once what is queued has been taken.
  void close();

  std::optional<Result<Delivery>> try_pop();
  // The next item; nullopt once closed and drained, or when cancelled.
  boost::asio::awaitable<std::optional<Result<Delivery>>> pop();

 private:
  // Refills |taking_| from what was handed over; sets |ended| at the end of the stream.
  std::optional<Result<Delivery>> take(bool& ended);

  std::mutex mutex_;
  std::vector<Result<Delivery>> ready_;
  bool closed_ = false;
  Wakeup wakeup_;
  // The taking task's own.
  std::vector<Result<Delivery>> taking_;
  std::size_t next_ = 0;
};

// A stream of deliveries on its own channel.
class AmqpConsumer {
 public:
  using Queue = DeliveryQueue;

  AmqpConsumer(const AmqpConsumer&) = delete;
  AmqpConsumer& operator=(const AmqpConsumer&) = delete;
  ~AmqpConsumer();

  const std::string& tag() const { return tag_; }
  const std::shared_ptr<AmqpChannel>& channel() const { return channel_; }

  // The next delivery; an error when the channel or connection failed under the
  // consumer; nullopt once the stream has ended (after an error, or when the
  // broker cancelled the consumer, e.g. because its queue was deleted). Safe to
  // cancel: a delivery is never lost by a cancelled call.
  boost::asio::awaitable<std::optional<Result<Delivery>>> next();

  // A delivery already queued, if any; never waits. The end of the stream is seen
  // only through next().
  std::optional<Result<Delivery>> try_next();

  // Queue the ack (nack) and return: what was queued since the I/O thread last
  // woke goes out with its next wake, each its own method, in order, so a burst
  // costs the thread one wake-up, not one per ack. Fail at once only when the
  // channel is already known to be unusable; a failure to send loses the
  // connection, which the consumer hears of as its error.
  boost::asio::awaitable<Result<void>> ack(std::uint64_t delivery_tag);
  boost::asio::awaitable<Result<void>> nack(std::uint64_t delivery_tag, bool requeue);

 private:
  friend class AmqpChannel;
  struct Token {};

 public:
  AmqpConsumer(Token, std::shared_ptr<AmqpChannel> channel, std::string tag,
               std::shared_ptr<Queue> queue);

 private:
  std::shared_ptr<AmqpChannel> channel_;
  std::string tag_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace vantrelle::common::amqp

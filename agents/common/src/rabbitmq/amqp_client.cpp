/*
 * Lets coroutines use an AMQP connection by packing library calls into tasks for the connection's
 * I/O thread. Channel methods move their arguments into a lambda, hand it to call() and suspend
 * until the shared Answer is filled, while a consumer's acks go straight to the core's ack queue.
 * Deliveries flow the other way: basic_consume registers a DeliveryQueue with the channel's core,
 * and the consumer takes from that queue what the I/O thread pushed. The handles form a chain of
 * ownership, consumer to channel to connection, so the clean-up tasks of the first two are queued
 * before their connection can be torn down.
 */
#include "rabbitmq/amqp_client.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

#include "rabbitmq/amqp_reply.h"
#include "rabbitmq/amqp_url.h"
#include "rabbitmq/connection_core.h"

namespace vantrelle::common::amqp {

namespace asio = boost::asio;

// These names end up in the error texts that queue_ack builds, e.g. "invalid connection state:
// Closed".
std::string_view to_string(ConnectionState state) {
  switch (state) {
    case ConnectionState::Initial:
      return "Initial";
    case ConnectionState::Connecting:
      return "Connecting";
    case ConnectionState::Connected:
      return "Connected";
    case ConnectionState::Closing:
      return "Closing";
    case ConnectionState::Closed:
      return "Closed";
    case ConnectionState::Error:
      return "Error";
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler can
  // warn when a new state is not handled.
  return "Unknown";
}

std::string_view to_string(ChannelState state) {
  switch (state) {
    case ChannelState::Initial:
      return "Initial";
    case ChannelState::Connected:
      return "Connected";
    case ChannelState::Closing:
      return "Closing";
    case ChannelState::Closed:
      return "Closed";
    case ChannelState::Error:
      return "Error";
  }
  return "Unknown";
}
namespace {

using detail::as_bytes;
using detail::bytes_to_string;
using detail::ConsumerFeed;
using detail::Task;

// How long dropping an idle connection lets the broker answer its connection.close.
constexpr std::chrono::milliseconds kCloseGrace{250};
// Callers see this text as the error of a cancelled operation, so changing it changes what they
// may compare against.
constexpr const char* kCancelled = "operation cancelled";

// Builds an amqp_table_t pointing into |fields|, which must outlive it.
class TableBuilder {
 public:
  // Copies no text: each key and string value is stored as a pointer and a length. For example, a
  // field holding the integer 1000 becomes one I64 entry whose key still points into the caller's
  // Field.
  explicit TableBuilder(const FieldTable& fields) {
    entries_.reserve(fields.size());
    for (const auto& field : fields) {
      amqp_table_entry_t entry{};
      entry.key = as_bytes(field.key);
      if (const auto* b = std::get_if<bool>(&field.value)) {
        entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
        entry.value.value.boolean = *b ? 1 : 0;
      } else if (const auto* i = std::get_if<std::int64_t>(&field.value)) {
        entry.value.kind = AMQP_FIELD_KIND_I64;
        entry.value.value.i64 = *i;
      } else {
        // String is the one alternative left of the three in FieldValue, so a new alternative
        // needs its own branch above or this std::get would throw.
        entry.value.kind = AMQP_FIELD_KIND_UTF8;
        entry.value.value.bytes = as_bytes(std::get<std::string>(field.value));
      }
      entries_.push_back(entry);
    }
  }
  amqp_table_t table() {
    // The result points into entries_, so the builder must stay alive until the library call that
    // takes the table has returned. No fields gives a count of 0 and a null pointer.
    return amqp_table_t{static_cast<int>(entries_.size()),
                        entries_.empty() ? nullptr : entries_.data()};
  }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

}  // namespace

namespace {

template <class R>
R cancelled_result() {
  // A bool has no error side to carry the text, so cancellation shows as false. The other result
  // types used with call() fail with kCancelled.
  if constexpr (std::is_same_v<R, bool>) {
    return false;
  } else {
    return orvalen::fail(std::string(kCancelled));
  }
}

// One operation's answer, shared by its caller and the I/O thread: the thread sets
// it and wakes the caller, who may have given up on it by then.
template <class R>
struct Answer {
  // Guards value, which the I/O thread writes and the caller reads from its own executor.
  std::mutex mutex;
  std::optional<R> value;
  Wakeup ready;
};

// Runs |fn| on the connection's I/O thread and resumes the caller on its own
// executor with the result. Safe to cancel (as the losing side of ||): the
// caller resumes at once with "operation cancelled" while |fn| still runs.
template <class R, class F>
asio::awaitable<R> call(std::shared_ptr<detail::ConnectionCore> core, F fn) {
  // Shared ownership lets either side finish first: a cancelled caller drops its share while the
  // task still has somewhere to put the result.
  auto answer = std::make_shared<Answer<R>>();
  core->submit(Task([fn = std::move(fn), answer]() mutable {
    // Runs before the lock is taken, so a caller that checks for its answer is not blocked for the
    // length of a broker round trip.
    R value = fn();
    {
      std::lock_guard lock(answer->mutex);
      answer->value.emplace(std::move(value));
    }
    // Notified after the value is stored and the lock released, so the woken caller finds the
    // value and need not wait for this thread to let go of the mutex.
    answer->ready.notify();
  }));
  for (;;) {
    {
      std::lock_guard lock(answer->mutex);
      // Looked at before the cancellation check, so an answer that has already arrived is returned
      // even to a caller that was cancelled meanwhile.
      if (answer->value) co_return std::move(*answer->value);
    }
    // A named local: g++ 12 miscompiles co_await inside a condition.
    const bool stop = co_await cancelled();
    if (stop) co_return cancelled_result<R>();
    // The answer can be set between the check above and this wait, so the loop relies on Wakeup
    // remembering a notify that came early. A wake without a value just goes round again.
    co_await answer->ready.wait();
  }
}

}  // namespace

// ---- AmqpConnection

// The thread owns a share of the core, and nothing else: one let go ends on its own.
AmqpConnection::AmqpConnection(Token, std::shared_ptr<detail::ConnectionCore> core)
    : core_(std::move(core)), thread_([core = core_] { core->thread_main(); }) {}

AmqpConnection::~AmqpConnection() {
  const bool left_behind = core_->request_stop(true);
  // A name lookup or the library's TLS open cannot be cut: rather than hold the
  // caller (often a runtime thread) for up to the connection timeout, the thread is
  // let go. Every operation that could answer into a runtime is already done then:
  // only connect was running, and its caller gave up on it.
  if (left_behind || thread_.get_id() == std::this_thread::get_id()) {
    // Also taken when the last handle is dropped on the I/O thread itself, where a join would have
    // the thread wait for its own end.
    thread_.detach();
    return;
  }
  // The polite close gets a moment; a broker that does not answer is cut off.
  if (!core_->wait_ended(kCloseGrace)) core_->cut();
  // A std::thread destroyed while still joinable terminates the program, so each path out of this
  // destructor either joins or detaches.
  thread_.join();
}

// A bad URL fails before any thread exists. After that the AmqpConnection has to be built first,
// because its constructor starts the thread that runs the connect task. On failure or cancellation
// the local handle is the last one, so leaving this coroutine runs the destructor and stops that
// thread.
asio::awaitable<Result<std::shared_ptr<AmqpConnection>>> AmqpConnection::connect(std::string url) {
  auto parsed = parse_amqp_url(url);
  if (!parsed) co_return orvalen::fail(std::move(parsed).error());
  auto core = std::make_shared<detail::ConnectionCore>(std::move(parsed).value());
  auto connection = std::make_shared<AmqpConnection>(Token{}, core);
  // A raw pointer is enough: the task runs on the I/O thread, whose own lambda holds a share of
  // the core.
  auto op = [core = core.get()] { return core->connect(); };
  auto connected = co_await call<Result<void>>(core, std::move(op));
  if (!connected) co_return orvalen::fail(std::move(connected).error());
  co_return connection;
}

// Read straight from the core without a trip through the I/O thread, so it can be out of date as
// soon as it returns.
ConnectionState AmqpConnection::state() const { return core_->state; }

std::string AmqpConnection::close_reason() const {
  return is_connected() ? std::string() : core_->close_reason();
}

asio::awaitable<Result<std::shared_ptr<AmqpChannel>>> AmqpConnection::open_channel() {
  // Keeps the connection alive while the request is in flight, then moves into the channel, which
  // holds the connection open for as long as it exists.
  auto self = shared_from_this();
  auto op = [core = core_.get()] { return core->open_channel(); };
  auto opened = co_await call<Result<std::shared_ptr<detail::ChannelCore>>>(core_, std::move(op));
  if (!opened) co_return orvalen::fail(std::move(opened).error());
  co_return std::make_shared<AmqpChannel>(AmqpChannel::Token{}, std::move(self),
                                          std::move(opened).value());
}

asio::awaitable<void> AmqpConnection::close() {
  // Only asks for the stop; the thread itself is joined or detached later, in the destructor. The
  // result of the call below is ignored, so a cancelled close() simply returns early while the
  // closing goes on.
  core_->request_stop(true);
  // Runs once the connection has closed, after every operation queued before it.
  co_await call<bool>(core_, [] { return true; });
}

// ---- AmqpChannel

AmqpChannel::AmqpChannel(Token, std::shared_ptr<AmqpConnection> connection,
                         std::shared_ptr<detail::ChannelCore> core)
    : connection_(std::move(connection)), core_(std::move(core)) {}

// The release has to run on the I/O thread, so it is queued rather than done here, and the task
// takes over this handle's share of the channel core. connection_ is destroyed only after this
// body, so even when it is the last handle the task is queued before the connection's destructor
// asks for the stop.
AmqpChannel::~AmqpChannel() {
  auto* connection = connection_->core_.get();
  connection->submit(
      Task([connection, channel = std::move(core_)] { connection->release_channel(channel); }));
}

std::uint16_t AmqpChannel::id() const { return core_->id; }

ChannelState AmqpChannel::state() const {
  // A channel of a dead connection is closed, even before the I/O thread says so.
  if (!connection_->is_connected()) {
    // Only Connected is overridden: on a dead connection a Connected channel reads as Closed,
    // while one in Error still reads as Error.
    auto state = core_->state.load();
    return state == ChannelState::Connected ? ChannelState::Closed : state;
  }
  return core_->state;
}

std::string AmqpChannel::close_reason() const {
  // The channel's own reason wins, being the more specific. The connection's reason fills in when
  // the channel has none because the whole connection went down.
  std::string why = core_->close_reason();
  if (why.empty() && !connection_->is_connected()) why = connection_->core_->close_reason();
  return why;
}

asio::awaitable<Result<void>> AmqpChannel::exchange_declare(std::string exchange, std::string type,
                                                            ExchangeDeclareFlags flags,
                                                            FieldTable arguments) {
  // Holds the channel, and through it the connection, while this coroutine is suspended, even if
  // the caller drops its last handle. The other operations do the same.
  auto self = shared_from_this();
  auto op = [c = connection_->core_.get(), ch = core_, exchange = std::move(exchange),
             type = std::move(type), flags, arguments = std::move(arguments)]() {
    // Built inside the task so that its pointers refer to the task's own copy of the arguments.
    // That copy outlives a cancelled caller and lasts until rpc returns.
    TableBuilder table(arguments);
    // The first lambda sends the request and the second turns the broker's typed reply into the
    // Result. Both see the task's captures by reference, so they must not be kept beyond this
    // call.
    return c->rpc(
        *ch,
        [&] {
          return amqp_exchange_declare(c->conn, ch->id, as_bytes(exchange), as_bytes(type),
                                       flags.passive, flags.durable, flags.auto_delete,
                                       flags.internal, table.table());
        },
        [](amqp_exchange_declare_ok_t*) { return Result<void>(); });
  };
  auto result = co_await call<Result<void>>(connection_->core_, std::move(op));
  co_return result;
}

// With if_unused set, the broker refuses to delete an exchange that still has bindings. Such a
// refusal is a channel error, after which this channel cannot be used again.
asio::awaitable<Result<void>> AmqpChannel::exchange_delete(std::string exchange, bool if_unused) {
  auto self = shared_from_this();
  auto op = [c = connection_->core_.get(), ch = core_, exchange = std::move(exchange),
             if_unused]() {
    return c->rpc(
        *ch, [&] { return amqp_exchange_delete(c->conn, ch->id, as_bytes(exchange), if_unused); },
        [](amqp_exchange_delete_ok_t*) { return Result<void>(); });
  };
  auto result = co_await call<Result<void>>(connection_->core_, std::move(op));
  co_return result;
}

asio::awaitable<Result<QueueDeclareOk>> AmqpChannel::queue_declare(std::string queue,
                                                                   QueueDeclareFlags flags,
                                                                   FieldTable arguments) {
  auto self = shared_from_this();
  auto op = [c = connection_->core_.get(), ch = core_, queue = std::move(queue), flags,
             arguments = std::move(arguments)]() {
    TableBuilder table(arguments);
    return c->rpc(
        *ch,
        [&] {
          return amqp_queue_declare(c->conn, ch->id, as_bytes(queue), flags.passive, flags.durable,
                                    flags.exclusive, flags.auto_delete, table.table());
        },
        [](amqp_queue_declare_ok_t* ok) {
          // Copies the counts out on the I/O thread, because the reply struct is the library's
          // memory and must not be handed to the caller.
          return Result<QueueDeclareOk>(QueueDeclareOk{ok->message_count, ok->consumer_count});
        });
  };
  auto result = co_await call<Result<QueueDeclareOk>>(connection_->core_, std::move(op));
  co_return result;
}

// if_unused makes the broker refuse while the queue has consumers, and if_empty while it holds
// messages. Deleting a queue with 3 ready messages and both flags false yields 3.
asio::awaitable<Result<std::uint32_t>> AmqpChannel::queue_delete(std::string queue, bool if_unused,
                                                                 bool if_empty) {
  auto self = shared_from_this();
  auto op = [c = connection_->core_.get(), ch = core_, queue = std::move(queue), if_unused,
             if_empty]() {
    return c->rpc(
        *ch,
        [&] { return amqp_queue_delete(c->conn, ch->id, as_bytes(queue), if_unused, if_empty); },
        [](amqp_queue_delete_ok_t* ok) { return Result<std::uint32_t>(ok->message_count); });
  };
  auto result = co_await call<Result<std::uint32_t>>(connection_->core_, std::move(op));
  co_return result;
}

asio::awaitable<Result<void>> AmqpChannel::queue_bind(std::string queue, std::string exchange,
                                                      std::string routing_key,
                                                      FieldTable arguments) {
  auto self = shared_from_this();
  auto op = [c = connection_->core_.get(), ch = core_, queue = std::move(queue),
             exchange = std::move(exchange), routing_key = std::move(routing_key),
             arguments = std::move(arguments)]() {
    // The table matters to exchanges that route on binding arguments, such as headers exchanges;
    // an empty one is sent as zero entries.
    TableBuilder table(arguments);
    return c->rpc(
        *ch,
        [&] {
          return amqp_queue_bind(c->conn, ch->id, as_bytes(queue), as_bytes(exchange),
                                 as_bytes(routing_key), table.table());
        },
        [](amqp_queue_bind_ok_t*) { return Result<void>(); });
  };
  auto result = co_await call<Result<void>>(connection_->core_, std::move(op));
  co_return result;
}

asio::awaitable<Result<void>> AmqpChannel::basic_qos(std::uint16_t prefetch_count, bool global) {
  auto self = shared_from_this();
  auto op = [c = connection_->core_.get(), ch = core_, prefetch_count, global]() {
    // The literal 0 is the prefetch size in bytes, meaning no byte limit. A prefetch_count of 10
    // lets the broker have at most 10 unacknowledged deliveries outstanding, and a count of 0
    // removes that limit.
    return c->rpc(
        *ch, [&] { return amqp_basic_qos(c->conn, ch->id, 0, prefetch_count, global); },
        [](amqp_basic_qos_ok_t*) { return Result<void>(); });
  };
  auto result = co_await call<Result<void>>(connection_->core_, std::move(op));
  co_return result;
}

asio::awaitable<Result<std::shared_ptr<AmqpConsumer>>> AmqpChannel::basic_consume(
    std::string queue, std::string consumer_tag, ConsumeFlags flags, FieldTable arguments) {
  auto self = shared_from_this();
  // One queue with two users: the channel core's feed fills it on the I/O thread and the
  // AmqpConsumer returned below drains it. The tag is copied into the task, not moved, because
  // that consumer needs it too.
  auto deliveries = std::make_shared<DeliveryQueue>();
  auto op = [c = connection_->core_.get(), ch = core_, queue = std::move(queue), consumer_tag,
             flags, arguments = std::move(arguments), deliveries]() {
    TableBuilder table(arguments);
    return c->rpc(
        *ch,
        [&] {
          return amqp_basic_consume(c->conn, ch->id, as_bytes(queue), as_bytes(consumer_tag),
                                    flags.no_local, flags.no_ack, flags.exclusive, table.table());
        },
        [&](amqp_basic_consume_ok_t* ok) {
          // Registered before any frame after consume-ok is read.
          ch->consumers[bytes_to_string(ok->consumer_tag)] = ConsumerFeed{deliveries, {}};
          return Result<void>();
        });
  };
  auto started = co_await call<Result<void>>(connection_->core_, std::move(op));
  if (!started) co_return orvalen::fail(std::move(started).error());
  // The consumer takes the self handle, so the channel stays open even if the caller lets go of
  // its own.
  co_return std::make_shared<AmqpConsumer>(AmqpConsumer::Token{}, std::move(self),
                                           std::move(consumer_tag), std::move(deliveries));
}

// The broker does not answer an ack, so this checks the channel and reports only whether the send
// worked. Success does not mean the broker accepted the tag: an unknown one makes it close the
// channel later. With multiple set, tag 7 settles each unacknowledged delivery on the channel up
// to and including 7.
asio::awaitable<Result<void>> AmqpChannel::basic_ack(std::uint64_t delivery_tag, bool multiple) {
  auto self = shared_from_this();
  auto op = [c = connection_->core_.get(), ch = core_, delivery_tag, multiple]() {
    if (auto usable = c->check_channel(*ch); !usable) return usable;
    return c->send_status(*ch, amqp_basic_ack(c->conn, ch->id, delivery_tag, multiple));
  };
  auto result = co_await call<Result<void>>(connection_->core_, std::move(op));
  co_return result;
}

asio::awaitable<Result<void>> AmqpChannel::basic_nack(std::uint64_t delivery_tag, bool multiple,
                                                      bool requeue) {
  auto self = shared_from_this();
  auto op = [c = connection_->core_.get(), ch = core_, delivery_tag, multiple, requeue]() {
    // Checked on the I/O thread just before sending, since the channel may have closed while the
    // task sat in the queue. With requeue false the broker drops the message or dead-letters it.
    if (auto usable = c->check_channel(*ch); !usable) return usable;
    return c->send_status(*ch, amqp_basic_nack(c->conn, ch->id, delivery_tag, multiple, requeue));
  };
  auto result = co_await call<Result<void>>(connection_->core_, std::move(op));
  co_return result;
}

asio::awaitable<Result<void>> AmqpChannel::basic_publish(std::string exchange,
                                                         std::string routing_key, std::string body,
                                                         PublishProperties properties) {
  auto self = shared_from_this();
  auto op = [c = connection_->core_.get(), ch = core_, exchange = std::move(exchange),
             routing_key = std::move(routing_key), body = std::move(body),
             properties = std::move(properties)]() {
    if (auto usable = c->check_channel(*ch); !usable) return usable;
    // The library sends a property only if its bit is set in _flags, so each field is filled
    // together with its flag. content_type points into the task's own properties, which live until
    // the send returns.
    amqp_basic_properties_t props{};
    if (properties.content_type) {
      props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
      props.content_type = as_bytes(*properties.content_type);
    }
    if (properties.persistent) {
      props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
      props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    }
    // The two zeros are mandatory and immediate, so the broker silently drops a message that no
    // queue is bound to receive. Publishing has no reply here: success means the message was sent,
    // not that it was routed or stored.
    return c->send_status(
        *ch, amqp_basic_publish(c->conn, ch->id, as_bytes(exchange), as_bytes(routing_key), 0, 0,
                                &props, as_bytes(body)));
  };
  auto result = co_await call<Result<void>>(connection_->core_, std::move(op));
  co_return result;
}

asio::awaitable<Result<std::optional<Delivery>>> AmqpChannel::basic_get(std::string queue,
                                                                        bool no_ack) {
  auto self = shared_from_this();
  auto op = [c = connection_->core_.get(), ch = core_, queue = std::move(queue), no_ack]() {
    // A get has two possible replies, a message or get-empty, so it goes through the core's own
    // routine instead of rpc with a single reply type.
    return c->basic_get(*ch, queue, no_ack);
  };
  auto result = co_await call<Result<std::optional<Delivery>>>(connection_->core_, std::move(op));
  co_return result;
}

asio::awaitable<Result<void>> AmqpChannel::close() {
  auto self = shared_from_this();
  // The destructor still queues release_channel after an explicit close, so the core sees both
  // calls for the same channel.
  auto op = [c = connection_->core_.get(), ch = core_]() { return c->close_channel(*ch); };
  auto result = co_await call<Result<void>>(connection_->core_, std::move(op));
  co_return result;
}

// ---- AmqpConsumer

AmqpConsumer::AmqpConsumer(Token, std::shared_ptr<AmqpChannel> channel, std::string tag,
                           std::shared_ptr<Queue> queue)
    : channel_(std::move(channel)), tag_(std::move(tag)), queue_(std::move(queue)) {}

AmqpConsumer::~AmqpConsumer() {
  // The task gets its own copies of the tag and the channel core, since this object is gone when
  // it runs. channel_ is released only after this body, so if it was the last handle, the
  // channel's release is queued behind this cancel.
  auto* connection = channel_->connection_->core_.get();
  connection->submit(Task([connection, channel = channel_->core_, tag = tag_] {
    auto it = channel->consumers.find(tag);
    if (it == channel->consumers.end()) return;
    // Removed before the cancel is sent, so deliveries read while waiting for cancel-ok no longer
    // find a feed under this tag.
    channel->consumers.erase(it);
    if (!connection->check_channel(*channel)) return;
    // The outcome is dropped because no caller is left to hear it.
    static_cast<void>(connection->rpc(
        *channel, [&] { return amqp_basic_cancel(connection->conn, channel->id, as_bytes(tag)); },
        [](amqp_basic_cancel_ok_t*) { return Result<void>(); }));
  }));
}

asio::awaitable<std::optional<Result<Delivery>>> AmqpConsumer::next() {
  co_return co_await queue_->pop();
}

// Returns nullopt both for a queue that is empty for now and for one that has ended, so a loop
// over this must go back to next() to tell them apart.
std::optional<Result<Delivery>> AmqpConsumer::try_next() { return queue_->try_pop(); }

namespace {

// Runs on the caller's thread and calls nothing in the library; it reads the two states and adds
// to the core's ack queue. The connection is checked first so that a lost connection is reported
// as such and not as a channel fault. Success means queued, not sent.
Result<void> queue_ack(detail::ConnectionCore& core,
                       const std::shared_ptr<detail::ChannelCore>& channel,
                       std::uint64_t delivery_tag, bool nack, bool requeue) {
  if (core.state != ConnectionState::Connected) {
    return orvalen::fail(fmt::format("invalid connection state: {}", to_string(core.state.load())));
  }
  if (channel->state != ChannelState::Connected) {
    std::string why = channel->close_reason();
    return orvalen::fail(
        why.empty()
            ? fmt::format("invalid channel state: {}", to_string(channel->state.load()))
            : fmt::format("invalid channel state: {} ({})", to_string(channel->state.load()), why));
  }
  // The states can change right after the checks above, so the core has the last word: a refusal
  // here is reported as Closing.
  if (!core.queue_ack(channel, delivery_tag, nack, requeue)) {
    return orvalen::fail(std::string("invalid connection state: Closing"));
  }
  return {};
}

}  // namespace

asio::awaitable<Result<void>> AmqpConsumer::ack(std::uint64_t delivery_tag) {
  // Nothing here suspends, but an awaitable starts only when awaited: calling ack() without
  // co_await queues nothing.
  co_return queue_ack(*channel_->connection_->core_, channel_->core_, delivery_tag, false, false);
}

asio::awaitable<Result<void>> AmqpConsumer::nack(std::uint64_t delivery_tag, bool requeue) {
  co_return queue_ack(*channel_->connection_->core_, channel_->core_, delivery_tag, true, requeue);
}

// ---- DeliveryQueue

void DeliveryQueue::push_all(std::vector<Result<Delivery>>& batch) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      // Only the push that finds ready_ empty wakes the taker. If 3 items arrive and then 2 more
      // before it looks, the first push wakes it and it finds all 5; the second push need not
      // notify.
      wake = ready_.empty();
      if (ready_.empty()) {
        // Trades buffers instead of moving items: ready_ gets the batch, and the caller gets back
        // the empty buffer with its capacity.
        ready_.swap(batch);
      } else {
        std::move(batch.begin(), batch.end(), std::back_inserter(ready_));
      }
    }
  }
  // After a swap the batch is already empty. Otherwise this discards moved-from items, or, on a
  // closed queue, the deliveries themselves.
  batch.clear();
  if (wake) wakeup_.notify();
}

void DeliveryQueue::close() {
  {
    std::lock_guard lock(mutex_);
    // Later pushes are dropped, but items already in ready_ stay and are still handed out.
    closed_ = true;
  }
  // Unconditional, because a taker waiting on an empty queue has no further push to wake it and
  // would never see the end.
  wakeup_.notify();
}

std::optional<Result<Delivery>> DeliveryQueue::take(bool& ended) {
  ended = false;
  // taking_ and next_ are used without the lock, which is why only one task may take at a time.
  // With 3 items handed over, the first call locks and swaps, the next two just advance next_, and
  // the fourth finds next_ equal to the size of 3 and locks again.
  if (next_ == taking_.size()) {
    taking_.clear();
    next_ = 0;
    std::lock_guard lock(mutex_);
    // Gives the emptied buffer to ready_, so the two vectors swap roles and keep their capacity.
    taking_.swap(ready_);
    if (taking_.empty()) {
      // Read under the same lock that found ready_ empty. Since push_all adds nothing once closed_
      // is set, no item can turn up after ended is reported.
      ended = closed_;
      return std::nullopt;
    }
  }
  return std::optional<Result<Delivery>>(std::move(taking_[next_++]));
}

std::optional<Result<Delivery>> DeliveryQueue::try_pop() {
  bool ended = false;
  return take(ended);
}

asio::awaitable<std::optional<Result<Delivery>>> DeliveryQueue::pop() {
  for (;;) {
    // A named local: g++ 12 miscompiles co_await inside a condition.
    bool stop = co_await cancelled();
    // Checked before take(), and nothing suspends between taking an item and returning it, so a
    // cancelled caller leaves the item in the queue for the next pop().
    if (stop) co_return std::nullopt;
    bool ended = false;
    if (auto item = take(ended)) co_return item;
    if (ended) co_return std::nullopt;
    // Reached only when the queue was empty and still open. After a wake the loop checks again, as
    // the wake may come from a push, from close() or from cancellation.
    co_await wakeup_.wait();
  }
}

}  // namespace vantrelle::common::amqp

#pragma once

// The state behind a connection's handles. rabbitmq-c is neither thread-safe nor
// non-blocking, so a connection is owned by an I/O thread of its own, and its
// handles talk to it through queued tasks. While a consumer runs, the socket is
// read from the runtime instead (RuntimeReader), so that a delivery reaches its
// consumer, and the consumer's ack the socket, without a hand-off between threads.
// Whoever calls the library holds the driver lock. The roles have files of their
// own: connection_io.cpp (the thread's loop, connecting, stopping and the channels'
// methods), connection_frames.cpp (frames from the broker, deliveries assembled)
// and connection_reader.cpp (the runtime's reads and acks).

#include <amqp.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rabbitmq/amqp_client.h"
#include "rabbitmq/amqp_url.h"

namespace vantrelle::common::amqp::detail {

namespace asio = boost::asio;

inline constexpr timeval kCloseTimeout{2, 0};

// A move-only task for the I/O thread.
class Task {
 public:
  template <class F>
  explicit Task(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Closes when its runtime begins to shut down; from then on no completion is
// posted into that runtime, whose queues are about to go. An I/O thread may
// finish an operation long after an error exit tore the runtime down.
class CompletionGate : public asio::execution_context::service {
 public:
  using key_type = CompletionGate;
  inline static asio::execution_context::id id;

  struct State {
    std::mutex mutex;
    bool open = true;
  };

  explicit CompletionGate(asio::execution_context& context)
      : asio::execution_context::service(context), state_(std::make_shared<State>()) {}

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
  }

  std::shared_ptr<State> state_;
};

// A completion that found its runtime gone is kept, never destroyed: its
// handler still counts as work of that runtime. Only happens at exit.
template <class Handler>
void park(Handler handler) {
  static std::mutex mutex;
  static auto* parked = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(mutex);
  parked->push_back(std::make_shared<Handler>(std::move(handler)));
}

template <class Executor>
std::shared_ptr<CompletionGate::State> gate_of(const Executor& executor) {
  return asio::use_service<CompletionGate>(asio::query(executor, asio::execution::context)).state();
}

// A consumer's deliveries, fed from the I/O side only while the runtime of the
// task reading them is up.
struct ConsumerFeed {
  std::shared_ptr<AmqpConsumer::Queue> queue;
  std::shared_ptr<CompletionGate::State> gate;

  void push(Result<Delivery> item) const {
    std::lock_guard lock(gate->mutex);
    if (gate->open) queue->push(std::move(item));
  }
  void close() const {
    std::lock_guard lock(gate->mutex);
    if (gate->open) queue->close();
  }
};

struct ChannelCore {
  explicit ChannelCore(std::uint16_t id) : id(id) {}

  const std::uint16_t id;
  std::atomic<ChannelState> state{ChannelState::Initial};

  std::string close_reason() const {
    std::lock_guard lock(mutex);
    return reason;
  }

  // The rest is I/O side: touched only under the connection's driver lock.
  std::map<std::string, ConsumerFeed> consumers;
  std::optional<Delivery> pending;
  std::string pending_consumer_tag;
  std::uint64_t pending_body_size = 0;
  bool pending_has_header = false;

  // Ends every consumer: with |error| when given, else as a plain end of stream.
  void end_consumers(const std::optional<std::string>& error) {
    for (auto& [tag, feed] : consumers) {
      if (error) feed.push(orvalen::fail(*error));
      feed.close();
    }
    consumers.clear();
    pending.reset();
  }

  void set_closed(ChannelState final_state, std::string why, bool consumers_failed) {
    {
      std::lock_guard lock(mutex);
      if (reason.empty()) reason = why;
    }
    state = final_state;
    end_consumers(consumers_failed ? std::optional<std::string>(std::move(why)) : std::nullopt);
  }

 private:
  mutable std::mutex mutex;
  std::string reason;
};

struct ConnectionCore;

// Reads a consuming connection's socket on the runtime, on a strand of the first
// consumer's executor, whenever the socket is readable and the I/O thread is not
// using the library itself. A delivery is then handed to its consumer on the
// runtime thread that read it, and runs there next. It stops when the connection
// ends (its socket is shut down, which wakes it) or with its runtime; the I/O
// thread then reads the socket itself again.
class RuntimeReader : public std::enable_shared_from_this<RuntimeReader> {
 public:
  RuntimeReader(std::shared_ptr<ConnectionCore> core, const asio::any_io_executor& executor,
                std::shared_ptr<CompletionGate::State> gate);
  ~RuntimeReader();

  // I/O thread, holding the driver lock: takes a duplicate of the socket and
  // starts reading on the runtime, unless a reader already does.
  static void start(ConnectionCore& core, const asio::any_io_executor& executor,
                    const std::shared_ptr<CompletionGate::State>& gate);

  // Reads what is there, on the reader's strand. Its runtime must be up: the
  // caller holds the gate open.
  void post_read();

 private:
  void on_wait(const boost::system::error_code& error);
  void read();
  void finish();
  // Closes the reader's socket and hands the reading back to the I/O thread.
  void let_go();

  std::shared_ptr<ConnectionCore> core_;
  asio::strand<asio::any_io_executor> strand_;
  asio::posix::stream_descriptor socket_;
  std::shared_ptr<CompletionGate::State> gate_;
  bool armed_ = false;
  bool finished_ = false;
};

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  explicit ConnectionCore(AmqpUrl url) : url(std::move(url)) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~ConnectionCore() {
    if (conn != nullptr) amqp_destroy_connection(conn);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  const AmqpUrl url;
  std::atomic<ConnectionState> state{ConnectionState::Initial};

  std::string close_reason() const {
    std::lock_guard lock(reason_mutex);
    return reason;
  }

  void submit(Task task) {
    {
      std::lock_guard lock(ops_mutex);
      ops.push_back(std::move(task));
    }
    wake();
  }

  void request_stop() {
    {
      std::lock_guard lock(ops_mutex);
      stopping = true;
    }
    wake();
    // A login or an operation blocks inside the library; ending its socket ends
    // the wait. Nobody is left to want its result.
    std::lock_guard lock(socket_mutex);
    if (busy_fd >= 0) ::shutdown(busy_fd, SHUT_RDWR);
  }

  // Names the socket that the I/O thread may now block on (-1: none); it is
  // forgotten before the library closes it, so a stop never hits a reused number.
  void set_busy(int fd) {
    std::lock_guard lock(socket_mutex);
    busy_fd = fd;
    if (fd >= 0 && stop_requested()) ::shutdown(fd, SHUT_RDWR);
  }

  bool stop_requested() {
    std::lock_guard lock(ops_mutex);
    return stopping;
  }

  void mark_ended() {
    std::lock_guard lock(ended_mutex);
    ended = true;
    ended_changed.notify_all();
  }

  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(ended_mutex);
    return ended_changed.wait_for(lock, limit, [this] { return ended; });
  }

  void wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  void drain_wake() const {
    std::uint64_t value = 0;
    [[maybe_unused]] auto n = ::read(wake_fd, &value, sizeof value);
  }

  // Sends a consumer's basic.ack from the calling runtime thread when the driver
  // lock is free and the socket has room, else queues it without waiting: the acks
  // queued since the I/O thread last woke go out together, each its own method, and
  // the thread is woken once for them. False when the connection is stopping.
  bool queue_ack(std::shared_ptr<ChannelCore> channel, std::uint64_t delivery_tag);

  // With the driver lock held: true when a small write to the socket would not wait.
  bool socket_writable() const;

  // Runs queued tasks; false once a stop was requested. With the driver lock held.
  bool run_tasks();

  // Lets go of the driver lock held by anyone but the runtime reader, and kicks the
  // reader if it found the lock held meanwhile.
  void release_driver(std::unique_lock<std::mutex>& drive);

  // Wakes the runtime reader out of its wait for good; with the driver lock held.
  void shut_reader_socket();

  void send_acks();

  void thread_main();

  int poll_timeout_ms() const {
    if (url.heartbeat_seconds <= 0) return 1000;
    return std::max(250, url.heartbeat_seconds * 1000 / 4);
  }

  Result<void> connect();

  // The socket is named by a duplicate of ours: the library closes its own on a
  // failed open, and a stop must never hit that number once it is reused.
  static void on_tls_progress(const SSL* ssl, int where, int);

  // Sets up verification of the broker's certificate, or warns that there is none.
  Result<void> prepare_tls(amqp_socket_t* socket);
  // Keeps the first reason the broker's certificate failed verification.
  static int on_tls_verify(int ok, X509_STORE_CTX* store);

  std::string open_error(int status, int os_error) const;

  // One non-blocking TCP connect to each address of the host in turn, within
  // one connection timeout, as the library would make it, but keeping the
  // socket's own error. A stop request ends the wait.
  Result<int> open_tcp();

  Result<void> fail_connect(std::string text);

  // Handles a failed RPC on |channel|: a channel exception closes that channel
  // (and is confirmed with close-ok), anything else ends the connection.
  std::string rpc_failure(ChannelCore& channel, const amqp_rpc_reply_t& reply);

  void lost(int status);

  void mark_dead(std::string why, ConnectionState final_state);

  // Fails with the reason when the connection, or the channel on it, cannot be used.
  Result<void> check_connection() const;

  Result<void> check_channel(const ChannelCore& channel) const;

  Result<std::shared_ptr<ChannelCore>> open_channel();

  // Closes a channel whose last handle is gone and frees its number.
  void release_channel(const std::shared_ptr<ChannelCore>& channel);

  Result<void> close_channel(ChannelCore& channel);

  // Runs one synchronous method on |channel|; |call| returns the library's reply
  // pointer (null on failure), |ok| turns it into the result.
  template <class Call, class Ok>
  auto rpc(ChannelCore& channel, Call&& call, Ok&& ok) -> decltype(ok(call())) {
    if (auto usable = check_channel(channel); !usable)
      return orvalen::fail(std::move(usable).error());
    auto* reply = call();
    if (reply == nullptr) return orvalen::fail(rpc_failure(channel, amqp_get_rpc_reply(conn)));
    auto result = ok(reply);
    amqp_maybe_release_buffers_on_channel(conn, channel.id);
    return result;
  }

  Result<void> send_status(ChannelCore& channel, int status);

  Result<std::optional<Delivery>> basic_get(ChannelCore& channel, const std::string& queue,
                                            bool no_ack);

  void read_frame();

  void handle_frame(const amqp_frame_t& frame);

  void handle_method(ChannelCore& channel, const amqp_method_t& method);

  void dispatch(ChannelCore& channel);

  int wake_fd = -1;
  // Held by whoever calls the library or touches the state marked "I/O side"
  // below: the I/O thread, a runtime thread sending an ack, or the runtime reader.
  // The runtime only ever tries it: when the I/O thread holds it, an ack is queued
  // for the thread and the reader is kicked once the thread lets go.
  std::mutex driver;
  std::atomic<bool> reader_active{false};
  std::atomic<bool> reader_deferred{false};
  std::mutex socket_mutex;
  int busy_fd = -1;
  // Under socket_mutex: the runtime reader, its runtime's gate and its duplicate
  // of the socket.
  std::weak_ptr<RuntimeReader> reader;
  std::shared_ptr<CompletionGate::State> reader_gate;
  int reader_fd = -1;
  mutable std::mutex reason_mutex;
  std::string reason;
  std::mutex ops_mutex;
  std::deque<Task> ops;
  struct PendingAck {
    std::shared_ptr<ChannelCore> channel;
    std::uint64_t delivery_tag;
  };
  std::vector<PendingAck> acks;
  bool stopping = false;
  std::mutex ended_mutex;
  std::condition_variable ended_changed;
  bool ended = false;  // thread_main has returned
  // I/O thread only: a TLS socket the library is opening, named for a stop.
  bool tls_opening = false;
  int tls_verify_error = X509_V_OK;
  int tls_opening_fd = -1;
  // I/O side: the acks being sent, swapped with |acks| to keep both buffers.
  std::vector<PendingAck> acks_sending;

  // I/O side.
  amqp_connection_state_t conn = nullptr;
  std::map<std::uint16_t, std::shared_ptr<ChannelCore>> channels;
  std::uint16_t next_channel = 1;
  int channel_max = 2047;
};

}  // namespace vantrelle::common::amqp::detail

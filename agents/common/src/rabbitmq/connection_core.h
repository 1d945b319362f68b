#pragma once

// The state behind a connection's handles. rabbitmq-c is neither thread-safe nor
// non-blocking, so one I/O thread per connection makes every call into it: connect,
// the synchronous methods, heartbeats, reading frames, acks and nacks. The runtime
// talks to that thread only through the command queue below (woken by an eventfd);
// the thread talks back by posting completions and by handing deliveries to each
// consumer's DeliveryQueue. connection_io.cpp holds the thread's loop, connecting,
// stopping and the channels' methods; connection_frames.cpp the frames from the
// broker.

#include <amqp.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rabbitmq/amqp_client.h"
#include "rabbitmq/amqp_url.h"

namespace vantrelle::common::amqp::detail {

inline constexpr timeval kCloseTimeout{2, 0};
inline constexpr const char* kClosedByApplication = "connection closed by the application";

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

// A consumer as the I/O thread sees it: its queue, and the deliveries assembled
// since the thread last handed them over.
struct ConsumerFeed {
  std::shared_ptr<DeliveryQueue> queue;
  std::vector<Result<Delivery>> batch;

  void flush() {
    if (!batch.empty()) queue->push_all(batch);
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

  // The rest belongs to the I/O thread.
  std::map<std::string, ConsumerFeed> consumers;
  std::optional<Delivery> pending;
  std::string pending_consumer_tag;
  std::uint64_t pending_body_size = 0;
  bool pending_has_header = false;

  // Ends every consumer: with |error| when given, else as a plain end of stream.
  // What was assembled before goes first.
  void end_consumers(const std::optional<std::string>& error) {
    for (auto& [tag, feed] : consumers) {
      if (error) feed.batch.push_back(orvalen::fail(*error));
      feed.flush();
      feed.queue->close();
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
    std::lock_guard lock(mutex);
    return reason;
  }

  // ---- Shared with the runtime: everything here is under |mutex|.

  // Queues |task| for the I/O thread. Tasks that come once the connection is
  // stopping still run, after it has closed, so each fails with its error; once
  // the thread has ended they run at once on the caller's thread, one at a time.
  void submit(Task task) {
    {
      std::lock_guard lock(mutex);
      if (!ended) {
        const bool first = tasks.empty() && acks.empty();
        tasks.push_back(std::move(task));
        if (first) wake();
        return;
      }
    }
    std::lock_guard one_at_a_time(after_end);
    task();
  }

  // Queues a basic.ack, or a basic.nack when |nack|, for the thread's next wake.
  // False when the connection is stopping.
  bool queue_ack(std::shared_ptr<ChannelCore> channel, std::uint64_t delivery_tag, bool nack,
                 bool requeue);

  // Rejects new work and asks the thread to close the connection. A library call
  // waiting on the broker is cut off at once (the socket is shut down), except when
  // |polite|: then an idle connection is closed with connection.close first. True
  // when the thread is in a wait that nothing can cut (see wait_uncuttable).
  bool request_stop(bool polite);

  // Shuts the socket down, which ends any wait of the library on it.
  void cut();

  // Waits until the thread has ended, at most |limit|.
  bool wait_ended(std::chrono::milliseconds limit);

  // ---- The I/O thread's.

  void thread_main();

  // Names the socket a stop shuts down (-1: none); cleared before the library
  // closes it, so a stop never hits a reused number.
  void set_socket(int fd);
  // Enters a wait that a stop cannot cut (a name lookup, the library's TLS open);
  // false when a stop came first. The caller leaves it with end_uncuttable.
  bool begin_uncuttable();
  void end_uncuttable();
  bool stop_requested() const;

  void wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
  void drain_wake() const {
    std::uint64_t value = 0;
    [[maybe_unused]] auto n = ::read(wake_fd, &value, sizeof value);
  }

  int poll_timeout_ms() const {
    if (url.heartbeat_seconds <= 0) return 1000;
    return std::max(250, url.heartbeat_seconds * 1000 / 4);
  }

  // Runs what was queued since the last wake: the acks first, in order, then the
  // tasks. False once a stop was asked for.
  bool run_queued();

  // Reads every frame the socket holds now (up to a bound, so queued work is not
  // starved by a stream) and hands each consumer what was assembled for it.
  void read_available();

  void close_politely();

  // Runs tasks that raced the stop; each finds the connection closed.
  void finish_tasks();

  Result<void> connect();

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

  // One frame, if one is there (never waits); false when none was.
  bool read_frame();

  void handle_frame(const amqp_frame_t& frame);

  void handle_method(ChannelCore& channel, const amqp_method_t& method);

  void dispatch(ChannelCore& channel);

  // Hands every consumer the deliveries assembled for it since the last hand-off.
  void flush_deliveries();

  int wake_fd = -1;

  mutable std::mutex mutex;
  std::mutex after_end;
  std::condition_variable ended_changed;
  std::string reason;
  std::vector<Task> tasks;
  struct PendingAck {
    std::shared_ptr<ChannelCore> channel;
    std::uint64_t delivery_tag;
    bool nack;
    bool requeue;
  };
  std::vector<PendingAck> acks;
  bool stopping = false;
  bool polite_stop = true;
  bool busy = false;  // the thread is in the library for queued work
  bool uncuttable = false;
  bool ended = false;
  int socket_fd = -1;

  // The I/O thread's: what run_queued took, kept to reuse their buffers.
  std::vector<Task> running_tasks;
  std::vector<PendingAck> running_acks;
  amqp_connection_state_t conn = nullptr;
  std::map<std::uint16_t, std::shared_ptr<ChannelCore>> channels;
  std::uint16_t next_channel = 1;
  int channel_max = 2047;
  int tls_verify_error = X509_V_OK;
};

}  // namespace vantrelle::common::amqp::detail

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
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

#include "async/pending_handler.h"
#include "rabbitmq/amqp_url.h"

namespace vantrelle::common::amqp {

namespace asio = boost::asio;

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

constexpr int kFrameMax = 131072;
constexpr timeval kRpcTimeout{20, 0};
constexpr timeval kCloseTimeout{2, 0};
// How long dropping a connection waits for its thread to end.
constexpr std::chrono::milliseconds kStopGrace{500};
constexpr const char* kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";

// RabbitMQ refuses a max_message_size above 512 MiB, so a larger body never
// comes from a working broker; a header announcing one is a broken peer.
constexpr std::uint64_t kMaxBodySize = std::uint64_t{512} << 20;
// A body's buffer grows as its frames arrive; only this much is reserved on
// the header's word alone.
constexpr std::uint64_t kBodyReserve = std::uint64_t{1} << 20;
constexpr const char* kCancelled = "operation cancelled";

std::string_view reply_code_name(int code) {
  switch (code) {
    case 200:
      return "REPLY_SUCCESS";
    case 311:
      return "CONTENT_TOO_LARGE";
    case 312:
      return "NO_ROUTE";
    case 313:
      return "NO_CONSUMERS";
    case 320:
      return "CONNECTION_FORCED";
    case 402:
      return "INVALID_PATH";
    case 403:
      return "ACCESS_REFUSED";
    case 404:
      return "NOT_FOUND";
    case 405:
      return "RESOURCE_LOCKED";
    case 406:
      return "PRECONDITION_FAILED";
    case 501:
      return "FRAME_ERROR";
    case 502:
      return "SYNTAX_ERROR";
    case 503:
      return "COMMAND_INVALID";
    case 504:
      return "CHANNEL_ERROR";
    case 505:
      return "UNEXPECTED_FRAME";
    case 506:
      return "RESOURCE_ERROR";
    case 530:
      return "NOT_ALLOWED";
    case 540:
      return "NOT_IMPLEMENTED";
    case 541:
      return "INTERNAL_ERROR";
  }
  return {};
}

std::string bytes_to_string(amqp_bytes_t bytes) {
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

// "NOT_FOUND - no queue 'q' in vhost '/'": RabbitMQ already starts its reply
// texts with the code name; other brokers get it added.
std::string reply_text(int code, amqp_bytes_t text_bytes) {
  std::string text = bytes_to_string(text_bytes);
  std::string_view name = reply_code_name(code);
  if (name.empty()) return fmt::format("{} - {}", code, text);
  if (text.starts_with(name)) return text;
  return fmt::format("{} - {}", name, text);
}

amqp_bytes_t as_bytes(const std::string& text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

// Builds an amqp_table_t pointing into |fields|, which must outlive it.
class TableBuilder {
 public:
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
        entry.value.kind = AMQP_FIELD_KIND_UTF8;
        entry.value.value.bytes = as_bytes(std::get<std::string>(field.value));
      }
      entries_.push_back(entry);
    }
  }
  amqp_table_t table() {
    return amqp_table_t{static_cast<int>(entries_.size()),
                        entries_.empty() ? nullptr : entries_.data()};
  }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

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

// A consumer's deliveries, fed by the I/O thread only while the runtime of the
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

}  // namespace

namespace detail {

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

struct ConnectionCore {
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

  // Runs queued tasks; false once a stop was requested.
  // Queues a consumer's basic.ack without waiting for it: the acks queued since
  // the I/O thread last woke go out together, each its own method, and the thread
  // is woken once for them. False when the connection is stopping.
  bool queue_ack(std::shared_ptr<ChannelCore> channel, std::uint64_t delivery_tag) {
    bool first = false;
    {
      std::lock_guard lock(ops_mutex);
      if (stopping) return false;
      first = acks.empty() && ops.empty();
      acks.push_back(PendingAck{std::move(channel), delivery_tag});
    }
    if (first) wake();
    return true;
  }

  bool run_tasks() {
    std::deque<Task> batch;
    bool stop = false;
    {
      std::lock_guard lock(ops_mutex);
      batch.swap(ops);
      acks.swap(acks_sending);
      stop = stopping;
    }
    send_acks();
    if (!batch.empty() && conn != nullptr) set_busy(amqp_get_sockfd(conn));
    for (auto& task : batch) task();
    set_busy(-1);
    return !stop;
  }

  void send_acks() {
    for (auto& ack : acks_sending) {
      // A channel or connection lost meanwhile already failed its consumer.
      if (channel_unusable(*ack.channel)) continue;
      int status = amqp_basic_ack(conn, ack.channel->id, ack.delivery_tag, 0);
      if (status != AMQP_STATUS_OK) lost(status);
    }
    acks_sending.clear();
  }

  void thread_main() {
    while (run_tasks()) {
      if (conn == nullptr) {
        pollfd fd{wake_fd, POLLIN, 0};
        ::poll(&fd, 1, -1);
        drain_wake();
        continue;
      }
      if (amqp_frames_enqueued(conn) || amqp_data_in_buffer(conn)) {
        read_frame();
        continue;
      }
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {amqp_get_sockfd(conn), POLLIN, 0}};
      int ready = ::poll(fds, 2, poll_timeout_ms());
      if (fds[0].revents != 0) drain_wake();
      // A read with zero timeout also sends a heartbeat when one is due and
      // notices a broker that stopped sending them.
      if (ready == 0 || fds[1].revents != 0) read_frame();
    }
    if (conn != nullptr) {
      state = ConnectionState::Closing;
      amqp_set_rpc_timeout(conn, &kCloseTimeout);
      amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
      mark_dead("connection closed by the application", ConnectionState::Closed);
    }
    // Tasks that raced the stop find the connection closed.
    {
      std::lock_guard lock(ops_mutex);
      stopping = true;
    }
    for (;;) {
      std::deque<Task> batch;
      {
        std::lock_guard lock(ops_mutex);
        batch.swap(ops);
      }
      if (batch.empty()) break;
      for (auto& task : batch) task();
    }
  }

  int poll_timeout_ms() const {
    if (url.heartbeat_seconds <= 0) return 1000;
    return std::max(250, url.heartbeat_seconds * 1000 / 4);
  }

  std::optional<std::string> connect() {
    state = ConnectionState::Connecting;
    conn = amqp_new_connection();
    if (conn == nullptr) return fail_connect("out of memory");
    amqp_socket_t* socket = nullptr;
    if (url.tls) {
      socket = amqp_ssl_socket_new(conn);
      if (socket == nullptr) return fail_connect("cannot create a TLS socket");
      // The library opens the TLS socket itself; its handshake names the socket so
      // that a stop can cut off a peer that never answers it.
      if (auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket))) {
        SSL_CTX_set_app_data(ctx, this);
        SSL_CTX_set_info_callback(ctx, &ConnectionCore::on_tls_progress);
      }
      amqp_ssl_socket_set_verify_peer(socket, url.verify_peer ? 1 : 0);
      amqp_ssl_socket_set_verify_hostname(socket, url.verify_peer ? 1 : 0);
      std::string ca = url.cacertfile.value_or(kSystemCaFile);
      if (url.verify_peer && std::filesystem::exists(ca)) {
        int status = amqp_ssl_socket_set_cacert(socket, ca.c_str());
        if (status != AMQP_STATUS_OK) {
          return fail_connect(
              fmt::format("cannot load CA file {}: {}", ca, amqp_error_string2(status)));
        }
      }
    } else {
      socket = amqp_tcp_socket_new(conn);
      if (socket == nullptr) return fail_connect("cannot create a socket");
    }
    if (url.tls) {
      auto timeout_ms = url.connection_timeout.count();
      timeval timeout{static_cast<time_t>(timeout_ms / 1000),
                      static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
      errno = 0;
      tls_opening = true;
      int status = amqp_socket_open_noblock(socket, url.host.c_str(), url.port, &timeout);
      const int open_errno = errno;
      tls_opening = false;
      if (tls_opening_fd >= 0) {
        set_busy(-1);
        ::close(std::exchange(tls_opening_fd, -1));
      }
      errno = open_errno;
      if (status != AMQP_STATUS_OK) {
        // The library keeps a refused connect's reason to itself (errno then only
        // says the connect was in progress); asking again would mean a second wait.
        int os_error = errno == EINPROGRESS ? 0 : errno;
        return fail_connect(open_error(status, os_error));
      }
      set_busy(amqp_get_sockfd(conn));
    } else {
      auto opened = open_tcp();
      if (!opened) return fail_connect(std::move(opened).error());
      amqp_tcp_socket_set_sockfd(socket, opened.value());
      set_busy(opened.value());
    }

    // Announced beside the library's own capabilities.
    std::string capabilities_key = "capabilities";
    std::string cancel_notify_key = "consumer_cancel_notify";
    amqp_table_entry_t capability{};
    capability.key = as_bytes(cancel_notify_key);
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
    amqp_table_entry_t property{};
    property.key = as_bytes(capabilities_key);
    property.value.kind = AMQP_FIELD_KIND_TABLE;
    property.value.value.table = amqp_table_t{1, &capability};
    amqp_table_t properties{1, &property};

    amqp_rpc_reply_t reply = amqp_login_with_properties(
        conn, url.vhost.c_str(), 0, kFrameMax, url.heartbeat_seconds, &properties,
        AMQP_SASL_METHOD_PLAIN, url.user.c_str(), url.password.c_str());
    set_busy(-1);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      std::string text = describe_reply(reply);
      if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
          reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      }
      return fail_connect(std::move(text));
    }
    amqp_set_rpc_timeout(conn, &kRpcTimeout);
    channel_max = amqp_get_channel_max(conn);
    if (channel_max <= 0 || channel_max > 65535) channel_max = 65535;
    state = ConnectionState::Connected;
    return std::nullopt;
  }

  // The socket is named by a duplicate of ours: the library closes its own on a
  // failed open, and a stop must never hit that number once it is reused.
  static void on_tls_progress(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
    auto* core = static_cast<ConnectionCore*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (core == nullptr || !core->tls_opening || core->tls_opening_fd >= 0) return;
    core->tls_opening_fd = ::fcntl(SSL_get_fd(ssl), F_DUPFD_CLOEXEC, 0);
    core->set_busy(core->tls_opening_fd);
  }

  std::string open_error(int status, int os_error) const {
    if (status == AMQP_STATUS_SOCKET_ERROR && os_error != 0) {
      return fmt::format("{}: {} ({}:{})", amqp_error_string2(status), std::strerror(os_error),
                         url.host, url.port);
    }
    return fmt::format("{} ({}:{})", amqp_error_string2(status), url.host, url.port);
  }

  // One non-blocking TCP connect to each address of the host in turn, within
  // one connection timeout, as the library would make it, but keeping the
  // socket's own error. A stop request ends the wait.
  Result<int> open_tcp() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (::getaddrinfo(url.host.c_str(), std::to_string(url.port).c_str(), &hints, &found) != 0) {
      return orvalen::fail(open_error(AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED, 0));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    auto deadline = std::chrono::steady_clock::now() + url.connection_timeout;
    int os_error = 0;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      int fd =
          ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        os_error = errno;
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      os_error = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
      while (os_error == EINPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ::close(fd);
          return orvalen::fail(open_error(AMQP_STATUS_TIMEOUT, 0));
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
          os_error = errno;
          break;
        }
        if (fds[1].revents != 0) {
          drain_wake();
          if (stop_requested()) {
            ::close(fd);
            return orvalen::fail(std::string("connection closed by the application"));
          }
        }
        if (fds[0].revents != 0) {
          socklen_t length = sizeof os_error;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &os_error, &length) != 0) os_error = errno;
        }
      }
      if (os_error == 0) return fd;
      ::close(fd);
    }
    return orvalen::fail(open_error(AMQP_STATUS_SOCKET_ERROR, os_error));
  }

  std::optional<std::string> fail_connect(std::string text) {
    if (conn != nullptr) {
      set_busy(-1);
      amqp_destroy_connection(conn);
      conn = nullptr;
    }
    {
      std::lock_guard lock(reason_mutex);
      reason = text;
    }
    state = ConnectionState::Error;
    return text;
  }

  // The text of a failed RPC reply, without side effects.
  static std::string describe_reply(const amqp_rpc_reply_t& reply) {
    switch (reply.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return "no error";
      case AMQP_RESPONSE_NONE:
        return "missing RPC reply";
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return amqp_error_string2(reply.library_error);
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
          return reply_text(m->reply_code, m->reply_text);
        }
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
          return reply_text(m->reply_code, m->reply_text);
        }
        return fmt::format("unexpected method 0x{:08x} from the broker", reply.reply.id);
    }
    return "unknown RPC reply";
  }

  // Handles a failed RPC on |channel|: a channel exception closes that channel
  // (and is confirmed with close-ok), anything else ends the connection.
  std::string rpc_failure(ChannelCore& channel, const amqp_rpc_reply_t& reply) {
    std::string text = describe_reply(reply);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      int status = amqp_send_method(conn, channel.id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      channel.set_closed(ChannelState::Closed, text, true);
      amqp_maybe_release_buffers_on_channel(conn, channel.id);
      if (status != AMQP_STATUS_OK) lost(status);
      return text;
    }
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      mark_dead(fmt::format("connection closed by the broker: {}", text), ConnectionState::Closed);
      return text;
    }
    // Library errors (socket, timeout, protocol) leave the connection unusable.
    mark_dead(fmt::format("connection lost: {}", text), ConnectionState::Error);
    return text;
  }

  void lost(int status) {
    mark_dead(fmt::format("connection lost: {}", amqp_error_string2(status)),
              ConnectionState::Error);
  }

  void mark_dead(std::string why, ConnectionState final_state) {
    {
      std::lock_guard lock(reason_mutex);
      if (reason.empty()) reason = why;
    }
    state = final_state;
    for (auto& [id, channel] : channels) {
      if (channel->state == ChannelState::Connected || channel->state == ChannelState::Closing) {
        channel->set_closed(ChannelState::Closed, why, true);
      }
    }
    if (conn != nullptr) {
      set_busy(-1);
      amqp_destroy_connection(conn);
      conn = nullptr;
    }
  }

  std::optional<std::string> connection_unusable() const {
    if (conn == nullptr || state != ConnectionState::Connected) {
      return fmt::format("invalid connection state: {}", to_string(state.load()));
    }
    return std::nullopt;
  }

  std::optional<std::string> channel_unusable(const ChannelCore& channel) const {
    if (auto bad = connection_unusable()) return bad;
    if (channel.state != ChannelState::Connected) {
      std::string why = channel.close_reason();
      if (why.empty())
        return fmt::format("invalid channel state: {}", to_string(channel.state.load()));
      return fmt::format("invalid channel state: {} ({})", to_string(channel.state.load()), why);
    }
    return std::nullopt;
  }

  Result<std::shared_ptr<ChannelCore>> open_channel() {
    if (auto bad = connection_unusable()) return orvalen::fail(*bad);
    std::optional<std::uint16_t> id;
    // Numbers are handed out in rotation, so a just-closed channel's number (and
    // any frame of it still queued) is not met again soon.
    for (int tries = 0; tries < channel_max; ++tries) {
      std::uint16_t candidate = next_channel;
      next_channel = next_channel >= channel_max ? 1 : next_channel + 1;
      if (!channels.contains(candidate)) {
        id = candidate;
        break;
      }
    }
    if (!id) return orvalen::fail(std::string("no free channel number"));
    auto channel = std::make_shared<ChannelCore>(*id);
    channels.emplace(*id, channel);
    if (amqp_channel_open(conn, *id) == nullptr) {
      amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
      std::string text = rpc_failure(*channel, reply);
      channels.erase(*id);
      return orvalen::fail(std::move(text));
    }
    amqp_maybe_release_buffers_on_channel(conn, *id);
    channel->state = ChannelState::Connected;
    return channel;
  }

  // Closes a channel whose last handle is gone and frees its number.
  void release_channel(const std::shared_ptr<ChannelCore>& channel) {
    if (connection_unusable() == std::nullopt && channel->state == ChannelState::Connected) {
      static_cast<void>(close_channel(*channel));
    }
    channel->end_consumers(std::nullopt);
    channels.erase(channel->id);
  }

  Result<void> close_channel(ChannelCore& channel) {
    if (auto bad = channel_unusable(channel)) return orvalen::fail(*bad);
    channel.state = ChannelState::Closing;
    amqp_rpc_reply_t reply = amqp_channel_close(conn, channel.id, AMQP_REPLY_SUCCESS);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) return orvalen::fail(rpc_failure(channel, reply));
    amqp_maybe_release_buffers_on_channel(conn, channel.id);
    channel.set_closed(ChannelState::Closed, "channel closed by the application", false);
    return {};
  }

  // Runs one synchronous method on |channel|; |call| returns the library's reply
  // pointer (null on failure), |ok| turns it into the result.
  template <class Call, class Ok>
  auto rpc(ChannelCore& channel, Call&& call, Ok&& ok) -> decltype(ok(call())) {
    if (auto bad = channel_unusable(channel)) return orvalen::fail(*bad);
    auto* reply = call();
    if (reply == nullptr) return orvalen::fail(rpc_failure(channel, amqp_get_rpc_reply(conn)));
    auto result = ok(reply);
    amqp_maybe_release_buffers_on_channel(conn, channel.id);
    return result;
  }

  Result<void> send_status(ChannelCore& channel, int status) {
    if (status == AMQP_STATUS_OK) return {};
    std::string text = amqp_error_string2(status);
    lost(status);
    (void)channel;
    return orvalen::fail(std::move(text));
  }

  Result<std::optional<Delivery>> basic_get(ChannelCore& channel, const std::string& queue,
                                            bool no_ack) {
    if (auto bad = channel_unusable(channel)) return orvalen::fail(*bad);
    amqp_rpc_reply_t reply = amqp_basic_get(conn, channel.id, as_bytes(queue), no_ack ? 1 : 0);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) return orvalen::fail(rpc_failure(channel, reply));
    if (reply.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) {
      amqp_maybe_release_buffers_on_channel(conn, channel.id);
      return std::optional<Delivery>();
    }
    auto* ok = static_cast<amqp_basic_get_ok_t*>(reply.reply.decoded);
    Delivery delivery;
    delivery.delivery_tag = ok->delivery_tag;
    delivery.redelivered = ok->redelivered != 0;
    delivery.exchange = bytes_to_string(ok->exchange);
    delivery.routing_key = bytes_to_string(ok->routing_key);
    amqp_message_t message;
    reply = amqp_read_message(conn, channel.id, &message, 0);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) return orvalen::fail(rpc_failure(channel, reply));
    delivery.body = bytes_to_string(message.body);
    amqp_destroy_message(&message);
    amqp_maybe_release_buffers_on_channel(conn, channel.id);
    return std::optional<Delivery>(std::move(delivery));
  }

  void read_frame() {
    amqp_frame_t frame;
    timeval zero{0, 0};
    int status = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
    if (status == AMQP_STATUS_TIMEOUT) return;
    if (status != AMQP_STATUS_OK) {
      lost(status);
      return;
    }
    handle_frame(frame);
    if (conn != nullptr) amqp_maybe_release_buffers_on_channel(conn, frame.channel);
  }

  void handle_frame(const amqp_frame_t& frame) {
    if (frame.channel == 0) {
      if (frame.frame_type == AMQP_FRAME_METHOD &&
          frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        std::string text = reply_text(m->reply_code, m->reply_text);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        mark_dead(fmt::format("connection closed by the broker: {}", text),
                  ConnectionState::Closed);
      }
      return;
    }
    auto found = channels.find(frame.channel);
    if (found == channels.end()) return;
    ChannelCore& channel = *found->second;
    switch (frame.frame_type) {
      case AMQP_FRAME_METHOD:
        handle_method(channel, frame.payload.method);
        break;
      case AMQP_FRAME_HEADER:
        if (channel.pending && !channel.pending_has_header) {
          std::uint64_t size = frame.payload.properties.body_size;
          if (size > kMaxBodySize) {
            mark_dead(fmt::format("connection lost: message body too large ({} bytes announced, "
                                  "limit {})",
                                  size, kMaxBodySize),
                      ConnectionState::Error);
            return;
          }
          channel.pending_has_header = true;
          channel.pending_body_size = size;
          channel.pending->body.reserve(std::min(size, kBodyReserve));
          if (channel.pending_body_size == 0) dispatch(channel);
        }
        break;
      case AMQP_FRAME_BODY:
        if (channel.pending && channel.pending_has_header) {
          const auto& fragment = frame.payload.body_fragment;
          channel.pending->body.append(static_cast<const char*>(fragment.bytes), fragment.len);
          if (channel.pending->body.size() >= channel.pending_body_size) dispatch(channel);
        }
        break;
      default:
        break;
    }
  }

  void handle_method(ChannelCore& channel, const amqp_method_t& method) {
    switch (method.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        auto* m = static_cast<amqp_basic_deliver_t*>(method.decoded);
        Delivery delivery;
        delivery.delivery_tag = m->delivery_tag;
        delivery.redelivered = m->redelivered != 0;
        delivery.exchange = bytes_to_string(m->exchange);
        delivery.routing_key = bytes_to_string(m->routing_key);
        channel.pending = std::move(delivery);
        channel.pending_consumer_tag = bytes_to_string(m->consumer_tag);
        channel.pending_has_header = false;
        channel.pending_body_size = 0;
        break;
      }
      case AMQP_BASIC_CANCEL_METHOD: {
        auto* m = static_cast<amqp_basic_cancel_t*>(method.decoded);
        std::string tag = bytes_to_string(m->consumer_tag);
        if (!m->nowait) {
          amqp_basic_cancel_ok_t ok{m->consumer_tag};
          amqp_send_method(conn, channel.id, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
        }
        if (auto it = channel.consumers.find(tag); it != channel.consumers.end()) {
          it->second.close();
          channel.consumers.erase(it);
        }
        break;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(method.decoded);
        std::string text = reply_text(m->reply_code, m->reply_text);
        amqp_channel_close_ok_t ok{};
        int status = amqp_send_method(conn, channel.id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        channel.set_closed(ChannelState::Closed, text, true);
        if (status != AMQP_STATUS_OK) lost(status);
        break;
      }
      case AMQP_CHANNEL_FLOW_METHOD: {
        auto* m = static_cast<amqp_channel_flow_t*>(method.decoded);
        amqp_channel_flow_ok_t ok{m->active};
        amqp_send_method(conn, channel.id, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
        break;
      }
      default:
        break;  // basic.return, confirms and the like are not used
    }
  }

  void dispatch(ChannelCore& channel) {
    Delivery delivery = std::move(*channel.pending);
    channel.pending.reset();
    channel.pending_has_header = false;
    auto it = channel.consumers.find(channel.pending_consumer_tag);
    if (it != channel.consumers.end()) it->second.push(std::move(delivery));
  }

  int wake_fd = -1;
  std::mutex socket_mutex;
  int busy_fd = -1;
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
  int tls_opening_fd = -1;
  // I/O thread only: the acks being sent, swapped with |acks| to keep both buffers.
  std::vector<PendingAck> acks_sending;

  // I/O thread only.
  amqp_connection_state_t conn = nullptr;
  std::map<std::uint16_t, std::shared_ptr<ChannelCore>> channels;
  std::uint16_t next_channel = 1;
  int channel_max = 2047;
};

}  // namespace detail

namespace {

template <class R>
R cancelled_result() {
  if constexpr (std::is_same_v<R, bool>) {
    return false;
  } else if constexpr (std::is_same_v<R, std::optional<std::string>>) {
    return std::string(kCancelled);
  } else {
    return orvalen::fail(std::string(kCancelled));
  }
}

// The caller of one operation, completed once: by the I/O thread's result or,
// earlier, by a cancellation.
template <class R>
struct Waiter {
  std::mutex mutex;
  std::optional<PendingHandler<void(R)>> handler;
  std::shared_ptr<CompletionGate::State> gate;

  void complete(R value) {
    std::optional<PendingHandler<void(R)>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(handler);
    }
    if (!taken) return;
    std::lock_guard lock(gate->mutex);
    if (gate->open) {
      taken->complete(std::move(value));
    } else {
      park(std::move(*taken));
    }
  }
};

// Runs |fn| on the connection's I/O thread and resumes the caller on its own
// executor with the result. Safe to cancel (as the losing side of ||): the
// caller resumes at once with "operation cancelled" while |fn| still runs.
template <class R, class F>
asio::awaitable<R> call(std::shared_ptr<detail::ConnectionCore> core, F fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [core = std::move(core), fn = std::move(fn)](auto handler) mutable {
        auto waiter = std::make_shared<Waiter<R>>();
        waiter->gate = gate_of(asio::get_associated_executor(handler));
        waiter->handler.emplace(std::move(handler));
        auto slot = waiter->handler->cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waiter<R>>(waiter)](asio::cancellation_type) {
            if (auto cancelled = weak.lock()) cancelled->complete(cancelled_result<R>());
          });
        }
        core->submit(Task([fn = std::move(fn), waiter]() mutable { waiter->complete(fn()); }));
      },
      asio::use_awaitable);
}

}  // namespace

// ---- AmqpConnection

AmqpConnection::AmqpConnection(Token, std::shared_ptr<detail::ConnectionCore> core)
    : core_(std::move(core)), thread_([core = core_] {
        core->thread_main();
        core->mark_ended();
      }) {}

AmqpConnection::~AmqpConnection() {
  core_->request_stop();
  // The stop cuts off every wait on the broker's socket but two the library keeps to
  // itself: a name lookup and the TCP connect under TLS. Rather than hold the caller
  // (often a runtime thread) for up to the connection timeout, the thread is then let
  // go; it owns the core and touches nothing else.
  if (thread_.get_id() != std::this_thread::get_id() && core_->wait_ended(kStopGrace)) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

asio::awaitable<Result<std::shared_ptr<AmqpConnection>>> AmqpConnection::connect(std::string url) {
  auto parsed = parse_amqp_url(url);
  if (!parsed) co_return orvalen::fail(std::move(parsed).error());
  auto core = std::make_shared<detail::ConnectionCore>(std::move(parsed).value());
  auto connection = std::make_shared<AmqpConnection>(Token{}, core);
  auto op = [core = core.get()] { return core->connect(); };
  auto error = co_await call<std::optional<std::string>>(core, std::move(op));
  if (error) co_return orvalen::fail(std::move(*error));
  co_return connection;
}

ConnectionState AmqpConnection::state() const { return core_->state; }

std::string AmqpConnection::close_reason() const {
  return is_connected() ? std::string() : core_->close_reason();
}

asio::awaitable<Result<std::shared_ptr<AmqpChannel>>> AmqpConnection::open_channel() {
  auto self = shared_from_this();
  auto op = [core = core_.get()] { return core->open_channel(); };
  auto opened = co_await call<Result<std::shared_ptr<detail::ChannelCore>>>(core_, std::move(op));
  if (!opened) co_return orvalen::fail(std::move(opened).error());
  co_return std::make_shared<AmqpChannel>(AmqpChannel::Token{}, std::move(self),
                                          std::move(opened).value());
}

asio::awaitable<void> AmqpConnection::close() {
  auto op = [core = core_.get()] {
    if (core->conn != nullptr) {
      core->state = ConnectionState::Closing;
      amqp_set_rpc_timeout(core->conn, &kCloseTimeout);
      amqp_connection_close(core->conn, AMQP_REPLY_SUCCESS);
      core->mark_dead("connection closed by the application", ConnectionState::Closed);
    }
    return true;
  };
  co_await call<bool>(core_, std::move(op));
}

// ---- AmqpChannel

AmqpChannel::AmqpChannel(Token, std::shared_ptr<AmqpConnection> connection,
                         std::shared_ptr<detail::ChannelCore> core)
    : connection_(std::move(connection)), core_(std::move(core)) {}

AmqpChannel::~AmqpChannel() {
  auto* connection = connection_->core_.get();
  connection->submit(
      Task([connection, channel = std::move(core_)] { connection->release_channel(channel); }));
}

std::uint16_t AmqpChannel::id() const { return core_->id; }

ChannelState AmqpChannel::state() const {
  // A channel of a dead connection is closed, even before the I/O thread says so.
  if (!connection_->is_connected()) {
    auto state = core_->state.load();
    return state == ChannelState::Connected ? ChannelState::Closed : state;
  }
  return core_->state;
}

std::string AmqpChannel::close_reason() const {
  std::string why = core_->close_reason();
  if (why.empty() && !connection_->is_connected()) why = connection_->core_->close_reason();
  return why;
}

asio::awaitable<Result<void>> AmqpChannel::exchange_declare(std::string exchange, std::string type,
                                                            ExchangeDeclareFlags flags,
                                                            FieldTable arguments) {
  auto self = shared_from_this();
  auto op = [c = connection_->core_.get(), ch = core_, exchange = std::move(exchange),
             type = std::move(type), flags, arguments = std::move(arguments)]() {
    TableBuilder table(arguments);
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
          return Result<QueueDeclareOk>(QueueDeclareOk{ok->message_count, ok->consumer_count});
        });
  };
  auto result = co_await call<Result<QueueDeclareOk>>(connection_->core_, std::move(op));
  co_return result;
}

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
  auto deliveries = AmqpConsumer::Queue::create();
  auto gate = gate_of(co_await asio::this_coro::executor);
  auto op = [c = connection_->core_.get(), ch = core_, queue = std::move(queue), consumer_tag,
             flags, arguments = std::move(arguments), deliveries, gate]() {
    TableBuilder table(arguments);
    return c->rpc(
        *ch,
        [&] {
          return amqp_basic_consume(c->conn, ch->id, as_bytes(queue), as_bytes(consumer_tag),
                                    flags.no_local, flags.no_ack, flags.exclusive, table.table());
        },
        [&](amqp_basic_consume_ok_t* ok) {
          // Registered before any frame after consume-ok is read.
          ch->consumers[bytes_to_string(ok->consumer_tag)] = ConsumerFeed{deliveries, gate};
          return Result<void>();
        });
  };
  auto started = co_await call<Result<void>>(connection_->core_, std::move(op));
  if (!started) co_return orvalen::fail(std::move(started).error());
  co_return std::make_shared<AmqpConsumer>(AmqpConsumer::Token{}, std::move(self),
                                           std::move(consumer_tag), std::move(deliveries));
}

asio::awaitable<Result<void>> AmqpChannel::basic_ack(std::uint64_t delivery_tag, bool multiple) {
  auto self = shared_from_this();
  auto op = [c = connection_->core_.get(), ch = core_, delivery_tag, multiple]() {
    if (auto bad = c->channel_unusable(*ch)) return Result<void>(orvalen::fail(*bad));
    return c->send_status(*ch, amqp_basic_ack(c->conn, ch->id, delivery_tag, multiple));
  };
  auto result = co_await call<Result<void>>(connection_->core_, std::move(op));
  co_return result;
}

asio::awaitable<Result<void>> AmqpChannel::basic_nack(std::uint64_t delivery_tag, bool multiple,
                                                      bool requeue) {
  auto self = shared_from_this();
  auto op = [c = connection_->core_.get(), ch = core_, delivery_tag, multiple, requeue]() {
    if (auto bad = c->channel_unusable(*ch)) return Result<void>(orvalen::fail(*bad));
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
    if (auto bad = c->channel_unusable(*ch)) return Result<void>(orvalen::fail(*bad));
    amqp_basic_properties_t props{};
    if (properties.content_type) {
      props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
      props.content_type = as_bytes(*properties.content_type);
    }
    if (properties.persistent) {
      props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
      props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    }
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
    return c->basic_get(*ch, queue, no_ack);
  };
  auto result = co_await call<Result<std::optional<Delivery>>>(connection_->core_, std::move(op));
  co_return result;
}

asio::awaitable<Result<void>> AmqpChannel::close() {
  auto self = shared_from_this();
  auto op = [c = connection_->core_.get(), ch = core_]() { return c->close_channel(*ch); };
  auto result = co_await call<Result<void>>(connection_->core_, std::move(op));
  co_return result;
}

// ---- AmqpConsumer

AmqpConsumer::AmqpConsumer(Token, std::shared_ptr<AmqpChannel> channel, std::string tag,
                           std::shared_ptr<Queue> queue)
    : channel_(std::move(channel)), tag_(std::move(tag)), queue_(std::move(queue)) {}

AmqpConsumer::~AmqpConsumer() {
  auto* connection = channel_->connection_->core_.get();
  connection->submit(Task([connection, channel = channel_->core_, tag = tag_] {
    auto it = channel->consumers.find(tag);
    if (it == channel->consumers.end()) return;
    channel->consumers.erase(it);
    if (connection->channel_unusable(*channel)) return;
    static_cast<void>(connection->rpc(
        *channel, [&] { return amqp_basic_cancel(connection->conn, channel->id, as_bytes(tag)); },
        [](amqp_basic_cancel_ok_t*) { return Result<void>(); }));
  }));
}

asio::awaitable<std::optional<Result<Delivery>>> AmqpConsumer::next() {
  co_return co_await queue_->pop();
}

std::optional<Result<Delivery>> AmqpConsumer::try_next() { return queue_->try_pop(); }

asio::awaitable<Result<void>> AmqpConsumer::ack(std::uint64_t delivery_tag) {
  // Not waited for: the ack goes out with the next wake of the I/O thread. A failure
  // there loses the connection, which the consumer hears of as its error.
  const auto& core = channel_->connection_->core_;
  const auto& channel = channel_->core_;
  if (core->state != ConnectionState::Connected) {
    co_return orvalen::fail(
        fmt::format("invalid connection state: {}", to_string(core->state.load())));
  }
  if (channel->state != ChannelState::Connected) {
    std::string why = channel->close_reason();
    co_return orvalen::fail(
        why.empty()
            ? fmt::format("invalid channel state: {}", to_string(channel->state.load()))
            : fmt::format("invalid channel state: {} ({})", to_string(channel->state.load()), why));
  }
  if (!core->queue_ack(channel, delivery_tag)) {
    co_return orvalen::fail(std::string("invalid connection state: Closing"));
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> AmqpConsumer::nack(std::uint64_t delivery_tag, bool requeue) {
  return channel_->basic_nack(delivery_tag, false, requeue);
}

}  // namespace vantrelle::common::amqp

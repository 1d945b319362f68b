// A connection's I/O thread: its loop, connecting and stopping, and the channels'
// synchronous methods.
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "rabbitmq/amqp_reply.h"
#include "rabbitmq/connection_core.h"
#include "types/log_target.h"

namespace vantrelle::common::amqp::detail {

namespace {

constexpr int kFrameMax = 131072;
constexpr timeval kRpcTimeout{20, 0};
constexpr const char* kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";

spdlog::logger& log() { return orvalen::log_target("vantrelle_common::rabbitmq"); }

bool is_ip_literal(const std::string& host) {
  in6_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

}  // namespace

bool ConnectionCore::queue_ack(std::shared_ptr<ChannelCore> channel, std::uint64_t delivery_tag,
                               bool nack, bool requeue) {
  bool first = false;
  {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    first = acks.empty() && tasks.empty();
    acks.push_back(PendingAck{std::move(channel), delivery_tag, nack, requeue});
  }
  if (first) wake();
  return true;
}

bool ConnectionCore::request_stop(bool polite) {
  bool left_behind = false;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    // A method waiting on the broker is cut off: nobody is left to want its result.
    if (!polite || busy) {
      polite_stop = false;
      if (socket_fd >= 0) ::shutdown(socket_fd, SHUT_RDWR);
    }
    left_behind = uncuttable;
  }
  wake();
  return left_behind;
}

void ConnectionCore::cut() {
  std::lock_guard lock(mutex);
  polite_stop = false;
  if (socket_fd >= 0) ::shutdown(socket_fd, SHUT_RDWR);
}

bool ConnectionCore::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return ended_changed.wait_for(lock, limit, [this] { return ended; });
}

void ConnectionCore::set_socket(int fd) {
  std::lock_guard lock(mutex);
  socket_fd = fd;
  if (fd >= 0 && stopping && !polite_stop) ::shutdown(fd, SHUT_RDWR);
}

bool ConnectionCore::begin_uncuttable() {
  std::lock_guard lock(mutex);
  if (stopping) return false;
  uncuttable = true;
  return true;
}

void ConnectionCore::end_uncuttable() {
  std::lock_guard lock(mutex);
  uncuttable = false;
}

bool ConnectionCore::stop_requested() const {
  std::lock_guard lock(mutex);
  return stopping;
}

bool ConnectionCore::run_queued() {
  bool stop = false;
  {
    std::lock_guard lock(mutex);
    running_tasks.swap(tasks);
    running_acks.swap(acks);
    stop = stopping;
  }
  for (const auto& ack : running_acks) {
    // A channel or connection lost meanwhile already failed its consumer.
    if (!check_channel(*ack.channel)) continue;
    int status =
        ack.nack ? amqp_basic_nack(conn, ack.channel->id, ack.delivery_tag, 0, ack.requeue ? 1 : 0)
                 : amqp_basic_ack(conn, ack.channel->id, ack.delivery_tag, 0);
    if (status != AMQP_STATUS_OK) lost(status);
  }
  running_acks.clear();
  if (running_tasks.empty()) return !stop;
  {
    // A method may wait on the broker: a stop from here on cuts it off. Acks only
    // write, and are sent before a polite close.
    std::lock_guard lock(mutex);
    busy = true;
  }
  for (auto& task : running_tasks) task();
  running_tasks.clear();
  {
    std::lock_guard lock(mutex);
    busy = false;
  }
  return !stop;
}

void ConnectionCore::thread_main() {
  while (run_queued()) {
    if (conn == nullptr) {
      pollfd fd{wake_fd, POLLIN, 0};
      ::poll(&fd, 1, -1);
      drain_wake();
      continue;
    }
    // Frames the library took in during a method wait in its own queue and buffer,
    // where the socket no longer shows them.
    if (amqp_frames_enqueued(conn) || amqp_data_in_buffer(conn)) {
      read_available();
      continue;
    }
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {amqp_get_sockfd(conn), POLLIN, 0}};
    int ready = ::poll(fds, 2, poll_timeout_ms());
    if (fds[0].revents != 0) drain_wake();
    // A read with zero timeout also sends a heartbeat when one is due and
    // notices a broker that stopped sending them.
    if (ready == 0 || fds[1].revents != 0) read_available();
  }
  if (conn != nullptr) close_politely();
  finish_tasks();
}

void ConnectionCore::close_politely() {
  bool polite = false;
  {
    std::lock_guard lock(mutex);
    polite = polite_stop;
    busy = true;  // a stop from here on cuts the close-ok wait short
  }
  if (polite) {
    state = ConnectionState::Closing;
    amqp_set_rpc_timeout(conn, &kCloseTimeout);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  }
  mark_dead(kClosedByApplication, ConnectionState::Closed);
}

void ConnectionCore::finish_tasks() {
  for (;;) {
    {
      std::lock_guard lock(mutex);
      running_tasks.swap(tasks);
      if (running_tasks.empty()) {
        ended = true;
        ended_changed.notify_all();
        return;
      }
    }
    for (auto& task : running_tasks) task();
    running_tasks.clear();
  }
}

Result<void> ConnectionCore::connect() {
  state = ConnectionState::Connecting;
  conn = amqp_new_connection();
  if (conn == nullptr) return fail_connect("out of memory");
  amqp_socket_t* socket = nullptr;
  if (url.tls) {
    socket = amqp_ssl_socket_new(conn);
    if (socket == nullptr) return fail_connect("cannot create a TLS socket");
    if (auto prepared = prepare_tls(socket); !prepared) {
      return fail_connect(std::move(prepared).error());
    }
  } else {
    socket = amqp_tcp_socket_new(conn);
    if (socket == nullptr) return fail_connect("cannot create a socket");
  }
  if (url.tls) {
    auto timeout_ms = url.connection_timeout.count();
    timeval timeout{static_cast<time_t>(timeout_ms / 1000),
                    static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
    // The library opens the TLS socket alone (name lookup, TCP connect and
    // handshake, the last two within the timeout): a stop cannot cut it short.
    if (!begin_uncuttable()) return fail_connect(kClosedByApplication);
    errno = 0;
    int status = amqp_socket_open_noblock(socket, url.host.c_str(), url.port, &timeout);
    const int open_errno = errno;
    end_uncuttable();
    errno = open_errno;
    if (status != AMQP_STATUS_OK) {
      // The library keeps a refused connect's reason to itself (errno then only
      // says the connect was in progress); asking again would mean a second wait.
      int os_error = errno == EINPROGRESS ? 0 : errno;
      if (status == AMQP_STATUS_SSL_PEER_VERIFY_FAILED && tls_verify_error != X509_V_OK &&
          is_ip_literal(url.host)) {
        return fail_connect(fmt::format("{}: {} ({}:{})", amqp_error_string2(status),
                                        X509_verify_cert_error_string(tls_verify_error), url.host,
                                        url.port));
      }
      return fail_connect(open_error(status, os_error));
    }
    set_socket(amqp_get_sockfd(conn));
    if (stop_requested()) return fail_connect(kClosedByApplication);
  } else {
    auto opened = open_tcp();
    if (!opened) return fail_connect(std::move(opened).error());
    amqp_tcp_socket_set_sockfd(socket, opened.value());
    set_socket(opened.value());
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
  return {};
}

Result<void> ConnectionCore::prepare_tls(amqp_socket_t* socket) {
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  if (!url.verify_peer) {
    amqp_ssl_socket_set_verify_peer(socket, 0);
    amqp_ssl_socket_set_verify_hostname(socket, 0);
    log().warn("TLS certificate of {} is not verified (verify=verify_none)", url.host);
    return {};
  }
  amqp_ssl_socket_set_verify_peer(socket, 1);
  // The library's own name check knows DNS names only: an address is checked by
  // OpenSSL against the certificate's IP addresses, as part of the chain.
  const bool by_address = is_ip_literal(url.host);
  amqp_ssl_socket_set_verify_hostname(socket, by_address ? 0 : 1);
  if (ctx != nullptr) {
    if (by_address &&
        X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), url.host.c_str()) != 1) {
      return orvalen::fail(fmt::format("cannot check the certificate against {}", url.host));
    }
    // The library only says that verification failed; the reason is kept here.
    SSL_CTX_set_app_data(ctx, this);
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &ConnectionCore::on_tls_verify);
  }
  if (url.cacertfile) {
    const std::string& ca = *url.cacertfile;
    // The library's loader gives no reason; a file that cannot be read says why.
    std::FILE* file = std::fopen(ca.c_str(), "r");
    if (file == nullptr) {
      return orvalen::fail(fmt::format("cannot read CA file {}: {}", ca, std::strerror(errno)));
    }
    std::fclose(file);
    int status = amqp_ssl_socket_set_cacert(socket, ca.c_str());
    if (status != AMQP_STATUS_OK) {
      return orvalen::fail(
          fmt::format("cannot load CA file {}: {}", ca, amqp_error_string2(status)));
    }
  } else if (std::filesystem::exists(kSystemCaFile)) {
    int status = amqp_ssl_socket_set_cacert(socket, kSystemCaFile);
    if (status != AMQP_STATUS_OK) {
      return orvalen::fail(
          fmt::format("cannot load CA file {}: {}", kSystemCaFile, amqp_error_string2(status)));
    }
  }
  return {};
}

int ConnectionCore::on_tls_verify(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* core = ssl == nullptr
                   ? nullptr
                   : static_cast<ConnectionCore*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (core != nullptr && core->tls_verify_error == X509_V_OK) {
    core->tls_verify_error = X509_STORE_CTX_get_error(store);
  }
  return ok;
}

std::string ConnectionCore::open_error(int status, int os_error) const {
  if (status == AMQP_STATUS_SOCKET_ERROR && os_error != 0) {
    return fmt::format("{}: {} ({}:{})", amqp_error_string2(status), std::strerror(os_error),
                       url.host, url.port);
  }
  return fmt::format("{} ({}:{})", amqp_error_string2(status), url.host, url.port);
}

Result<int> ConnectionCore::open_tcp() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // A name lookup cannot be cut short.
  if (!begin_uncuttable()) return orvalen::fail(std::string(kClosedByApplication));
  const int looked_up =
      ::getaddrinfo(url.host.c_str(), std::to_string(url.port).c_str(), &hints, &found);
  end_uncuttable();
  if (looked_up != 0) return orvalen::fail(open_error(AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED, 0));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  auto deadline = std::chrono::steady_clock::now() + url.connection_timeout;
  int os_error = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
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
          return orvalen::fail(std::string(kClosedByApplication));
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

Result<void> ConnectionCore::fail_connect(std::string text) {
  if (conn != nullptr) {
    set_socket(-1);
    amqp_destroy_connection(conn);
    conn = nullptr;
  }
  {
    std::lock_guard lock(mutex);
    reason = text;
  }
  state = ConnectionState::Error;
  return orvalen::fail(std::move(text));
}

std::string ConnectionCore::rpc_failure(ChannelCore& channel, const amqp_rpc_reply_t& reply) {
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
  // Library errors (socket, timeout, protocol) leave the connection unusable. One
  // that a stop cut short fails with the stop's reason.
  mark_dead(fmt::format("connection lost: {}", text), ConnectionState::Error);
  return stop_requested() ? close_reason() : text;
}

void ConnectionCore::lost(int status) {
  mark_dead(fmt::format("connection lost: {}", amqp_error_string2(status)), ConnectionState::Error);
}

void ConnectionCore::mark_dead(std::string why, ConnectionState final_state) {
  {
    std::lock_guard lock(mutex);
    // Whatever a stop cut short failed because of the stop.
    if (stopping && reason.empty()) reason = kClosedByApplication;
    if (reason.empty()) reason = why;
    why = reason;
    if (stopping) final_state = ConnectionState::Closed;
  }
  state = final_state;
  for (auto& [id, channel] : channels) {
    if (channel->state == ChannelState::Connected || channel->state == ChannelState::Closing) {
      channel->set_closed(ChannelState::Closed, why, true);
    }
  }
  if (conn != nullptr) {
    set_socket(-1);
    amqp_destroy_connection(conn);
    conn = nullptr;
  }
}

Result<void> ConnectionCore::check_connection() const {
  if (conn == nullptr || state != ConnectionState::Connected) {
    return orvalen::fail(fmt::format("invalid connection state: {}", to_string(state.load())));
  }
  return {};
}

Result<void> ConnectionCore::check_channel(const ChannelCore& channel) const {
  if (auto usable = check_connection(); !usable) return usable;
  if (channel.state != ChannelState::Connected) {
    std::string why = channel.close_reason();
    if (why.empty()) {
      return orvalen::fail(
          fmt::format("invalid channel state: {}", to_string(channel.state.load())));
    }
    return orvalen::fail(
        fmt::format("invalid channel state: {} ({})", to_string(channel.state.load()), why));
  }
  return {};
}

Result<std::shared_ptr<ChannelCore>> ConnectionCore::open_channel() {
  if (auto usable = check_connection(); !usable) return orvalen::fail(std::move(usable).error());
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

void ConnectionCore::release_channel(const std::shared_ptr<ChannelCore>& channel) {
  if (check_connection() && channel->state == ChannelState::Connected) {
    static_cast<void>(close_channel(*channel));
  }
  channel->end_consumers(std::nullopt);
  channels.erase(channel->id);
}

Result<void> ConnectionCore::close_channel(ChannelCore& channel) {
  if (auto usable = check_channel(channel); !usable) return usable;
  channel.state = ChannelState::Closing;
  amqp_rpc_reply_t reply = amqp_channel_close(conn, channel.id, AMQP_REPLY_SUCCESS);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return orvalen::fail(rpc_failure(channel, reply));
  amqp_maybe_release_buffers_on_channel(conn, channel.id);
  channel.set_closed(ChannelState::Closed, "channel closed by the application", false);
  return {};
}

Result<void> ConnectionCore::send_status(ChannelCore& channel, int status) {
  if (status == AMQP_STATUS_OK) return {};
  std::string text = amqp_error_string2(status);
  lost(status);
  (void)channel;
  return orvalen::fail(std::move(text));
}

Result<std::optional<Delivery>> ConnectionCore::basic_get(ChannelCore& channel,
                                                          const std::string& queue, bool no_ack) {
  if (auto usable = check_channel(channel); !usable)
    return orvalen::fail(std::move(usable).error());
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

}  // namespace vantrelle::common::amqp::detail

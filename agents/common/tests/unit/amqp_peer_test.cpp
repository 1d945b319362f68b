// The AMQP client against peers on loopback that are not brokers: one that
// speaks just enough AMQP 0-9-1 to reach a delivery, one that accepts and never
// speaks, and a listener whose backlog is full, so that connecting times out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "rabbitmq/amqp_client.h"

namespace vantrelle::common::amqp {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  explicit Listener(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  std::string url(std::string_view options = "", std::string_view scheme = "amqp") const {
    return std::string(scheme) + "://guest:guest@127.0.0.1:" + std::to_string(port_) + "/%2f" +
           std::string(options);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The peer's side of one connection, blocking.
class PeerConnection {
 public:
  explicit PeerConnection(int fd) : fd_(fd) {}
  ~PeerConnection() { ::close(fd_); }

  bool read_exactly(std::string& into, std::size_t n) {
    into.resize(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, into.data() + got, n - got);
      if (r <= 0) return false;
      got += std::size_t(r);
    }
    return true;
  }

  // The payload of the next frame, and its channel.
  bool read_frame(std::string& payload, std::uint16_t& channel) {
    std::string header;
    if (!read_exactly(header, 7)) return false;
    auto byte = [&](int i) { return std::uint32_t(std::uint8_t(header[i])); };
    channel = std::uint16_t(byte(1) << 8 | byte(2));
    std::uint32_t size = byte(3) << 24 | byte(4) << 16 | byte(5) << 8 | byte(6);
    std::string end;
    return read_exactly(payload, size) && read_exactly(end, 1);
  }

  void write_frame(std::uint8_t type, std::uint16_t channel, const std::string& payload) {
    std::string frame;
    frame += char(type);
    put16(frame, channel);
    put32(frame, std::uint32_t(payload.size()));
    frame += payload;
    frame += char(0xCE);
    EXPECT_EQ(::write(fd_, frame.data(), frame.size()), ssize_t(frame.size()));
  }

  static void put16(std::string& out, std::uint16_t v) {
    out += char(v >> 8);
    out += char(v);
  }
  static void put32(std::string& out, std::uint32_t v) {
    put16(out, std::uint16_t(v >> 16));
    put16(out, std::uint16_t(v));
  }
  static void put64(std::string& out, std::uint64_t v) {
    put32(out, std::uint32_t(v >> 32));
    put32(out, std::uint32_t(v));
  }
  static std::string method(std::uint16_t class_id, std::uint16_t method_id) {
    std::string out;
    put16(out, class_id);
    put16(out, method_id);
    return out;
  }
  static void shortstr(std::string& out, std::string_view text) {
    out += char(text.size());
    out += text;
  }
  static void longstr(std::string& out, std::string_view text) {
    put32(out, std::uint32_t(text.size()));
    out += text;
  }

 private:
  int fd_;
};

// Logs the client in, accepts its channel and consumer, then delivers a message
// whose content header announces |body_size| bytes. Holds the connection until
// the client closes it. With |answer_channels| false, a channel.open is never
// answered.
void deliver_with_announced_size(int listener, std::uint64_t body_size, bool answer_channels) {
  PeerConnection peer(::accept(listener, nullptr, nullptr));
  std::string payload;
  std::uint16_t channel = 0;
  if (!peer.read_exactly(payload, 8)) return;  // protocol header

  std::string start = PeerConnection::method(10, 10);
  start += char(0);
  start += char(9);
  PeerConnection::put32(start, 0);  // server properties
  PeerConnection::longstr(start, "PLAIN");
  PeerConnection::longstr(start, "en_US");
  peer.write_frame(1, 0, start);
  if (!peer.read_frame(payload, channel)) return;  // start-ok

  std::string tune = PeerConnection::method(10, 30);
  PeerConnection::put16(tune, 2047);
  PeerConnection::put32(tune, 131072);
  PeerConnection::put16(tune, 0);
  peer.write_frame(1, 0, tune);
  if (!peer.read_frame(payload, channel)) return;  // tune-ok
  if (!peer.read_frame(payload, channel)) return;  // open
  std::string open_ok = PeerConnection::method(10, 41);
  PeerConnection::shortstr(open_ok, "");
  peer.write_frame(1, 0, open_ok);

  for (;;) {
    if (!peer.read_frame(payload, channel) || payload.size() < 4) return;
    std::string id = payload.substr(0, 4);
    if (id == PeerConnection::method(20, 10) && answer_channels) {  // channel.open
      std::string ok = PeerConnection::method(20, 11);
      PeerConnection::longstr(ok, "");
      peer.write_frame(1, channel, ok);
    } else if (id == PeerConnection::method(60, 20)) {  // basic.consume
      // reserved short, queue, then the consumer tag
      std::size_t queue_length = std::uint8_t(payload[6]);
      std::size_t at = 7 + queue_length;
      std::string tag = payload.substr(at + 1, std::uint8_t(payload[at]));
      std::string ok = PeerConnection::method(60, 21);
      PeerConnection::shortstr(ok, tag);
      peer.write_frame(1, channel, ok);

      std::string deliver = PeerConnection::method(60, 60);
      PeerConnection::shortstr(deliver, tag);
      PeerConnection::put64(deliver, 1);
      deliver += char(0);
      PeerConnection::shortstr(deliver, "x");
      PeerConnection::shortstr(deliver, "");
      peer.write_frame(1, channel, deliver);
      std::string header;
      PeerConnection::put16(header, 60);
      PeerConnection::put16(header, 0);
      PeerConnection::put64(header, body_size);
      PeerConnection::put16(header, 0);
      peer.write_frame(2, channel, header);
    }
  }
}

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs |task| to its end on a runtime of its own.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context ioc;
  // co_spawn wants a default-constructible result.
  auto result = asio::co_spawn(ioc, as_optional(std::move(task)), asio::use_future);
  ioc.run();
  return std::move(*result.get());
}

// What the first next() of a consumer on |url| yields: "delivery", "end", or
// the error text.
asio::awaitable<std::string> first_item(std::string url) {
  auto connection = co_await AmqpConnection::connect(std::move(url));
  if (!connection) co_return "connect failed: " + connection.error();
  auto channel = co_await connection.value()->open_channel();
  if (!channel) co_return "open_channel failed: " + channel.error();
  auto consumer = co_await channel.value()->basic_consume("q", "peer-test", {});
  if (!consumer) co_return "basic_consume failed: " + consumer.error();
  auto item = co_await consumer.value()->next();
  if (!item) co_return "end";
  if (*item) co_return "delivery";
  co_return item->error();
}

TEST(AmqpPeerTest, HugeAnnouncedBodyEndsTheConnectionWithAClearError) {
  Listener listener;
  std::thread peer(deliver_with_announced_size, listener.fd(), std::uint64_t{1} << 62, true);
  std::string item = run(first_item(listener.url()));
  peer.join();
  EXPECT_EQ(item,
            "connection lost: message body too large (4611686018427387904 bytes announced, "
            "limit 536870912)");
}

asio::awaitable<Result<std::shared_ptr<AmqpConnection>>> connect_at_most(
    std::string url, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced =
      co_await (AmqpConnection::connect(std::move(url)) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return orvalen::fail(std::string("gave up waiting"));
  co_return std::get<0>(std::move(raced));
}

// A listener whose backlog of 0 is taken by one connection of its own, so that later
// handshakes get no answer and a connect waits.
class FullListener {
 public:
  FullListener() : listener_(0), filler_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    connected_ = ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~FullListener() { ::close(filler_); }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  bool full() const { return connected_; }
  int port() const { return port_; }
  std::string url(std::string_view options, std::string_view scheme = "amqp") const {
    return listener_.url(options, scheme);
  }

 private:
  Listener listener_;
  int filler_;
  int port_ = 0;
  bool connected_ = false;
};

// These tests compare durations only against a wait of many seconds that the
// failure would add; they make no claim about speed.
TEST(AmqpPeerTest, ConnectTimeoutIsWaitedOnceAndSaysSo) {
  FullListener listener;
  ASSERT_TRUE(listener.full());

  auto began = std::chrono::steady_clock::now();
  auto connected = run(AmqpConnection::connect(listener.url("?connection_timeout=3000")));
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(),
            "request timed out (127.0.0.1:" + std::to_string(listener.port()) + ")");
  // A second connect to learn the reason would wait the 3 s again.
  EXPECT_LT(took, 5s);
}

// Over TLS the peer leaves the handshake unanswered, over plain TCP the login.
class NeverSpeaks : public testing::TestWithParam<const char*> {};

TEST_P(NeverSpeaks, ConnectCanBeAbandoned) {
  Listener listener;
  auto began = std::chrono::steady_clock::now();
  auto connected = run(connect_at_most(
      listener.url("?connection_timeout=30000&verify=verify_none", GetParam()), 200ms));
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "gave up waiting");
  // The login would wait for the library's handshake timeout (12 s), the TLS
  // handshake for the connection timeout (30 s).
  EXPECT_LT(took, 6s);
}

INSTANTIATE_TEST_SUITE_P(Schemes, NeverSpeaks, testing::Values("amqp", "amqps"));

// The TCP connect under TLS cannot be cut off: dropping it must not wait for it.
TEST(AmqpPeerTest, TlsConnectToAFullBacklogCanBeAbandoned) {
  FullListener listener;
  ASSERT_TRUE(listener.full());

  auto began = std::chrono::steady_clock::now();
  auto connected = run(connect_at_most(
      listener.url("?connection_timeout=30000&verify=verify_none", "amqps"), 200ms));
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "gave up waiting");
  EXPECT_LT(took, 6s);
}

asio::awaitable<std::string> drop_while_opening_a_channel(std::string url) {
  auto connection = co_await AmqpConnection::connect(std::move(url));
  if (!connection) co_return "connect failed: " + connection.error();
  asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
  auto raced =
      co_await (connection.value()->open_channel() || timer.async_wait(asio::use_awaitable));
  co_return raced.index() == 1 ? "gave up waiting" : "channel.open answered";
  // The connection is dropped here, with channel.open still waiting for a reply.
}

TEST(AmqpPeerTest, DroppingAConnectionCutsOffAnOperationTheBrokerNeverAnswers) {
  Listener listener;
  std::thread peer(deliver_with_announced_size, listener.fd(), std::uint64_t{0}, false);
  auto began = std::chrono::steady_clock::now();
  std::string outcome = run(drop_while_opening_a_channel(listener.url()));
  auto took = std::chrono::steady_clock::now() - began;
  peer.join();
  EXPECT_EQ(outcome, "gave up waiting");
  // Waiting for the reply would take the 20 s RPC timeout.
  EXPECT_LT(took, 10s);
}

// An error exit stops and destroys the runtime while a broker operation is still
// in progress on the connection's own thread; its completion must not be posted
// into the runtime that is gone (a sanitizer build sees such a use after free).
TEST(AmqpPeerTest, CompletionAfterItsRuntimeIsGoneIsDropped) {
  Listener listener;
  int accepted = -1;
  {
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [url = listener.url()]() -> asio::awaitable<void> {
          auto connected = co_await AmqpConnection::connect(url);
          ADD_FAILURE() << "resumed after its runtime was stopped";
        },
        asio::detached);
    std::thread runner([&ioc] { ioc.run(); });
    pollfd waiting{listener.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 10000), 1);
    accepted = ::accept(listener.fd(), nullptr, nullptr);
    ioc.stop();
    runner.join();
  }
  // The login fails now, on the connection's thread.
  ::close(accepted);
  std::this_thread::sleep_for(200ms);
}

}  // namespace
}  // namespace vantrelle::common::amqp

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
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rabbitmq/amqp_client.h"
#include "support/runtime.h"

// A TLS open the library keeps to itself cannot be cut: an abandoned connect leaves its
// I/O thread in the handshake when the tests end, and OpenSSL frees that thread's random
// generators only when the thread ends. The suppression names the frames above OpenSSL's
// allocator, which only the slow unwinder sees (libcrypto keeps no frame pointers).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:RAND_get0_public\nleak:RAND_get0_private\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace vantrelle::common::amqp {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using vantrelle::testing::as_optional;
using vantrelle::testing::run;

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

  static std::string frame(std::uint8_t type, std::uint16_t channel, const std::string& payload) {
    std::string out;
    out += char(type);
    put16(out, channel);
    put32(out, std::uint32_t(payload.size()));
    out += payload;
    out += char(0xCE);
    return out;
  }

  void write_frame(std::uint8_t type, std::uint16_t channel, const std::string& payload) {
    write_all(frame(type, channel, payload));
  }

  void write_all(const std::string& bytes) {
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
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
// Answers the client's protocol header and login as a broker would.
bool log_in(PeerConnection& peer) {
  std::string payload;
  std::uint16_t channel = 0;
  if (!peer.read_exactly(payload, 8)) return false;  // protocol header

  std::string start = PeerConnection::method(10, 10);
  start += char(0);
  start += char(9);
  PeerConnection::put32(start, 0);  // server properties
  PeerConnection::longstr(start, "PLAIN");
  PeerConnection::longstr(start, "en_US");
  peer.write_frame(1, 0, start);
  if (!peer.read_frame(payload, channel)) return false;  // start-ok

  std::string tune = PeerConnection::method(10, 30);
  PeerConnection::put16(tune, 2047);
  PeerConnection::put32(tune, 131072);
  PeerConnection::put16(tune, 0);
  peer.write_frame(1, 0, tune);
  if (!peer.read_frame(payload, channel)) return false;  // tune-ok
  if (!peer.read_frame(payload, channel)) return false;  // open
  std::string open_ok = PeerConnection::method(10, 41);
  PeerConnection::shortstr(open_ok, "");
  peer.write_frame(1, 0, open_ok);
  return true;
}

// The consumer tag of a basic.consume payload: reserved short, queue, then the tag.
std::string consumer_tag_of(const std::string& payload) {
  std::size_t queue_length = std::uint8_t(payload[6]);
  std::size_t at = 7 + queue_length;
  return payload.substr(at + 1, std::uint8_t(payload[at]));
}

// A basic.deliver with |tag| on |channel|, its header announcing |body_size| bytes.
std::string delivery_frames(std::uint16_t channel, const std::string& consumer_tag,
                            std::uint64_t tag, std::uint64_t body_size) {
  std::string deliver = PeerConnection::method(60, 60);
  PeerConnection::shortstr(deliver, consumer_tag);
  PeerConnection::put64(deliver, tag);
  deliver += char(0);
  PeerConnection::shortstr(deliver, "x");
  PeerConnection::shortstr(deliver, "");
  std::string header;
  PeerConnection::put16(header, 60);
  PeerConnection::put16(header, 0);
  PeerConnection::put64(header, body_size);
  PeerConnection::put16(header, 0);
  return PeerConnection::frame(1, channel, deliver) + PeerConnection::frame(2, channel, header);
}

// Logs the client in, accepts its channel and consumer, then delivers a message
// whose content header announces |body_size| bytes. Holds the connection until
// the client closes it. With |answer_channels| false, a channel.open is never
// answered, and |asked| (when given) is set once one has come.
void deliver_with_announced_size(int listener, std::uint64_t body_size, bool answer_channels,
                                 std::promise<void>* asked) {
  PeerConnection peer(::accept(listener, nullptr, nullptr));
  std::string payload;
  std::uint16_t channel = 0;
  if (!log_in(peer)) return;

  for (;;) {
    if (!peer.read_frame(payload, channel) || payload.size() < 4) return;
    std::string id = payload.substr(0, 4);
    if (id == PeerConnection::method(20, 10)) {  // channel.open
      if (!answer_channels) {
        if (asked != nullptr) asked->set_value();
        asked = nullptr;
        continue;
      }
      std::string ok = PeerConnection::method(20, 11);
      PeerConnection::longstr(ok, "");
      peer.write_frame(1, channel, ok);
    } else if (id == PeerConnection::method(60, 20)) {  // basic.consume
      std::string tag = consumer_tag_of(payload);
      std::string ok = PeerConnection::method(60, 21);
      PeerConnection::shortstr(ok, tag);
      peer.write_frame(1, channel, ok);
      peer.write_all(delivery_frames(channel, tag, 1, body_size));
    }
  }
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
  std::thread peer(deliver_with_announced_size, listener.fd(), std::uint64_t{1} << 62, true,
                   nullptr);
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
class NeverSpeaks : public ::testing::TestWithParam<const char*> {};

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

INSTANTIATE_TEST_SUITE_P(Schemes, NeverSpeaks, ::testing::Values("amqp", "amqps"));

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
  std::thread peer(deliver_with_announced_size, listener.fd(), std::uint64_t{0}, false, nullptr);
  auto began = std::chrono::steady_clock::now();
  std::string outcome = run(drop_while_opening_a_channel(listener.url()));
  auto took = std::chrono::steady_clock::now() - began;
  peer.join();
  EXPECT_EQ(outcome, "gave up waiting");
  // Waiting for the reply would take the 20 s RPC timeout.
  EXPECT_LT(took, 10s);
}

// A runtime on a thread of its own, so that the test thread can wait on peers.
class RuntimeThread {
 public:
  RuntimeThread() : work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
  ~RuntimeThread() {
    work_.reset();
    thread_.join();
  }

  template <class T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(ioc_, as_optional(std::move(task)), asio::use_future);
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A stop while the peer sits on an operation: the operation fails with the
// connection's error, not after the 20 s RPC timeout, and the thread is joined.
TEST(AmqpPeerTest, CloseFailsAnOperationThePeerNeverAnswersAndJoinsItsThread) {
  Listener listener;
  std::promise<void> asked;
  auto channel_asked = asked.get_future();
  std::thread peer(deliver_with_announced_size, listener.fd(), std::uint64_t{0}, false, &asked);
  {
    RuntimeThread runtime;
    auto connected = runtime.spawn(AmqpConnection::connect(listener.url())).get();
    ASSERT_TRUE(connected && *connected) << (connected ? connected->error() : "");
    std::shared_ptr<AmqpConnection> connection = std::move(*connected).value();
    auto opened = runtime.spawn(connection->open_channel());
    ASSERT_EQ(channel_asked.wait_for(10s), std::future_status::ready);

    auto began = std::chrono::steady_clock::now();
    auto closed = runtime.spawn([](std::shared_ptr<AmqpConnection> c) -> asio::awaitable<bool> {
      co_await c->close();
      co_return true;
    }(connection));
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(opened.wait_for(1s), std::future_status::ready);
    auto channel = opened.get();
    ASSERT_TRUE(channel);
    ASSERT_FALSE(*channel);
    EXPECT_EQ(channel->error(), "connection closed by the application");
    EXPECT_EQ(connection->state(), ConnectionState::Closed);
    connection.reset();  // joins the thread
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  }
  peer.join();
}

// Delivers |count| messages with empty bodies in one write, then reads the
// client's frames, keeping the delivery tag of each basic.ack, until it closes.
void deliver_in_one_write(int listener, int count, std::vector<std::uint64_t>* acked) {
  PeerConnection peer(::accept(listener, nullptr, nullptr));
  if (!log_in(peer)) return;
  std::string payload;
  std::uint16_t channel = 0;
  for (;;) {
    if (!peer.read_frame(payload, channel) || payload.size() < 4) return;
    std::string id = payload.substr(0, 4);
    if (id == PeerConnection::method(20, 10)) {
      std::string ok = PeerConnection::method(20, 11);
      PeerConnection::longstr(ok, "");
      peer.write_frame(1, channel, ok);
    } else if (id == PeerConnection::method(60, 20)) {
      std::string tag = consumer_tag_of(payload);
      std::string ok = PeerConnection::method(60, 21);
      PeerConnection::shortstr(ok, tag);
      std::string all = PeerConnection::frame(1, channel, ok);
      for (int i = 1; i <= count; ++i) all += delivery_frames(channel, tag, std::uint64_t(i), 0);
      peer.write_all(all);
    } else if (id == PeerConnection::method(60, 80) && payload.size() >= 13) {  // basic.ack
      std::uint64_t tag = 0;
      for (int i = 4; i < 12; ++i) tag = tag << 8 | std::uint8_t(payload[i]);
      EXPECT_EQ(payload[12], 0) << "an ack of one delivery, not several";
      acked->push_back(tag);
    } else if (id == PeerConnection::method(10, 50)) {  // connection.close
      peer.write_frame(1, 0, PeerConnection::method(10, 51));
    }
  }
}

// What one read of the socket produced reaches the consumer in one hand-off: once
// the first delivery is there, the rest are too, without another wait. The acks,
// queued back to back, reach the peer one method each, in order.
TEST(AmqpPeerTest, DeliveriesOfOneReadArriveTogetherAndAcksGoOutInOrder) {
  constexpr int kCount = 50;
  Listener listener;
  std::vector<std::uint64_t> acked;
  std::thread peer(deliver_in_one_write, listener.fd(), kCount, &acked);
  auto taken = run([](std::string url) -> asio::awaitable<std::string> {
    auto connection = co_await AmqpConnection::connect(std::move(url));
    if (!connection) co_return "connect failed: " + connection.error();
    auto channel = co_await connection.value()->open_channel();
    if (!channel) co_return "open_channel failed: " + channel.error();
    auto consumer = co_await channel.value()->basic_consume("q", "batch", {});
    if (!consumer) co_return "basic_consume failed: " + consumer.error();
    std::vector<std::uint64_t> tags;
    auto first = co_await consumer.value()->next();
    if (!first || !*first) co_return "no first delivery";
    tags.push_back((*first)->delivery_tag);
    while (auto item = consumer.value()->try_next()) {
      if (!*item) co_return "error: " + item->error();
      tags.push_back((*item)->delivery_tag);
    }
    for (auto tag : tags) {
      auto queued = co_await consumer.value()->ack(tag);
      if (!queued) co_return "ack failed: " + queued.error();
    }
    co_await connection.value()->close();
    co_return std::to_string(tags.size()) + " together";
  }(listener.url()));
  peer.join();
  EXPECT_EQ(taken, std::to_string(kCount) + " together");
  std::vector<std::uint64_t> expected;
  for (int i = 1; i <= kCount; ++i) expected.push_back(std::uint64_t(i));
  EXPECT_EQ(acked, expected);
}

}  // namespace
}  // namespace vantrelle::common::amqp

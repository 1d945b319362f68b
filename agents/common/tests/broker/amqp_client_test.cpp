#include "rabbitmq/amqp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/broker_env.h"
#include "support/log_capture.h"

namespace vantrelle::common::amqp {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using vantrelle::testing::broker_tls_url;
using vantrelle::testing::broker_url;
using vantrelle::testing::broker_url_as;
using vantrelle::testing::unique_name;

class AmqpClientTest : public ::testing::Test {
 protected:
  vantrelle::testing::BrokerLock lock_;
  vantrelle::testing::TestRuntime runtime_;

  std::shared_ptr<AmqpConnection> connect(std::string url) {
    auto connected = runtime_.run(AmqpConnection::connect(std::move(url)));
    EXPECT_TRUE(connected) << connected.error();
    return connected ? connected.value() : nullptr;
  }

  std::shared_ptr<AmqpChannel> channel(const std::shared_ptr<AmqpConnection>& connection) {
    auto opened = runtime_.run(connection->open_channel());
    EXPECT_TRUE(opened) << opened.error();
    return opened ? opened.value() : nullptr;
  }

  // Publishes |count| copies of |body| to |queue|; returns the queue's message count
  // once they are all in, or what it had after two seconds: publishing is not confirmed.
  std::uint32_t publish_waiting(AmqpChannel& ch, const std::string& queue, std::uint32_t count,
                                const std::string& body) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!runtime_.run(ch.basic_publish("", queue, body))) return 0;
    }
    const std::uint32_t expected = count;
    std::uint32_t queued = 0;
    for (int tries = 0; tries < 100 && queued < expected; ++tries) {
      auto declared = runtime_.run(ch.queue_declare(queue, {.passive = true}));
      if (!declared) return 0;
      queued = declared->message_count;
      if (queued < expected) runtime_.run(sleep_for_ms(20));
    }
    return queued;
  }

  // The next delivery, or nullopt when none comes within |limit| or the stream fails.
  std::optional<Delivery> next_within(AmqpConsumer& consumer, std::chrono::seconds limit) {
    auto raced = runtime_.run(consumer.next() || sleep_for_ms(limit.count() * 1000));
    if (raced.index() != 0) return std::nullopt;
    auto& item = std::get<0>(raced);
    if (!item || !*item) return std::nullopt;
    return std::move(*item).value();
  }

  // Takes |count| deliveries, each within five seconds, checks that the i-th holds
  // body(i), and acks each.
  void take_and_ack(AmqpConsumer& consumer, int count,
                    const std::function<std::string(int)>& body) {
    for (int i = 0; i < count; ++i) {
      auto item = next_within(consumer, std::chrono::seconds(5));
      ASSERT_TRUE(item) << "delivery " << i << " did not come";
      ASSERT_EQ(item->body, body(i)) << "delivery " << i;
      EXPECT_TRUE(runtime_.run(consumer.ack(item->delivery_tag)));
    }
  }

  static asio::awaitable<void> sleep_for_ms(long ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
  }
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST_F(AmqpClientTest, PublishedMessageIsConsumedAndAcked) {
  auto connection = connect(broker_url());
  ASSERT_TRUE(connection);
  auto ch = channel(connection);
  ASSERT_TRUE(ch);
  std::string exchange = unique_name("orvalen-t-x");
  std::string queue = unique_name("orvalen-t-q");
  ASSERT_TRUE(runtime_.run(ch->exchange_declare(exchange, "fanout", {.auto_delete = true})));
  ASSERT_TRUE(runtime_.run(ch->queue_declare(queue, {.auto_delete = true})));
  ASSERT_TRUE(runtime_.run(ch->queue_bind(queue, exchange, "")));

  auto consumer_channel = channel(connection);
  ASSERT_TRUE(runtime_.run(consumer_channel->basic_qos(5, false)));
  auto consumer = runtime_.run(consumer_channel->basic_consume(queue, "tag-1", {}));
  ASSERT_TRUE(consumer) << consumer.error();

  auto declared = runtime_.run(ch->queue_declare(queue, {.passive = true}));
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->consumer_count, 1u);

  std::string body(300000, 'x');  // spans several body frames
  body.front() = '{';
  ASSERT_TRUE(runtime_.run(ch->basic_publish(exchange, "", "first")));
  ASSERT_TRUE(runtime_.run(ch->basic_publish(exchange, "", body)));

  auto first = runtime_.run((*consumer)->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->body, "first");
  EXPECT_EQ((*first)->exchange, exchange);
  auto second = runtime_.run((*consumer)->next());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->body, body);
  EXPECT_TRUE(runtime_.run((*consumer)->ack((*first)->delivery_tag)));
  EXPECT_TRUE(runtime_.run((*consumer)->ack((*second)->delivery_tag)));
  EXPECT_TRUE(runtime_.run(ch->queue_delete(queue)));
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

TEST_F(AmqpClientTest, DeliveriesStayInOrderAndAreAckedWhileMethodsRunOnTheirConnection) {
  auto connection = connect(broker_url());
  ASSERT_TRUE(connection);
  auto ch = channel(connection);
  std::string queue = unique_name("orvalen-t-flow");
  ASSERT_TRUE(runtime_.run(ch->queue_declare(queue, {})));
  auto consumer_channel = channel(connection);
  ASSERT_TRUE(runtime_.run(consumer_channel->basic_qos(10, false)));
  auto consumer = runtime_.run(consumer_channel->basic_consume(queue, "flow", {}));
  ASSERT_TRUE(consumer) << consumer.error();

  constexpr int kCount = 2000;
  auto publisher = connect(broker_url());
  ASSERT_TRUE(publisher);
  auto publishing = channel(publisher);
  runtime_.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kCount; ++i) {
      auto published = co_await publishing->basic_publish("", queue, std::to_string(i));
      EXPECT_TRUE(published);
    }
  }());

  // Synchronous methods on the consumer's own connection, beside the deliveries
  // and their acks, and between them.
  std::atomic<bool> done{false};
  // Named: a coroutine lambda's captures live in the lambda, which must outlive it.
  auto method_loop = [&]() -> asio::awaitable<int> {
    int calls = 0;
    while (!done) {
      auto declared = co_await ch->queue_declare(queue, {.passive = true});
      EXPECT_TRUE(declared) << declared.error();
      ++calls;
    }
    co_return calls;
  };
  auto methods = runtime_.spawn(method_loop());
  auto bodies = runtime_.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    while (seen.size() < kCount) {
      auto item = co_await (*consumer)->next();
      if (!item || !*item) break;
      seen.push_back((*item)->body);
      auto acked = co_await (*consumer)->ack((*item)->delivery_tag);
      EXPECT_TRUE(acked);
      if (seen.size() % 100 == 0) {
        auto declared = co_await ch->queue_declare(queue, {.passive = true});
        EXPECT_TRUE(declared);
      }
    }
    co_return seen;
  }());
  done = true;
  methods.wait();
  EXPECT_GT(*methods.get(), 0);
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(bodies[i], std::to_string(i)) << "at " << i;

  // An unacked delivery would go back to the queue as its channel closes.
  consumer = orvalen::fail(std::string("dropped"));
  consumer_channel.reset();
  auto left = runtime_.run(ch->queue_declare(queue, {.passive = true}));
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->message_count, 0u);
  EXPECT_EQ(left->consumer_count, 0u);
  EXPECT_TRUE(runtime_.run(ch->queue_delete(queue)));
}

TEST_F(AmqpClientTest, ABacklogLargerThanOneReadIsTakenInWhole) {
  // Waiting when the consumer starts: the broker sends it all at once, far more
  // than one read of the socket takes in, and then nothing more.
  auto connection = connect(broker_url());
  ASSERT_TRUE(connection);
  auto ch = channel(connection);
  std::string queue = unique_name("orvalen-t-backlog");
  ASSERT_TRUE(runtime_.run(ch->queue_declare(queue, {.auto_delete = true})));
  constexpr int kCount = 8;
  const std::string body(200000, 'b');
  ASSERT_EQ(publish_waiting(*ch, queue, kCount, body), static_cast<std::uint32_t>(kCount));

  auto consumer_channel = channel(connection);
  auto consumer = runtime_.run(consumer_channel->basic_consume(queue, "backlog", {}));
  ASSERT_TRUE(consumer) << consumer.error();
  take_and_ack(**consumer, kCount, [&](int) { return body; });
}

TEST_F(AmqpClientTest, ABacklogTakenTogetherAndAckedTogetherLeavesNothingToRedeliver) {
  // Published before the consumer starts, with room for all of them in flight: the
  // broker sends the backlog at once, and the consumer acks it back to back.
  auto connection = connect(broker_url());
  ASSERT_TRUE(connection);
  auto ch = channel(connection);
  std::string queue = unique_name("orvalen-t-acks");
  ASSERT_TRUE(runtime_.run(ch->queue_declare(queue, {})));
  constexpr int kCount = 300;
  ASSERT_EQ(publish_waiting(*ch, queue, kCount, "m"), static_cast<std::uint32_t>(kCount));

  auto consumer_channel = channel(connection);
  ASSERT_TRUE(runtime_.run(consumer_channel->basic_qos(kCount, false)));
  auto consumer = runtime_.run(consumer_channel->basic_consume(queue, "acks", {}));
  ASSERT_TRUE(consumer) << consumer.error();
  auto taken = runtime_.run([&]() -> asio::awaitable<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> tags;
    while (tags.size() < kCount) {
      auto item = (*consumer)->try_next();
      if (!item) item = co_await (*consumer)->next();
      if (!item || !*item) break;
      EXPECT_FALSE((*item)->redelivered);
      tags.push_back((*item)->delivery_tag);
    }
    for (auto tag : tags) EXPECT_TRUE(co_await (*consumer)->ack(tag));
    co_return tags;
  }());
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kCount));
  for (std::size_t i = 1; i < taken.size(); ++i) ASSERT_LT(taken[i - 1], taken[i]) << "at " << i;

  // A delivery left unacked would be back in the queue once its channel closes.
  consumer = orvalen::fail(std::string("dropped"));
  consumer_channel.reset();
  auto left = runtime_.run(ch->queue_declare(queue, {.passive = true}));
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->message_count, 0u);
  auto again = runtime_.run(ch->basic_get(queue, true));
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->has_value());
  EXPECT_TRUE(runtime_.run(ch->queue_delete(queue)));
}

TEST_F(AmqpClientTest, OverTlsABacklogAndThenAStreamArriveWholeAndInOrder) {
  // A TLS record holds at most 16 KB, so each read takes in less than is waiting.
  auto plain = connect(broker_url());
  ASSERT_TRUE(plain);
  auto ch = channel(plain);
  std::string queue = unique_name("orvalen-t-tls");
  ASSERT_TRUE(runtime_.run(ch->queue_declare(queue, {.auto_delete = true})));
  constexpr int kLarge = 8;
  const std::string large(200000, 'l');
  ASSERT_EQ(publish_waiting(*ch, queue, kLarge, large), static_cast<std::uint32_t>(kLarge));

  auto tls = connect(broker_tls_url());
  ASSERT_TRUE(tls);
  auto consumer_channel = channel(tls);
  ASSERT_TRUE(consumer_channel);
  auto consumer = runtime_.run(consumer_channel->basic_consume(queue, "tls", {}));
  ASSERT_TRUE(consumer) << consumer.error();
  ASSERT_NO_FATAL_FAILURE(take_and_ack(**consumer, kLarge, [&](int) { return large; }));

  // Many small deliveries that all reach the consumer while its runtime is held
  // busy: the broker has sent them all (none is left ready in the queue) before
  // the consumer takes the first.
  constexpr int kSmall = 200;
  auto small = [](int i) { return std::string(200, static_cast<char>('a' + i % 26)); };
  vantrelle::testing::TestRuntime publishing(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  for (int i = 0; i < 2; ++i) {  // both runtime threads
    asio::post(runtime_.context(), [released] { released.wait(); });
  }
  auto sent = publishing.run([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < kSmall; ++i) {
      auto published = co_await ch->basic_publish("", queue, small(i));
      if (!published) co_return false;
    }
    // Polled until the broker has handed every message to the consumer.
    for (int tries = 0; tries < 500; ++tries) {
      auto declared = co_await ch->queue_declare(queue, {.passive = true});
      if (!declared) co_return false;
      if (declared->message_count == 0) co_return true;
      co_await sleep_for_ms(10);
    }
    co_return false;
  }());
  release.set_value();
  ASSERT_TRUE(sent);
  take_and_ack(**consumer, kSmall, small);
}

TEST_F(AmqpClientTest, BrokerErrorClosesOnlyItsChannelWithCodeNameAndText) {
  auto connection = connect(broker_url());
  ASSERT_TRUE(connection);
  auto ch = channel(connection);
  std::string queue = unique_name("orvalen-t-missing");

  auto missing = runtime_.run(ch->queue_declare(queue, {.passive = true}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "NOT_FOUND - no queue '" + queue + "' in vhost '/'");
  EXPECT_FALSE(ch->is_open());
  // A closed channel is never used again: the next call fails without a round trip.
  auto again = runtime_.run(ch->queue_declare(queue, {}));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("invalid channel state: Closed"), std::string::npos)
      << again.error();

  EXPECT_TRUE(connection->is_connected());
  auto other = channel(connection);
  ASSERT_TRUE(runtime_.run(other->queue_declare(queue, {.auto_delete = true},
                                                {{"x-message-ttl", std::int64_t{60000}}})));
  auto inequivalent = runtime_.run(
      other->queue_declare(queue, {.auto_delete = true}, {{"x-message-ttl", std::int64_t{5000}}}));
  ASSERT_FALSE(inequivalent);
  EXPECT_TRUE(inequivalent.error().starts_with(
      "PRECONDITION_FAILED - inequivalent arg 'x-message-ttl' for queue '" + queue + "'"))
      << inequivalent.error();
  auto cleanup = channel(connection);
  EXPECT_TRUE(runtime_.run(cleanup->queue_delete(queue)));
}

struct ConnectFailureCase {
  std::string description;
  std::string url;
  std::string expected_start;
};

class AmqpConnectFailureTest : public ::testing::TestWithParam<ConnectFailureCase> {};

TEST_P(AmqpConnectFailureTest, FailsWithReadableText) {
  vantrelle::testing::BrokerLock lock;
  vantrelle::testing::TestRuntime runtime;
  std::string url = GetParam().url;
  if (url == "WRONG_PASSWORD") url = broker_url_as("guest", "not-the-password");
  auto connected = runtime.run(AmqpConnection::connect(url));
  ASSERT_FALSE(connected);
  EXPECT_TRUE(connected.error().starts_with(GetParam().expected_start)) << connected.error();
  EXPECT_EQ(connected.error().find("not-the-password"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, AmqpConnectFailureTest,
    ::testing::Values(
        ConnectFailureCase{"Empty", "", "invalid URL: empty"},
        ConnectFailureCase{"NotAnAmqpUrl", "http://user:secret@host/", "invalid URL: "},
        ConnectFailureCase{"NothingListening", "amqp://guest:guest@127.0.0.1:1/%2f",
                           "a socket error occurred: Connection refused (127.0.0.1:1)"},
        ConnectFailureCase{
            "WrongPassword", "WRONG_PASSWORD",
            "ACCESS_REFUSED - Login was refused using authentication mechanism PLAIN"}),
    [](const auto& info) { return info.param.description; });

TEST_F(AmqpClientTest, TrailingSlashMeansTheDefaultVirtualHost) {
  std::string url = broker_url();
  auto slash = url.rfind('/');
  ASSERT_NE(slash, std::string::npos);
  auto connection = connect(url.substr(0, slash + 1));
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection->is_connected());
}

TEST_F(AmqpClientTest, HeartbeatsKeepAnIdleConsumerConnected) {
  // With a 1-second heartbeat the broker drops a client that stays silent for
  // about 2 s; the I/O thread must keep answering while nothing else happens.
  auto connection = connect(broker_url() + "?heartbeat=1");
  ASSERT_TRUE(connection);
  auto ch = channel(connection);
  std::string queue = unique_name("orvalen-t-idle");
  ASSERT_TRUE(runtime_.run(ch->queue_declare(queue, {.auto_delete = true})));
  auto consumer_channel = channel(connection);
  auto consumer = runtime_.run(consumer_channel->basic_consume(queue, "idle", {}));
  ASSERT_TRUE(consumer);
  runtime_.run(sleep_for(std::chrono::milliseconds(5000)));
  EXPECT_TRUE(connection->is_connected()) << connection->close_reason();
  ASSERT_TRUE(runtime_.run(ch->basic_publish("", queue, "after idle")));
  auto delivery = runtime_.run((*consumer)->next());
  ASSERT_TRUE(delivery && *delivery);
  EXPECT_EQ((*delivery)->body, "after idle");
}

TEST_F(AmqpClientTest, ConsumerStreamEndsWhenItsQueueIsDeleted) {
  auto connection = connect(broker_url());
  ASSERT_TRUE(connection);
  auto ch = channel(connection);
  std::string queue = unique_name("orvalen-t-cancel");
  ASSERT_TRUE(runtime_.run(ch->queue_declare(queue, {})));
  auto consumer_channel = channel(connection);
  auto consumer = runtime_.run(consumer_channel->basic_consume(queue, "cancel", {}));
  ASSERT_TRUE(consumer);

  auto admin = connect(broker_url());
  auto admin_channel = channel(admin);
  ASSERT_TRUE(runtime_.run(admin_channel->queue_delete(queue)));

  auto end = runtime_.run((*consumer)->next());
  EXPECT_FALSE(end.has_value()) << "expected the end of the stream";
  EXPECT_TRUE(connection->is_connected());
}

TEST_F(AmqpClientTest, ClosedConnectionFailsTheConsumerAndItsChannels) {
  runtime_.run(sleep_for(std::chrono::milliseconds(1)));  // the runtime opens its own first
  const std::size_t descriptors = open_descriptors();
  auto connection = connect(broker_url());
  ASSERT_TRUE(connection);
  auto ch = channel(connection);
  std::string queue = unique_name("orvalen-t-close");
  ASSERT_TRUE(runtime_.run(ch->queue_declare(queue, {.auto_delete = true})));
  auto consumer = runtime_.run(ch->basic_consume(queue, "close", {}));
  ASSERT_TRUE(consumer);
  runtime_.run(connection->close());

  auto item = runtime_.run((*consumer)->next());
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(*item);
  EXPECT_EQ(item->error(), "connection closed by the application");
  EXPECT_FALSE(runtime_.run((*consumer)->next()).has_value());
  EXPECT_FALSE(connection->is_connected());
  EXPECT_FALSE(ch->is_open());
  auto opened = runtime_.run(connection->open_channel());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "invalid connection state: Closed");

  // Whatever read the consumer's socket lets go of it with the connection.
  consumer = orvalen::fail(std::string("dropped"));
  ch.reset();
  connection.reset();
  runtime_.run(sleep_for(std::chrono::milliseconds(200)));
  EXPECT_EQ(open_descriptors(), descriptors);
}

// Forwards one TCP connection from an address of its own (127.0.0.2) to a port on
// 127.0.0.1, so that the broker is reached through an address its certificate
// does not name.
class Relay {
 public:
  explicit Relay(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener_, 1) == 0;
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~Relay() {
    char one = 1;
    [[maybe_unused]] auto n = ::write(stop_[1], &one, 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  bool wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(fds, 2, -1) > 0 && fds[1].revents == 0;
  }

  void serve() {
    if (!wait_readable(listener_)) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(target_port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client >= 0 &&
        ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      char buffer[16384];
      for (;;) {
        pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) <= 0 || fds[2].revents != 0) break;
        int from = fds[0].revents != 0 ? client : upstream;
        int to = from == client ? upstream : client;
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0 || ::write(to, buffer, static_cast<std::size_t>(n)) != n) break;
      }
    }
    if (client >= 0) ::close(client);
    ::close(upstream);
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  bool ok_ = false;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// The test broker's TLS URL with |host| and |port| in place of its own, and
// |options| in place of its query.
std::string tls_url_at(const std::string& host, int port, const std::string& options) {
  std::string url = broker_tls_url();
  auto at = url.find('@');
  auto colon = url.find(':', at);
  auto slash = url.find('/', colon);
  auto query = url.find('?', slash);
  return url.substr(0, at + 1) + host + ":" + std::to_string(port) +
         url.substr(slash, query - slash) + options;
}

// The test broker's TLS port and the certificate it presents.
int tls_port() {
  std::string url = broker_tls_url();
  auto colon = url.find(':', url.find('@'));
  return std::stoi(url.substr(colon + 1));
}

std::string tls_cacert() {
  std::string url = broker_tls_url();
  return url.substr(url.find("cacertfile=") + std::string_view("cacertfile=").size());
}

struct TlsCase {
  std::string description;
  std::string host;  // "RELAY": 127.0.0.2, through a relay to the broker
  std::string options;
  std::string expected_error;  // empty: connects
  std::string expected_warning;
};

void PrintTo(const TlsCase& c, std::ostream* out) { *out << c.description; }

class AmqpTlsTest : public ::testing::TestWithParam<TlsCase> {};

TEST_P(AmqpTlsTest, VerifiesAsTheUrlAsks) {
  vantrelle::testing::BrokerLock lock;
  vantrelle::testing::TestRuntime runtime;
  vantrelle::testing::LogCapture log;
  const TlsCase& c = GetParam();
  std::optional<Relay> relay;
  std::string host = c.host;
  int port = tls_port();
  if (host == "RELAY") {
    relay.emplace(port);
    ASSERT_TRUE(relay->ok());
    host = "127.0.0.2";
    port = relay->port();
  }
  std::string options = c.options;
  if (auto at = options.find("CACERT"); at != std::string::npos) {
    options.replace(at, 6, tls_cacert());
  }
  auto connected = runtime.run(AmqpConnection::connect(tls_url_at(host, port, options)));
  std::string expected_error = c.expected_error;
  if (auto at = expected_error.find("PORT"); at != std::string::npos) {
    expected_error.replace(at, 4, std::to_string(port));
  }
  if (expected_error.empty()) {
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_TRUE(connected.value()->is_connected());
  } else {
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), expected_error);
  }
  const std::string warning_part = "is not verified";
  EXPECT_EQ(log.count_containing("vantrelle_common::rabbitmq", warning_part),
            c.expected_warning.empty() ? 0u : 1u)
      << log.dump();
  if (!c.expected_warning.empty()) {
    EXPECT_TRUE(log.has(spdlog::level::warn, "vantrelle_common::rabbitmq", c.expected_warning))
        << log.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, AmqpTlsTest,
    ::testing::Values(
        TlsCase{"ByNameAgainstItsCertificate", "localhost", "?cacertfile=CACERT", "", ""},
        TlsCase{"ByAddressAgainstTheCertificatesAddresses", "127.0.0.1", "?cacertfile=CACERT", "",
                ""},
        TlsCase{"ByAnAddressTheCertificateDoesNotName", "RELAY", "?cacertfile=CACERT",
                "SSL peer cert verification failed: IP address mismatch (127.0.0.2:PORT)", ""},
        TlsCase{"VerifyNoneWarnsOnce", "127.0.0.1", "?verify=verify_none", "",
                "TLS certificate of 127.0.0.1 is not verified (verify=verify_none)"},
        TlsCase{"UnreadableCaFile", "127.0.0.1", "?cacertfile=/nonexistent/orvalen-ca.pem",
                "cannot read CA file /nonexistent/orvalen-ca.pem: No such file or directory", ""}),
    [](const auto& info) { return info.param.description; });

}  // namespace
}  // namespace vantrelle::common::amqp

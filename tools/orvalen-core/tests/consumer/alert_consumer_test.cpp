/*
 * Runs AlertConsumer against a real RabbitMQ broker and checks what it sends, logs and leaves in
 * its queues. The fixture starts a source on a test runtime and waits for its first Connected
 * event; a test then publishes alerts or disturbs the broker through a separate admin connection,
 * and watches the collected events and the captured log. Events and log lines add up from the
 * start of the source, so a test either clears them first or counts in those from start().
 * Teardown stops the sources before it deletes their queues.
 */
#include "consumer/alert_consumer.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "broker/alert_publisher.h"
#include "support/broker_env.h"
#include "support/log_capture.h"

namespace orvalen::core {
namespace {

using namespace std::chrono_literals;
using vantrelle::common::amqp::AmqpConnection;
using vantrelle::testing::broker_url;
using vantrelle::testing::broker_url_as;
using vantrelle::testing::rabbitmqctl;
using vantrelle::testing::unique_name;

constexpr std::string_view kSource = "orvalen_core::consumer";
constexpr std::string_view kLibrary = "vantrelle_common::rabbitmq";
constexpr std::string_view kExchange = "vantrelle.alerts.evaluated";

// What a source sent on the alert channel, collected from the test thread.
class SeenEvents {
 public:
  // Takes over the receiving end. The methods move events from the channel into events_ without a
  // lock, so one thread at a time may use this object.
  explicit SeenEvents(AlertReceiver receiver) : receiver_(std::move(receiver)) {}

  // Drains the channel, then tests |done| against all events since the last clear(), not just the
  // new ones. A condition that already holds returns at once. The deadline is looked at only after
  // a failed test, so events that came in during the last sleep still count.
  bool wait_until(const std::function<bool(const std::vector<ConsumerEvent>&)>& done,
                  std::chrono::seconds limit = 40s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto event = receiver_.try_receive()) events_.push_back(std::move(*event));
      if (done(events_)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  template <class T>
  std::size_t count() {
    while (auto event = receiver_.try_receive()) events_.push_back(std::move(*event));
    std::size_t n = 0;
    for (const auto& event : events_) n += std::holds_alternative<T>(event);
    return n;
  }

  template <class T>
  bool wait_for_count(std::size_t n, std::chrono::seconds limit = 40s) {
    return wait_until(
        [&](const auto& events) {
          std::size_t found = 0;
          for (const auto& event : events) found += std::holds_alternative<T>(event);
          return found >= n;
        },
        limit);
  }

  // Waits for an Evaluated event of |symbol|.
  bool wait_for_alert(const std::string& symbol, std::chrono::seconds limit = 40s) {
    return wait_until(
        [&](const auto& events) {
          for (const auto& event : events) {
            if (const auto* evaluated = std::get_if<event::Evaluated>(&event)) {
              if (evaluated->alert.enriched.alert.symbol == symbol) return true;
            }
          }
          return false;
        },
        limit);
  }

  std::vector<std::string> symbols() {
    // Called for its side effect: it moves waiting events into events_ before the loop reads them.
    count<event::Evaluated>();
    std::vector<std::string> out;
    for (const auto& event : events_) {
      if (const auto* evaluated = std::get_if<event::Evaluated>(&event)) {
        out.push_back(evaluated->alert.enriched.alert.symbol);
      }
    }
    return out;
  }

  std::vector<std::string> errors() {
    count<event::Error>();
    std::vector<std::string> out;
    for (const auto& event : events_) {
      if (const auto* error = std::get_if<event::Error>(&event)) out.push_back(error->text);
    }
    return out;
  }

  void clear() {
    // Drains first, so events still waiting in the channel are dropped too and cannot satisfy a
    // later wait.
    count<event::Connected>();
    events_.clear();
  }

 private:
  AlertReceiver receiver_;
  std::vector<ConsumerEvent> events_;
};

// A TCP relay on loopback to the test broker that can fall silent: it then drops
// the relayed connections and accepts new ones without ever answering, as a
// broker that hangs.
class SilencingRelay {
 public:
  // Binds port 0 so that the kernel picks a free port, then reads it back for port(). The listener
  // and the stop pipe must exist before the thread starts, since accept_loop polls both.
  explicit SilencingRelay(int broker_port) : broker_port_(broker_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    EXPECT_EQ(::pipe(stop_), 0);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. The byte in the pipe ends the acceptor, and once it is joined no relay
  // thread can be added; silence() then makes the relay threads see the end of their sockets, so
  // that their joins return. The listener and the pipe are closed last, when no thread polls them.
  ~SilencingRelay() {
    (void)!::write(stop_[1], "x", 1);
    acceptor_.join();
    silence();
    for (auto& relay : relays_) relay.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  int port() const { return port_; }
  std::size_t silent_accepts() const { return silent_accepts_; }

  // Uses shutdown rather than close: it wakes the relay thread blocked in poll while the
  // descriptor number stays valid for that thread. May be called again, as the destructor does
  // after a test has called it.
  void silence() {
    std::lock_guard lock(mutex_);
    silent_ = true;
    for (int fd : relayed_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(port));
    return address;
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      // The stop pipe is checked before the listener, so a pending connection cannot delay the
      // end.
      if (fds[1].revents != 0) return;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Held through the broker connect and the registration below. A client is thus either in
      // relayed_ before silence() walks that list, or is seen here with silent_ set; none is left
      // relaying after silence().
      std::lock_guard lock(mutex_);
      if (silent_) {
        // The held socket stays open and unread, so the client's connect succeeds and its
        // handshake then waits for an answer.
        held_.push_back(client);
        ++silent_accepts_;
        continue;
      }
      int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = loopback(broker_port_);
      if (::connect(broker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(broker);
        ::close(client);
        continue;
      }
      relayed_.push_back(client);
      relayed_.push_back(broker);
      relays_.emplace_back([client, broker] { relay(client, broker); });
    }
  }

  // Copies bytes both ways until either side ends or fails, then shuts down both, so the end of
  // one connection reaches the other peer.
  static void relay(int a, int b) {
    char buffer[65536];
    for (;;) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) break;
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        // A hang-up or error also sets revents; the read then returns 0 or -1 and ends the loop.
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        // 1 - i is the opposite socket: what is read from fds[0] is written to fds[1] and the
        // reverse. A partial write counts as the end, since the rest of the buffer would be lost.
        ended = n <= 0 || ::write(fds[1 - i].fd, buffer, std::size_t(n)) != n;
      }
      if (ended) break;
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }

  int broker_port_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread acceptor_;
  // Guards silent_, relayed_, held_ and relays_ while the acceptor runs. The destructor reads
  // held_ and relays_ without it, after joining that thread.
  std::mutex mutex_;
  bool silent_ = false;
  // Atomic because the test thread polls it without taking the mutex.
  std::atomic<std::size_t> silent_accepts_{0};
  std::vector<int> relayed_;
  std::vector<int> held_;
  std::vector<std::thread> relays_;
};

// One broker source under test, running on the test runtime.
struct RunningSource {
  std::shared_ptr<AlertConsumer> consumer;
  ShutdownSender shutdown;
  std::unique_ptr<SeenEvents> events;
  // Not valid before the run loop is spawned and again after get(); stop() relies on this to skip
  // a source that never ran or has already ended.
  std::future<std::optional<Result<void, ErrorChain>>> done;
};

// Fixture for tests on the live broker. It keeps an admin connection apart from the sources under
// test, records each source and each queue name it may have used, and cleans both up even when a
// test returns early on a failed assertion.
class AlertConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(broker_url().empty());
    auto connected = runtime_.run(AmqpConnection::connect(broker_url()));
    ASSERT_TRUE(connected) << "the test broker is not reachable: " << connected.error();
    admin_ = std::move(connected).value();
  }

  void TearDown() override {
    // Sources go first: a running source whose queue is deleted sets it up again, which would undo
    // the cleanup.
    for (auto& source : sources_) stop(source);
    for (const auto& queue : queues_) {
      // A channel per queue, because AMQP closes a channel on an error and one failed delete would
      // then block the rest. Results are ignored, as not every recorded name was declared.
      auto channel = runtime_.run(admin_->open_channel());
      if (channel) static_cast<void>(runtime_.run((*channel)->queue_delete(queue)));
    }
  }

  // Sources log in as a user of their own, so tests can close that user's connections by name and
  // go on using admin_.
  std::string source_url() const {
    return broker_url_as(vantrelle::testing::kSourceUser, vantrelle::testing::kSourcePassword);
  }

  // Creates a source and starts its run loop; waits until it consumes.
  RunningSource& start(const std::string& name, std::string url,
                       std::string exchange = std::string(kExchange)) {
    auto created = runtime_.run(AlertConsumer::create(std::move(url), exchange, name, 10));
    EXPECT_TRUE(created) << (created ? "" : created.error().report());
    auto& source = sources_.emplace_back();
    // The entry is returned with a null consumer, which is why tests assert source.consumer before
    // they go on. Its future is not valid, so stop() passes over it.
    if (!created) return source;
    source.consumer = std::move(created).value();
    auto [sender, receiver] = make_alert_channel();
    source.events = std::make_unique<SeenEvents>(std::move(receiver));
    source.done =
        runtime_.spawn(source.consumer->run(std::move(sender), ShutdownReceiver(source.shutdown)));
    std::string base = fmt::format("{}.orvalen-{}", exchange, name);
    // Records every name the source might take, without asking which one it took. For base
    // "E.orvalen-n" these are "E.orvalen-n", "E.orvalen-n-1" and "E.orvalen-n-2", each also with
    // ".dlq", six in all.
    for (const char* suffix : {"", "-1", "-2"}) {
      queues_.push_back(base + suffix);
      queues_.push_back(base + suffix + ".dlq");
    }
    // This leaves one Connected event in the list; a test that waits for a reconnect has to call
    // clear() first.
    EXPECT_TRUE(source.events->wait_for_count<event::Connected>(1)) << log_.dump();
    return source;
  }

  // Sets the shutdown signal and waits for the source to end.
  void stop(RunningSource& source) {
    if (!source.done.valid()) return;
    source.shutdown.send(true);
    vantrelle::testing::TestRuntime::wait_or_abort(source.done, 30s);
    auto result = source.done.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result) << result->error().report();
  }

  std::unique_ptr<feed::AlertPublisher> publisher(std::string exchange = std::string(kExchange)) {
    auto connected = runtime_.run(feed::AlertPublisher::connect(broker_url(), std::move(exchange)));
    EXPECT_TRUE(connected) << connected.error();
    return connected ? std::move(connected).value() : nullptr;
  }

  void publish(feed::AlertPublisher& to, std::string body) {
    auto published = runtime_.run(to.publish(std::move(body)));
    ASSERT_TRUE(published) << published.error();
  }

  std::shared_ptr<vantrelle::common::amqp::AmqpChannel> admin_channel() {
    auto channel = runtime_.run(admin_->open_channel());
    EXPECT_TRUE(channel) << channel.error();
    return channel ? channel.value() : nullptr;
  }

  std::string queue_of(const std::string& name, std::string_view exchange = kExchange) {
    return fmt::format("{}.orvalen-{}", exchange, name);
  }

  // |n| is the number of matching lines in total, with those logged before the call included, so
  // waiting for a repeat of a line from start() takes 2.
  bool wait_for_log(std::string_view target, std::string_view part, std::size_t n = 1,
                    std::chrono::seconds limit = 40s) {
    return log_.wait_for(target, part, n, limit);
  }

  // The queue holds the arguments of a consumer queue (a redeclare with other
  // arguments would be refused).
  void expect_consumer_queue_arguments(const std::string& queue) {
    // Both times are in milliseconds: a message expires after 5 seconds in the queue, and the
    // queue itself after two minutes without use. A declare would create a missing queue, so
    // callers first wait for the log to show that the source has set it up again.
    auto redeclared =
        runtime_.run(admin_channel()->queue_declare(queue, {},
                                                    {{"x-dead-letter-exchange", std::string()},
                                                     {"x-dead-letter-routing-key", queue + ".dlq"},
                                                     {"x-message-ttl", std::int64_t{5000}},
                                                     {"x-expires", std::int64_t{120000}}}));
    EXPECT_TRUE(redeclared) << redeclared.error();
  }

  // Declared first and so destroyed last, after the members that use the broker. In the same way
  // runtime_ outlives admin_ and the sources that run on it.
  vantrelle::testing::BrokerLock lock_;
  vantrelle::testing::LogCapture log_;
  vantrelle::testing::TestRuntime runtime_;
  std::shared_ptr<AmqpConnection> admin_;
  // A list, because start() hands out references that must stay valid when a second source is
  // added; a vector could move its elements.
  std::list<RunningSource> sources_;
  std::vector<std::string> queues_;
};

// Needs no broker and so no fixture: an empty URL fails before any connection. The messages run
// from the outer context to the inner cause.
TEST(AlertConsumerCreateTest, EmptyUrlFailsToCreateThePool) {
  vantrelle::testing::TestRuntime runtime;
  auto created = runtime.run(AlertConsumer::create("", std::string(kExchange), "terminal", 10));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().messages(),
            (std::vector<std::string>{"Failed to create RabbitMQ pool",
                                      "RabbitMQ error: Failed to connect: invalid URL: empty"}));
}

TEST_F(AlertConsumerTest, AlertsAreSentAndAckedAndABadBodyIsDeadLettered) {
  std::string name = unique_name("t-flow");
  auto& source = start(name, source_url());
  ASSERT_TRUE(source.consumer);
  EXPECT_EQ(source.consumer->queue_name(), "orvalen-" + name);
  std::string queue = queue_of(name);
  EXPECT_TRUE(log_.has(spdlog::level::info, kSource, "Consuming from queue: " + queue));
  EXPECT_TRUE(log_.has(spdlog::level::info, kSource,
                       "Started periodic binding maintenance task (every 5 minutes)"));
  EXPECT_TRUE(
      log_.has(spdlog::level::info, kSource, "Connected to RabbitMQ, consuming from " + queue));

  auto feed = publisher();
  ASSERT_TRUE(feed);
  publish(*feed, feed::sample_evaluated_alert_json("AAPL"));
  publish(*feed, "this is not json");
  // The bad body sits between two good ones. Seeing MSFT shows that the source went on after the
  // reject, and the exact symbol list shows that the bad body produced no alert.
  publish(*feed, feed::sample_evaluated_alert_json("MSFT"));
  ASSERT_TRUE(source.events->wait_for_alert("MSFT")) << log_.dump();
  EXPECT_EQ(source.events->symbols(), (std::vector<std::string>{"AAPL", "MSFT"}));
  EXPECT_EQ(log_.count_containing(kSource, "Failed to parse evaluated alert: "), 1u) << log_.dump();
  EXPECT_EQ(log_.count_containing(kSource, "Failed to ack message"), 0u);

  // The bad body was rejected without requeue and went to the dead-letter queue;
  // nothing is left unacknowledged.
  std::optional<vantrelle::common::amqp::Delivery> dead;
  // Dead-lettering happens on the broker after the reject, so the queue is polled, up to 200 times
  // with 20 ms between tries.
  for (int i = 0; i < 200 && !dead; ++i) {
    auto got = runtime_.run(admin_channel()->basic_get(queue + ".dlq", true));
    ASSERT_TRUE(got) << got.error();
    if (*got)
      dead = std::move(**got);
    else
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->body, "this is not json");
  // Stopped before the count is read: message_count covers only messages ready for delivery, and
  // an unacknowledged one returns to that state when its channel closes.
  stop(source);
  // A passive declare only looks the queue up; it fails if the queue is missing instead of
  // creating an empty one.
  auto state = runtime_.run(admin_channel()->queue_declare(queue, {.passive = true}));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->message_count, 0u) << "every delivery was acknowledged or rejected";
  EXPECT_TRUE(log_.has(spdlog::level::info, kSource, "Shutdown signal received"));
}

TEST_F(AlertConsumerTest, SecondTerminalTakesTheNextCandidateAndBothGetEveryAlert) {
  std::string name = unique_name("t-two");
  auto& first = start(name, source_url());
  // Same name on purpose: the first source holds the plain queue, so this one moves on to the "-1"
  // name. Each queue gets its own copy of an alert, where two consumers on one queue would share
  // them out.
  auto& second = start(name, source_url());
  ASSERT_TRUE(first.consumer && second.consumer);
  EXPECT_TRUE(
      log_.has(spdlog::level::info, kSource, "Consuming from queue: " + queue_of(name) + "-1"));
  auto feed = publisher();
  publish(*feed, feed::sample_evaluated_alert_json("TWO"));
  EXPECT_TRUE(first.events->wait_for_alert("TWO"));
  EXPECT_TRUE(second.events->wait_for_alert("TWO"));
}

TEST_F(AlertConsumerTest, ClosedConnectionIsReconnectedAndAlertsFlowAgain) {
  std::string name = unique_name("t-reconnect");
  auto& source = start(name, source_url());
  ASSERT_TRUE(source.consumer);
  // Drops the Connected event from start(), so the wait below can only be met by the reconnect.
  source.events->clear();
  ASSERT_TRUE(
      rabbitmqctl({"close_all_user_connections", std::string(vantrelle::testing::kSourceUser),
                   "test closes the connection"}));
  ASSERT_TRUE(source.events->wait_for_count<event::Connected>(1)) << log_.dump();
  EXPECT_EQ(log_.count_containing(kSource, "Consumer error: "), 1u) << log_.dump();
  EXPECT_EQ(source.events->count<event::Error>(), 1u);
  EXPECT_EQ(source.events->count<event::Disconnected>(), 1u);
  EXPECT_EQ(log_.count(kSource, "Reconnecting to RabbitMQ..."), 1u);
  EXPECT_EQ(log_.count(kLibrary, "RabbitMQ connection is dead, attempting to reconnect..."), 1u);
  EXPECT_EQ(log_.count(kLibrary, "Successfully reconnected to RabbitMQ!"), 1u);
  // The queue is chosen once per run: a reconnect neither searches nor declares.
  EXPECT_EQ(log_.count_containing(kSource, "Consuming from queue: "), 1u);

  auto feed = publisher();
  publish(*feed, feed::sample_evaluated_alert_json("BACK"));
  EXPECT_TRUE(source.events->wait_for_alert("BACK"));
}

TEST_F(AlertConsumerTest, BrokerRestartRecoversTheQueueWithItsArgumentsAndBinding) {
  std::string name = unique_name("t-restart");
  auto& source = start(name, source_url());
  ASSERT_TRUE(source.consumer);
  std::string queue = queue_of(name);
  // Stopping the broker application ends every connection, the admin one included.
  ASSERT_TRUE(rabbitmqctl({"stop_app"}));
  ASSERT_TRUE(rabbitmqctl({"start_app"}));
  // Non-durable queues do not survive the restart: the source sets one up again.
  ASSERT_TRUE(wait_for_log(kSource, "Consuming from queue: " + queue, 2, 60s)) << log_.dump();
  EXPECT_TRUE(log_.has(
      spdlog::level::warn, kSource,
      fmt::format("Queue {} no longer exists, setting up the consumer queue again", queue)));
  ASSERT_TRUE(wait_for_log(kSource, "Connected to RabbitMQ, consuming from " + queue, 2));
  // The queue was set up twice but the maintenance task is started once per run.
  EXPECT_EQ(log_.count(kSource, "Started periodic binding maintenance task (every 5 minutes)"), 1u);

  auto reconnected = runtime_.run(AmqpConnection::connect(broker_url()));
  ASSERT_TRUE(reconnected);
  // The restart broke the old admin connection; the argument check below and TearDown both need a
  // live one.
  admin_ = std::move(reconnected).value();
  expect_consumer_queue_arguments(queue);
  auto feed = publisher();
  publish(*feed, feed::sample_evaluated_alert_json("RESTART"));
  EXPECT_TRUE(source.events->wait_for_alert("RESTART")) << log_.dump();
}

TEST_F(AlertConsumerTest, QueueDeletedWhileDisconnectedIsRecovered) {
  std::string name = unique_name("t-gone");
  auto& source = start(name, source_url());
  ASSERT_TRUE(source.consumer);
  std::string queue = queue_of(name);
  ASSERT_TRUE(
      rabbitmqctl({"close_all_user_connections", std::string(vantrelle::testing::kSourceUser),
                   "test closes the connection"}));
  // Has to reach the broker before the source reconnects. Later, the source would be attached
  // again and this would become the case of the next test.
  ASSERT_TRUE(runtime_.run(admin_channel()->queue_delete(queue)));
  // Two lines: the first comes from start(), the second from the renewed setup.
  ASSERT_TRUE(wait_for_log(kSource, "Consuming from queue: " + queue, 2)) << log_.dump();
  ASSERT_TRUE(wait_for_log(kSource, "Connected to RabbitMQ, consuming from " + queue, 2));
  expect_consumer_queue_arguments(queue);
  auto feed = publisher();
  publish(*feed, feed::sample_evaluated_alert_json("GONE"));
  EXPECT_TRUE(source.events->wait_for_alert("GONE"));
}

TEST_F(AlertConsumerTest, QueueDeletedWhileAttachedEndsTheStreamAndIsRecovered) {
  std::string name = unique_name("t-cancel");
  auto& source = start(name, source_url());
  ASSERT_TRUE(source.consumer);
  std::string queue = queue_of(name);
  source.events->clear();
  // The source's connection stays up here. The broker cancels the consumer of a deleted queue,
  // which the source sees as the end of its stream and not as a connection error.
  ASSERT_TRUE(runtime_.run(admin_channel()->queue_delete(queue)));
  ASSERT_TRUE(wait_for_log(kSource, "Consumer stream ended")) << log_.dump();
  EXPECT_TRUE(log_.has(spdlog::level::warn, kSource, "Consumer stream ended"));
  ASSERT_TRUE(source.events->wait_for_count<event::Connected>(1)) << log_.dump();
  EXPECT_EQ(source.events->count<event::Disconnected>(), 1u);
  EXPECT_EQ(log_.count(kSource, "Consuming from queue: " + queue), 2u);
  auto feed = publisher();
  publish(*feed, feed::sample_evaluated_alert_json("CANCEL"));
  EXPECT_TRUE(source.events->wait_for_alert("CANCEL"));
}

TEST_F(AlertConsumerTest, RefusedLoginIsRetriedEveryFewSecondsWithoutRedeclaring) {
  std::string name = unique_name("t-refused");
  auto& source = start(name, broker_url_as(vantrelle::testing::kPasswordUser,
                                           vantrelle::testing::kPasswordUserPassword));
  ASSERT_TRUE(source.consumer);
  // Changed only after start() has logged in. An open connection outlives a password change, so
  // the connections are closed below to force a new login.
  vantrelle::testing::PasswordChange changed(std::string(vantrelle::testing::kPasswordUser),
                                             std::string(vantrelle::testing::kPasswordUserPassword),
                                             "changed");
  ASSERT_TRUE(changed.ok());
  // Removes the lines of the first setup, so the zero counts at the end speak for the retries
  // alone.
  log_.clear();
  source.events->clear();
  ASSERT_TRUE(
      rabbitmqctl({"close_all_user_connections", std::string(vantrelle::testing::kPasswordUser),
                   "test closes the connection"}));
  ASSERT_TRUE(wait_for_log(kSource, "Failed to connect consumer: ", 2)) << log_.dump();
  // One line per failed attempt: the pause after the second failure keeps a third from starting
  // before this check.
  EXPECT_EQ(log_.count(kSource, "Reconnecting to RabbitMQ..."), 2u);
  for (const auto& error : source.events->errors()) {
    // The loss of the open connection is also reported as an error, with another text, so only
    // login failures are compared.
    if (error.find("ACCESS_REFUSED") == std::string::npos) continue;
    EXPECT_TRUE(
        error.starts_with("RabbitMQ error: Failed to reconnect to RabbitMQ: ACCESS_REFUSED"))
        << error;
  }
  for (const auto& line : log_.lines()) {
    if (line.message.starts_with("Failed to connect consumer: ")) {
      EXPECT_EQ(line.level, spdlog::level::err);
      EXPECT_NE(line.message.find("ACCESS_REFUSED"), std::string::npos) << line.message;
    }
  }
  EXPECT_EQ(log_.count_containing(kSource, "Consuming from queue"), 0u);
  EXPECT_EQ(log_.count_containing(kLibrary, "Declared"), 0u);

  // Stopped during the pause: no further attempt.
  stop(source);
  EXPECT_EQ(log_.count(kSource, "Reconnecting to RabbitMQ..."), 2u);
}

// The pool's reconnect inside the consumer start waits for a broker that does
// not answer (the library's 12 s handshake timeout); a stop must not.
TEST_F(AlertConsumerTest, StopDuringAReconnectToAHangingBrokerEndsAtOnce) {
  std::string direct = source_url();
  auto colon = direct.rfind(':');
  auto slash = direct.find('/', colon);
  SilencingRelay relay(std::stoi(direct.substr(colon + 1, slash - colon - 1)));
  std::string relayed =
      direct.substr(0, colon + 1) + std::to_string(relay.port()) + direct.substr(slash);
  std::string name = unique_name("t-hanging");
  auto& source = start(name, relayed);
  ASSERT_TRUE(source.consumer);

  relay.silence();
  ASSERT_TRUE(wait_for_log(kLibrary, "RabbitMQ connection is dead, attempting to reconnect..."))
      << log_.dump();
  // The log line comes before the connection attempt reaches the relay. Waiting for a silent
  // accept makes sure that the stop falls within the handshake.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (relay.silent_accepts() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(relay.silent_accepts(), 0u) << "no reconnect reached the silent relay";

  source.shutdown.send(true);
  // Six seconds is half the 12 s handshake timeout, so running into that timeout cannot pass for a
  // prompt stop.
  ASSERT_EQ(source.done.wait_for(6s), std::future_status::ready) << "still waiting for the broker";
  auto result = source.done.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  EXPECT_TRUE(log_.has(spdlog::level::info, kSource, "Shutdown signal received")) << log_.dump();
}

TEST_F(AlertConsumerTest, BindingMaintenanceRecreatesADeletedExchange) {
  std::string exchange = "vantrelle.scanner";
  std::string name = unique_name("t-exchange");
  auto& source = start(name, source_url(), exchange);
  ASSERT_TRUE(source.consumer);
  std::string queue = queue_of(name, exchange);
  // Deleting an exchange removes its bindings, while the queue and its consumer stay. The source
  // therefore sees no error, and only binding maintenance can bring the alerts back.
  ASSERT_TRUE(runtime_.run(admin_channel()->exchange_delete(exchange)));

  // A maintenance task checks at once when it starts; this one belongs to a
  // second consumer object on the same queue.
  auto other = runtime_.run(AlertConsumer::create(source_url(), exchange, name, 10));
  ASSERT_TRUE(other);
  (*other)->start_binding_maintenance(queue);
  ASSERT_TRUE(wait_for_log(
      kLibrary, fmt::format("Re-established binding: queue {} -> exchange {}", queue, exchange)))
      << log_.dump();
  EXPECT_TRUE(
      log_.has(spdlog::level::info, kLibrary,
               fmt::format("Exchange {} not found while binding queue {}, re-creating exchange",
                           exchange, queue)));
  // Published only after the binding is back: an exchange keeps no messages for a queue that is
  // bound later.
  auto feed = publisher(exchange);
  publish(*feed, feed::sample_evaluated_alert_json("BOUND"));
  EXPECT_TRUE(source.events->wait_for_alert("BOUND"));
}

}  // namespace
}  // namespace orvalen::core

/*
 * Runs the pool against a live broker: creation and slot rotation, channels from a healthy
 * connection, a rejected URL, and recovery after the broker drops the connection. The recovery
 * tests keep a probe channel from the pool, have the broker close that user's connections, and
 * call the pool again only once the probe reads as closed. Results are judged by the returned
 * channels and by exact counts of captured log lines, which show how often the pool reconnected or
 * refilled a slot.
 */
#include <future>
#include <vector>

#include "pool_fixture.h"

namespace vantrelle::common::testing {
namespace {

using vantrelle::testing::broker_url_as;
using vantrelle::testing::kPasswordUser;
using vantrelle::testing::kPasswordUserPassword;
using vantrelle::testing::kSourceUser;
using vantrelle::testing::rabbitmqctl;

class PoolTest : public PoolFixture {
 protected:
  // Closes every connection of |user| on the broker and waits until |probe|, a
  // channel of the pool's connection, has seen it.
  void close_connections_of(std::string_view user, const ChannelHandle& probe) {
    ASSERT_TRUE(rabbitmqctl({"close_all_user_connections", std::string(user), "test"}));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The client learns of the close some time after the command returns. Without this wait, the
    // next get_channel() could still find the old connection open and no reconnection would be
    // exercised.
    while (probe->is_open() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(probe->is_open()) << "the pool's connection was not closed";
  }
};

TEST_F(PoolTest, CreationLogsTheMaskedUrlAndSlotsAreVisitedInTurn) {
  auto pool = make_pool(source_url(), 3);
  ASSERT_TRUE(pool);
  std::string masked = source_url();
  // The 15 characters replaced are the password with its leading colon and trailing at sign, so
  // user and host must still appear in the logged URL.
  masked.replace(masked.find(":source-secret@"), 15, ":****@");
  EXPECT_TRUE(log_.has(spdlog::level::info, kLibrary, "Connecting to RabbitMQ: " + masked))
      << log_.dump();
  EXPECT_TRUE(log_.has(spdlog::level::info, kLibrary, "Connected to RabbitMQ"));
  EXPECT_EQ(log_.count_containing(kLibrary, "source-secret"), 0u);

  std::vector<std::size_t> visited;
  for (int i = 0; i < 7; ++i) visited.push_back(pool->next_channel_index());
  // Seven calls over three slots wrap twice and end on slot 0 again.
  EXPECT_EQ(visited, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2, 0}));
}

TEST_F(PoolTest, HealthyPoolHandsOutFreshChannelsAndKeepsItsSlots) {
  auto pool = make_pool(source_url(), 1);
  ASSERT_TRUE(pool);
  // The slot holds channel 1, the first opened on the connection.
  auto first = runtime_.run(pool->get_channel());
  auto second = runtime_.run(pool->get_channel());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE((*first)->is_open());
  EXPECT_TRUE((*second)->is_open());
  // An id other than 1 shows that the caller got a channel of its own and not the one kept in the
  // slot.
  EXPECT_NE((*first)->id(), 1);
  EXPECT_NE((*second)->id(), 1);
  EXPECT_NE((*first)->id(), (*second)->id());
  EXPECT_EQ(log_.count(kLibrary, "Replaced closed channel in pool slot 0 with new channel"), 0u);
  EXPECT_EQ(pool->next_channel_index(), 0u);
}

TEST_F(PoolTest, EmptyUrlFailsToConnect) {
  // Calls create() directly because make_pool() records a test failure when creation fails.
  auto created = runtime_.run(RabbitMQPool::create(PoolSettings{"", 1}));
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().is<agent_error::RabbitMQError>());
  EXPECT_EQ(created.error().to_string(), "RabbitMQ error: Failed to connect: invalid URL: empty");
}

TEST_F(PoolTest, SeveralTasksOnADeadConnectionReconnectOnce) {
  auto pool = make_pool(source_url(), 1);
  ASSERT_TRUE(pool);
  auto probe = runtime_.run(pool->get_channel());
  ASSERT_TRUE(probe);
  close_connections_of(kSourceUser, *probe);

  std::vector<std::future<std::optional<AgentResult<ChannelHandle>>>> tasks;
  // All four tasks are spawned before any is waited for, so they can meet the dead connection
  // together.
  for (int i = 0; i < 4; ++i) tasks.push_back(runtime_.spawn(pool->get_channel()));
  for (auto& task : tasks) {
    vantrelle::testing::TestRuntime::wait_or_abort(task, std::chrono::seconds(30));
    auto channel = *task.get();
    ASSERT_TRUE(channel) << channel.error().to_string();
    EXPECT_TRUE((*channel)->is_open());
  }
  EXPECT_EQ(log_.count(kLibrary, "RabbitMQ connection is dead, attempting to reconnect..."), 1u)
      << log_.dump();
  EXPECT_EQ(log_.count(kLibrary, "Successfully reconnected to RabbitMQ!"), 1u);
  // One slot refill for four callers: the other three got their channels without replacing it
  // again.
  EXPECT_EQ(log_.count(kLibrary, "Replaced closed channel in pool slot 0 with new channel"), 1u);
}

TEST_F(PoolTest, FailedReconnectionIsReportedAndRetriedByTheNextCall) {
  std::string password_url = broker_url_as(kPasswordUser, kPasswordUserPassword);
  auto pool = make_pool(password_url, 1);
  ASSERT_TRUE(pool);
  auto probe = runtime_.run(pool->get_channel());
  ASSERT_TRUE(probe);
  // Held in an optional so that the change can be ended in mid-test by reset().
  std::optional<vantrelle::testing::PasswordChange> changed;
  changed.emplace(std::string(kPasswordUser), std::string(kPasswordUserPassword), "changed");
  ASSERT_TRUE(changed->ok());
  // The password changes first, so the reconnection that follows this close is refused.
  close_connections_of(kPasswordUser, *probe);

  for (int call = 1; call <= 2; ++call) {
    auto channel = runtime_.run(pool->get_channel());
    ASSERT_FALSE(channel);
    EXPECT_TRUE(channel.error().to_string().starts_with(
        "RabbitMQ error: Failed to create replacement channel for slot 0: RabbitMQ error: Failed "
        "to reconnect to RabbitMQ: ACCESS_REFUSED - Login was refused"))
        << channel.error().to_string();
    // The count is cumulative, 1 after the first call and 2 after the second, so a failed attempt
    // is not remembered in place of a new one.
    EXPECT_EQ(log_.count(kLibrary, "RabbitMQ connection is dead, attempting to reconnect..."),
              static_cast<std::size_t>(call));
  }

  // The pool still uses its first URL, so the next call can log in only with the old password back
  // in force.
  changed.reset();
  auto channel = runtime_.run(pool->get_channel());
  ASSERT_TRUE(channel) << channel.error().to_string();
  EXPECT_TRUE((*channel)->is_open());
  // Still one after three calls, as the two failed ones replaced nothing.
  EXPECT_EQ(log_.count(kLibrary, "Replaced closed channel in pool slot 0 with new channel"), 1u);
}

}  // namespace
}  // namespace vantrelle::common::testing

#include "rabbitmq/broker_nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrelle::common {
namespace {

struct RotationCase {
  std::string description;
  std::vector<std::string> failover;
  // The node of the first attempt, then of each one after a failure or a loss.
  std::vector<std::string> attempts;
  // Runs parallel to attempts and needs the same length. The number counts from 1, and the total
  // is the failover list plus the first node.
  std::vector<std::string> positions;
};

class BrokerNodesTest : public ::testing::TestWithParam<RotationCase> {};

TEST_P(BrokerNodesTest, EachAttemptGoesToTheNextNodeRoundRobin) {
  BrokerNodes nodes("amqp://a", GetParam().failover);
  EXPECT_EQ(nodes.has_failover(), !GetParam().failover.empty());
  std::vector<std::string> attempts;
  std::vector<std::string> positions;
  for (std::size_t i = 0; i < GetParam().attempts.size(); ++i) {
    // The first attempt uses the starting node, so advance() comes only before later ones. With
    // three nodes, five attempts take four advances and give a, b, c, a, b.
    if (i > 0) nodes.advance();
    attempts.push_back(nodes.url());
    positions.push_back(nodes.position());
  }
  EXPECT_EQ(attempts, GetParam().attempts);
  EXPECT_EQ(positions, GetParam().positions);
}

// Every case makes more attempts than it has nodes, so the return to the first node is seen. For
// the repeated URL only the position text shows that the turn moved on.
INSTANTIATE_TEST_SUITE_P(
    Lists, BrokerNodesTest,
    ::testing::Values(RotationCase{"SingleNodeStaysPut",
                                   {},
                                   {"amqp://a", "amqp://a", "amqp://a"},
                                   {"node 1 of 1", "node 1 of 1", "node 1 of 1"}},
                      RotationCase{"TwoNodesAlternate",
                                   {"amqp://b"},
                                   {"amqp://a", "amqp://b", "amqp://a", "amqp://b"},
                                   {"node 1 of 2", "node 2 of 2", "node 1 of 2", "node 2 of 2"}},
                      RotationCase{"ThreeNodesWrapAround",
                                   {"amqp://b", "amqp://c"},
                                   {"amqp://a", "amqp://b", "amqp://c", "amqp://a", "amqp://b"},
                                   {"node 1 of 3", "node 2 of 3", "node 3 of 3", "node 1 of 3",
                                    "node 2 of 3"}},
                      // The same URL twice is two entries: the list is taken as written.
                      RotationCase{"RepeatedUrlKeepsItsTurns",
                                   {"amqp://a"},
                                   {"amqp://a", "amqp://a", "amqp://a"},
                                   {"node 1 of 2", "node 2 of 2", "node 1 of 2"}}),
    [](const auto& info) { return info.param.description; });

}  // namespace
}  // namespace vantrelle::common

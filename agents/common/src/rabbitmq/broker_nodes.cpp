#include "rabbitmq/broker_nodes.h"

#include <fmt/format.h>

namespace vantrelle::common {

BrokerNodes::BrokerNodes(std::string first, std::vector<std::string> failover) {
  urls_.reserve(failover.size() + 1);
  urls_.push_back(std::move(first));
  for (auto& url : failover) urls_.push_back(std::move(url));
}

std::string BrokerNodes::position() const {
  return fmt::format("node {} of {}", current_ + 1, urls_.size());
}

}  // namespace vantrelle::common

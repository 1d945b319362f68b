#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vantrelle::common {

// The broker nodes a pool connects to: the first URL, then each failover URL,
// and round again. Each attempt goes to one node; the one after a failed
// attempt or a lost connection is the next in the list.
class BrokerNodes {
 public:
  BrokerNodes(std::string first, std::vector<std::string> failover);

  std::size_t size() const { return urls_.size(); }
  bool has_failover() const { return urls_.size() > 1; }

  // The node of the latest attempt (the first one before any).
  const std::string& url() const { return urls_[current_]; }
  // "node 2 of 3", for the log and for errors; never the URL itself.
  std::string position() const;
  // " node 2 of 3" to follow "RabbitMQ" in a log line or error, or nothing without
  // failover URLs, so that a single broker's texts stay as they are.
  std::string suffix() const { return has_failover() ? " " + position() : std::string(); }

  // Moves to the node the next attempt goes to.
  void advance() { current_ = (current_ + 1) % urls_.size(); }

 private:
  std::vector<std::string> urls_;
  std::size_t current_ = 0;
};

}  // namespace vantrelle::common

#pragma once

// The real orvalen-feed binary as a child process with its output piped back.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/piped_process.h"

namespace orvalen::feed::testing_support {

inline const std::string kFeedBinary = std::string(ORVALEN_BINARY_DIR) + "/orvalen-feed";
inline const std::string kSampleData =
    std::string(ORVALEN_SOURCE_DIR) + "/tools/orvalen-feed/data/sample-alerts.jsonl";

class FeedProcess : public orvalen::testing_support::PipedProcess {
 public:
  explicit FeedProcess(const std::vector<std::string>& args) : PipedProcess(with_binary(args)) {}

  // The address of the "ready <address>" line, or nullopt when the feed ends first or
  // |limit| passes.
  std::optional<std::string> wait_ready(std::chrono::milliseconds limit) {
    auto line = first_line(limit);
    if (!line || line->rfind("ready ", 0) != 0) return std::nullopt;
    return line->substr(6);
  }

 private:
  static std::vector<std::string> with_binary(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kFeedBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

}  // namespace orvalen::feed::testing_support

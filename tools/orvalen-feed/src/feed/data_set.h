#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "feed/feed_item.h"
#include "types/result.h"

// Data sets are JSON lines. A line whose object has a top-level "type" key (or that is
// an array) is a server message envelope sent as it is; any other line is an
// EvaluatedAlert body. Blank lines are skipped. Every line is checked with the same
// readers the terminal uses.
namespace orvalen::feed {

class LineReader {
 public:
  LineReader();
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads the record of one line into |item|, or says why it is not one.
  Result<void, std::string> read(std::string_view line, FeedItem& item);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Every record of |path|, in order. Errors read "<path>:<line>: <reason>", or
// "<path>: <reason>" for the file as a whole (unreadable, no records).
Result<std::vector<FeedItem>, std::string> load_data_set(const std::filesystem::path& path);

// One line per record, in the format load_data_set reads.
std::string data_set_line(const FeedItem& item);

}  // namespace orvalen::feed

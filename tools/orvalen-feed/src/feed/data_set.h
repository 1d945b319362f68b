#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/feed_item.h"
#include "types/result.h"

// Data sets are JSON lines. A line whose object has a top-level "type" key (or that is
// an array) is a server message envelope sent as it is; any other line is an
// EvaluatedAlert body. Blank lines are skipped. Every line is checked with the same
// readers the terminal uses. A line may carry a top-level "received" time (the
// terminal's journal writes one on every line): when the record arrived there.
namespace orvalen::feed {

// One line of a data set: the record, and when it was received if the line says.
struct DataRecord {
  FeedItem item;
  std::optional<UtcTime> received;
};

class LineReader {
 public:
  LineReader();
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads the record of one line into |record|, or says why it is not one.
  Result<void, std::string> read(std::string_view line, DataRecord& record);
  // The same, keeping the record alone.
  Result<void, std::string> read(std::string_view line, FeedItem& item);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct DataSet {
  std::vector<DataRecord> records;
  // The number of a journal's last line that a crash cut short: left out, not an error.
  // Only a last line without its newline, after lines with received times, counts.
  std::optional<std::size_t> torn_line;
};

// Every line of |path|, in order. Errors read "<path>:<line>: <reason>", or
// "<path>: <reason>" for the file as a whole (unreadable, no records).
Result<DataSet, std::string> load_records(const std::filesystem::path& path);
// The records of load_records without their received times.
Result<std::vector<FeedItem>, std::string> load_data_set(const std::filesystem::path& path);

// One line per record, in the format load_data_set reads.
std::string data_set_line(const FeedItem& item);
// The same with the record's received time, when it has one, as the journal writes it.
std::string data_set_line(const DataRecord& record);

// "2027-01-03T14:30:00.123456Z": UTC, to the microsecond (finer digits are cut).
std::string received_text(UtcTime instant);

}  // namespace orvalen::feed

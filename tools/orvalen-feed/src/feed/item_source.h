#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "feed/data_set.h"
#include "feed/feed_item.h"
#include "feed/generator.h"

namespace orvalen::feed {

// The records to send, in order: a loaded data set (once, or over and over) or an
// endless generated stream, keeping only those |keep| accepts.
//
// A data set is paced by one clock: the received times when any of its lines has one
// (a journal), else the records' own times. The two are never mixed, so a line without
// a received time in a journal follows the one before at once.
class ItemSource {
 public:
  using Filter = std::function<bool(const FeedItem&)>;

  static ItemSource from_data(std::vector<DataRecord> records, bool loop, const Filter& keep);
  static ItemSource from_data(std::vector<FeedItem> items, bool loop, const Filter& keep);
  static ItemSource generated(std::uint64_t seed, UtcTime start, Filter keep);

  struct Next {
    FeedItem item;
    bool first_of_pass = false;        // the first record of a later pass over the data set
    std::optional<UtcTime> received;   // as the line gave it
    std::optional<UtcTime> pace_time;  // the time a replay keeps the gaps of
  };
  // The next record, or nullopt once the data set is done.
  std::optional<Next> next();

  // Records of the data set left out by the filter (0 for a generated stream).
  std::size_t left_out() const { return left_out_; }
  // Records that will be sent in one pass over the data set.
  std::size_t size() const { return items_.size(); }
  // Whether a replay follows the received times rather than the records' own.
  bool paced_by_received() const { return by_received_; }

 private:
  ItemSource() = default;

  std::vector<DataRecord> items_;
  bool by_received_ = false;
  std::size_t index_ = 0;
  bool loop_ = false;
  std::size_t left_out_ = 0;
  std::unique_ptr<AlertGenerator> generator_;
  Filter keep_;
};

}  // namespace orvalen::feed

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "feed/feed_item.h"
#include "feed/generator.h"

namespace orvalen::feed {

// The records to send, in order: a loaded data set (once, or over and over) or an
// endless generated stream, keeping only those |keep| accepts.
class ItemSource {
 public:
  using Filter = std::function<bool(const FeedItem&)>;

  static ItemSource from_data(std::vector<FeedItem> items, bool loop, const Filter& keep);
  static ItemSource generated(std::uint64_t seed, UtcTime start, Filter keep);

  struct Next {
    FeedItem item;
    bool first_of_pass = false;  // the first record of a later pass over the data set
  };
  // The next record, or nullopt once the data set is done.
  std::optional<Next> next();

  // Records of the data set left out by the filter (0 for a generated stream).
  std::size_t left_out() const { return left_out_; }
  // Records that will be sent in one pass over the data set.
  std::size_t size() const { return items_.size(); }

 private:
  ItemSource() = default;

  std::vector<FeedItem> items_;
  std::size_t index_ = 0;
  bool loop_ = false;
  std::size_t left_out_ = 0;
  std::unique_ptr<AlertGenerator> generator_;
  Filter keep_;
};

}  // namespace orvalen::feed

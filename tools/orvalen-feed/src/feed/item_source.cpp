/*
 * Hands out feed items one at a time, either from a vector filtered once on loading or from a
 * generator filtered on each next() call; a set generator_ selects the second path.
 */
#include "feed/item_source.h"

namespace orvalen::feed {

ItemSource ItemSource::from_data(std::vector<FeedItem> items, bool loop, const Filter& keep) {
  ItemSource source;
  source.loop_ = loop;
  for (auto& item : items) {
    if (keep(item)) {
      source.items_.push_back(std::move(item));
    } else {
      ++source.left_out_;
    }
  }
  return source;
}

ItemSource ItemSource::generated(std::uint64_t seed, UtcTime start, Filter keep) {
  ItemSource source;
  source.generator_ = std::make_unique<AlertGenerator>(seed, start);
  source.keep_ = std::move(keep);
  return source;
}

std::optional<ItemSource::Next> ItemSource::next() {
  if (generator_) {
    for (;;) {
      FeedItem item = generator_->next();
      if (keep_(item)) return Next{std::move(item), false};
    }
  }
  // Without this check a looping source with no accepted records would rewind and index into an
  // empty vector.
  if (items_.empty()) return std::nullopt;
  bool first_of_pass = false;
  // The rewind waits for the call after the last record, so two looping records give first_of_pass
  // as false, false, true, false.
  if (index_ == items_.size()) {
    if (!loop_) return std::nullopt;
    index_ = 0;
    first_of_pass = true;
  }
  // A data set that is sent once gives its records away; a looping one copies them.
  if (!loop_) return Next{std::move(items_[index_++]), false};
  return Next{items_[index_++], first_of_pass};
}

}  // namespace orvalen::feed

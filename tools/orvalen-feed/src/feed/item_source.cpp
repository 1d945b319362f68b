/*
 * Hands out records one at a time from either a loaded list or a generator. The factories fix the
 * mode: next() draws from the generator if there is one, else walks items_ with index_. The filter
 * runs once up front for a data set, but on each draw for a generated stream.
 */
#include "feed/item_source.h"

#include <algorithm>

namespace orvalen::feed {

ItemSource ItemSource::from_data(std::vector<DataRecord> records, bool loop, const Filter& keep) {
  ItemSource source;
  source.loop_ = loop;
  // Decided on the whole file: what is left out does not change the clock.
  source.by_received_ = std::any_of(records.begin(), records.end(),
                                    [](const DataRecord& record) { return record.received; });
  for (auto& record : records) {
    if (keep(record.item)) {
      source.items_.push_back(std::move(record));
    } else {
      ++source.left_out_;
    }
  }
  return source;
}

ItemSource ItemSource::from_data(std::vector<FeedItem> items, bool loop, const Filter& keep) {
  std::vector<DataRecord> records;
  records.reserve(items.size());
  for (auto& item : items) records.push_back({std::move(item), std::nullopt});
  return from_data(std::move(records), loop, keep);
}

ItemSource ItemSource::generated(std::uint64_t seed, UtcTime start, Filter keep) {
  ItemSource source;
  source.generator_ = std::make_unique<AlertGenerator>(seed, start);
  source.keep_ = std::move(keep);
  return source;
}

std::optional<ItemSource::Next> ItemSource::next() {
  if (generator_) {
    // Ends only on an accepted record, so the filter must accept something the generator makes.
    for (;;) {
      FeedItem item = generator_->next();
      if (keep_(item)) {
        const auto when = record_time(item);
        return Next{std::move(item), false, std::nullopt, when};
      }
    }
  }
  // Must come before the wrap below: a looping source with no items would otherwise go back to
  // index 0 and read past the end.
  if (items_.empty()) return std::nullopt;
  bool first_of_pass = false;
  if (index_ == items_.size()) {
    if (!loop_) return std::nullopt;
    index_ = 0;
    // Set only on a wrap, never for the very first record: two looping records give false, false,
    // true, false.
    first_of_pass = true;
  }
  DataRecord& record = items_[index_++];
  const auto when = by_received_ ? record.received : record_time(record.item);
  // A data set that is sent once gives its records away; a looping one copies them.
  if (!loop_) return Next{std::move(record.item), false, record.received, when};
  return Next{record.item, first_of_pass, record.received, when};
}

}  // namespace orvalen::feed

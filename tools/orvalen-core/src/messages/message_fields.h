/*
 * Binds JSON keys to struct members at compile time, so that one generic reader can fill the
 * message structs. The envelope constants name the two keys and the accepted type names, and each
 * Fields specialization lists the keys of one struct together with whether a key may be missing.
 * The decoder builds its record descriptions from these tables, so a change of key or member here
 * changes what it accepts.
 */
#pragma once

// The JSON fields of the alert services' messages, in the order the services write them.

#include <array>
#include <string_view>

#include "messages/alert_row.h"
#include "messages/news_context.h"
#include "messages/server_message.h"
#include "types/json_fields.h"

namespace orvalen::core {

// {"type": name, "data": content}; the names in the order of ServerMessage's alternatives.
inline constexpr std::string_view kMessageTag = "type";
// Holds the key under which the payload object sits, beside the type name rather than inside it.
inline constexpr std::string_view kMessageContent = "data";
// The position is the link to the variant: index 0, "Alert", belongs to AlertRowWrapper and index
// 3, "Ping", to PingMessage. The decoder's table picks names by these indices, so a new name goes
// at the position of its alternative.
inline constexpr std::array<std::string_view, 4> kMessageNames = {"Alert", "NewsContext", "Status",
                                                                  "Ping"};
// Compares the number of names with the number of alternatives; their order still has to be kept
// by hand.
static_assert(kMessageNames.size() == std::variant_size_v<ServerMessage>);

}  // namespace orvalen::core

namespace orvalen::json {

// Members of type std::optional use optional. The two lists and the flag marked with_default have
// no empty state of their own, so they are declared apart from both other kinds; reasoning is a
// list too, yet it is required.
template <>
struct Fields<core::AlertRow> {
  using R = core::AlertRow;
  static constexpr auto all = fields(
      required<&R::timestamp>("timestamp"), optional<&R::bar_timestamp>("bar_timestamp"),
      required<&R::symbol>("symbol"), required<&R::alert_type>("alert_type"),
      required<&R::alert_type_code>("alert_type_code"),
      required<&R::alert_type_display>("alert_type_display"), required<&R::price>("price"),
      required<&R::move_amount>("move_amount"), required<&R::move_percent>("move_percent"),
      required<&R::volume>("volume"), required<&R::volume_display>("volume_display"),
      required<&R::volume_ratio>("volume_ratio"), required<&R::tier>("tier"),
      required<&R::tier_display>("tier_display"), required<&R::details>("details"),
      optional<&R::country>("country"), optional<&R::float_display>("float_display"),
      optional<&R::float_shares>("float_shares"), optional<&R::short_percent>("short_percent"),
      optional<&R::reverse_split_date>("reverse_split_date"),
      optional<&R::market_cap_display>("market_cap_display"),
      optional<&R::company_name>("company_name"), optional<&R::sector>("sector"),
      optional<&R::industry>("industry"), optional<&R::data_source>("data_source"),
      required<&R::recommendation>("recommendation"),
      required<&R::confidence_score>("confidence_score"),
      optional<&R::historical_win_rate>("historical_win_rate"),
      optional<&R::sample_size>("sample_size"), required<&R::reasoning>("reasoning"),
      with_default<&R::reversal_signals>("reversal_signals"),
      with_default<&R::breaking_news_keywords>("breaking_news_keywords"),
      with_default<&R::has_breaking_news>("has_breaking_news"),
      optional<&R::news_sentiment>("news_sentiment"),
      optional<&R::latest_news_ts>("latest_news_ts"), optional<&R::news_headline>("news_headline"),
      optional<&R::subscription_type>("subscription_type"),
      optional<&R::break_count>("break_count"),
      optional<&R::acceleration_ratio>("acceleration_ratio"),
      optional<&R::break_velocity>("break_velocity"),
      optional<&R::move_from_close>("move_from_close"));
  // Counts the entries of this table, not the members of the struct. A new member of AlertRow
  // therefore needs an entry above and a 42 here.
  static_assert(std::tuple_size_v<decltype(all)> == 41);
};

template <>
struct Fields<core::NewsContextArticle> {
  using R = core::NewsContextArticle;
  static constexpr auto all =
      fields(required<&R::provider>("provider"), required<&R::article_id>("article_id"),
             required<&R::headline>("headline"), required<&R::article_time>("article_time"),
             required<&R::matched_keywords>("matched_keywords"));
};

// The articles entry is a list of records, so reading it needs the read_value overload for vectors
// of NewsContextArticle.
template <>
struct Fields<core::NewsContext> {
  using R = core::NewsContext;
  static constexpr auto all =
      fields(required<&R::symbol>("symbol"), required<&R::timestamp>("timestamp"),
             required<&R::has_breaking_news>("has_breaking_news"),
             required<&R::articles>("articles"), required<&R::lookback_minutes>("lookback_minutes"),
             required<&R::keywords>("keywords"), optional<&R::news_sentiment>("news_sentiment"));
};

// Ping has no table like this one, because its message carries no content to read.
template <>
struct Fields<core::StatusMessage> {
  static constexpr auto all = fields(required<&core::StatusMessage::connected>("connected"));
};

}  // namespace orvalen::json

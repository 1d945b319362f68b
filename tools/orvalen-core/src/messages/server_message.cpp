#include "messages/server_message.h"

#include <fmt/format.h>

#include "types/date_time_json.h"
#include "types/enums_json.h"
#include "types/json_reader.h"

namespace orvalen {
namespace json {
bool read_value(Context& ctx, Value& value, std::vector<core::NewsContextArticle>& out);
}  // namespace json

namespace core {
namespace {

using json::optional;
using json::required;
using json::with_default;

constexpr json::FieldDef kAlertRowFields[] = {
    required<&AlertRow::timestamp>("timestamp"),
    optional<&AlertRow::bar_timestamp>("bar_timestamp"),
    required<&AlertRow::symbol>("symbol"),
    required<&AlertRow::alert_type>("alert_type"),
    required<&AlertRow::alert_type_code>("alert_type_code"),
    required<&AlertRow::alert_type_display>("alert_type_display"),
    required<&AlertRow::price>("price"),
    required<&AlertRow::move_amount>("move_amount"),
    required<&AlertRow::move_percent>("move_percent"),
    required<&AlertRow::volume>("volume"),
    required<&AlertRow::volume_display>("volume_display"),
    required<&AlertRow::volume_ratio>("volume_ratio"),
    required<&AlertRow::tier>("tier"),
    required<&AlertRow::tier_display>("tier_display"),
    required<&AlertRow::details>("details"),
    optional<&AlertRow::country>("country"),
    optional<&AlertRow::float_display>("float_display"),
    optional<&AlertRow::float_shares>("float_shares"),
    optional<&AlertRow::short_percent>("short_percent"),
    optional<&AlertRow::reverse_split_date>("reverse_split_date"),
    optional<&AlertRow::market_cap_display>("market_cap_display"),
    optional<&AlertRow::company_name>("company_name"),
    optional<&AlertRow::sector>("sector"),
    optional<&AlertRow::industry>("industry"),
    optional<&AlertRow::data_source>("data_source"),
    required<&AlertRow::recommendation>("recommendation"),
    required<&AlertRow::confidence_score>("confidence_score"),
    optional<&AlertRow::historical_win_rate>("historical_win_rate"),
    optional<&AlertRow::sample_size>("sample_size"),
    required<&AlertRow::reasoning>("reasoning"),
    with_default<&AlertRow::reversal_signals>("reversal_signals"),
    with_default<&AlertRow::breaking_news_keywords>("breaking_news_keywords"),
    with_default<&AlertRow::has_breaking_news>("has_breaking_news"),
    optional<&AlertRow::news_sentiment>("news_sentiment"),
    optional<&AlertRow::latest_news_ts>("latest_news_ts"),
    optional<&AlertRow::news_headline>("news_headline"),
    optional<&AlertRow::subscription_type>("subscription_type"),
    optional<&AlertRow::break_count>("break_count"),
    optional<&AlertRow::acceleration_ratio>("acceleration_ratio"),
    optional<&AlertRow::break_velocity>("break_velocity"),
    optional<&AlertRow::move_from_close>("move_from_close"),
};
static_assert(std::size(kAlertRowFields) == 41);

constexpr json::FieldDef kArticleFields[] = {
    required<&NewsContextArticle::provider>("provider"),
    required<&NewsContextArticle::article_id>("article_id"),
    required<&NewsContextArticle::headline>("headline"),
    required<&NewsContextArticle::article_time>("article_time"),
    required<&NewsContextArticle::matched_keywords>("matched_keywords"),
};

constexpr json::FieldDef kNewsContextFields[] = {
    required<&NewsContext::symbol>("symbol"),
    required<&NewsContext::timestamp>("timestamp"),
    required<&NewsContext::has_breaking_news>("has_breaking_news"),
    required<&NewsContext::articles>("articles"),
    required<&NewsContext::lookback_minutes>("lookback_minutes"),
    required<&NewsContext::keywords>("keywords"),
    optional<&NewsContext::news_sentiment>("news_sentiment"),
};

constexpr json::FieldDef kStatusFields[] = {
    required<&StatusMessage::connected>("connected"),
};

constexpr json::RecordLayout kAlertRow = json::record("struct AlertRow", kAlertRowFields);
constexpr json::RecordLayout kArticle = json::record("struct NewsContextArticle", kArticleFields);
constexpr json::RecordLayout kNewsContext = json::record("struct NewsContext", kNewsContextFields);
constexpr json::RecordLayout kStatus =
    json::record("struct variant ServerMessage::Status", kStatusFields);

template <class Alternative>
void* emplace_message(void* target) {
  return &static_cast<ServerMessage*>(target)->emplace<Alternative>();
}

void* emplace_alert(void* target) {
  return &static_cast<ServerMessage*>(target)->emplace<AlertRowWrapper>().row;
}

constexpr json::VariantDef kMessageVariants[] = {
    {"Alert", &kAlertRow, &emplace_alert},
    {"NewsContext", &kNewsContext, &emplace_message<NewsContext>},
    {"Status", &kStatus, &emplace_message<StatusMessage>},
    {"Ping", nullptr, &emplace_message<PingMessage>},
};

constexpr json::TaggedLayout kServerMessage{"adjacently tagged enum ServerMessage", "type", "data",
                                            kMessageVariants};

bool read_alert_row(json::Context& ctx, json::Value& value, void* target) {
  return json::read_record(ctx, value, kAlertRow, target);
}

bool read_server_message(json::Context& ctx, json::Value& value, void* target) {
  return json::read_tagged(ctx, value, kServerMessage, target);
}

}  // namespace
}  // namespace core

bool json::read_value(Context& ctx, Value& value, std::vector<core::NewsContextArticle>& out) {
  return read_array(
      ctx, value, "a sequence", &out,
      [](void* list) -> void* {
        return &static_cast<std::vector<core::NewsContextArticle>*>(list)->emplace_back();
      },
      [](Context& c, Value& v, void* article) {
        return read_record(c, v, core::kArticle, article);
      });
}

namespace core {

struct ServerMessageDecoder::Impl {
  json::Parser parser;
  std::string error;
};

ServerMessageDecoder::ServerMessageDecoder() : impl_(std::make_unique<Impl>()) {}
ServerMessageDecoder::~ServerMessageDecoder() = default;

Result<ServerMessage, std::string> ServerMessageDecoder::decode(std::string_view text) {
  ServerMessage message;
  if (!impl_->parser.parse(text, kServerMessage.expecting, &read_server_message, &message,
                           impl_->error)) {
    return fail(std::move(impl_->error));
  }
  return message;
}

AlertRowReader::AlertRowReader() = default;
AlertRowReader::~AlertRowReader() = default;

Result<AlertRow, std::string> AlertRowReader::read(std::string_view text) {
  AlertRow row;
  if (!parser_.parse(text, kAlertRow.expecting, &read_alert_row, &row, error_)) {
    return fail(std::move(error_));
  }
  return row;
}

std::string quic_auth_message(std::string_view api_key) {
  constexpr std::string_view kHead = R"({"action":"auth","api_key":")";
  constexpr std::string_view kTail = "\"}\n";
  std::string out;
  out.reserve(kHead.size() + api_key.size() + kTail.size());
  out += kHead;
  for (const char c : api_key) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  out += kTail;
  return out;
}

}  // namespace core
}  // namespace orvalen

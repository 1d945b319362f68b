/*
 * Turns JSON text into typed messages and builds the authentication line a client sends. Decoding
 * runs from the parser to a type-erased read function, which uses the constant tables to choose a
 * variant alternative, construct it in place and fill it field by field. Parser and error text
 * live in the decoder objects and are reused from call to call, so one object must not serve two
 * calls at once.
 */
#include "messages/server_message.h"

#include <fmt/format.h>

#include "messages/message_fields.h"
#include "types/date_time_json.h"
#include "types/enums_json.h"
#include "types/json_reader.h"

namespace orvalen {
namespace json {
// Declared ahead of the record tables, so that the reader of NewsContext's articles field can find
// it; the body comes later because it needs kArticle.
bool read_value(Context& ctx, Value& value, std::vector<core::NewsContextArticle>& out);
}  // namespace json

namespace core {
namespace {

constexpr auto kAlertRow = json::record_of<AlertRow>("struct AlertRow");
constexpr auto kArticle = json::record_of<NewsContextArticle>("struct NewsContextArticle");
constexpr auto kNewsContext = json::record_of<NewsContext>("struct NewsContext");
constexpr auto kStatus = json::record_of<StatusMessage>("struct variant ServerMessage::Status");

// Switches the variant to the chosen alternative and returns its address, so the record reader
// writes straight into the message.
template <class Alternative>
void* emplace_message(void* target) {
  return &static_cast<ServerMessage*>(target)->emplace<Alternative>();
}

// Returns the inner row, not the wrapper, because kAlertRow describes an AlertRow and the reader
// gets nothing but an untyped pointer.
void* emplace_alert(void* target) {
  return &static_cast<ServerMessage*>(target)->emplace<AlertRowWrapper>().row;
}

// Each entry joins a name, the record of its content and the function that makes the alternative.
// Ping has a null record since it has no content.
constexpr json::VariantDef kMessageVariants[] = {
    {kMessageNames[0], &kAlertRow, &emplace_alert},
    {kMessageNames[1], &kNewsContext, &emplace_message<NewsContext>},
    {kMessageNames[2], &kStatus, &emplace_message<StatusMessage>},
    {kMessageNames[3], nullptr, &emplace_message<PingMessage>},
};

constexpr json::TaggedLayout kServerMessage{"adjacently tagged enum ServerMessage", kMessageTag,
                                            kMessageContent, kMessageVariants};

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
        // The new element is filled before the next one is added, so growth of the vector cannot
        // leave the reader with a stale address.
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
    // A failed decode discards the partly filled message and moves the text out of the reused
    // buffer.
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

// Builds the line in one pass, escaping the key as JSON string content. The key a"b becomes a\"b,
// and bytes from 0x80 up pass through unchanged.
std::string quic_auth_message(std::string_view api_key) {
  constexpr std::string_view kHead = R"({"action":"auth","api_key":")";
  constexpr std::string_view kTail = "\"}\n";
  std::string out;
  // Counts the unescaped length; escapes make the string longer and it then grows by itself.
  out.reserve(kHead.size() + api_key.size() + kTail.size());
  out += kHead;
  for (const char c : api_key) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // The cast matters where char is signed: without it, bytes from 0x80 up would be negative
      // and be taken for control characters.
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

/*
 * Builds JSON texts by walking the member tables in json::Fields, which supply the key names and
 * their order. write_fields puts a record's members into an object already open, write_record adds
 * the braces, and the overloads of write_value choose the form of each member. Each public
 * function fills a fresh JsonWriter and moves the text out of it.
 */
#include "messages/message_json.h"

#include <tuple>
#include <type_traits>
#include <variant>

#include "messages/json_writer.h"
#include "messages/message_fields.h"
#include "types/alert_fields.h"

namespace orvalen::core {

namespace {

template <class T>
void write_value(JsonWriter& w, const T& v) {
  w.value(v);
}

template <class E>
requires std::is_enum_v<E>
void write_value(JsonWriter& w, const E& v) { w.value(to_string(v)); }

// Declared ahead of write_fields so that its calls find them; these types would otherwise fall to
// the generic write_value, and JsonWriter has no overload for them.
void write_value(JsonWriter& w, const AlertDetails& details);
void write_value(JsonWriter& w, const std::vector<NewsContextArticle>& articles);

// The members of |record| named in json::Fields<Record>, into the object being written.
template <class Record>
void write_fields(JsonWriter& w, const Record& record) {
  std::apply(
      [&](const auto&... row) {
        ((w.key(row.name), write_value(w, record.*(std::remove_cvref_t<decltype(row)>::member))),
         ...);
      },
      json::Fields<Record>::all);
}

template <class Record>
void write_record(JsonWriter& w, const Record& record) {
  w.begin_object();
  write_fields(w, record);
  w.end_object();
}

void write_value(JsonWriter& w, const AlertDetails& details) {
  w.begin_object();
  // Looked up by variant index, so kAlertTypeNames must keep the order of the alternatives.
  w.field(json::kDetailsTag, kAlertTypeNames[details.index()]);
  std::visit([&w](const auto& d) { write_fields(w, d); }, details);
  w.end_object();
}

void write_value(JsonWriter& w, const std::vector<NewsContextArticle>& articles) {
  w.begin_array();
  for (const auto& a : articles) write_record(w, a);
  w.end_array();
}

}  // namespace

std::string evaluated_alert_json(const EvaluatedAlert& a) {
  JsonWriter w;
  w.begin_object();
  // Three nested records share one object, so their field tables must not repeat a key.
  write_fields(w, a);
  write_fields(w, a.enriched);
  write_fields(w, a.enriched.alert);
  w.end_object();
  return std::move(w).text();
}

std::string alert_row_json(const AlertRow& row) {
  JsonWriter w;
  write_record(w, row);
  return std::move(w).text();
}

std::string news_context_json(const NewsContext& news) {
  JsonWriter w;
  write_record(w, news);
  return std::move(w).text();
}

std::string server_message_json(const ServerMessage& message) {
  JsonWriter w;
  w.begin_object();
  w.field(kMessageTag, kMessageNames[message.index()]);
  std::visit(
      [&w](const auto& m) {
        using M = std::remove_cvref_t<decltype(m)>;
        // The wrapper is skipped so that the row's members are the content; a PingMessage matches
        // neither branch and gets the tag alone.
        if constexpr (std::is_same_v<M, AlertRowWrapper>) {
          w.key(kMessageContent);
          write_record(w, m.row);
        } else if constexpr (!std::is_same_v<M, PingMessage>) {
          w.key(kMessageContent);
          write_record(w, m);
        }
      },
      message);
  w.end_object();
  return std::move(w).text();
}

}  // namespace orvalen::core

/*
 * Turns lines of JSON into records and records back into lines. load_records feeds each line of a
 * file to one LineReader, which parses it once to take out the "received" time and to choose
 * between the two decoders, then hands the chosen decoder the full text. Errors travel up as
 * strings, and load_records puts the path and line number in front. load_data_set is the same path
 * with the times dropped at the end.
 */
#include "feed/data_set.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "messages/message_json.h"
#include "types/date_time.h"

namespace orvalen::feed {

namespace {

constexpr std::string_view kReceivedExample = "2027-01-03T14:30:00.123456Z";

std::string_view json_kind(const simdjson::dom::element& value) {
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "a sequence";
    case simdjson::dom::element_type::OBJECT:
      return "a map";
    case simdjson::dom::element_type::BOOL:
      return "a boolean";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
    case simdjson::dom::element_type::STRING:
      return "a string";
    // The types left over are simdjson's numeric ones.
    default:
      return "a number";
  }
}

// The line's own "received" member; null reads as absent, as other optional members do.
Result<std::optional<UtcTime>, std::string> received_member(simdjson::dom::object object) {
  std::optional<UtcTime> received;
  bool seen = false;
  // The walk goes through the whole object rather than stopping at the first match, because a
  // repeated key is an error. A null counts as seen too, so a null followed by a time is refused
  // as well.
  for (const auto field : object) {
    if (field.key != "received") continue;
    if (seen) return fail(std::string("duplicate field `received`"));
    seen = true;
    if (field.value.is_null()) continue;
    std::string_view text;
    if (field.value.get_string().get(text) != simdjson::SUCCESS) {
      return fail(
          fmt::format("invalid received time: expected an RFC 3339 string such as {}, got {}",
                      kReceivedExample, json_kind(field.value)));
    }
    received = parse_rfc3339(text);
    if (!received) {
      return fail(fmt::format("invalid received time \"{}\": expected an RFC 3339 time such as {}",
                              text, kReceivedExample));
    }
  }
  return received;
}

}  // namespace

// The parser owns the memory behind every element it returns, so an element is valid only until
// the next parse.
struct LineReader::Impl {
  simdjson::dom::parser parser;
  core::ServerMessageDecoder messages;
  EvaluatedAlertReader alerts;
};

LineReader::LineReader() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, since unique_ptr cannot delete an incomplete type.
LineReader::~LineReader() = default;

Result<void, std::string> LineReader::read(std::string_view line, FeedItem& item) {
  DataRecord record;
  auto read_line = read(line, record);
  // The caller's item is replaced only on success; a failed line leaves it as it was.
  if (read_line) item = std::move(record.item);
  return read_line;
}

Result<void, std::string> LineReader::read(std::string_view line, DataRecord& record) {
  FeedItem& item = record.item;
  // Clears what a reused record held, so a line without a time cannot inherit one.
  record.received.reset();
  bool envelope = false;
  simdjson::dom::element doc;
  // Text that does not parse is not reported here: envelope stays false and the alert reader gets
  // the line, so the error comes from there.
  if (impl_->parser.parse(line.data(), line.size()).get(doc) == simdjson::SUCCESS) {
    simdjson::dom::object object;
    if (doc.get_object().get(object) == simdjson::SUCCESS) {
      auto received = received_member(object);
      if (!received) return fail(std::move(received).error());
      record.received = *received;
      // The key's presence decides, whatever its value: {"type":null} is an envelope, while a
      // "type" inside a nested object is not looked at.
      envelope = object.at_key("type").error() == simdjson::SUCCESS;
    } else {
      envelope = doc.is_array();
    }
  }
  if (envelope) {
    auto message = impl_->messages.decode(line);
    if (!message) return fail("not a server message: " + std::move(message).error());
    // The index follows the order of alternatives in FeedItem: 0 is the alert, 1 the server
    // message.
    item.emplace<1>(std::move(message).value());
    return {};
  }
  auto alert = impl_->alerts.read(line);
  if (!alert) return fail("not an evaluated alert: " + std::move(alert).error());
  item.emplace<0>(std::move(alert).value());
  return {};
}

Result<DataSet, std::string> load_records(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  LineReader reader;
  DataSet set;
  auto& items = set.records;
  bool journal = false;
  std::string line;
  // Counting in the loop header keeps blank lines in the count, so the numbers match those of an
  // editor.
  for (std::size_t number = 1; std::getline(file, line); ++number) {
    // getline stops at the end of the file only when the last line has no newline.
    const bool unterminated = file.eof();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    auto read = reader.read(line, items.emplace_back());
    if (!read && unterminated && journal) {
      items.pop_back();
      set.torn_line = number;
      break;
    }
    if (!read) return fail(fmt::format("{}:{}: {}", path.string(), number, read.error()));
    // Updated only after a good read, so a torn line cannot vouch for itself.
    journal = journal || items.back().received.has_value();
  }
  // getline ends the loop on a read failure just as at the end of the file; without this check a
  // partial set would pass for a whole one.
  if (file.bad()) return fail(fmt::format("{}: read error", path.string()));
  if (items.empty()) return fail(fmt::format("{}: no records (the file is empty)", path.string()));
  return set;
}

Result<std::vector<FeedItem>, std::string> load_data_set(const std::filesystem::path& path) {
  auto set = load_records(path);
  if (!set) return fail(std::move(set).error());
  std::vector<FeedItem> items;
  items.reserve(set->records.size());
  for (auto& record : set->records) items.push_back(std::move(record.item));
  return items;
}

std::string data_set_line(const FeedItem& item) {
  if (const auto* alert = std::get_if<EvaluatedAlert>(&item))
    return core::evaluated_alert_json(*alert);
  return core::server_message_json(std::get<core::ServerMessage>(item));
}

std::string data_set_line(const DataRecord& record) {
  std::string line = data_set_line(record.item);
  // The time is spliced in behind the opening brace, so {"a":1} becomes {"received":"...","a":1}.
  // A line that is not an object has no place for it and is returned unchanged.
  if (!record.received || line.size() < 2 || line.front() != '{') return line;
  // First, as the journal has it.
  return fmt::format("{{\"received\":\"{}\",{}", received_text(*record.received),
                     std::string_view(line).substr(1));
}

std::string received_text(UtcTime instant) {
  const CivilTime c = civil(instant);
  // Integer division cuts rather than rounds: 123456789 ns gives .123456, and 5000 ns is padded to
  // .000005.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, instant.nanos / 1000);
}

}  // namespace orvalen::feed

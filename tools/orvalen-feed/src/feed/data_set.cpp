#include "feed/data_set.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "messages/message_json.h"

namespace orvalen::feed {

struct LineReader::Impl {
  simdjson::dom::parser parser;
  core::ServerMessageDecoder messages;
  EvaluatedAlertReader alerts;
};

LineReader::LineReader() : impl_(std::make_unique<Impl>()) {}
LineReader::~LineReader() = default;

Result<void, std::string> LineReader::read(std::string_view line, FeedItem& item) {
  bool envelope = false;
  simdjson::dom::element doc;
  if (impl_->parser.parse(line.data(), line.size()).get(doc) == simdjson::SUCCESS) {
    simdjson::dom::object object;
    envelope = doc.is_array() || (doc.get_object().get(object) == simdjson::SUCCESS &&
                                  object.at_key("type").error() == simdjson::SUCCESS);
  }
  if (envelope) {
    auto message = impl_->messages.decode(line);
    if (!message) return fail("not a server message: " + std::move(message).error());
    item.emplace<1>(std::move(message).value());
    return {};
  }
  auto alert = impl_->alerts.read(line);
  if (!alert) return fail("not an evaluated alert: " + std::move(alert).error());
  item.emplace<0>(std::move(alert).value());
  return {};
}

Result<std::vector<FeedItem>, std::string> load_data_set(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  LineReader reader;
  std::vector<FeedItem> items;
  std::string line;
  for (std::size_t number = 1; std::getline(file, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    auto read = reader.read(line, items.emplace_back());
    if (!read) return fail(fmt::format("{}:{}: {}", path.string(), number, read.error()));
  }
  if (file.bad()) return fail(fmt::format("{}: read error", path.string()));
  if (items.empty()) return fail(fmt::format("{}: no records (the file is empty)", path.string()));
  return items;
}

std::string data_set_line(const FeedItem& item) {
  if (const auto* alert = std::get_if<EvaluatedAlert>(&item))
    return core::evaluated_alert_json(*alert);
  return core::server_message_json(std::get<core::ServerMessage>(item));
}

}  // namespace orvalen::feed

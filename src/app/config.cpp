#include "app/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace orvalen::app {
namespace {

// Reads one section's keys with exact types; the first problem ends the read.
class SectionReader {
 public:
  SectionReader(const toml::table* table, std::string_view section, std::string& error)
      : table_(table), section_(section), error_(error) {}

  void string(std::string_view key, std::string& out) {
    if (auto* node = find(key)) {
      if (auto* v = node->as_string()) {
        out = v->get();
      } else {
        type_error(key, *node, "a string");
      }
    }
  }
  void optional_string(std::string_view key, std::optional<std::string>& out) {
    std::string value;
    if (find(key) == nullptr) return;
    string(key, value);
    if (error_.empty()) out = std::move(value);
  }
  void string_array(std::string_view key, std::vector<std::string>& out) {
    auto* node = find(key);
    if (node == nullptr) return;
    auto* array = node->as_array();
    if (array == nullptr) return type_error(key, *node, "a sequence");
    std::vector<std::string> values;
    values.reserve(array->size());
    for (const toml::node& element : *array) {
      auto* v = element.as_string();
      if (v == nullptr) return type_error(key, element, "a string");
      values.push_back(v->get());
    }
    out = std::move(values);
  }
  void boolean(std::string_view key, bool& out) {
    if (auto* node = find(key)) {
      if (auto* v = node->as_boolean()) {
        out = v->get();
      } else {
        type_error(key, *node, "a boolean");
      }
    }
  }
  template <class Unsigned>
  void unsigned_integer(std::string_view key, Unsigned& out, std::string_view expected) {
    if (auto* node = find(key)) {
      auto* v = node->as_integer();
      if (v == nullptr) return type_error(key, *node, expected);
      std::int64_t value = v->get();
      if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<Unsigned>::max()) {
        return fail(key, *node,
                    fmt::format("invalid value: integer `{}`, expected {}", value, expected));
      }
      out = static_cast<Unsigned>(value);
    }
  }
  void display_mode(std::string_view key, display::DisplayMode& out) {
    if (auto* node = find(key)) {
      auto* v = node->as_string();
      if (v == nullptr) return type_error(key, *node, "a string");
      if (v->get() == "compact") {
        out = display::DisplayMode::Compact;
      } else if (v->get() == "standard") {
        out = display::DisplayMode::Standard;
      } else {
        fail(key, *node,
             fmt::format("unknown variant `{}`, expected `compact` or `standard`", v->get()));
      }
    }
  }

  void fail(std::string_view key, const toml::node& node, const std::string& what) {
    if (!error_.empty()) return;
    const auto& where = node.source().begin;
    error_ = fmt::format("{} for key `{}.{}` at line {} column {}", what, section_, key, where.line,
                         where.column);
  }

 private:
  const toml::node* find(std::string_view key) const {
    if (table_ == nullptr || !error_.empty()) return nullptr;
    return table_->get(key);
  }
  void type_error(std::string_view key, const toml::node& node, std::string_view expected) {
    fail(key, node, fmt::format("invalid type: {}, expected {}", type_name(node), expected));
  }
  static std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
      case toml::node_type::table:
        return "table";
      case toml::node_type::array:
        return "array";
      case toml::node_type::string:
        return "string";
      case toml::node_type::integer:
        return "integer";
      case toml::node_type::floating_point:
        return "float";
      case toml::node_type::boolean:
        return "boolean";
      case toml::node_type::date:
        return "date";
      case toml::node_type::time:
        return "time";
      case toml::node_type::date_time:
        return "date-time";
      default:
        return "value";
    }
  }

  const toml::table* table_;
  std::string_view section_;
  std::string& error_;
};

// The section's table; an error when the key holds something else.
const toml::table* section(const toml::table& root, std::string_view name, std::string& error) {
  const toml::node* node = root.get(name);
  if (node == nullptr) return nullptr;
  if (!node->is_table()) {
    const auto& where = node->source().begin;
    error = fmt::format("invalid type for key `{}` at line {} column {}: expected a table", name,
                        where.line, where.column);
    return nullptr;
  }
  return node->as_table();
}

}  // namespace

Result<Config, std::string> parse_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return fail(fmt::format("TOML parse error at line {} column {}: {}", where.line, where.column,
                            e.description()));
  }

  Config config;
  std::string error;
  const toml::table* agent = section(root, "agent", error);
  if (error.empty() && agent == nullptr) error = "missing field `agent`";
  const toml::table* connection = error.empty() ? section(root, "connection", error) : nullptr;
  const toml::table* rabbitmq = error.empty() ? section(root, "rabbitmq", error) : nullptr;
  const toml::table* display = error.empty() ? section(root, "display", error) : nullptr;
  const toml::table* log = error.empty() ? section(root, "log", error) : nullptr;
  if (error.empty() && display == nullptr) error = "missing field `display`";
  if (!error.empty()) return fail(std::move(error));

  SectionReader a(agent, "agent", error);
  a.string("id", config.agent.id);
  a.string("log_level", config.agent.log_level);

  SectionReader c(connection, "connection", error);
  c.optional_string("websocket_url", config.connection.websocket_url);
  c.optional_string("quic_url", config.connection.quic_url);
  c.optional_string("protocol", config.connection.protocol);
  c.optional_string("api_key", config.connection.api_key);
  c.optional_string("tls_ca_file", config.connection.tls_ca_file);

  SectionReader r(rabbitmq, "rabbitmq", error);
  r.string("url", config.rabbitmq.url);
  r.string_array("failover_urls", config.rabbitmq.failover_urls);
  r.string("alerts_exchange", config.rabbitmq.alerts_exchange);
  r.unsigned_integer("prefetch_count", config.rabbitmq.prefetch_count, "u16");

  SectionReader d(display, "display", error);
  d.unsigned_integer("max_alerts", config.display.max_alerts, "usize");
  d.string("min_tier", config.display.min_tier);
  d.boolean("audio_alerts", config.display.audio_alerts);
  d.unsigned_integer("update_interval_ms", config.display.update_interval_ms, "u64");
  d.unsigned_integer("display_lines", config.display.display_lines, "usize");
  d.display_mode("display_mode", config.display.display_mode);
  d.boolean("always_on_top", config.display.always_on_top);
  d.boolean("show_status", config.display.show_status);
  d.unsigned_integer("quiet_after_s", config.display.quiet_after_s, "u64");
  if (error.empty() && config.display.update_interval_ms == 0) {
    d.fail("update_interval_ms", *display->get("update_interval_ms"),
           "invalid value: 0, expected a tick period of at least 1 millisecond");
  }

  SectionReader l(log, "log", error);
  l.optional_string("log_file", config.log.log_file);

  if (!error.empty()) return fail(std::move(error));
  return config;
}

// The whole file, or the system's error number.
static Result<std::string, int> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return fail(error);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<Config, ErrorChain> load_config(const std::string& path) {
  auto read = read_file(path);
  if (!read) {
    int os_error = read.error();
    return fail(ErrorChain(fmt::format("{} (os error {})", std::strerror(os_error), os_error))
                    .context(fmt::format("Failed to read config: {}", path)));
  }
  std::string text = std::move(read).value();
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    return fail(ErrorChain("stream did not contain valid UTF-8")
                    .context(fmt::format("Failed to read config: {}", path)));
  }
  auto parsed = parse_config(text);
  if (!parsed) {
    return fail(ErrorChain(std::move(parsed).error())
                    .context(fmt::format("Failed to parse config: {}", path)));
  }
  return std::move(parsed).value();
}

}  // namespace orvalen::app

/*
 * Reads the TOML configuration into a Config, or returns one message that says what is wrong and
 * where. load_config reads the file and checks its encoding, then parse_config finds the section
 * tables and runs a SectionReader over each. The readers share one error string: the first problem
 * fills it, and later reads then do nothing, so the calls can follow each other without checks
 * between them. Once the values are accepted, the tree is walked again to list the names that no
 * reader takes, which are reported without failing the load.
 */
#include "app/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

// Must stand before the include, as the header looks at it while being preprocessed. It leaves out
// the library's code for writing TOML, which nothing here uses.
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "actions/placeholders.h"
#include "files/private_file.h"
#include "journal/history.h"

namespace orvalen::app {
namespace {

// Its views point at string literals in the table below, so they stay valid for the whole run.
struct KnownSection {
  std::string_view name;
  std::vector<std::string_view> keys;
};

// Every section and key the file may hold. A key read below is listed here too; any
// other key or section in the file is reported as ignored.
const KnownSection kKnownSections[] = {
    {"agent", {"id", "log_level"}},
    {"connection", {"websocket_url", "quic_url", "protocol", "api_key", "tls_ca_file"}},
    {"rabbitmq", {"url", "failover_urls", "alerts_exchange", "prefetch_count"}},
    {"display",
     {"max_alerts", "min_tier", "audio_alerts", "update_interval_ms", "display_lines",
      "display_mode", "always_on_top", "show_status", "quiet_after_s"}},
    {"log", {"log_file"}},
    {"filter",
     {"symbols", "exclude_symbols", "types", "min_move_percent", "min_price", "max_price",
      "news_only", "highlight_symbols"}},
    // Each [[action]] table of the array.
    {"action",
     {"symbols", "exclude_symbols", "types", "min_move_percent", "min_price", "max_price",
      "news_only", "min_tier", "command", "desktop", "bell", "timeout_s", "max_running",
      "cooldown_s"}},
    {"journal", {"path", "history"}},
};

// The pointer leads into the static table, so callers may keep it; null means the file's name
// matches no section exactly, case included.
const KnownSection* known_section(std::string_view name) {
  for (const KnownSection& section : kKnownSections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

[[maybe_unused]] bool is_known(std::string_view section, std::string_view key) {
  const KnownSection* known = known_section(section);
  return known != nullptr &&
         std::find(known->keys.begin(), known->keys.end(), key) != known->keys.end();
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from |a| to |b|.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] holds the edits that turn the first i bytes of |a| into the first j bytes of |b|. The
  // extra row and column stand for the empty prefix, where only deletions or insertions are
  // possible.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Counts two swapped neighbours as one edit instead of two substitutions. For "tire" and
      // "tier" the last cell takes d[2][2] + 1, which is 0 + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known name closest to |name| when it is close enough to be a typo of it.
std::optional<std::string_view> nearest(std::string_view name,
                                        const std::vector<std::string_view>& known) {
  constexpr std::size_t kMaxEdits = 2;
  std::optional<std::string_view> best;
  // One above the limit, so the strict comparison below admits distances up to 2, and of several
  // equally close names the first listed is kept.
  std::size_t best_distance = kMaxEdits + 1;
  for (std::string_view candidate : known) {
    const std::size_t distance = edit_distance(name, candidate);
    // The distance must also be below the name's length, or a short name would match by having
    // every letter replaced: "xy" is 2 edits from "id" and gets no suggestion, while "ip" is 1
    // edit away and does.
    if (distance < best_distance && distance < name.size()) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

// A name from the file as it may be shown on a terminal: control characters escaped.
std::string printable(std::string_view name) {
  std::string out;
  // Read as unsigned, since with a signed char the bytes of a multi-byte UTF-8 letter would be
  // negative and fall under the 0x20 test. An escape byte comes out as the four characters \x1b.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The file's sections and keys that no reader takes, each as a line, in file order.
std::vector<std::string> ignored_entries(const toml::table& root) {
  // Each line is kept with its position because toml++ iterates a table in key order, not in the
  // order of the file; the sort below restores that.
  std::vector<std::pair<toml::source_position, std::string>> found;
  auto add = [&found](const toml::node& node, std::string text) {
    found.emplace_back(node.source().begin, std::move(text));
  };
  std::vector<std::string_view> section_names;
  for (const KnownSection& section : kKnownSections) section_names.push_back(section.name);
  for (const auto& [name, node] : root) {
    const KnownSection* known = known_section(name.str());
    if (known == nullptr) {
      // A plain value at the top level is called a key and gets no suggestion, since the known
      // names at this level are section names.
      const bool is_section = node.is_table() || node.is_array_of_tables();
      std::string text = is_section ? fmt::format("unknown section [{}]", printable(name.str()))
                                    : fmt::format("unknown key {}", printable(name.str()));
      auto close = nearest(name.str(), section_names);
      if (is_section && close) {
        text += fmt::format(" (ignored; did you mean [{}]?)", *close);
      } else {
        text += " (ignored)";
      }
      add(node, std::move(text));
      // Nothing inside an unknown section is looked at, so it gives one line however many keys it
      // holds.
      continue;
    }
    auto check_keys = [&](const toml::table& table, std::string_view shown) {
      for (const auto& [key, value] : table) {
        if (is_known(known->name, key.str())) continue;
        std::string text = fmt::format("unknown key {} in {}", printable(key.str()), shown);
        if (auto close = nearest(key.str(), known->keys)) {
          text += fmt::format(" (ignored; did you mean {}?)", *close);
        } else {
          text += " (ignored)";
        }
        add(value, std::move(text));
      }
    };
    // A section is one table, or for [[action]] an array of them. Each table of the array is
    // checked on its own and numbered from 1, so the second is shown as "[[action]] 2".
    if (const toml::table* table = node.as_table()) {
      check_keys(*table, fmt::format("[{}]", known->name));
    } else if (const toml::array* tables = node.as_array();
               tables && tables->is_array_of_tables()) {
      for (std::size_t i = 0; i < tables->size(); ++i) {
        check_keys(*tables->get(i)->as_table(), fmt::format("[[{}]] {}", known->name, i + 1));
      }
    }  // anything else is already an error
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first.line, a.first.column) < std::pair(b.first.line, b.first.column);
  });
  std::vector<std::string> lines;
  lines.reserve(found.size());
  for (auto& [where, text] : found) lines.push_back(std::move(text));
  return lines;
}

// Reads one section's keys with exact types; the first problem ends the read.
class SectionReader {
 public:
  // |label| names the table in errors when it is not the section's name ("action[2]").
  SectionReader(const toml::table* table, std::string_view section, std::string& error,
                std::string label = {})
      : table_(table),
        section_(section),
        label_(label.empty() ? std::string(section) : std::move(label)),
        error_(error) {}

  // An absent key leaves |out| untouched, so the default already in the settings stands. A value
  // of another type leaves it untouched too, but sets the error.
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
    // Returns before |out| is touched, so an absent key stays nullopt while a key set to ""
    // becomes an engaged empty string.
    if (find(key) == nullptr) return;
    string(key, value);
    if (error_.empty()) out = std::move(value);
  }
  void string_array(std::string_view key, std::vector<std::string>& out) {
    auto* node = find(key);
    if (node == nullptr) return;
    auto* array = node->as_array();
    if (array == nullptr) return type_error(key, *node, "a sequence");
    // Collected apart and moved out at the end, so a wrong element halfway through does not leave
    // |out| with part of the list. A list that is read replaces the default and is not added to
    // it.
    std::vector<std::string> values;
    values.reserve(array->size());
    for (const toml::node& element : *array) {
      auto* v = element.as_string();
      // Reports the element's own position instead of the array's, which matters for a list spread
      // over several lines.
      if (v == nullptr) return type_error(key, element, "a string");
      values.push_back(v->get());
    }
    out = std::move(values);
  }
  // An integer or a float; NaN is no bound.
  void number(std::string_view key, std::optional<double>& out) {
    auto* node = find(key);
    if (node == nullptr) return;
    double value = 0;
    if (auto* i = node->as_integer()) {
      value = static_cast<double>(i->get());
    } else if (auto* f = node->as_floating_point()) {
      value = f->get();
    } else {
      return type_error(key, *node, "a number");
    }
    // TOML can write nan as a float. Each ordering comparison with it is false, so the check of
    // min_price against max_price in read_filter would let it through.
    if (std::isnan(value)) return fail(key, *node, "invalid value: nan, expected a number");
    out = value;
  }
  void alert_types(std::string_view key, std::vector<AlertType>& out) {
    auto* node = find(key);
    if (node == nullptr) return;
    auto* array = node->as_array();
    if (array == nullptr) return type_error(key, *node, "a sequence");
    std::vector<AlertType> values;
    for (const toml::node& element : *array) {
      auto* v = element.as_string();
      if (v == nullptr) return type_error(key, element, "a string");
      auto type = parse_alert_type(v->get());
      // One unknown name refuses the whole list, and the message names the accepted ones.
      if (!type) {
        return fail(key, element,
                    fmt::format("unknown variant `{}`, expected one of {}", printable(v->get()),
                                alert_type_list()));
      }
      values.push_back(*type);
    }
    out = std::move(values);
  }
  // "A", "B" or "C", either case.
  void tier(std::string_view key, std::optional<QualityTier>& out) {
    auto* node = find(key);
    if (node == nullptr) return;
    auto* v = node->as_string();
    if (v == nullptr) return type_error(key, *node, "a string");
    const std::string& text = v->get();
    // The length is tested first, so text[0] is read only from a one-letter string; "AB" and "" go
    // to the error.
    if (text.size() == 1 && std::string_view("ABCabc").find(text[0]) != std::string_view::npos) {
      out = parse_min_tier_strict(text[0]);
    } else {
      fail(key, *node,
           fmt::format("unknown variant `{}`, expected `A`, `B` or `C`", printable(text)));
    }
  }
  // An argument vector: a program and its arguments, never empty.
  void command(std::string_view key, std::vector<std::string>& out) {
    string_array(key, out);
    // Stops when the list was not read or the key is absent: an action may do without a command,
    // so a missing key must not be reported as an empty one.
    if (!error_.empty() || find_any(key) == nullptr) return;
    if (out.empty() || out.front().empty()) {
      fail(key, *find_any(key),
           "invalid value: an empty command, expected a program and its arguments");
    } else if (auto why = actions::validate_command(out)) {
      fail(key, *find_any(key), "invalid value: " + *why);
    }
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
      // The sign is tested before the cast, which would turn -1 into a huge number. For a 16-bit
      // field 65535 passes and 70000 is refused, so the narrowing below loses nothing.
      if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<Unsigned>::max()) {
        return fail(key, *node,
                    fmt::format("invalid value: integer `{}`, expected {}", value, expected));
      }
      out = static_cast<Unsigned>(value);
    }
  }
  // Takes the two names in lower case only, unlike tier(), which accepts either case.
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

  // Speaks for all readers built on the same error string, not just for this one, so it also turns
  // false after a failure in an earlier section.
  bool ok() const { return error_.empty(); }
  // fail() at the value of |key|, which is there.
  void fail_at(std::string_view key, const std::string& what) {
    if (const toml::node* node = find_any(key)) fail(key, *node, what);
  }

  void fail(std::string_view key, const toml::node& node, const std::string& what) {
    // Keeps the first problem, which is the one reported; later ones are dropped. With the label
    // "action[2]" the text ends in "for key `action[2].timeout_s`" and the position.
    if (!error_.empty()) return;
    const auto& where = node.source().begin;
    error_ = fmt::format("{} for key `{}.{}` at line {} column {}", what, label_, key, where.line,
                         where.column);
  }

 private:
  const toml::node* find(std::string_view key) const {
    // Once an error is set, a key that is there looks absent. This is how the typed readers above
    // stop after the first problem without testing for it themselves.
    if (!error_.empty()) return nullptr;
    return find_any(key);
  }
  const toml::node* find_any(std::string_view key) const {
    // Catches, in builds with assertions, a key that is read here but not listed in the table;
    // without its entry, ignored_entries would report a key that does take effect.
    assert(is_known(section_, key) && "a key read is listed in kKnownSections");
    // A section missing from the file has no table, so each of its keys counts as absent and the
    // defaults remain.
    if (table_ == nullptr) return nullptr;
    return table_->get(key);
  }
  // Anything other than A or B comes back as C, so the caller must have checked the letter first.
  static QualityTier parse_min_tier_strict(char letter) {
    return letter == 'A' || letter == 'a'   ? QualityTier::A
           : letter == 'B' || letter == 'b' ? QualityTier::B
                                            : QualityTier::C;
  }
  static std::string alert_type_list() {
    std::string list;
    for (std::size_t i = 0; i < kAlertTypeNames.size(); ++i) {
      // Puts " or " before the last name and commas before the others, so three names read "`x`,
      // `y` or `z`".
      if (i > 0) list += i + 1 == kAlertTypeNames.size() ? " or " : ", ";
      list += fmt::format("`{}`", kAlertTypeNames[i]);
    }
    return list;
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
  // Used to look keys up in the table of known sections, while label_ appears in messages; for an
  // action the two differ.
  std::string_view section_;
  std::string label_;
  // Refers to the caller's string, which must outlive the reader and is shared with the readers of
  // the other sections.
  std::string& error_;
};

// The section's table; an error when the key holds something else.
const toml::table* section(const toml::table& root, std::string_view name, std::string& error) {
  const toml::node* node = root.get(name);
  // Null means either an absent section or one of the wrong type; only |error| tells them apart,
  // so the caller has to look at it.
  if (node == nullptr) return nullptr;
  if (!node->is_table()) {
    const auto& where = node->source().begin;
    error = fmt::format("invalid type for key `{}` at line {} column {}: expected a table", name,
                        where.line, where.column);
    return nullptr;
  }
  return node->as_table();
}

// The keys [filter] and each [[action]] share.
void read_filter(SectionReader& r, filter::FilterSettings& f) {
  r.string_array("symbols", f.symbols);
  r.string_array("exclude_symbols", f.exclude_symbols);
  r.alert_types("types", f.types);
  r.number("min_move_percent", f.min_move_percent);
  r.number("min_price", f.min_price);
  r.number("max_price", f.max_price);
  r.boolean("news_only", f.news_only);
  // Compared only after the reads succeeded and when both bounds are given. Equal bounds pass;
  // min_price 10 with max_price 5 is reported at max_price.
  if (r.ok() && f.min_price && f.max_price && *f.min_price > *f.max_price) {
    r.fail_at("max_price", fmt::format("invalid value: {}, expected at least min_price ({})",
                                       *f.max_price, *f.min_price));
  }
}

// The [[action]] tables, in file order.
void read_actions(const toml::table& root, std::vector<actions::ActionSettings>& out,
                  std::string& error) {
  const toml::node* node = root.get("action");
  if (node == nullptr) return;
  const toml::array* tables = node->as_array();
  // A single [action] table is not an array, so it is refused here with a message showing the
  // double brackets.
  if (tables == nullptr || !tables->is_array_of_tables()) {
    const auto& where = node->source().begin;
    error = fmt::format(
        "invalid type for key `action` at line {} column {}: expected an array of tables "
        "([[action]])",
        where.line, where.column);
    return;
  }
  for (std::size_t i = 0; i < tables->size() && error.empty(); ++i) {
    const toml::table* table = tables->get(i)->as_table();
    actions::ActionSettings action;
    // Looks its keys up under "action" but reports them under a label numbered from 1, so the
    // table at index 0 appears as action[1].
    SectionReader r(table, "action", error, fmt::format("action[{}]", i + 1));
    read_filter(r, action.filter);
    r.tier("min_tier", action.filter.min_tier);
    r.command("command", action.command);
    r.boolean("desktop", action.desktop);
    r.boolean("bell", action.bell);
    r.unsigned_integer("timeout_s", action.timeout_s, "u64");
    r.unsigned_integer("max_running", action.max_running, "usize");
    r.unsigned_integer("cooldown_s", action.cooldown_s, "u64");
    // Zero passes the unsigned read, so it needs a check of its own, and ok() keeps that check
    // from running after an earlier failure.
    if (r.ok() && action.timeout_s == 0) {
      r.fail_at("timeout_s", "invalid value: 0, expected a timeout of at least 1 second");
    }
    if (r.ok() && action.max_running == 0) {
      r.fail_at("max_running", "invalid value: 0, expected at least 1 command at once");
    }
    // An empty command given in the file has already been refused, so an empty vector here means
    // that no command was given. Without desktop or bell either, the table is an error instead of
    // an action with no effect.
    if (error.empty() && action.command.empty() && !action.desktop && !action.bell) {
      const auto& where = table->source().begin;
      error = fmt::format(
          "action[{}] at line {} column {} does nothing: give it a command, desktop = true or "
          "bell = true",
          i + 1, where.line, where.column);
    }
    // Reached after a failure in this table as well; that does no harm to the result, because
    // parse_config then returns the error and drops the whole Config.
    out.push_back(std::move(action));
  }
}

}  // namespace

Result<Config, std::string> parse_config(std::string_view text) {
  toml::table root;
  // The library reports bad syntax by throwing; it is turned into an ordinary failure here, with
  // the position where the parser stopped.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return fail(fmt::format("TOML parse error at line {} column {}: {}", where.line, where.column,
                            e.description()));
  }

  Config config;
  std::string error;
  // The tables are all looked up before any key is read, so a section of the wrong type is
  // reported ahead of a bad value in an earlier one. section() overwrites |error|, which is why
  // each later call runs only while it is empty.
  const toml::table* agent = section(root, "agent", error);
  if (error.empty() && agent == nullptr) error = "missing field `agent`";
  const toml::table* connection = error.empty() ? section(root, "connection", error) : nullptr;
  const toml::table* rabbitmq = error.empty() ? section(root, "rabbitmq", error) : nullptr;
  const toml::table* display = error.empty() ? section(root, "display", error) : nullptr;
  const toml::table* log = error.empty() ? section(root, "log", error) : nullptr;
  const toml::table* filter = error.empty() ? section(root, "filter", error) : nullptr;
  const toml::table* journal = error.empty() ? section(root, "journal", error) : nullptr;
  // Only agent and display are required. This comes after the other lookups, so a section with the
  // wrong type is reported before a missing display.
  if (error.empty() && display == nullptr) error = "missing field `display`";
  if (!error.empty()) return fail(std::move(error));

  // From here on the readers share |error|, and the first failure silences the rest. The order of
  // these calls therefore decides which of several mistakes the user sees.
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
  // Zero fits the unsigned type and passes the read, so the tick period is checked separately.
  if (error.empty() && config.display.update_interval_ms == 0) {
    d.fail("update_interval_ms", *display->get("update_interval_ms"),
           "invalid value: 0, expected a tick period of at least 1 millisecond");
  }

  SectionReader l(log, "log", error);
  l.optional_string("log_file", config.log.log_file);

  SectionReader f(filter, "filter", error);
  read_filter(f, config.filter);
  // Written under [filter] in the file but stored with the display settings, so it is not part of
  // what read_filter fills for actions.
  f.string_array("highlight_symbols", config.display.highlight_symbols);

  // Guarded because read_actions can assign |error| directly when the key has the wrong type,
  // which would replace an earlier message.
  if (error.empty()) read_actions(root, config.actions, error);
  SectionReader j(journal, "journal", error);
  j.optional_string("path", config.journal.path);
  std::optional<std::string> history;
  j.optional_string("history", history);
  // The span is first read as text and then converted. A text was found, so |journal| is not null
  // when the failure below looks up its position.
  if (error.empty() && history) {
    config.journal.history = journal::parse_span(*history);
    if (!config.journal.history) {
      j.fail("history", *journal->get("history"),
             fmt::format("invalid value: `{}`, expected a span such as \"30m\" or \"2h\" "
                         "(units s, m, h, d)",
                         printable(*history)));
    }
  }

  if (!error.empty()) return fail(std::move(error));
  // Done last, so unknown names are collected only for a configuration that is otherwise accepted;
  // a failed one returns just its error.
  config.ignored = ignored_entries(root);
  return config;
}

// The whole file, or the system's error number.
static Result<std::string, int> read_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being passed on to a program that is started with exec
  // while the file is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is taken at once, before another call can change it.
  if (fd < 0) return fail(errno);
  return files::read_all(fd);
}

Result<Config, ErrorChain> load_config(const std::string& path) {
  auto read = read_file(path);
  if (!read) {
    int os_error = read.error();
    return fail(ErrorChain(fmt::format("{} (os error {})", std::strerror(os_error), os_error))
                    .context(fmt::format("Failed to read config: {}", path)));
  }
  std::string text = std::move(read).value();
  // Checked before the parse, so that wrongly encoded bytes are reported as a failure to read the
  // file and not as a TOML syntax error.
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    return fail(ErrorChain("stream did not contain valid UTF-8")
                    .context(fmt::format("Failed to read config: {}", path)));
  }
  auto parsed = parse_config(text);
  if (!parsed) {
    // The parser's message is the root cause, and the context adds the path, which parse_config
    // does not know as it is given only the text.
    return fail(ErrorChain(std::move(parsed).error())
                    .context(fmt::format("Failed to parse config: {}", path)));
  }
  return std::move(parsed).value();
}

}  // namespace orvalen::app

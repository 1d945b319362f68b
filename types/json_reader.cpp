#include "types/json_reader.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <bitset>
#include <cfloat>
#include <cstring>
#include <limits>
#include <utility>

#include "types/utf8.h"

namespace orvalen::json {

namespace od = simdjson::ondemand;
using number_type = decltype(std::declval<od::number>().get_number_type());

namespace {
constexpr int kMaxDepth = 128;
constexpr std::size_t kMaxLevels = 4;

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view s, bool& integer) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  integer = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    integer = false;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    integer = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The text as the content of a double-quoted, escaped literal, for error messages.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

class Value {
 public:
  explicit Value(od::value v) : v(v) {}
  od::value v;
};

class Context {
 public:
  Context(const char* begin, std::size_t size, std::string& error)
      : begin_(begin), end_(begin + size), error_(error) {}

  // The token that reading reached; its end is found only when an error is reported.
  void mark_token(const char* p) {
    mark_ = p != nullptr ? p : begin_;
    mark_is_token_ = true;
  }
  // One past the last character read.
  void mark_exact(const char* p) {
    mark_ = p;
    mark_is_token_ = false;
  }

  // Marks the closing bracket of the container just finished, found back from the next token.
  template <class V>
  void closed(V& container) {
    auto next = container.current_location();
    const char* p = next.error() ? end_ : next.value_unsafe();
    while (p > begin_ && is_space(p[-1])) --p;
    mark_exact(p);
  }

  bool enter(bool object) {
    if (depth_ >= kMaxDepth) return fail("recursion limit exceeded");
    ++depth_;
    object_at_[depth_] = object;
    return true;
  }
  void leave() { --depth_; }

  bool fail(std::string message) {
    error_ = std::move(message);
    stop_ = resolve();
    return false;
  }
  bool fail_at_end(std::string message) {
    error_ = std::move(message);
    stop_ = end_;
    return false;
  }

  bool syntax(simdjson::error_code e);
  // The marked token starts no JSON value.
  bool not_a_value(simdjson::error_code e);
  bool number_error();
  bool invalid_type(std::string_view found, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", found, expected));
  }
  bool invalid_value(std::string_view found, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", found, expected));
  }

  // Text of the marked token, for messages.
  std::string_view token() const {
    const char* e = token_end(mark_);
    return {mark_, static_cast<std::size_t>(e - mark_)};
  }

  const char* begin() const { return begin_; }
  const char* end() const { return end_; }
  const char* stop() const { return stop_; }

 private:
  const char* token_end(const char* p) const {
    if (p >= end_) return end_;
    if (*p == '{' || *p == '[') return p + 1;
    if (*p == '"') {
      for (const char* q = p + 1; q < end_; ++q) {
        if (*q == '\\') {
          ++q;
        } else if (*q == '"') {
          return q + 1;
        }
      }
      return end_;
    }
    const char* q = p;
    while (q < end_ && !is_space(*q) && !std::strchr(",:]}", *q)) ++q;
    return q == p ? p + 1 : q;
  }
  const char* resolve() const {
    if (mark_ == nullptr) return begin_;
    return mark_is_token_ ? token_end(mark_) : mark_;
  }
  std::optional<std::string> truncation() const;
  bool structural_fault();

  const char* begin_;
  const char* end_;
  std::string& error_;
  const char* mark_ = nullptr;
  bool mark_is_token_ = false;
  const char* stop_ = nullptr;
  int depth_ = 0;
  std::bitset<kMaxDepth + 1> object_at_;
};

// When the text ends inside an open container it is truncated: serde_json's EOF wording.
std::optional<std::string> Context::truncation() const {
  std::string open;
  for (const char* p = begin_; p < end_; ++p) {
    if (*p == '"') {
      for (++p; p < end_ && *p != '"'; ++p) {
        if (*p == '\\') ++p;
      }
      if (p >= end_) return "EOF while parsing a string";
    } else if (*p == '{' || *p == '[') {
      open.push_back(*p);
    } else if (*p == '}' || *p == ']') {
      // A closer that does not match is a structural fault, not a truncation.
      if (open.empty() || open.back() != (*p == '}' ? '{' : '[')) return std::nullopt;
      open.pop_back();
    }
  }
  if (open.empty()) return std::nullopt;
  const char* last = end_;
  while (last > begin_ && is_space(last[-1])) --last;
  if (last > begin_ && (last[-1] == ':' || last[-1] == ',')) return "EOF while parsing a value";
  return open.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list";
}

bool Context::syntax(simdjson::error_code e) {
  using simdjson::error_code;
  if (e == error_code::DEPTH_ERROR) return fail("recursion limit exceeded");
  if (e == error_code::MEMALLOC) return fail("out of memory");
  if (e == error_code::CAPACITY) return fail("message too large");
  if (auto eof = truncation()) return fail_at_end(std::move(*eof));
  switch (e) {
    case error_code::EMPTY:
      return fail_at_end("EOF while parsing a value");
    case error_code::UNCLOSED_STRING:
      return fail_at_end("EOF while parsing a string");
    case error_code::NUMBER_ERROR:
      return number_error();
    case error_code::T_ATOM_ERROR:
    case error_code::F_ATOM_ERROR:
    case error_code::N_ATOM_ERROR:
    case error_code::INCORRECT_TYPE:
      return fail("expected ident");
    case error_code::STRING_ERROR:
      return fail("invalid escape");
    case error_code::UTF8_ERROR:
      return fail("invalid unicode code point");
    case error_code::UNESCAPED_CHARS:
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    default:
      break;
  }
  return structural_fault();
}

// Names a structural fault from what follows the last good token, as serde_json would.
bool Context::structural_fault() {
  const auto skip = [&](const char* p) {
    while (p < end_ && is_space(*p)) ++p;
    return p;
  };
  const char* p = skip(resolve());
  if (p >= end_) return fail_at_end("EOF while parsing a value");
  const char* q = p;
  while (q > begin_ && is_space(q[-1])) --q;
  char prev = q > begin_ ? q[-1] : '\0';
  if (*p == ',' && prev != ',' && prev != ':' && prev != '{' && prev != '[') {
    const char* next = skip(p + 1);
    if (next >= end_) return fail_at_end("EOF while parsing a value");
    if (*next == '}' || *next == ']') {
      mark_exact(next + 1);
      return fail("trailing comma");
    }
    prev = ',';
    p = next;
  }
  mark_exact(p + 1);
  const bool in_object = prev == '{' || (prev != '[' && depth_ > 0 && object_at_[depth_]);
  if (prev == ':') return fail("expected value");
  if (prev == '{' || prev == '[' || prev == ',') {
    if (!in_object || *p == '}' || *p == ']') return fail("expected value");
    if (*p != '"') return fail("key must be a string");
    const char* colon = skip(token_end(p));
    if (colon >= end_) return fail_at_end("EOF while parsing an object");
    mark_exact(colon + 1);
    return fail("expected `:`");
  }
  return fail(in_object ? "expected `,` or `}`" : "expected `,` or `]`");
}

bool Context::not_a_value(simdjson::error_code e) {
  if (e != simdjson::TAPE_ERROR && e != simdjson::INCORRECT_TYPE) return syntax(e);
  if (auto eof = truncation()) return fail_at_end(std::move(*eof));
  if (mark_ >= end_) return fail_at_end("EOF while parsing a value");
  const char* before = mark_;
  while (before > begin_ && is_space(before[-1])) --before;
  const bool after_comma = before > begin_ && before[-1] == ',';
  const bool closer = *mark_ == '}' || *mark_ == ']';
  mark_exact(mark_ + 1);
  return fail(after_comma && closer ? "trailing comma" : "expected value");
}

bool Context::number_error() {
  bool integer = false;
  if (is_json_number(token(), integer)) return fail("number out of range");
  return fail("invalid number");
}

namespace {

const char* token_start(od::value& v) { return v.raw_json_token().data(); }
const char* token_start(od::document& doc) {
  std::string_view token;
  return doc.raw_json_token().get(token) ? nullptr : token.data();
}

// Reads the type of |v| and marks its token.
template <class V>
bool begin_value(Context& c, V& v, od::json_type& type) {
  c.mark_token(token_start(v));
  if (auto e = v.type().get(type)) return c.not_a_value(e);
  return true;
}

// serde's description of an unexpected value ("integer `5`", "string \"x\"", "map"),
// consuming it; false after a syntax error.
template <class V>
bool describe(Context& c, V& v, od::json_type type, std::string& out) {
  switch (type) {
    case od::json_type::object:
      out = "map";
      return true;
    case od::json_type::array:
      out = "sequence";
      return true;
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return c.syntax(e);
      out = "string " + quoted(s);
      return true;
    }
    case od::json_type::number: {
      bool integer = false;
      if (!is_json_number(c.token(), integer)) return c.fail("invalid number");
      out = fmt::format("{} `{}`", integer ? "integer" : "floating point", c.token());
      return true;
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return c.syntax(e);
      out = b ? "boolean `true`" : "boolean `false`";
      return true;
    }
    case od::json_type::null: {
      bool is_null = false;
      if (v.is_null().get(is_null) || !is_null) return c.fail("expected ident");
      out = "null";
      return true;
    }
  }
  return c.fail("expected value");
}

template <class V>
bool invalid_type(Context& c, V& v, od::json_type type, std::string_view expected) {
  std::string found;
  if (!describe(c, v, type, found)) return false;
  return c.invalid_type(found, expected);
}

bool get_string(Context& c, od::value& v, std::string_view& out, std::string_view expected) {
  od::json_type type{};
  if (!begin_value(c, v, type)) return false;
  if (type != od::json_type::string) return invalid_type(c, v, type, expected);
  if (auto e = v.get_string().get(out)) return c.syntax(e);
  return true;
}

template <class I>
bool read_integer(Context& c, Value& value, I& out, std::string_view expected) {
  od::value& v = value.v;
  od::json_type type{};
  if (!begin_value(c, v, type)) return false;
  if (type != od::json_type::number) return invalid_type(c, v, type, expected);
  od::number n;
  if (v.get_number().get(n)) {
    // Beyond 64 bits, or not a number at all.
    bool integer = false;
    if (!is_json_number(c.token(), integer)) return c.fail("invalid number");
    if (integer) return c.invalid_value(fmt::format("integer `{}`", c.token()), expected);
    return c.invalid_type(fmt::format("floating point `{}`", c.token()), expected);
  }
  switch (n.get_number_type()) {
    case number_type::signed_integer: {
      const std::int64_t x = n.get_int64();
      if (std::in_range<I>(x)) {
        out = static_cast<I>(x);
        return true;
      }
      return c.invalid_value(fmt::format("integer `{}`", x), expected);
    }
    case number_type::unsigned_integer: {
      const std::uint64_t x = n.get_uint64();
      if (std::in_range<I>(x)) {
        out = static_cast<I>(x);
        return true;
      }
      return c.invalid_value(fmt::format("integer `{}`", x), expected);
    }
    default:
      return c.invalid_type(fmt::format("floating point `{}`", c.token()), expected);
  }
}

template <class E, std::size_t N>
bool read_enum(Context& c, Value& value, E& out, const std::array<std::string_view, N>& names,
               std::string_view expected) {
  std::string_view s;
  if (!get_string(c, value.v, s, expected)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return c.fail(fmt::format("unknown variant `{}`, expected one of {}", s, one_of(names)));
}

// Skips any value, checking that it is well-formed and not nested too deeply.
bool skip_value(Context& c, od::value& v) {
  od::json_type type{};
  if (!begin_value(c, v, type)) return false;
  switch (type) {
    case od::json_type::object: {
      if (!c.enter(true)) return false;
      od::object object;
      if (auto e = v.get_object().get(object)) return c.syntax(e);
      for (auto item : object) {
        od::field field;
        if (auto e = std::move(item).get(field)) return c.syntax(e);
        c.mark_token(field.key().raw() - 1);
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return c.syntax(e);
        if (!skip_value(c, field.value())) return false;
      }
      c.closed(v);
      c.leave();
      return true;
    }
    case od::json_type::array: {
      if (!c.enter(false)) return false;
      od::array array;
      if (auto e = v.get_array().get(array)) return c.syntax(e);
      for (auto item : array) {
        od::value element;
        if (auto e = std::move(item).get(element)) return c.syntax(e);
        if (!skip_value(c, element)) return false;
      }
      c.closed(v);
      c.leave();
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return c.syntax(e);
      return true;
    }
    case od::json_type::number: {
      bool integer = false;
      return is_json_number(c.token(), integer) || c.fail("invalid number");
    }
    default: {
      std::string found;
      return describe(c, v, type, found);
    }
  }
}

// The records of one object: a record and the records it takes in whole, outermost first.
struct Levels {
  std::array<const RecordLayout*, kMaxLevels> layout{};
  std::array<void*, kMaxLevels> target{};
  std::array<std::uint64_t, kMaxLevels> seen{};
  std::size_t count = 0;

  Levels(const RecordLayout& outer, void* record) {
    for (const RecordLayout* s = &outer; s != nullptr && count < kMaxLevels; s = s->inner) {
      layout[count] = s;
      target[count] = record;
      if (s->inner != nullptr) record = s->inner_of(record);
      ++count;
    }
  }
};

int find_field(const RecordLayout& layout, std::string_view key, std::size_t first_slot) {
  for (std::size_t slot = first_slot; layout.index.slots[slot] != 0;
       slot = (slot + 1) % kIndexSlots) {
    const int i = layout.index.slots[slot] - 1;
    if (layout.fields[i].name == key) return i;
  }
  return -1;
}

// Offers one member to the records, outermost first; a key none knows is skipped.
bool offer(Context& c, Levels& levels, std::string_view key, const char* key_token, od::value& v) {
  const std::size_t slot = key_slot(key);
  for (std::size_t l = 0; l < levels.count; ++l) {
    const RecordLayout& layout = *levels.layout[l];
    const int i = find_field(layout, key, slot);
    if (i < 0) continue;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (levels.seen[l] & bit) {
      c.mark_token(key_token);
      return c.fail(fmt::format("duplicate field `{}`", key));
    }
    levels.seen[l] |= bit;
    Value value(v);
    return layout.fields[i].read(c, value, levels.target[l]);
  }
  return skip_value(c, v);
}

bool check_required(Context& c, const Levels& levels) {
  for (std::size_t l = 0; l < levels.count; ++l) {
    const RecordLayout& layout = *levels.layout[l];
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      if (layout.fields[i].presence == Presence::Required &&
          !(levels.seen[l] & (std::uint64_t{1} << i))) {
        return c.fail(fmt::format("missing field `{}`", layout.fields[i].name));
      }
    }
  }
  return true;
}

// Reads a field: its key marked, unescaped; false after a syntax error.
bool next_key(Context& c, od::field& field, std::string_view& key, const char*& key_token) {
  const char* raw = field.key().raw();
  key_token = raw - 1;
  c.mark_token(key_token);
  // Most keys hold no escape: their bytes, up to the closing quote, are the key.
  const char* p = raw;
  while (*p != '"' && *p != '\\') ++p;
  if (*p == '"') {
    key = {raw, static_cast<std::size_t>(p - raw)};
    return true;
  }
  if (auto e = field.unescaped_key().get(key)) return c.syntax(e);
  return true;
}

bool read_record_object(Context& c, od::value& v, const RecordLayout& layout, void* target) {
  if (!c.enter(true)) return false;
  od::object object;
  if (auto e = v.get_object().get(object)) return c.syntax(e);
  Levels levels(layout, target);
  for (auto item : object) {
    od::field field;
    if (auto e = std::move(item).get(field)) return c.syntax(e);
    std::string_view key;
    const char* key_token;
    if (!next_key(c, field, key, key_token)) return false;
    if (!offer(c, levels, key, key_token, field.value())) return false;
  }
  c.closed(v);
  c.leave();
  return check_required(c, levels);
}

std::string length_expectation(const RecordLayout& layout) {
  return fmt::format("{} with {} elements", layout.expecting, layout.fields.size());
}

// The record's fields in declaration order from the rest of an array; only defaulted
// fields may be left out at the end.
bool read_record_elements(Context& c, od::value& array_value, od::array_iterator& it,
                          od::array_iterator& end, const RecordLayout& layout, void* target) {
  std::size_t n = 0;
  for (; it != end; ++it) {
    od::value element;
    if (auto e = (*it).get(element)) return c.syntax(e);
    if (n < layout.fields.size()) {
      Value value(element);
      if (!layout.fields[n].read(c, value, target)) return false;
    } else if (!skip_value(c, element)) {
      return false;
    }
    ++n;
  }
  c.closed(array_value);
  c.leave();
  if (n > layout.fields.size()) {
    return c.fail(fmt::format("invalid length {}, expected {}", n, length_expectation(layout)));
  }
  for (std::size_t i = n; i < layout.fields.size(); ++i) {
    if (layout.fields[i].presence != Presence::Default) {
      return c.fail(fmt::format("invalid length {}, expected {}", n, length_expectation(layout)));
    }
  }
  return true;
}

bool begin_array(Context& c, od::value& v, od::array& array, od::array_iterator& it,
                 od::array_iterator& end) {
  if (!c.enter(false)) return false;
  if (auto e = v.get_array().get(array)) return c.syntax(e);
  if (auto e = array.begin().get(it)) return c.syntax(e);
  if (auto e = array.end().get(end)) return c.syntax(e);
  return true;
}

bool read_tag(Context& c, od::value& v, const TaggedLayout& layout, const VariantDef*& out) {
  std::string_view name;
  if (!get_string(c, v, name, "variant identifier")) return false;
  for (const VariantDef& variant : layout.variants) {
    if (variant.name == name) {
      out = &variant;
      return true;
    }
  }
  std::string expected;
  for (const VariantDef& variant : layout.variants) {
    if (!expected.empty()) expected += ", ";
    expected += fmt::format("`{}`", variant.name);
  }
  return c.fail(fmt::format("unknown variant `{}`, expected one of {}", name, expected));
}

bool read_content(Context& c, od::value& v, const VariantDef& variant, void* target) {
  void* record = variant.emplace(target);
  Value value(v);
  if (variant.record != nullptr) return read_record(c, value, *variant.record, record);
  if (take_null(c, value)) return true;
  od::json_type type{};
  if (!begin_value(c, v, type)) return false;
  return invalid_type(c, v, type, "unit");
}

// {"type": ..., fields...}: the tag may stand anywhere; members before it are read in a
// second pass once the variant is known.
bool read_internally_tagged_object(Context& c, od::value& v, const TaggedLayout& layout,
                                   void* target) {
  if (!c.enter(true)) return false;
  od::object object;
  if (auto e = v.get_object().get(object)) return c.syntax(e);
  const VariantDef* variant = nullptr;
  std::optional<Levels> levels;
  std::size_t before_tag = 0;
  for (auto item : object) {
    od::field field;
    if (auto e = std::move(item).get(field)) return c.syntax(e);
    std::string_view key;
    const char* key_token;
    if (!next_key(c, field, key, key_token)) return false;
    if (key == layout.tag_key) {
      if (variant != nullptr) return c.fail(fmt::format("duplicate field `{}`", key));
      if (!read_tag(c, field.value(), layout, variant)) return false;
      levels.emplace(*variant->record, variant->emplace(target));
    } else if (variant == nullptr) {
      ++before_tag;
    } else if (!offer(c, *levels, key, key_token, field.value())) {
      return false;
    }
  }
  c.closed(v);
  if (variant == nullptr) return c.fail(fmt::format("missing field `{}`", layout.tag_key));
  if (before_tag > 0) {
    if (auto e = object.reset().error()) return c.syntax(e);
    bool past_tag = false;
    for (auto item : object) {
      od::field field;
      if (auto e = std::move(item).get(field)) return c.syntax(e);
      if (past_tag) continue;
      std::string_view key;
      const char* key_token;
      if (!next_key(c, field, key, key_token)) return false;
      if (key == layout.tag_key) {
        past_tag = true;
      } else if (!offer(c, *levels, key, key_token, field.value())) {
        return false;
      }
    }
    c.closed(v);
  }
  c.leave();
  return check_required(c, *levels);
}

// [tag, field values...]
bool read_internally_tagged_array(Context& c, od::value& v, const TaggedLayout& layout,
                                  void* target) {
  od::array array;
  od::array_iterator it, end;
  if (!begin_array(c, v, array, it, end)) return false;
  if (!(it != end)) {
    c.closed(v);
    return c.fail(fmt::format("missing field `{}`", layout.tag_key));
  }
  od::value first;
  if (auto e = (*it).get(first)) return c.syntax(e);
  const VariantDef* variant = nullptr;
  if (!read_tag(c, first, layout, variant)) return false;
  ++it;
  return read_record_elements(c, v, it, end, *variant->record, variant->emplace(target));
}

// {tag_key: name, content_key: content} in either order; content before the tag is
// read in a second pass.
bool read_adjacently_tagged_object(Context& c, od::value& v, const TaggedLayout& layout,
                                   void* target) {
  if (!c.enter(true)) return false;
  od::object object;
  if (auto e = v.get_object().get(object)) return c.syntax(e);
  const VariantDef* variant = nullptr;
  bool content_seen = false;
  bool content_pending = false;
  for (auto item : object) {
    od::field field;
    if (auto e = std::move(item).get(field)) return c.syntax(e);
    std::string_view key;
    const char* key_token;
    if (!next_key(c, field, key, key_token)) return false;
    if (key == layout.tag_key) {
      if (variant != nullptr) return c.fail(fmt::format("duplicate field `{}`", key));
      if (!read_tag(c, field.value(), layout, variant)) return false;
    } else if (key == layout.content_key) {
      if (content_seen) return c.fail(fmt::format("duplicate field `{}`", key));
      content_seen = true;
      if (variant == nullptr) {
        content_pending = true;
      } else if (!read_content(c, field.value(), *variant, target)) {
        return false;
      }
    } else if (!skip_value(c, field.value())) {
      return false;
    }
  }
  c.closed(v);
  if (variant == nullptr) return c.fail(fmt::format("missing field `{}`", layout.tag_key));
  if (content_pending) {
    if (auto e = object.reset().error()) return c.syntax(e);
    bool done = false;
    for (auto item : object) {
      od::field field;
      if (auto e = std::move(item).get(field)) return c.syntax(e);
      if (done) continue;
      std::string_view key;
      const char* key_token;
      if (!next_key(c, field, key, key_token)) return false;
      if (key == layout.content_key) {
        if (!read_content(c, field.value(), *variant, target)) return false;
        done = true;
      }
    }
    c.closed(v);
  }
  c.leave();
  if (!content_seen) {
    if (variant->record != nullptr) {
      return c.fail(fmt::format("missing field `{}`", layout.content_key));
    }
    variant->emplace(target);
  }
  return true;
}

// [name, content]; content may be left out for a variant without one.
bool read_adjacently_tagged_array(Context& c, od::value& v, const TaggedLayout& layout,
                                  void* target) {
  od::array array;
  od::array_iterator it, end;
  if (!begin_array(c, v, array, it, end)) return false;
  const auto length_error = [&](std::size_t n) {
    return c.fail(
        fmt::format("invalid length {}, expected {} with 2 elements", n, layout.expecting));
  };
  const VariantDef* variant = nullptr;
  std::size_t n = 0;
  for (; it != end; ++it, ++n) {
    od::value element;
    if (auto e = (*it).get(element)) return c.syntax(e);
    if (n == 0) {
      if (!read_tag(c, element, layout, variant)) return false;
    } else if (n == 1) {
      if (!read_content(c, element, *variant, target)) return false;
    } else if (!skip_value(c, element)) {
      return false;
    }
  }
  c.closed(v);
  c.leave();
  if (n == 0 || n > 2 || (n == 1 && variant->record != nullptr)) return length_error(n);
  if (n == 1) variant->emplace(target);
  return true;
}

// Where an input that failed the first scan went wrong.
const char* first_invalid_utf8(const char* p, const char* end) {
  while (p < end) {
    const utf8::Char c = utf8::next({p, static_cast<std::size_t>(end - p)});
    if (c.status != utf8::Char::Status::Ok) return p;
    p += c.length;
  }
  return end;
}

const char* first_unescaped_control(const char* p, const char* end) {
  bool in_string = false;
  for (; p < end; ++p) {
    if (in_string && static_cast<unsigned char>(*p) < 0x20) return p;
    if (*p == '\\' && in_string) {
      ++p;
    } else if (*p == '"') {
      in_string = !in_string;
    }
  }
  return end;
}

}  // namespace

bool read_value(Context& c, Value& value, double& out) {
  od::value& v = value.v;
  od::json_type type{};
  if (!begin_value(c, v, type)) return false;
  if (type != od::json_type::number) return invalid_type(c, v, type, "f64");
  if (v.get_double().get(out)) return c.number_error();
  return true;
}

bool read_value(Context& c, Value& value, float& out) {
  double d;
  if (!read_value(c, value, d)) return false;
  // Beyond the float range the value becomes an infinity, as a plain narrowing would.
  if (d > FLT_MAX) {
    out = std::numeric_limits<float>::infinity();
  } else if (d < -FLT_MAX) {
    out = -std::numeric_limits<float>::infinity();
  } else {
    out = static_cast<float>(d);
  }
  return true;
}

bool read_value(Context& c, Value& value, std::int32_t& out) {
  return read_integer(c, value, out, "i32");
}
bool read_value(Context& c, Value& value, std::int64_t& out) {
  return read_integer(c, value, out, "i64");
}
bool read_value(Context& c, Value& value, std::uint32_t& out) {
  return read_integer(c, value, out, "u32");
}
bool read_value(Context& c, Value& value, std::uint64_t& out) {
  return read_integer(c, value, out, "u64");
}

bool read_value(Context& c, Value& value, bool& out) {
  od::value& v = value.v;
  od::json_type type{};
  if (!begin_value(c, v, type)) return false;
  if (type != od::json_type::boolean) return invalid_type(c, v, type, "a boolean");
  if (auto e = v.get_bool().get(out)) return c.syntax(e);
  return true;
}

bool read_value(Context& c, Value& value, std::string& out) {
  std::string_view s;
  if (!get_string(c, value.v, s, "a string")) return false;
  out.assign(s);
  return true;
}

bool read_value(Context& c, Value& value, std::vector<std::string>& out) {
  od::value& v = value.v;
  od::json_type type{};
  if (!begin_value(c, v, type)) return false;
  if (type != od::json_type::array) return invalid_type(c, v, type, "a sequence");
  if (!c.enter(false)) return false;
  od::array array;
  if (auto e = v.get_array().get(array)) return c.syntax(e);
  for (auto item : array) {
    od::value element;
    if (auto e = std::move(item).get(element)) return c.syntax(e);
    std::string_view s;
    if (!get_string(c, element, s, "a string")) return false;
    out.emplace_back(s);
  }
  c.closed(v);
  c.leave();
  return true;
}

bool read_value(Context& c, Value& value, char32_t& out) {
  std::string_view s;
  if (!get_string(c, value.v, s, "a character")) return false;
  if (!s.empty()) {
    const utf8::Char ch = utf8::next(s);
    if (ch.status == utf8::Char::Status::Ok && ch.length == s.size()) {
      out = ch.code_point;
      return true;
    }
  }
  return c.invalid_value("string " + quoted(s), "a character");
}

bool read_value(Context& c, Value& value, UtcTime& out) {
  std::string_view s;
  if (!get_string(c, value.v, s, "an RFC 3339 date-time")) return false;
  const std::optional<UtcTime> t = parse_rfc3339(s);
  if (!t) {
    return c.invalid_value("string " + quoted(s), "an RFC 3339 date-time with a UTC offset");
  }
  out = *t;
  return true;
}

bool read_value(Context& c, Value& value, LocalTime& out) {
  UtcTime t;
  if (!read_value(c, value, t)) return false;
  out = to_local(t);
  return true;
}

bool read_value(Context& c, Value& value, AlertType& out) {
  return read_enum(c, value, out, kAlertTypeNames, "enum AlertType");
}
bool read_value(Context& c, Value& value, QualityTier& out) {
  return read_enum(c, value, out, kQualityTierNames, "enum QualityTier");
}
bool read_value(Context& c, Value& value, TradeRecommendation& out) {
  return read_enum(c, value, out, kTradeRecommendationNames, "enum TradeRecommendation");
}
bool read_value(Context& c, Value& value, TradingSession& out) {
  return read_enum(c, value, out, kTradingSessionNames, "enum TradingSession");
}

bool take_null(Context&, Value& value) {
  od::json_type type{};
  if (value.v.type().get(type) || type != od::json_type::null) return false;
  bool is_null = false;
  return !value.v.is_null().get(is_null) && is_null;
}

bool read_record(Context& c, Value& value, const RecordLayout& layout, void* target) {
  od::value& v = value.v;
  od::json_type type{};
  if (!begin_value(c, v, type)) return false;
  if (type == od::json_type::object) return read_record_object(c, v, layout, target);
  // A record that takes in another has no positional form.
  if (type == od::json_type::array && layout.inner == nullptr) {
    od::array array;
    od::array_iterator it, end;
    if (!begin_array(c, v, array, it, end)) return false;
    return read_record_elements(c, v, it, end, layout, target);
  }
  return invalid_type(c, v, type, layout.expecting);
}

bool read_tagged(Context& c, Value& value, const TaggedLayout& layout, void* target) {
  od::value& v = value.v;
  od::json_type type{};
  if (!begin_value(c, v, type)) return false;
  const bool internal = layout.content_key.empty();
  if (type == od::json_type::object) {
    return internal ? read_internally_tagged_object(c, v, layout, target)
                    : read_adjacently_tagged_object(c, v, layout, target);
  }
  if (type == od::json_type::array) {
    return internal ? read_internally_tagged_array(c, v, layout, target)
                    : read_adjacently_tagged_array(c, v, layout, target);
  }
  return invalid_type(c, v, type, layout.expecting);
}

bool read_array(Context& c, Value& value, std::string_view expecting, void* target,
                void* (*append)(void* target), ReadFn element) {
  od::value& v = value.v;
  od::json_type type{};
  if (!begin_value(c, v, type)) return false;
  if (type != od::json_type::array) return invalid_type(c, v, type, expecting);
  if (!c.enter(false)) return false;
  od::array array;
  if (auto e = v.get_array().get(array)) return c.syntax(e);
  for (auto item : array) {
    od::value item_value;
    if (auto e = std::move(item).get(item_value)) return c.syntax(e);
    Value wrapped(item_value);
    if (!element(c, wrapped, append(target))) return false;
  }
  c.closed(v);
  c.leave();
  return true;
}

struct Parser::Impl {
  od::parser parser;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;

  // Copies |text| into the reused buffer with the padding the parser reads past the end.
  simdjson::padded_string_view pad(std::string_view text) {
    const std::size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
    if (needed > capacity) {
      capacity = std::max(needed, capacity * 2);
      buffer = std::make_unique<char[]>(capacity);
    }
    std::memcpy(buffer.get(), text.data(), text.size());
    std::memset(buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(buffer.get(), text.size(), capacity);
  }
};

Parser::Parser() : impl_(std::make_unique<Impl>()) {}
Parser::~Parser() = default;

bool Parser::parse(std::string_view text, std::string_view expecting, ReadFn read, void* target,
                   std::string& error) {
  const simdjson::padded_string_view input = impl_->pad(text);
  const char* begin = impl_->buffer.get();
  Context c(begin, text.size(), error);

  const bool ok = [&] {
    od::document doc;
    if (auto e = impl_->parser.iterate(input).get(doc)) {
      if (e == simdjson::UTF8_ERROR) c.mark_exact(first_invalid_utf8(begin, c.end()) + 1);
      if (e == simdjson::UNESCAPED_CHARS) {
        c.mark_exact(first_unescaped_control(begin, c.end()) + 1);
      }
      return c.syntax(e);
    }
    od::json_type type{};
    if (!begin_value(c, doc, type)) return false;
    if (type != od::json_type::object && type != od::json_type::array) {
      return invalid_type(c, doc, type, expecting);
    }
    od::value root;
    if (auto e = doc.get_value().get(root)) return c.syntax(e);
    Value value(root);
    if (!read(c, value, target)) return false;
    auto rest = doc.current_location();
    if (!rest.error()) {
      c.mark_exact(rest.value_unsafe() + 1);
      return c.fail("trailing characters");
    }
    return true;
  }();
  if (ok) return true;

  // serde_json's position: line from 1, column of the last character read (0 before any).
  std::size_t line = 1;
  const char* line_start = begin;
  const char* stop = std::min(std::max(c.stop(), begin), c.end());
  for (const char* p = begin; p < stop; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  error += fmt::format(" at line {} column {}", line, stop - line_start);
  return false;
}

}  // namespace orvalen::json

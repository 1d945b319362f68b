#pragma once

// Inside the JSON reader only: the simdjson value behind json::Value, and the state of
// one parse (where reading stopped, how deep it is, the first error in serde_json's
// words). json_context.cpp holds the error texts; records and scalars share the rest.

#include <fmt/format.h>
#include <simdjson.h>

#include <bitset>
#include <optional>
#include <string>
#include <string_view>

#include "types/json_reader.h"

namespace orvalen::json {

namespace od = simdjson::ondemand;

inline constexpr int kMaxDepth = 128;

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; |integer| is set
// when there is neither fraction nor exponent.
bool is_json_number(std::string_view s, bool& integer);

// The text as the content of a double-quoted, escaped literal, for error messages.
std::string quoted(std::string_view s);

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
  // A document the first scan refused: marks the offending byte before naming the fault.
  bool scan_failed(simdjson::error_code e);
  bool number_error();
  bool invalid_type(std::string_view found, std::string_view expected);
  bool invalid_value(std::string_view found, std::string_view expected);

  // Text of the marked token, for messages.
  std::string_view token() const {
    const char* e = token_end(mark_);
    return {mark_, static_cast<std::size_t>(e - mark_)};
  }

  // Appends serde_json's " at line {} column {}" for where reading stopped.
  void append_position();

  const char* end() const { return end_; }

 private:
  const char* token_end(const char* p) const;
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

inline const char* token_start(od::value& v) { return v.raw_json_token().data(); }
inline const char* token_start(od::document& doc) {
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
bool describe(Context& c, od::value& v, od::json_type type, std::string& out);

// "invalid type: <serde's description of |v|>, expected |expected|", consuming |v|.
bool invalid_type(Context& c, od::value& v, od::json_type type, std::string_view expected);
bool invalid_type(Context& c, od::document& v, od::json_type type, std::string_view expected);

inline bool get_string(Context& c, od::value& v, std::string_view& out, std::string_view expected) {
  od::json_type type{};
  if (!begin_value(c, v, type)) return false;
  if (type != od::json_type::string) return invalid_type(c, v, type, expected);
  if (auto e = v.get_string().get(out)) return c.syntax(e);
  return true;
}

// "unknown variant `s`, expected one of `a`, `b`", listing what |name_of| gives for |items|.
template <class Items, class NameOf>
bool unknown_variant(Context& c, std::string_view s, const Items& items, NameOf name_of) {
  std::string expected;
  for (const auto& item : items) {
    if (!expected.empty()) expected += ", ";
    expected += fmt::format("`{}`", name_of(item));
  }
  return c.fail(fmt::format("unknown variant `{}`, expected one of {}", s, expected));
}

}  // namespace orvalen::json

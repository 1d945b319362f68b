/*
 * Turns simdjson error codes and mismatched types into serde_json's messages and works out where
 * reading stopped. Failures end in fail, which stops at the current mark, or fail_at_end, which
 * stops at the end of the text; both return false so callers can return the result directly.
 * syntax tests for truncated text before it looks at most codes, and leaves unnamed ones to
 * structural_fault, which rereads the bytes around the mark. The mark must therefore be current
 * before any failure is reported, and append_position comes last.
 */
#include "types/json_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "types/utf8.h"

namespace orvalen::json {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where an input that failed the first scan went wrong.
const char* first_invalid_utf8(const char* p, const char* end) {
  while (p < end) {
    const utf8::Char c = utf8::next({p, static_cast<std::size_t>(end - p)});
    // Points at the start of the bad sequence, not at the byte inside it that broke it.
    if (c.status != utf8::Char::Status::Ok) return p;
    p += c.length;
  }
  return end;
}

// Control characters matter only inside strings, since newlines and tabs between tokens are legal,
// so the scan tracks the quotes.
const char* first_unescaped_control(const char* p, const char* end) {
  bool in_string = false;
  for (; p < end; ++p) {
    if (in_string && static_cast<unsigned char>(*p) < 0x20) return p;
    if (*p == '\\' && in_string) {
      // Steps over the escaped character so that \" does not end the string.
      ++p;
    } else if (*p == '"') {
      in_string = !in_string;
    }
  }
  return end;
}

// Shared by values and whole documents. A false return means that describing the value hit a
// syntax error, which is then already recorded.
template <class V>
bool describe_value(Context& c, V& v, od::json_type type, std::string& out) {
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
      // Uses the raw token rather than a converted number, so the message keeps the spelling and
      // works for numbers too large for any type.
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
      // The type is guessed from the first character, so a misspelling such as nul gets this far
      // and is caught here.
      if (v.is_null().get(is_null) || !is_null) return c.fail("expected ident");
      out = "null";
      return true;
    }
  }
  return c.fail("expected value");
}

template <class V>
bool invalid_type_of(Context& c, V& v, od::json_type type, std::string_view expected) {
  std::string found;
  // A syntax error inside the value takes precedence over the type mismatch; either way the result
  // is false.
  if (!describe_value(c, v, type, found)) return false;
  return c.invalid_type(found, expected);
}

}  // namespace

// Walks the grammar once from left to right. integer may be left unset when the result is false,
// so callers initialise it.
bool is_json_number(std::string_view s, bool& integer) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero must stand alone: "01" stops after the 0 and fails the final length check,
  // while "0.5" goes on to the fraction.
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
  // Leftover characters, as in "12x", make the whole token invalid.
  return i == s.size();
}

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

bool describe(Context& c, od::value& v, od::json_type type, std::string& out) {
  return describe_value(c, v, type, out);
}

bool invalid_type(Context& c, od::value& v, od::json_type type, std::string_view expected) {
  return invalid_type_of(c, v, type, expected);
}

// Needed for a scalar at the root, which is still a document and not a value.
bool invalid_type(Context& c, od::document& v, od::json_type type, std::string_view expected) {
  return invalid_type_of(c, v, type, expected);
}

bool Context::invalid_type(std::string_view found, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Context::invalid_value(std::string_view found, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", found, expected));
}

// Finds one past the token at p by its first character: brackets are one character long, strings
// run to their closing quote, and the rest run to a space or delimiter.
const char* Context::token_end(const char* p) const {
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
  // A lone delimiter still counts as one character, so a token is not empty before the end of the
  // text.
  return q == p ? p + 1 : q;
}

// When the text ends inside an open container it is truncated: serde_json's EOF wording.
std::optional<std::string> Context::truncation() const {
  // Stack of open brackets. Those inside strings are skipped, so {"a":"[" leaves only the brace
  // open.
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
  // A dangling colon or comma wants a value whatever the container is: {"a": gives this message,
  // while {"a":[1 gives the list one.
  if (last > begin_ && (last[-1] == ':' || last[-1] == ',')) return "EOF while parsing a value";
  return open.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list";
}

bool Context::syntax(simdjson::error_code e) {
  using simdjson::error_code;
  // These three come before the truncation test because they describe limits, not the text, and
  // would otherwise be reported as an early end.
  if (e == error_code::DEPTH_ERROR) return fail("recursion limit exceeded");
  if (e == error_code::MEMALLOC) return fail("out of memory");
  if (e == error_code::CAPACITY) return fail("message too large");
  // Cut-off text can surface under various codes, so this test outranks the switch.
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
  // Starts after the last token that was read; p is then the first character that does not fit.
  const char* p = skip(resolve());
  if (p >= end_) return fail_at_end("EOF while parsing a value");
  const char* q = p;
  while (q > begin_ && is_space(q[-1])) --q;
  char prev = q > begin_ ? q[-1] : '\0';
  // A comma after a finished element is legal, so the fault lies beyond it. In [1,] the next
  // character is the closer, giving "trailing comma" at column 4.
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
  // A bracket directly before p settles the container kind by itself; otherwise the kind recorded
  // by enter for the current depth does.
  const bool in_object = prev == '{' || (prev != '[' && depth_ > 0 && object_at_[depth_]);
  if (prev == ':') return fail("expected value");
  if (prev == '{' || prev == '[' || prev == ',') {
    // An array can only want a value here. An object wants a key, so a quoted string is accepted
    // and the fault is sought after it.
    if (!in_object || *p == '}' || *p == ']') return fail("expected value");
    if (*p != '"') return fail("key must be a string");
    const char* colon = skip(token_end(p));
    if (colon >= end_) return fail_at_end("EOF while parsing an object");
    // In {"a" 1} with the mark at the brace, the key is skipped and the error falls on the 1, at
    // column 6.
    mark_exact(colon + 1);
    return fail("expected `:`");
  }
  return fail(in_object ? "expected `,` or `}`" : "expected `,` or `]`");
}

bool Context::not_a_value(simdjson::error_code e) {
  // Only these two codes mean that the token cannot start a value; the others have their own
  // wording.
  if (e != simdjson::TAPE_ERROR && e != simdjson::INCORRECT_TYPE) return syntax(e);
  if (auto eof = truncation()) return fail_at_end(std::move(*eof));
  if (mark_ >= end_) return fail_at_end("EOF while parsing a value");
  const char* before = mark_;
  while (before > begin_ && is_space(before[-1])) --before;
  // Looks back past spaces, so [1, ] is told apart from a closer that follows something else.
  const bool after_comma = before > begin_ && before[-1] == ',';
  const bool closer = *mark_ == '}' || *mark_ == ']';
  mark_exact(mark_ + 1);
  return fail(after_comma && closer ? "trailing comma" : "expected value");
}

bool Context::scan_failed(simdjson::error_code e) {
  // The first scan gives no position, so the text is searched again. The + 1 counts the offending
  // byte as read.
  if (e == simdjson::UTF8_ERROR) mark_exact(first_invalid_utf8(begin_, end_) + 1);
  if (e == simdjson::UNESCAPED_CHARS) mark_exact(first_unescaped_control(begin_, end_) + 1);
  return syntax(e);
}

bool Context::number_error() {
  bool integer = false;
  // A well-formed token that was still refused can only be too large or too small for its type.
  if (is_json_number(token(), integer)) return fail("number out of range");
  return fail("invalid number");
}

void Context::append_position() {
  // serde_json's position: line from 1, column of the last character read (0 before any).
  std::size_t line = 1;
  const char* line_start = begin_;
  // Clamped because the + 1 marks may lie past the end of the text.
  const char* stop = std::min(std::max(stop_, begin_), end_);
  for (const char* p = begin_; p < stop; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  error_ += fmt::format(" at line {} column {}", line, stop - line_start);
}

}  // namespace orvalen::json

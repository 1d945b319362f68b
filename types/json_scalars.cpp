/*
 * Reads single JSON values into numbers, booleans, text and positions in a list of names. The
 * overloads of read_value are picked by the output's type: the integer ones share one template,
 * float goes through double, and a list of strings goes through read_array with the string
 * overload for its elements. A value of the wrong type or out of range is reported through the
 * context, and the reader returns false.
 */
#include <fmt/format.h>

#include <cfloat>
#include <limits>
#include <utility>

#include "types/json_context.h"
#include "types/utf8.h"

namespace orvalen::json {

namespace {

using number_type = decltype(std::declval<od::number>().get_number_type());

// Accepts a number only if it is written as an integer and fits I. For std::int32_t, 2147483647 is
// stored, 2147483648 is an invalid value and 1.0 an invalid type. On failure out is left as it
// was.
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
    // This call also sets integer, which decides between a range error and a type error below.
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
    // Reached by integers above the signed 64-bit range, so among the types read here only
    // std::uint64_t can hold them.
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
  // The type is told from the first character, so a misspelled literal such as trux is found only
  // by this call.
  if (auto e = v.get_bool().get(out)) return c.syntax(e);
  return true;
}

bool read_value(Context& c, Value& value, std::string& out) {
  std::string_view s;
  if (!get_string(c, value.v, s, "a string")) return false;
  // Copies the text, so out does not depend on the storage behind the view.
  out.assign(s);
  return true;
}

// The lambdas give back the types that read_array carries as void pointers. New strings go behind
// those already in out.
bool read_value(Context& c, Value& value, std::vector<std::string>& out) {
  return read_array(
      c, value, "a sequence", &out,
      [](void* list) -> void* {
        return &static_cast<std::vector<std::string>*>(list)->emplace_back();
      },
      [](Context& ctx, Value& v, void* text) {
        return read_value(ctx, v, *static_cast<std::string*>(text));
      });
}

bool read_value(Context& c, Value& value, char32_t& out) {
  std::string_view s;
  if (!get_string(c, value.v, s, "a character")) return false;
  if (!s.empty()) {
    const utf8::Char ch = utf8::next(s);
    // The first character must span the whole string: "ab" fails because it covers 1 byte of 2. A
    // letter followed by a combining accent fails too, being two code points.
    if (ch.status == utf8::Char::Status::Ok && ch.length == s.size()) {
      out = ch.code_point;
      return true;
    }
  }
  return invalid_string(c, s, "a character");
}

bool read_string(Context& c, Value& value, std::string_view& out, std::string_view expected) {
  return get_string(c, value.v, out, expected);
}

bool invalid_string(Context& c, std::string_view s, std::string_view expected) {
  return c.invalid_value("string " + quoted(s), expected);
}

// index is the position of the first exact match, so "B" among "A" and "B" gives 1. The order of
// names must agree with what the caller does with the index.
bool read_name(Context& c, Value& value, std::span<const std::string_view> names,
               std::string_view expected, std::size_t& index) {
  std::string_view s;
  if (!get_string(c, value.v, s, expected)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      index = i;
      return true;
    }
  }
  return unknown_variant(c, s, names, [](std::string_view name) { return name; });
}

// Reports nothing: an error gives false just as another type does, and the caller finds it on
// reading the value.
bool take_null(Context&, Value& value) {
  od::json_type type{};
  if (value.v.type().get(type) || type != od::json_type::null) return false;
  bool is_null = false;
  return !value.v.is_null().get(is_null) && is_null;
}

}  // namespace orvalen::json

#pragma once

// A record's JSON fields, declared once and used both to read (json_reader.h builds its
// table from them) and to write (the feed walks the same rows). Each row names a member,
// its JSON key and whether it may be absent; json::Fields<Record>::all holds a record's
// rows in the order they are written.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

namespace orvalen::json {

enum class Presence : std::uint8_t {
  Required,  // absent: "missing field"; null: type error
  Optional,  // absent or null: no value (the member is a std::optional)
  Default,   // absent: the member keeps its initial value; null: type error
};

template <class M>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
  using record = R;
  using type = T;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <auto Member>
struct Field {
  static constexpr auto member = Member;
  std::string_view name;
  Presence presence;
};

template <auto Member>
constexpr Field<Member> required(std::string_view name) {
  static_assert(!is_optional_v<typename member_traits<decltype(Member)>::type>);
  return {name, Presence::Required};
}

template <auto Member>
constexpr Field<Member> optional(std::string_view name) {
  static_assert(is_optional_v<typename member_traits<decltype(Member)>::type>);
  return {name, Presence::Optional};
}

template <auto Member>
constexpr Field<Member> with_default(std::string_view name) {
  static_assert(!is_optional_v<typename member_traits<decltype(Member)>::type>);
  return {name, Presence::Default};
}

template <class... F>
constexpr std::tuple<F...> fields(F... rows) {
  return {rows...};
}

// Specialised beside each record with `static constexpr auto all = fields(...)`.
template <class Record>
struct Fields;

}  // namespace orvalen::json

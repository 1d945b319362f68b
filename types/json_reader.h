#pragma once

// A generic, table-driven JSON reader. Each record's fields are declared once, in
// json::Fields (json_fields.h), and turned here into a table of readers; one reader walks an object
// in a single pass, dispatching on the key, and reports errors in serde_json's words with the line
// and column where reading stopped. The JSON library stays inside the reader's own files
// (json_context.h): the document (json_reader.cpp), records, tagged variants and arrays
// (json_records.cpp), scalars (json_scalars.cpp), error texts and positions (json_context.cpp).
// Readers of domain types live beside those types and are built on read_string and read_name.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "types/json_fields.h"

namespace orvalen::json {

class Context;  // the state of one parse: position, depth, first error
class Value;    // the JSON value about to be read

// Reads |value| into the object at |target|; false after recording an error in |ctx|.
using ReadFn = bool (*)(Context& ctx, Value& value, void* target);

struct FieldDef {
  std::string_view name;
  Presence presence;
  ReadFn read;
};

inline constexpr std::size_t kMaxFields = 64;
inline constexpr std::size_t kIndexSlots = 128;

// The first slot to probe for |key|: a few sampled bytes and the length, mixed. Cheaper
// than hashing every byte, and enough to spread a record's field names.
constexpr std::size_t key_slot(std::string_view key) {
  const std::size_t n = key.size();
  std::uint32_t h = static_cast<std::uint32_t>(n);
  if (n > 0) {
    for (std::size_t i : {std::size_t{0}, n / 2, n - 1, n / 3, 2 * n / 3}) {
      h = h * 31 + static_cast<unsigned char>(key[i]);
    }
  }
  static_assert(kIndexSlots == 128);
  return (h * 0x9E3779B1u) >> 25;
}

// Open-addressed index from key to field position + 1 (0 marks an empty slot).
struct KeyIndex {
  std::array<std::uint8_t, kIndexSlots> slots{};
};

constexpr KeyIndex make_index(std::span<const FieldDef> fields) {
  if (fields.size() > kMaxFields) throw "too many fields in one record";
  KeyIndex index;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (fields[j].name == fields[i].name) throw "field declared twice";
    }
    std::size_t slot = key_slot(fields[i].name);
    while (index.slots[slot] != 0) slot = (slot + 1) % kIndexSlots;
    index.slots[slot] = static_cast<std::uint8_t>(i + 1);
  }
  return index;
}

struct RecordLayout {
  std::string_view expecting;  // "struct AlertRow": names the record in errors
  std::span<const FieldDef> fields;
  KeyIndex index;
  // A record taken in whole whose keys stand in the same object; offered every key this
  // record does not know.
  const RecordLayout* inner = nullptr;
  void* (*inner_of)(void* record) = nullptr;
};

constexpr RecordLayout record(std::string_view expecting, std::span<const FieldDef> fields,
                              const RecordLayout* inner = nullptr,
                              void* (*inner_of)(void*) = nullptr) {
  return {expecting, fields, make_index(fields), inner, inner_of};
}

struct VariantDef {
  std::string_view name;           // the tag string
  const RecordLayout* record;      // nullptr for a variant without content
  void* (*emplace)(void* target);  // makes this alternative in |target|; returns its record
};

// A tagged union: internally tagged (the tag is one key of the variant's own object) when
// content_key is empty, else adjacently tagged ({tag_key: name, content_key: content}).
struct TaggedLayout {
  std::string_view expecting;  // "internally tagged enum AlertDetails"
  std::string_view tag_key;
  std::string_view content_key;
  std::span<const VariantDef> variants;
};

bool read_value(Context& ctx, Value& value, double& out);
bool read_value(Context& ctx, Value& value, float& out);
bool read_value(Context& ctx, Value& value, std::int32_t& out);
bool read_value(Context& ctx, Value& value, std::int64_t& out);
bool read_value(Context& ctx, Value& value, std::uint32_t& out);
bool read_value(Context& ctx, Value& value, std::uint64_t& out);
bool read_value(Context& ctx, Value& value, bool& out);
bool read_value(Context& ctx, Value& value, std::string& out);
bool read_value(Context& ctx, Value& value, std::vector<std::string>& out);
// A string of exactly one Unicode character.
bool read_value(Context& ctx, Value& value, char32_t& out);

// A string, viewed until the next read; |expected| names what was wanted when the value
// is not a string.
bool read_string(Context& ctx, Value& value, std::string_view& out, std::string_view expected);
// Records "invalid value: string "|s|", expected |expected|"; returns false.
bool invalid_string(Context& ctx, std::string_view s, std::string_view expected);
// A string that is one of |names|; |index| is where it stands among them.
bool read_name(Context& ctx, Value& value, std::span<const std::string_view> names,
               std::string_view expected, std::size_t& index);

// True, with the value consumed, when it is JSON null; otherwise nothing is consumed.
bool take_null(Context& ctx, Value& value);

template <class T>
bool read_value(Context& ctx, Value& value, std::optional<T>& out) {
  if (take_null(ctx, value)) {
    out.reset();
    return true;
  }
  return read_value(ctx, value, out.emplace());
}

// An object (or the array of its field values) into the record at |target|.
bool read_record(Context& ctx, Value& value, const RecordLayout& layout, void* target);
bool read_tagged(Context& ctx, Value& value, const TaggedLayout& layout, void* target);
// An array whose elements are each read by |element| into what |append| adds to |target|.
bool read_array(Context& ctx, Value& value, std::string_view expecting, void* target,
                void* (*append)(void* target), ReadFn element);

template <auto Member>
bool read_member(Context& ctx, Value& value, void* target) {
  using R = typename member_traits<decltype(Member)>::record;
  return read_value(ctx, value, static_cast<R*>(target)->*Member);
}

// The reader's table of a record's field rows (json_fields.h).
template <class... F>
constexpr std::array<FieldDef, sizeof...(F)> field_defs(const std::tuple<F...>& rows) {
  return std::apply(
      [](const F&... row) {
        return std::array<FieldDef, sizeof...(F)>{
            FieldDef{row.name, row.presence, &read_member<F::member>}...};
      },
      rows);
}

template <class Record>
inline constexpr auto kFieldDefs = field_defs(Fields<Record>::all);

// The layout of a record whose fields are json::Fields<Record>.
template <class Record>
constexpr RecordLayout record_of(std::string_view expecting, const RecordLayout* inner = nullptr,
                                 void* (*inner_of)(void*) = nullptr) {
  return record(expecting, kFieldDefs<Record>, inner, inner_of);
}

// Parses whole documents with one reused parser and input buffer.
class Parser {
 public:
  Parser();
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Reads |text|, which must hold exactly one JSON value, with |read| into |target|
  // (|expecting| names it when the value is not even an object or array). On failure
  // returns false with |error| set to the first problem and " at line {} column {}".
  bool parse(std::string_view text, std::string_view expecting, ReadFn read, void* target,
             std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalen::json

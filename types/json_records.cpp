/*
 * Turns JSON objects and arrays into records by following tables of fields; a failure is reported
 * through the context and passed up as false. A plain record, a variant chosen by a tag and a list
 * each have an entry point, which learns the type from begin_value and then goes to a reader for
 * the object or the array form. Object members reach their field through offer, which keeps the
 * seen bits that check_required tests once the object has ended. A reader pairs enter with leave
 * when it succeeds and returns at once when it fails, so the context is not fit for further
 * reading after a false.
 */
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "types/json_context.h"

namespace orvalen::json {

namespace {

// A chain of inner layouts must fit in this many levels, as Levels stops there: the fields of a
// fifth record would be skipped as unknown and its required ones not checked.
constexpr std::size_t kMaxLevels = 4;

// Skips any value, checking that it is well-formed and not nested too deeply.
bool skip_value(Context& c, od::value& v) {
  od::json_type type{};
  if (!begin_value(c, v, type)) return false;
  switch (type) {
    case od::json_type::object: {
      // The flag is true for an object and false for an array, here and in the other readers.
      if (!c.enter(true)) return false;
      od::object object;
      if (auto e = v.get_object().get(object)) return c.syntax(e);
      for (auto item : object) {
        od::field field;
        if (auto e = std::move(item).get(field)) return c.syntax(e);
        // raw() points just behind the opening quote, so one byte back is the start of the key's
        // token.
        c.mark_token(field.key().raw() - 1);
        std::string_view key;
        // The key is not used, but decoding it makes a bad escape fail even in a member that is
        // being skipped.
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
      // The text is dropped; it is fetched only so that a malformed string is found.
      if (auto e = v.get_string().get(s)) return c.syntax(e);
      return true;
    }
    case od::json_type::number: {
      bool integer = false;
      // Only the token is judged and nothing is converted, so an integer beyond 64 bits, which
      // read_integer refuses, can still be skipped.
      return is_json_number(c.token(), integer) || c.fail("invalid number");
    }
    // Takes the remaining types, such as booleans and null. The text in found is dropped; only the
    // success of describe counts.
    default: {
      std::string found;
      return describe(c, v, type, found);
    }
  }
}

// The records of one object: a record and the records it takes in whole, outermost first.
struct Levels {
  // The arrays run in parallel: entry l of each belongs to the same record, and entry 0 to the
  // outermost.
  std::array<const RecordLayout*, kMaxLevels> layout{};
  std::array<void*, kMaxLevels> target{};
  // Bit i stands for field i of that layout, so a layout can have at most 64 fields. A mask of 5
  // means that fields 0 and 2 have turned up.
  std::array<std::uint64_t, kMaxLevels> seen{};
  std::size_t count = 0;

  // Follows the inner chain, moving the record address inward with inner_of at each step. Only
  // pointers are kept, so the layouts and the record must outlive this object.
  Levels(const RecordLayout& outer, void* record) {
    for (const RecordLayout* s = &outer; s != nullptr && count < kMaxLevels; s = s->inner) {
      layout[count] = s;
      target[count] = record;
      if (s->inner != nullptr) record = s->inner_of(record);
      ++count;
    }
  }
};

// Probes the index linearly from first_slot, wrapping at its end. A slot holds a field index plus
// one, and 0 marks an empty slot, which ends the search: if the first slot holds 3 and the next 0,
// field 2 is compared and then -1 is returned. The index must therefore keep at least one empty
// slot, or the search for an unknown key would not end.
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
  // The slot depends on the key alone, so one computation serves the index of every level.
  const std::size_t slot = key_slot(key);
  // The first level that knows the key takes it. If an outer and an inner record share a field
  // name, the inner one does not get the value.
  for (std::size_t l = 0; l < levels.count; ++l) {
    const RecordLayout& layout = *levels.layout[l];
    const int i = find_field(layout, key, slot);
    if (i < 0) continue;
    // The 1 is widened before the shift because i can be above 31.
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

// Must run after the last member, since a required field may stand at the very end. Outer records
// come first, and the first gap in declaration order is the one named: with three required fields
// and a mask of 5, that is field 1. Fields with another presence are not reported and keep what
// the target held before.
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
  // No backslash came before this quote, so it closes the key. The view points into the input and
  // is valid only as long as that is.
  if (*p == '"') {
    key = {raw, static_cast<std::size_t>(p - raw)};
    return true;
  }
  if (auto e = field.unescaped_key().get(key)) return c.syntax(e);
  return true;
}

// Writes each field into target as its member is read, so a failure can leave the target partly
// filled.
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

// n counts surplus elements too: four elements for three fields give "invalid length 4" and "with
// 3 elements".
bool wrong_length(Context& c, std::size_t n, const RecordLayout& layout) {
  return c.fail(fmt::format("invalid length {}, expected {} with {} elements", n, layout.expecting,
                            layout.fields.size()));
}

// The record's fields in declaration order from the rest of an array; only defaulted
// fields may be left out at the end.
bool read_record_elements(Context& c, od::value& array_value, od::array_iterator& it,
                          od::array_iterator& end, const RecordLayout& layout, void* target) {
  // Counts from the iterator's present position, so a tag that the caller has already passed is
  // not part of a reported length.
  std::size_t n = 0;
  for (; it != end; ++it) {
    od::value element;
    if (auto e = (*it).get(element)) return c.syntax(e);
    // Surplus elements are still walked, so that malformed JSON among them is reported before the
    // length and n ends as the full count.
    if (n < layout.fields.size()) {
      Value value(element);
      if (!layout.fields[n].read(c, value, target)) return false;
    } else if (!skip_value(c, element)) {
      return false;
    }
    ++n;
  }
  c.closed(array_value);
  // Matches the enter made by the caller through begin_array.
  c.leave();
  if (n > layout.fields.size()) return wrong_length(c, n, layout);
  // Fields from n on got no element. With three fields and one element, fields 1 and 2 must both
  // be defaulted, or length 1 is reported.
  for (std::size_t i = n; i < layout.fields.size(); ++i) {
    if (layout.fields[i].presence != Presence::Default) return wrong_length(c, n, layout);
  }
  return true;
}

// Enters the array and puts the iterator on its first element, or at the end if it is empty.
// Whoever walks the iterators to the end must then call closed and leave; read_record_elements
// does both for its callers.
bool begin_array(Context& c, od::value& v, od::array& array, od::array_iterator& it,
                 od::array_iterator& end) {
  if (!c.enter(false)) return false;
  if (auto e = v.get_array().get(array)) return c.syntax(e);
  if (auto e = array.begin().get(it)) return c.syntax(e);
  if (auto e = array.end().get(end)) return c.syntax(e);
  return true;
}

// On success out points into layout.variants, so it is valid only as long as that table; on
// failure it is left as it was.
bool read_tag(Context& c, od::value& v, const TaggedLayout& layout, const VariantDef*& out) {
  std::string_view name;
  if (!get_string(c, v, name, "variant identifier")) return false;
  for (const VariantDef& variant : layout.variants) {
    if (variant.name == name) {
      out = &variant;
      return true;
    }
  }
  return unknown_variant(c, name, layout.variants,
                         [](const VariantDef& variant) { return variant.name; });
}

// Creates the variant in target first, then fills the record that emplace returned. A variant
// without a record accepts null alone; another value is reported against "unit".
bool read_content(Context& c, od::value& v, const VariantDef& variant, void* target) {
  void* record = variant.emplace(target);
  Value value(v);
  if (variant.record != nullptr) return read_record(c, value, *variant.record, record);
  // For a value of another type take_null only looks at the type, so begin_value can still examine
  // it afterwards.
  if (take_null(c, value)) return true;
  od::json_type type{};
  if (!begin_value(c, v, type)) return false;
  return invalid_type(c, v, type, "unit");
}

// When a member of a tagged object is handed over.
enum class Turn {
  BeforeTag,  // the variant is not known yet
  // The variant is known, so the member can be read where it stands.
  AfterTag,
  Again,  // the second pass, for a member that came before the tag and waits for it
};

// An object whose tag may stand anywhere among its members. |member| gets every other
// member in order; one for which |waits| holds and that comes before the tag is handed
// over again, with the variant known, in a second pass.
template <class Waits, class Member>
bool read_tagged_object(Context& c, od::value& v, const TaggedLayout& layout,
                        const VariantDef*& variant, Waits waits, Member member) {
  if (!c.enter(true)) return false;
  od::object object;
  if (auto e = v.get_object().get(object)) return c.syntax(e);
  // Saves the second pass when no waiting member came before the tag, as in an object that begins
  // with its tag.
  bool pending = false;
  for (auto item : object) {
    od::field field;
    if (auto e = std::move(item).get(field)) return c.syntax(e);
    std::string_view key;
    const char* key_token;
    if (!next_key(c, field, key, key_token)) return false;
    if (key == layout.tag_key) {
      // The variant pointer also serves as the mark that the tag was seen, so callers must pass it
      // in as null.
      if (variant != nullptr) return c.fail(fmt::format("duplicate field `{}`", key));
      if (!read_tag(c, field.value(), layout, variant)) return false;
      continue;
    }
    // If every key waits, {"a":1,"type":"x","b":2} hands over a as BeforeTag, b as AfterTag, and
    // then a once more as Again.
    const Turn turn = variant == nullptr ? Turn::BeforeTag : Turn::AfterTag;
    if (turn == Turn::BeforeTag && waits(key)) pending = true;
    if (!member(turn, key, key_token, field.value())) return false;
  }
  c.closed(v);
  if (variant == nullptr) return c.fail(fmt::format("missing field `{}`", layout.tag_key));
  if (pending) {
    // The first pass used up the object, so it is rewound before its members can be visited again.
    if (auto e = object.reset().error()) return c.syntax(e);
    bool past_tag = false;
    for (auto item : object) {
      od::field field;
      if (auto e = std::move(item).get(field)) return c.syntax(e);
      // Members behind the tag were read in the first pass. The loop goes on instead of breaking,
      // so that the object is walked to its end before closed and leave.
      if (past_tag) continue;
      std::string_view key;
      const char* key_token;
      if (!next_key(c, field, key, key_token)) return false;
      if (key == layout.tag_key) {
        past_tag = true;
      } else if (waits(key) && !member(Turn::Again, key, key_token, field.value())) {
        return false;
      }
    }
    c.closed(v);
  }
  c.leave();
  return true;
}

// {"type": ..., fields...}: every field waits for the variant.
bool read_internally_tagged_object(Context& c, od::value& v, const TaggedLayout& layout,
                                   void* target) {
  const VariantDef* variant = nullptr;
  // Empty until the variant is known, because the tag decides both the layout and the record to
  // fill.
  std::optional<Levels> levels;
  const auto waits = [](std::string_view) { return true; };
  const auto member = [&](Turn turn, std::string_view key, const char* key_token,
                          od::value& value) {
    if (turn == Turn::BeforeTag) return true;
    // The record is dereferenced, so a variant used with internal tagging needs a layout even if
    // it has no fields. The variant is emplaced just once; doing so for each member would discard
    // the fields already read.
    if (!levels) levels.emplace(*variant->record, variant->emplace(target));
    // Both passes share the seen bits, so a key that stands once before and once after the tag is
    // reported as a duplicate in the second pass.
    return offer(c, *levels, key, key_token, value);
  };
  if (!read_tagged_object(c, v, layout, variant, waits, member)) return false;
  // No member besides the tag was present; the variant must still be created and its required
  // fields checked.
  if (!levels) levels.emplace(*variant->record, variant->emplace(target));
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

// {tag_key: name, content_key: content} in either order; other keys are skipped.
bool read_adjacently_tagged_object(Context& c, od::value& v, const TaggedLayout& layout,
                                   void* target) {
  const VariantDef* variant = nullptr;
  bool content_seen = false;
  const auto waits = [&](std::string_view key) { return key == layout.content_key; };
  const auto member = [&](Turn turn, std::string_view key, const char*, od::value& value) {
    if (key != layout.content_key) return skip_value(c, value);
    // Tested before content_seen, which the first pass has already set; in the other order the
    // second visit to the same member would count as a duplicate.
    if (turn == Turn::Again) return read_content(c, value, *variant, target);
    if (content_seen) return c.fail(fmt::format("duplicate field `{}`", key));
    content_seen = true;
    // Before the tag the content is only noted, since its type is not known yet.
    return turn == Turn::BeforeTag || read_content(c, value, *variant, target);
  };
  if (!read_tagged_object(c, v, layout, variant, waits, member)) return false;
  // Without content, only a variant that has no record is complete, and it still has to be created
  // in target.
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
  const VariantDef* variant = nullptr;
  std::size_t n = 0;
  for (; it != end; ++it, ++n) {
    od::value element;
    if (auto e = (*it).get(element)) return c.syntax(e);
    // The tag must be the first element, so the variant is known by the time the content is read
    // and no second pass is needed.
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
  // One element is enough only for a variant without a record. The variant is looked at only when
  // n is 1, as it is still null for an empty array.
  if (n == 0 || n > 2 || (n == 1 && variant->record != nullptr)) {
    return c.fail(
        fmt::format("invalid length {}, expected {} with 2 elements", n, layout.expecting));
  }
  // With two elements read_content has already created the variant.
  if (n == 1) variant->emplace(target);
  return true;
}

}  // namespace

// An object is matched by name, an array by position. Other types, and an array for a layout with
// an inner record, are reported against layout.expecting.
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
  // An empty content key selects internal tagging, where the variant's fields stand beside the tag
  // instead of in a member of their own.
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

// append adds an element to target and returns its address, which element then fills. The address
// is used only until the next append, so the container may move its elements as it grows. Nothing
// here clears target first, and after a failure it keeps the elements added so far, including the
// one that failed.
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

}  // namespace orvalen::json

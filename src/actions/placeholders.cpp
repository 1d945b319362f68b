/*
 * Fills row values into the arguments of a command. parse() cuts an argument into literal text and
 * field indexes when a CommandTemplate is made, so expand() needs no search by name and just joins
 * the pieces for a row. Both rest on kFieldWriters, a table built at compile time from the row's
 * JSON field list, in which a field's index selects the function that writes it.
 * validate_command() runs the same parser to report mistakes, and append_field() writes a single
 * field by name.
 */
#include "actions/placeholders.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <type_traits>

#include "messages/json_writer.h"
#include "messages/message_fields.h"
#include "types/utf8.h"

namespace orvalen::actions {

namespace {

using Row = core::AlertRow;

void put(std::string& out, const std::string& text) { out += text; }
void put(std::string& out, bool flag) { out += flag ? "true" : "false"; }
void put(std::string& out, char32_t c) { utf8::append(out, c); }
void put(std::string& out, UtcTime instant) { out += format_rfc3339_utc(instant); }
void put(std::string& out, const LocalTime& time) { out += core::format_rfc3339_local(time); }

void put(std::string& out, const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
}

// The put() overloads have to stand above the templates that call them: for standard and built-in
// types, argument-dependent lookup would not find them in this namespace.
template <class E>
requires std::is_enum_v<E>
void put(std::string& out, E value) { out += to_string(value); }

// Numbers exactly as the row's JSON writes them (a non-finite one is null there).
template <class N>
requires std::is_arithmetic_v<N> &&
    (!std::is_same_v<N, bool>)&&(!std::is_same_v<N, char32_t>)void put(std::string& out, N number) {
  core::JsonWriter w;
  w.value(number);
  // A number that is not finite adds nothing, just like an absent value.
  if (w.text() != "null") out += w.text();
}

template <class T>
void put(std::string& out, const std::optional<T>& maybe) {
  if (maybe) put(out, *maybe);
}

struct FieldWriter {
  std::string_view name;
  void (*write)(std::string&, const Row&);
};

template <auto Member>
void write_member(std::string& out, const Row& row) {
  put(out, row.*Member);
}

// A field added to json::Fields<Row>::all becomes a placeholder without a change here, but its
// type needs a put() overload or this does not compile.
constexpr auto kFieldWriters = std::apply(
    [](const auto&... field) {
      return std::array<FieldWriter, sizeof...(field)>{
          FieldWriter{field.name, &write_member<std::remove_cvref_t<decltype(field)>::member>}...};
    },
    json::Fields<Row>::all);

// Gives the position in kFieldWriters, or -1 for a name that is no field; Piece::field uses the
// same convention.
int field_index(std::string_view name) {
  for (std::size_t i = 0; i < kFieldWriters.size(); ++i) {
    if (kFieldWriters[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

using Piece = CommandTemplate::Piece;

// Splits |argument| into literal text and fields; |problem| gets the first thing
// validate_command would refuse.
std::vector<Piece> parse(std::string_view argument, std::string* problem) {
  std::vector<Piece> pieces;
  std::string literal;
  auto flush = [&] {
    // An empty literal makes no piece. The clear() after the move puts the string back into a
    // known empty state.
    if (!literal.empty()) pieces.push_back({std::move(literal), -1});
    literal.clear();
  };
  for (std::size_t i = 0; i < argument.size(); ++i) {
    const char c = argument[i];
    // Doubled braces are looked for first, so "{{symbol}}" becomes the literal text "{symbol}" and
    // no placeholder. In "{price}}}" the field takes the first closing brace and the other two
    // give one "}".
    if ((c == '{' || c == '}') && i + 1 < argument.size() && argument[i + 1] == c) {
      literal += c;
      ++i;
      continue;
    }
    if (c == '}') {
      if (problem && problem->empty()) *problem = "a '}' that closes nothing (write \"}}\")";
      literal += c;
      continue;
    }
    if (c != '{') {
      literal += c;
      continue;
    }
    const std::size_t close = argument.find('}', i + 1);
    const std::size_t next_open = argument.find('{', i + 1);
    // Another "{" before the closing brace means that this one was left open. In "{a{b}" the first
    // brace stays as text, and "{b}" is then read on its own.
    if (close == std::string_view::npos || next_open < close) {
      if (problem && problem->empty()) *problem = "a '{' that is never closed (write \"{{\")";
      literal += c;
      continue;
    }
    const std::string_view name = argument.substr(i + 1, close - i - 1);
    const int field = field_index(name);
    if (field < 0) {
      if (problem && problem->empty()) *problem = fmt::format("unknown placeholder {{{}}}", name);
      literal.append(argument.substr(i, close - i + 1));
    } else {
      // The text collected so far has to go in before the field to keep the order: "{symbol}:
      // {price}" gives a field, the literal ": " and a field.
      flush();
      pieces.push_back({{}, field});
    }
    // Continues after the closing brace, which would otherwise be taken for one that closes
    // nothing.
    i = close;
  }
  flush();
  return pieces;
}

// No argument can hold a NUL byte: it would end the argument there.
void replace_nul(std::string& text) {
  // Leaves at once in the usual case, without a copy.
  if (text.find('\0') == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  text = std::move(out);
}

}  // namespace

CommandTemplate::CommandTemplate(const std::vector<std::string>& command) {
  // Kept as written, with its placeholders not filled in, although the first argument is also
  // parsed like the others.
  if (!command.empty()) program_ = command.front();
  for (const std::string& argument : command) {
    arguments_.push_back(parse(argument, nullptr));
  }
}

std::vector<std::string> CommandTemplate::expand(const core::AlertRow& row) const {
  std::vector<std::string> argv;
  argv.reserve(arguments_.size());
  for (const auto& pieces : arguments_) {
    // An argument without pieces still gives an empty string, so the positions of the later
    // arguments do not shift.
    std::string& argument = argv.emplace_back();
    for (const auto& piece : pieces) {
      if (piece.field < 0) {
        argument += piece.literal;
      } else {
        kFieldWriters[static_cast<std::size_t>(piece.field)].write(argument, row);
      }
    }
    // Done after the pieces are joined, which covers literal text and field values alike.
    replace_nul(argument);
  }
  return argv;
}

std::optional<std::string> validate_command(const std::vector<std::string>& command) {
  for (std::size_t i = 0; i < command.size(); ++i) {
    std::string problem;
    parse(command[i], &problem);
    // Arguments are counted from 1 and the program is the first, so a mistake in command[1] is
    // reported for argument 2. The first argument with a problem ends the check.
    if (!problem.empty()) return fmt::format("{} in argument {}", problem, i + 1);
  }
  return std::nullopt;
}

// Looks the name up on each call, unlike a CommandTemplate. |out| is left unchanged when the name
// is unknown; an absent value also adds nothing but returns true.
bool append_field(std::string& out, const core::AlertRow& row, std::string_view name) {
  const int field = field_index(name);
  if (field < 0) return false;
  kFieldWriters[static_cast<std::size_t>(field)].write(out, row);
  return true;
}

}  // namespace orvalen::actions

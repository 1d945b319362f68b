#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/date_time.h"

namespace orvalen::core {

// Appends compact JSON to one string; commas are placed by looking at what came last.
class JsonWriter {
 public:
  void begin_object() { separate(), out_ += '{'; }
  void end_object() { out_ += '}'; }
  void begin_array() { separate(), out_ += '['; }
  void end_array() { out_ += ']'; }
  void key(std::string_view name);

  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { value(std::string_view(text)); }
  void value(double number);
  void value(float number);
  void value(std::int64_t number);
  void value(std::int32_t number);
  void value(std::uint64_t number);
  void value(std::uint32_t number);
  void value(bool flag);
  void value(char32_t character);
  void value(UtcTime instant);
  void value(const LocalTime& time);
  void value(const std::vector<std::string>& texts);
  void null() { separate(), out_ += "null"; }

  // Absent optionals are written as null, as the services do.
  template <class T>
  void value(const std::optional<T>& maybe) {
    if (maybe) {
      value(*maybe);
    } else {
      null();
    }
  }

  template <class T>
  void field(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void separate() {
    if (!out_.empty() && out_.back() != '{' && out_.back() != '[' && out_.back() != ':') {
      out_ += ',';
    }
  }
  std::string out_;
};

// RFC 3339 with the offset the time carries, e.g. "2025-03-14T09:05:09-04:00".
std::string format_rfc3339_local(const LocalTime& time);

}  // namespace orvalen::core

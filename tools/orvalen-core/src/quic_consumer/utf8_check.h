#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalen::core {

// Why |text| is not valid UTF-8, e.g. "invalid utf-8 sequence of 1 bytes from
// index 3" or "incomplete utf-8 byte sequence from index 7"; nullopt when valid.
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace orvalen::core

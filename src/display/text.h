#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "types/date_time.h"

// Text pieces of the screen. Widths count characters (code points), not bytes.
// Control characters, bidirectional and zero-width format characters and malformed
// UTF-8 in shown texts come out as U+FFFD, so a remote text can neither move the
// cursor, send escape sequences to the terminal nor reorder or hide part of a line.
namespace orvalen::display::text {

inline constexpr std::size_t kAll = static_cast<std::size_t>(-1);

// Number of characters |s| shows as.
std::size_t width(std::string_view s);

// Appends at most |max_chars| characters of |s|.
void append(std::string& out, std::string_view s, std::size_t max_chars = kAll);

// Appends |s| padded with spaces to |w| characters, on the right or on the left.
void append_left(std::string& out, std::string_view s, std::size_t w);
void append_right(std::string& out, std::string_view s, std::size_t w);

// Appends |s|, or when it is longer than |limit| its first |limit| - 3 characters and "...".
void append_cut(std::string& out, std::string_view s, std::size_t limit);

// append_cut, then padded on the right to |limit|.
void append_fitted(std::string& out, std::string_view s, std::size_t limit);

// Appends one code point as UTF-8.
void append_code_point(std::string& out, char32_t c);

// "HH:MM:SS" of the wall-clock time.
void append_hms(std::string& out, const LocalTime& time);

// "MM/DD" of the UTC date.
void append_month_day(std::string& out, UtcTime instant);

}  // namespace orvalen::display::text

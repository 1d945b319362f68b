#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "types/date_time.h"

// Text pieces of the screen. Widths count terminal cells (see width), not bytes.
// Control characters, bidirectional and zero-width format characters and malformed
// UTF-8 in shown texts come out as U+FFFD, so a remote text can neither move the
// cursor, send escape sequences to the terminal nor reorder or hide part of a line.
namespace orvalen::display::text {

inline constexpr std::size_t kAll = static_cast<std::size_t>(-1);

// Terminal cells |s| takes: a character one, a wide one (CJK, emoji) two, a combining
// mark none (cell_width). Every width below is counted so.
std::size_t width(std::string_view s);

// Appends the longest front of |s| that takes at most |max_cells| cells; returns the
// cells appended.
std::size_t append(std::string& out, std::string_view s, std::size_t max_cells = kAll);

// Bytes of the longest front of |s| that takes at most |max_cells| cells.
std::size_t fit(std::string_view s, std::size_t max_cells);

// Appends |s| padded with spaces to |w| cells, on the right or on the left.
void append_left(std::string& out, std::string_view s, std::size_t w);
void append_right(std::string& out, std::string_view s, std::size_t w);

// Appends |s|, or when it is wider than |limit| its first |limit| - 3 cells and "...".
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

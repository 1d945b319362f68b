#pragma once

namespace orvalen::display {

// Terminal cells a character takes: 2 for East Asian wide and fullwidth characters
// (CJK, emoji shown as emoji), 0 for combining marks and invisible format characters,
// 1 for everything else. From a fixed table rather than wcwidth(3), so that the layout
// neither depends on the process locale nor changes with the C library's Unicode version.
int cell_width(char32_t c);

}  // namespace orvalen::display

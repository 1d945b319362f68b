#pragma once

#include <cstddef>
#include <string>

#include "messages/alert_row.h"

namespace orvalen::display {

// Appends every field of |row| as screen lines of at most |width| cells, each ended by
// a newline: labelled fields packed a few to a line, long texts wrapped at spaces.
// Shown texts are made safe as everywhere on screen. |scratch| is working room; with
// enough capacity in both strings nothing is allocated.
void append_row_details(std::string& out, const core::AlertRow& row, std::size_t width,
                        std::string& scratch);

}  // namespace orvalen::display

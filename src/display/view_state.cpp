/*
 * Tracks which part of the alert list or of the details view is on screen. apply sends each
 * movement command to move_details while details are open and to move_rows otherwise, and tells
 * whether the state changed. row_added corrects the position when a new row arrives. Positions in
 * the list count from the newest row, which is 0, so every arrival shifts the older ones by one.
 */
#include "display/view_state.h"

#include <algorithm>

namespace orvalen::display {
namespace {

// |from| moved by |by| towards |older| within [0, last].
std::size_t step(std::size_t from, std::size_t by, bool older, std::size_t last) {
  // |by| is capped before the addition, so a huge page cannot overflow it. From 3 by 10 with last
  // 8, older gives 8 and newer gives 0.
  if (older) return std::min(last, from + std::min(by, last));
  return from > by ? from - by : 0;
}

}  // namespace

bool ViewState::apply(Command command, std::size_t rows, std::size_t page, std::size_t detail_lines,
                      std::size_t detail_page) {
  // With help open, any command only closes it, and its own effect is dropped.
  if (help_) {
    help_ = false;
    return true;
  }
  const ViewState before = *this;
  switch (command) {
    case Command::TogglePause:
      if (paused_) {
        // Resuming jumps to the newest row, while pausing leaves the position alone. The count of
        // new rows restarts at zero either way.
        paused_ = false;
        scrolled_ = false;
        top_ = 0;
      } else {
        paused_ = true;
      }
      new_rows_ = 0;
      break;
    case Command::Older:
    case Command::Newer:
    case Command::PageOlder:
    case Command::PageNewer:
    case Command::Oldest:
    case Command::Newest:
      if (details_) {
        move_details(detail_lines, detail_page, command);
      } else {
        move_rows(rows, page, command);
      }
      break;
    case Command::ToggleDetails:
      if (details_) {
        details_ = false;
        // row_added may have moved the position while details were open. A list neither paused nor
        // scrolled goes back to the newest row; otherwise the place is kept.
        if (!paused_ && !scrolled_) top_ = 0;
      } else if (rows > 0) {
        details_ = true;
        details_top_ = 0;
      }
      break;
    case Command::ToggleHelp:
      help_ = true;
      break;
    case Command::None:
    case Command::Quit:
    case Command::Redraw:
    case Command::Suspend:
    case Command::Reload:
      break;
  }
  return before.top_ != top_ || before.paused_ != paused_ || before.scrolled_ != scrolled_ ||
         before.details_ != details_ || before.details_top_ != details_top_ ||
         before.help_ != help_ || before.new_rows_ != new_rows_;
}

void ViewState::move_rows(std::size_t rows, std::size_t page, Command command) {
  // Handled before the check for an empty list, because it also ends a pause and must do so with
  // no rows too.
  if (command == Command::Newest) {
    top_ = 0;
    paused_ = false;
    scrolled_ = false;
    new_rows_ = 0;
    return;
  }
  if (rows == 0) return;
  std::size_t last = rows - 1;
  // A page of 0 still moves by one row.
  page = std::max<std::size_t>(page, 1);
  switch (command) {
    case Command::Older:
      top_ = step(top_, 1, true, last);
      break;
    case Command::Newer:
      top_ = step(top_, 1, false, last);
      break;
    case Command::PageOlder:
      top_ = step(top_, page, true, last);
      break;
    case Command::PageNewer:
      top_ = step(top_, page, false, last);
      break;
    case Command::Oldest:
      // Stops where the last page is full: 50 rows with a page of 20 give 30. Older can still go
      // on from there, up to row 49 on top.
      top_ = rows > page ? rows - page : 0;
      break;
    default:
      break;
  }
  // Stepping back to the top ends scrolling but, unlike Newest, not a pause.
  scrolled_ = top_ > 0;
}

void ViewState::move_details(std::size_t lines, std::size_t page, Command command) {
  // Here the last page is the limit for every command: 30 lines with a page of 12 stop at 18.
  std::size_t last = lines > page ? lines - page : 0;
  page = std::max<std::size_t>(page, 1);
  switch (command) {
    case Command::Older:
      details_top_ = step(details_top_, 1, true, last);
      break;
    case Command::Newer:
      details_top_ = step(details_top_, 1, false, last);
      break;
    case Command::PageOlder:
      details_top_ = step(details_top_, page, true, last);
      break;
    case Command::PageNewer:
      details_top_ = step(details_top_, page, false, last);
      break;
    case Command::Oldest:
      details_top_ = last;
      break;
    case Command::Newest:
      details_top_ = 0;
      break;
    default:
      break;
  }
}

// |rows| is the count with the new row already in. Moving from 4 to 5 keeps the same row on top.
// In a full list of 100, position 99 becomes 100 and is brought back to 99.
void ViewState::row_added(std::size_t rows) {
  if (paused_) ++new_rows_;
  if (!live()) ++top_;
  if (rows == 0) {
    top_ = 0;
  } else if (top_ >= rows) {
    // The row on top was the oldest and has gone.
    top_ = rows - 1;
  }
}

}  // namespace orvalen::display

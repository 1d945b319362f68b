#pragma once

#include <cstddef>

#include "display/key_commands.h"

namespace orvalen::display {

// Which rows the box shows and what covers them: pause, scroll position, details and
// help. Rows are counted from the newest (0). While paused, scrolled away from the
// newest or reading details, the view holds still as alerts arrive.
class ViewState {
 public:
  // Applies a key's command given |rows| held, |page| rows on screen, and the details'
  // |detail_lines| with |detail_page| of them on screen. With the help shown any
  // command, None included, only closes it. Returns whether anything changed.
  bool apply(Command command, std::size_t rows, std::size_t page, std::size_t detail_lines,
             std::size_t detail_page);

  // One row was listed first; |rows| are held now (the oldest may have gone).
  void row_added(std::size_t rows);

  // The newest row on screen.
  std::size_t top() const { return top_; }
  bool paused() const { return paused_; }
  // Rows listed since the pause began.
  std::size_t new_rows() const { return new_rows_; }
  // Moved away from the newest by keys.
  bool scrolled() const { return scrolled_; }
  bool details() const { return details_; }
  // The first line of the details on screen.
  std::size_t details_top() const { return details_top_; }
  bool help() const { return help_; }
  // New alerts show as they come.
  bool live() const { return !paused_ && !scrolled_ && !details_; }

 private:
  void move_rows(std::size_t rows, std::size_t page, Command command);
  void move_details(std::size_t lines, std::size_t page, Command command);

  std::size_t top_ = 0;
  std::size_t new_rows_ = 0;
  std::size_t details_top_ = 0;
  bool paused_ = false;
  bool scrolled_ = false;
  bool details_ = false;
  bool help_ = false;
};

}  // namespace orvalen::display

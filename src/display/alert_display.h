#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "display/display_config.h"
#include "display/key_commands.h"
#include "display/output.h"
#include "display/ring_buffer.h"
#include "display/view_state.h"
#include "filter/alert_filter.h"
#include "messages/alert_row.h"
#include "types/date_time.h"
#include "types/enums.h"
#include "types/result.h"

namespace orvalen::display {

// What a row keeps of news applied to it. The box shows 82 characters of a headline and
// 9 of the keywords; these leave room for any view of one row on any terminal, and
// bound what one message costs however long it was.
inline constexpr std::size_t kMaxHeadlineBytes = 4096;
inline constexpr std::size_t kMaxKeywords = 32;
inline constexpr std::size_t kMaxKeywordBytes = 64;

// The current wall-clock time, for the footer.
using Clock = std::function<LocalTime()>;

// The system clock in the machine's time zone (honours TZ).
LocalTime system_local_now();

// "a" and "A" give A, "b" and "B" give B, anything else C.
QualityTier parse_min_tier(std::string_view text);

// The newest-first list of alert rows and the box that shows them, redrawn in place.
// Only the run loop uses it, one call at a time.
class AlertDisplay {
 public:
  // Builds the empty display from the effective display settings. Fails, with a text
  // for a configuration error, when room for max_alerts rows or for a box of
  // display_lines rows cannot be reserved.
  static Result<AlertDisplay, std::string> create(
      const DisplayConfig& config, std::unique_ptr<Output> output = std::make_unique<FdOutput>(),
      Clock clock = system_local_now);

  // Drops |row| when its tier is below the minimum; otherwise rings the bell for tier
  // A (when audio alerts are on), lists it first, trims the list and redraws. With
  // |ring| (an action asked for the bell) the bell rings once for the row whatever its
  // tier and the audio setting, even when the row is dropped.
  void add_alert(core::AlertRow row, bool ring = false);

  // Rows of these symbols, any case, show the symbol in reverse video from the next
  // frame on. Does not redraw.
  void set_highlight_symbols(const std::vector<std::string>& symbols);

  // A short note in the footer (a reload's outcome) from the next frame on, shown even
  // without the connection's state; an empty text takes it away. Does not redraw.
  void set_notice(StatusTone tone, std::string_view text);
  std::string_view notice() const { return notice_; }

  // Attaches news to every listed row of |symbol| (exact match), one copy shared by
  // all, bounded as above, and redraws when one matched. Without |sentiment| a row
  // keeps the sentiment it had.
  void apply_news(std::string_view symbol, std::string_view headline,
                  std::optional<std::string_view> news_time, std::span<const std::string> keywords,
                  std::optional<float> sentiment);

  // The connection's state for the footer from the next redraw on; shown only when
  // the settings ask for it. Does not redraw.
  void set_status(StatusTone tone, std::string_view text);
  std::string_view status_text() const { return status_; }

  // Prints the legend and reserves the lines of the box below it.
  void show_legend();
  // Redraws the box over the lines it took last time; inside a batch, only notes that
  // the box needs it.
  void render();
  // From begin_batch() to end_batch() every redraw asked for (by add_alert, apply_news
  // or render) is put off; end_batch() then draws the box once if any was, so a batch
  // of changes costs one frame that shows the last of them. Bells still ring at once.
  void begin_batch() { batching_ = true; }
  void end_batch();
  // True when the batch so far has asked for a redraw.
  bool redraw_wanted() const { return redraw_wanted_; }
  // Erases the box and leaves the cursor on its first line.
  void clear();

  // The terminal's size, for fitting the box: when the box and the line below it do not
  // fit, as many rows as fit are drawn, and below 5 lines the footer alone. Lines 0 (the
  // start) draws the whole box. A new size makes the next frame clear what the old one
  // left, from its first line to the end of the screen; narrower than the last frame,
  // that first line is as far up as the terminal's rewrapping of each line would put it.
  void set_terminal_size(TerminalSize size);
  TerminalSize terminal_size() const { return terminal_; }
  // Clears from the box's first line to the end of the screen and draws the box anew.
  // After clear() the next frame starts on the line the box began on.
  void redraw();

  // Applies the command of a key press to the view: pause, scroll, details, help. Any
  // key press closes the help, so call it for unbound keys (Command::None) too. Returns
  // whether the view changed; the caller redraws.
  bool apply(Command command);
  const ViewState& view() const { return view_; }
  // Rows the box has room for in the current terminal.
  std::size_t rows_on_screen() const { return fit().rows; }

  // Rows held, and row |i| counted from the newest.
  std::size_t size() const { return rows_.size(); }
  const core::AlertRow& row(std::size_t i) const { return rows_[i]; }

  std::size_t max_alerts() const { return rows_.capacity(); }
  std::size_t display_lines() const { return display_lines_; }
  DisplayMode display_mode() const { return mode_; }
  QualityTier min_tier() const { return min_tier_; }
  bool audio_alerts() const { return audio_alerts_; }
  // The bell on tier-A alerts, on or off from the next alert on.
  void set_audio_alerts(bool on) { audio_alerts_ = on; }
  // Screen lines of the box: the row area and four more.
  std::size_t box_height() const { return box_height_; }

 private:
  AlertDisplay(RingBuffer<core::AlertRow> rows, const DisplayConfig& config, std::size_t box_height,
               std::unique_ptr<Output> output, Clock clock);

  struct Fit {
    bool footer_only;
    std::size_t rows;
  };
  Fit fit() const;
  // Lines from the cursor after a frame of |g| up to its first line.
  std::size_t frame_lines(const Fit& g) const;
  std::size_t lines_per_row() const { return mode_ == DisplayMode::Standard ? 2 : 1; }
  void append_rows(std::size_t rows);
  void append_help(std::size_t lines);
  // Puts the short help forms from |first| on into scratch_ up to |width| cells;
  // returns the first one left out.
  std::size_t pack_help(std::size_t first, std::size_t width, bool title);
  void append_details(std::size_t lines);
  std::size_t build_details();
  void append_text_line(std::string_view text);
  void append_view_items(std::string& out);
  void write_frame();
  void append_up(std::size_t lines);
  void open_row_line();
  void close_row_line();
  void append_row_line(const core::AlertRow& row);
  void append_news_line(const core::AlertRow& row);
  void append_company_line(const core::AlertRow& row);
  void append_empty_line();
  void append_footer();

  RingBuffer<core::AlertRow> rows_;
  std::size_t display_lines_;
  bool audio_alerts_;
  DisplayMode mode_;
  QualityTier min_tier_;
  std::size_t box_height_;
  std::unique_ptr<Output> output_;
  Clock clock_;
  bool show_status_;
  StatusTone status_tone_ = StatusTone::Waiting;
  bool batching_ = false;
  bool redraw_wanted_ = false;
  std::string status_;
  StatusTone notice_tone_ = StatusTone::Good;
  std::string notice_;
  std::string notice_shown_;  // notice_ as it fits this frame
  filter::AlertFilter highlight_;
  bool any_highlight_ = false;
  // Reused for every frame, so drawing allocates nothing once warmed up.
  std::string frame_;
  std::string scratch_;
  std::string part_;
  std::string details_;
  std::string details_scratch_;

  ViewState view_;
  TerminalSize terminal_;
  // Lines from the cursor up to the first line of the last frame; 0 when the cursor is
  // on it (after clear, or a footer drawn alone, which ends without a newline).
  std::size_t rise_;
  // rise_ as the last frame left it, and the cells of its widest line: a terminal that
  // rewraps its lines when it narrows (tmux, VTE) turns each of them into several.
  std::size_t drawn_rise_ = 0;
  std::size_t drawn_width_ = 0;
  // The terminal changed since the last frame: clear before drawing.
  bool clear_next_ = false;
  bool drawn_ = false;
};

}  // namespace orvalen::display

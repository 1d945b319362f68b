/*
 * Gives the display tests fixed inputs and the pieces to build or take apart expected terminal
 * output. A test makes a config and sample rows, draws through TestDisplay into memory, and then
 * either compares raw bytes with strings built from the colour constants or splits the frame into
 * lines and strips them to visible text. The clock is fixed, so the time in the footer is the same
 * on every run.
 */
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "display/alert_display.h"
#include "display/display_config.h"
#include "display/output.h"
#include "messages/alert_row.h"

namespace orvalen::display::testing {

// Must stay first, because the constants below are built from it during initialisation.
inline const std::string ESC = "\x1b";
inline const std::string RESET = ESC + "[0m";
inline const std::string DIM = ESC + "[2m";
inline const std::string FRAME = ESC + "[36m";
inline const std::string CLR = ESC + "[K";
inline const std::string GREEN = ESC + "[92m";
inline const std::string RED = ESC + "[91m";
inline const std::string YELLOW = ESC + "[93m";

// Repeats a whole string, which the std::string fill constructor cannot do for box characters or
// accented letters that take several bytes. A count of 0 gives an empty string.
inline std::string times(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// A framed content line as the box draws it.
inline std::string framed(const std::string& content) {
  // Nothing is padded here: the content must fill 99 columns itself, so that edge, space, content
  // and edge make 102.
  return "\r" + CLR + FRAME + "│" + RESET + " " + content + FRAME + "│" + RESET + "\n";
}

inline std::string empty_framed() {
  // The 100 spaces sit inside the frame colour, with no reset after the left edge as on a content
  // line.
  return "\r" + CLR + FRAME + "│" + std::string(100, ' ') + "│" + RESET + "\n";
}

// 2025-03-14 at the given wall-clock time, in a zone |offset| seconds east of UTC.
inline LocalTime local(int h, int m, int s, std::int32_t offset = 0) {
  // The constant is midnight UTC of that day. Subtracting the offset turns wall time into UTC:
  // 09:30:15 at -14400 is stored as 13:30:15 UTC.
  std::int64_t wall = 1741910400 + h * 3600 + m * 60 + s;
  return {{wall - offset, 0}, offset};
}

// 12:34:56, two hours east of UTC.
inline LocalTime fixed_now() { return local(12, 34, 56, 7200); }

// A plain tier-A HOD break row with every optional part present.
inline core::AlertRow sample_row(std::string symbol = "AAPL") {
  // News fields and the reverse split date are left as AlertRow makes them; tests that need them
  // set them. Numbers and their display texts are set separately, so changing one does not change
  // the other.
  core::AlertRow r;
  r.timestamp = local(9, 30, 15, -14400);
  r.bar_timestamp = local(9, 30, 0, -14400);
  r.symbol = std::move(symbol);
  r.alert_type = AlertType::HodBreak;
  r.alert_type_code = U'H';
  r.alert_type_display = "HOD Break";
  r.price = 187.5;
  r.move_percent = 1.5;
  r.volume = 1'234'567;
  r.volume_display = "1.2M";
  r.volume_ratio = 3.25;
  r.tier = QualityTier::A;
  r.tier_display = "A";
  r.details = "Lvl: $186.00";
  r.country = "US";
  r.float_display = "15.2M(12%)";
  r.company_name = "Apple Inc.";
  r.sector = "Technology";
  r.industry = "Consumer Electronics";
  r.data_source = "polygon";
  return r;
}

inline DisplayConfig config(std::size_t lines, DisplayMode mode, std::size_t max_alerts = 1000) {
  DisplayConfig c;
  c.display_lines = lines;
  c.display_mode = mode;
  c.max_alerts = max_alerts;
  c.audio_alerts = false;
  return c;
}

// A display writing into memory, with the clock fixed at fixed_now().
struct TestDisplay {
  explicit TestDisplay(const DisplayConfig& c) {
    auto output = std::make_unique<StringOutput>();
    // The pointer is taken before ownership moves into the display, and it can be used only while
    // that display lives.
    out = output.get();
    auto created = AlertDisplay::create(c, std::move(output), fixed_now);
    // Throwing ends the test with the error text instead of going on with a null display.
    if (!created) throw std::runtime_error(created.error());
    display = std::make_unique<AlertDisplay>(std::move(created).value());
  }
  AlertDisplay& operator*() { return *display; }
  AlertDisplay* operator->() { return display.get(); }

  std::unique_ptr<AlertDisplay> display;
  StringOutput* out = nullptr;
};

// The frame split at its newlines (the newline kept off).
inline std::vector<std::string> lines_of(std::string_view frame) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A newline at the very end adds no empty entry, so "a\nb\n" gives two lines. Blank lines in
  // between are kept, and so is a last piece without a newline.
  while (start < frame.size()) {
    std::size_t end = frame.find('\n', start);
    if (end == std::string_view::npos) end = frame.size();
    lines.emplace_back(frame.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// What a line shows: escape sequences and the leading "\r" removed.
inline std::string visible(std::string_view line) {
  std::string s;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      ++i;
      // Skips parameters up to the final byte, 0x40 to 0x7E, so "\x1b[92mH" leaves "H". After an
      // escape not followed by "[", just the next byte is dropped.
      if (i < line.size() && line[i] == '[') {
        while (i + 1 < line.size() && !(line[i + 1] >= 0x40 && line[i + 1] <= 0x7E)) ++i;
        ++i;
      }
    } else if (line[i] != '\r') {
      s += line[i];
    }
  }
  return s;
}

inline std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that do not continue a UTF-8 character, so "│" with its three bytes counts
  // once. This equals the width only for characters one column wide.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace orvalen::display::testing

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvalen::display {

enum class DisplayMode : std::uint8_t { Compact, Standard };

// The [display] settings; the program's configuration loader fills them.
struct DisplayConfig {
  std::size_t max_alerts = 1000;
  std::string min_tier = "C";
  bool audio_alerts = true;
  std::uint64_t update_interval_ms = 500;
  std::size_t display_lines = 3;
  DisplayMode display_mode = DisplayMode::Standard;
  bool always_on_top = false;
  // The connection's state as one more footer item; off keeps the footer as it was.
  bool show_status = false;
  // Connected but silent for longer than this many seconds shows as quiet; 0 never.
  std::uint64_t quiet_after_s = 60;
  // Rows of these symbols (any case) show the symbol in reverse video.
  std::vector<std::string> highlight_symbols;
};

// A terminal's size in character cells; 0 stands for "not known".
struct TerminalSize {
  std::size_t columns = 0;
  std::size_t lines = 0;

  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// How the footer colours the connection's state: green, yellow or red.
enum class StatusTone : std::uint8_t { Good, Waiting, Bad };

}  // namespace orvalen::display

#pragma once

#include <spdlog/formatter.h>

#include <memory>
#include <optional>
#include <string>

namespace orvalen::app {

inline constexpr const char* kLogPath = "/tmp/orvalen.log";

// Line format of the log file: UTC RFC 3339 time with microseconds and "Z", the
// level right-aligned in five characters, "target: ", the message; ANSI colours
// when |colour| is set.
std::unique_ptr<spdlog::formatter> make_log_formatter(bool colour);

// What opening the log came to.
struct LogFileOutcome {
  std::optional<std::string> path;  // the file written to; none when logging is off
  std::string note;                 // one line for standard error; empty when all went as asked
};

// Logs every target at INFO and above to |chosen|, or without a choice to kLogPath.
// A file is used only when it is a regular file of the effective user with no other
// link, reached without a symbolic link and without blocking; a new one is made 0600.
// When kLogPath cannot be used safely the user's own file (user_log_path) is used
// instead; a chosen file is not replaced. The note says what was not used and why.
LogFileOutcome install_log_file(const std::optional<std::string>& chosen);

// $XDG_STATE_HOME/orvalen/orvalen.log, or ~/.local/state/orvalen/orvalen.log when
// that variable is unset, empty or relative; none when there is no home either.
std::optional<std::string> user_log_path();

// True unless NO_COLOR is set to a non-empty value.
bool log_colour_enabled();

}  // namespace orvalen::app

#pragma once

#include <spdlog/formatter.h>

#include <memory>
#include <string>

namespace orvalen::app {

inline constexpr const char* kLogPath = "/tmp/orvalen.log";

// Line format of the log file: UTC RFC 3339 time with microseconds and "Z", the
// level right-aligned in five characters, "target: ", the message; ANSI colours
// when |colour| is set.
std::unique_ptr<spdlog::formatter> make_log_formatter(bool colour);

// Appends to |path| (created when missing) from every target at INFO and above.
// When the file cannot be opened logging is switched off, silently.
void install_log_file(const std::string& path = kLogPath);

// True unless NO_COLOR is set to a non-empty value.
bool log_colour_enabled();

}  // namespace orvalen::app

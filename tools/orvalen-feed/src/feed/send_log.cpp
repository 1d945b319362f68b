/*
 * Keeps a text log of when alerts were sent, stamped with both clocks, and makes the symbols that
 * let a reader match its lines to the alerts received.
 */
#include "feed/send_log.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace orvalen::feed {

namespace {

std::int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

SendLog::~SendLog() {
  if (file_ != nullptr) std::fclose(file_);
}

Result<void, std::string> SendLog::open(const std::string& path) {
  // Appends, so the lines of earlier runs stay in the file.
  file_ = std::fopen(path.c_str(), "a");
  if (file_ == nullptr) return fail(fmt::format("{}: {}", path, std::strerror(errno)));
  return {};
}

// steady_clock reads CLOCK_MONOTONIC on Linux (libstdc++), so the two are one clock.
SendLog::Stamp SendLog::now() {
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  return {std::chrono::duration_cast<std::chrono::nanoseconds>(steady).count(),
          clock_ns(CLOCK_REALTIME)};
}

void SendLog::record(std::string_view symbol, Stamp sent) {
  // Without an opened file this does nothing, so callers need not ask first.
  if (file_ == nullptr) return;
  fmt::print(file_, "{} {} {}\n", symbol, sent.monotonic_ns, sent.realtime_ns);
  std::fflush(file_);
}

std::string tag_symbol(std::uint64_t counter) {
  constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string digits;
  // Takes digits from the low end: 46 gives A (10), then 1, and is padded to Z0001A. The body runs
  // once even for 0, which gives Z00000.
  do {
    digits.insert(digits.begin(), kDigits[counter % 36]);
    counter /= 36;
  } while (counter != 0);
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  return "Z" + digits;
}

}  // namespace orvalen::feed

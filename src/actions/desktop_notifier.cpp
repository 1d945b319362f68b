/*
 * Turns alert rows into desktop notifications and sends them over sd-bus without blocking.
 * notify() connects if needed, builds summary and body and queues the call; the owner then polls
 * fd() for events() until deadline() and calls process(), which does the sending and hands replies
 * to on_reply(). A broken connection is closed, and the next notify() opens a new one. Failures,
 * whether from sending, a reply or the connection, meet in failed(), which limits how often they
 * are logged.
 */
#include "actions/desktop_notifier.h"

#include <fmt/format.h>
#include <poll.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "types/log_target.h"
#include "types/peer_text.h"
#include "types/utf8.h"

namespace orvalen::actions {

namespace {

using Clock = std::chrono::steady_clock;

spdlog::logger& logger() { return log_target("orvalen_actions"); }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::size_t kShortChars = 40;
constexpr std::size_t kHeadlineChars = 300;
constexpr auto kFailureWarnEvery = std::chrono::minutes(1);

std::string error_text(int negative_errno) {
  char buffer[128];
  // This is the GNU strerror_r, which returns the text and may leave |buffer| untouched, so the
  // result is taken from the return value.
  return strerror_r(-negative_errno, buffer, sizeof buffer);
}

// Called from within sd_bus_process() when the answer to a Notify call arrives, or its time-out.
// |user_data| is the notifier that sent it, which therefore has to outlive the connection.
// Successful replies need nothing done.
int on_reply(sd_bus_message* reply, void* user_data, sd_bus_error*) {
  auto* notifier = static_cast<DesktopNotifier*>(user_data);
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    notifier->failed(fmt::format("{}: {}",
                                 PeerText(error && error->name ? error->name : "unknown error"),
                                 PeerText(error && error->message ? error->message : "")));
  }
  return 0;
}

}  // namespace

std::string notification_text(std::string_view text, std::size_t max_chars, bool markup) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t n = 0; !text.empty(); ++n) {
    // Tested while text is still left, so a text of exactly max_chars gets no ellipsis. The count
    // is of input characters: "&amp;" counts as one and cannot be cut in half.
    if (n == max_chars) {
      out += "\xE2\x80\xA6";
      break;
    }
    const utf8::Char c = utf8::next(text);
    // A malformed sequence gives up one byte at a time, so a good character right after it is
    // still read.
    const std::size_t length = c.status == utf8::Char::Status::Ok ? c.length : 1;
    if (c.status != utf8::Char::Status::Ok || utf8::is_control(c.code_point) ||
        utf8::is_hidden_format(c.code_point)) {
      out += kReplacement;
    } else if (markup && c.code_point == '<') {
      out += "&lt;";
    } else if (markup && c.code_point == '>') {
      out += "&gt;";
    } else if (markup && c.code_point == '&') {
      out += "&amp;";
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string notification_summary(const core::AlertRow& row) {
  return fmt::format("{} {}, tier {}", notification_text(row.symbol, kShortChars, false),
                     notification_text(row.alert_type_display, kShortChars, false),
                     to_string(row.tier));
}

std::string notification_body(const core::AlertRow& row) {
  // Numbers formatted here contain no markup characters, so just the headline below goes through
  // the escaping.
  std::string body = fmt::format("${:.2f} {:+.2f}%", row.price, row.move_percent);
  if (auto headline = row.headline(); headline && !headline->empty()) {
    body += '\n';
    body += notification_text(*headline, kHeadlineChars, true);
  }
  return body;
}

DesktopNotifier::DesktopNotifier(std::optional<std::string> address)
    : address_(std::move(address)) {}

DesktopNotifier::~DesktopNotifier() { close(); }

bool DesktopNotifier::connect() {
  if (bus_ != nullptr) return true;
  int r = 0;
  if (address_) {
    r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address_->c_str());
    // Marks the peer as a message bus, so that sd-bus does the Hello exchange first.
    // sd_bus_open_user() sets this up by itself.
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
  } else {
    r = sd_bus_open_user(&bus_);
  }
  if (r < 0) {
    // A failed step may leave a half-made bus object; bus_ must be null again for the next
    // connect() to try afresh.
    close();
    if (!warned_no_bus_) {
      warned_no_bus_ = true;
      const bool unnamed = !address_ && std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr &&
                           std::getenv("XDG_RUNTIME_DIR") == nullptr;
      logger().warn("no session bus for desktop notifications ({}): they are left out",
                    unnamed ? std::string("DBUS_SESSION_BUS_ADDRESS is not set") : error_text(r));
    }
    return false;
  }
  // Said again if the bus goes away later and cannot be reached.
  warned_no_bus_ = false;
  return true;
}

void DesktopNotifier::close() {
  if (bus_ == nullptr) return;
  sd_bus_close(bus_);
  // sd_bus_unref() returns null, which is what the other members test for. Closing does not send
  // what is queued; flush_and_close() does that first.
  bus_ = sd_bus_unref(bus_);
}

void DesktopNotifier::notify(const core::AlertRow& row) {
  if (!connect()) return;
  const std::string summary = notification_summary(row);
  const std::string body = notification_body(row);
  // The arguments have to match the signature in type as well as order, as they are variadic. They
  // are the application name, 0 for replacing no earlier notification, no icon, the summary, the
  // body, two element counts of 0 for empty actions and hints, and -1 to leave the display time to
  // the server. With no slot asked for, the pending reply belongs to the bus.
  const int r = sd_bus_call_method_async(
      bus_, nullptr, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify", on_reply, this, "susssasa{sv}i", "Orvalen",
      std::uint32_t{0}, "", summary.c_str(), body.c_str(), 0, 0, std::int32_t{-1});
  if (r < 0) {
    failed(error_text(r));
    close();
  }
}

int DesktopNotifier::fd() const { return bus_ == nullptr ? -1 : sd_bus_get_fd(bus_); }

short DesktopNotifier::events() const {
  if (bus_ == nullptr) return 0;
  const int e = sd_bus_get_events(bus_);
  return e < 0 ? short{0} : static_cast<short>(e);
}

std::optional<Clock::time_point> DesktopNotifier::deadline() const {
  // sd-bus gives an absolute time here, not a duration; UINT64_MAX means that nothing is due. A 0
  // becomes a moment long past, so the caller's poll returns at once.
  std::uint64_t usec = 0;
  if (bus_ == nullptr || sd_bus_get_timeout(bus_, &usec) < 0 || usec == UINT64_MAX) {
    return std::nullopt;
  }
  // steady_clock is CLOCK_MONOTONIC, which sd-bus counts in.
  return Clock::time_point(std::chrono::microseconds(usec));
}

void DesktopNotifier::process() {
  // A positive result means that something was handled and more may be waiting, perhaps already
  // read into memory where poll on the descriptor would not show it. So it repeats until 0.
  while (bus_ != nullptr) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r == 0) return;
    if (r < 0) {
      // The bus went away: the next notification connects again.
      failed(fmt::format("the session bus connection ended ({})", error_text(r)));
      close();
      return;
    }
  }
}

void DesktopNotifier::flush_and_close(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (bus_ != nullptr) {
    std::uint64_t queued = 0;
    // Stops once nothing is left to write; replies are not waited for.
    if (sd_bus_get_n_queued_write(bus_, &queued) < 0 || queued == 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    // Built again for each round, as the events to wait for change while the connection is set up.
    // process() may also close the bus, which ends the loop.
    pollfd p{fd(), events(), 0};
    if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    process();
  }
  close();
}

void DesktopNotifier::failed(std::string_view why) {
  const auto now = Clock::now();
  // With failures at 0, 10, 30 and 70 s, the first is logged, the next two are counted, and the
  // line at 70 s says "2 more failures".
  if (last_failure_warn_ && now - *last_failure_warn_ < kFailureWarnEvery) {
    ++failures_unsaid_;
    return;
  }
  if (failures_unsaid_ > 0) {
    logger().warn("desktop notification failed: {} ({} more failures since the last line)", why,
                  failures_unsaid_);
  } else {
    logger().warn("desktop notification failed: {}", why);
  }
  failures_unsaid_ = 0;
  last_failure_warn_ = now;
}

}  // namespace orvalen::actions

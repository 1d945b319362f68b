#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "messages/alert_row.h"

struct sd_bus;

namespace orvalen::actions {

// The summary of a row's notification: "ONYX μSqueeze, tier A". Notification servers
// show it as plain text.
std::string notification_summary(const core::AlertRow& row);
// Its body: "$7.51 +5.18%" and, on a line of its own, the headline. Some servers read
// the body as markup, so <, > and & come escaped.
std::string notification_body(const core::AlertRow& row);

// |text| as a notification may show it: valid UTF-8, with control characters (a
// newline too), bidirectional and invisible format characters and malformed bytes each
// replaced by U+FFFD, cut after |max_chars| characters with "…"; with |markup|, also
// <, > and & written as entities.
std::string notification_text(std::string_view text, std::size_t max_chars, bool markup);

// Sends desktop notifications (org.freedesktop.Notifications.Notify) on the session
// bus. It belongs to one thread, which calls every member and polls fd() for events()
// until timeout(); the calls are asynchronous, so nothing here waits for the bus.
class DesktopNotifier {
 public:
  // |address|: a D-Bus address; nullopt for the user's session bus as the environment
  // names it (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus).
  explicit DesktopNotifier(std::optional<std::string> address);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Connects when not connected yet (again after the bus went away) and sends the
  // row's notification. Without a bus, one WARN until a connection works again.
  void notify(const core::AlertRow& row);

  // The connection's descriptor, or -1 when there is none.
  int fd() const;
  // poll() events to wait for on fd().
  short events() const;
  // When process() is due even without an event (CLOCK_MONOTONIC), if ever.
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  // Does what is pending on the connection: sending, replies, its own time-outs.
  void process();
  // Gives the connection up to |limit| to send what is still queued; then closes it.
  void flush_and_close(std::chrono::milliseconds limit);

  // Rate limiter for failure lines; public for the reply handler.
  void failed(std::string_view why);

 private:
  bool connect();
  void close();

  std::optional<std::string> address_;
  sd_bus* bus_ = nullptr;
  bool warned_no_bus_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_failure_warn_;
  std::uint64_t failures_unsaid_ = 0;
};

}  // namespace orvalen::actions

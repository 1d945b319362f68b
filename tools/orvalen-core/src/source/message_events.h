#pragma once

#include <spdlog/logger.h>

#include <string_view>

#include "events/alert_channel.h"
#include "messages/server_message.h"

namespace orvalen::core {

// A source's own wording of the debug lines for what a service sends.
struct MessageLogTexts {
  std::string_view news;    // "{}": the symbol
  std::string_view status;  // "{}": connected, true or false
};

// The reason a Disconnected carries when the service's own status message says so.
inline constexpr std::string_view kServiceReportsDown = "service reports disconnected";

// Sends the events that |message| carries on |sender|; true for an app-level ping,
// which the caller answers on its own transport.
bool send_message_events(ServerMessage&& message, const AlertSender& sender, spdlog::logger& log,
                         const MessageLogTexts& texts);

}  // namespace orvalen::core

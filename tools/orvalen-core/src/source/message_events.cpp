/*
 * Turns one decoded service message into log lines and channel events, leaving only the answer to
 * a ping to the caller, since that depends on the transport.
 */
#include "source/message_events.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "types/peer_text.h"

namespace orvalen::core {

bool send_message_events(ServerMessage&& message, const AlertSender& sender, spdlog::logger& log,
                         const MessageLogTexts& texts) {
  return std::visit(
      [&](auto&& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, AlertRowWrapper>) {
          sender.send(event::Row{std::move(m.row)});
        } else if constexpr (std::is_same_v<T, NewsContext>) {
          // Logged before the move below takes the symbol away. The format text is checked only at
          // run time, so it must suit this one argument.
          log.debug(fmt::runtime(texts.news), PeerText(m.symbol));
          sender.send(event::News{std::move(m)});
        } else if constexpr (std::is_same_v<T, StatusMessage>) {
          log.debug(fmt::runtime(texts.status), m.connected);
          if (m.connected) {
            sender.send(event::Connected{});
          } else {
            sender.send(event::Disconnected{std::string(kServiceReportsDown)});
          }
        } else {
          // A new message type without a branch of its own stops the build here instead of passing
          // for a ping.
          static_assert(std::is_same_v<T, PingMessage>);
          return true;
        }
        return false;
      },
      std::move(message));
}

}  // namespace orvalen::core

#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace orvalen {

// A peer's text is cut after this many characters in a log line.
inline constexpr std::size_t kPeerTextChars = 200;
// Room for a description of ours that quotes the peer: a decode error lists every
// name it expected, and that list alone comes near kPeerTextChars.
inline constexpr std::size_t kPeerQuotingChars = 1000;

// A text that came from a peer, as a log line may hold it: format it with "{}". Control
// characters (C0, DEL, C1) and bytes that are not UTF-8 are written as \xNN, one per
// byte (\n, \r and \t as themselves), so that the text can neither end the line nor
// reach a terminal showing the log. Past |max_chars| characters it is cut and its size
// follows: "… (3000000 bytes)".
struct PeerText {
  PeerText(std::string_view text_, std::size_t max_chars_ = kPeerTextChars)
      : text(text_), max_chars(max_chars_) {}
  std::string_view text;
  std::size_t max_chars;
};

// PeerText as a string, for a message built before it is logged.
std::string peer_text(std::string_view text, std::size_t max_chars = kPeerTextChars);

}  // namespace orvalen

template <>
struct fmt::formatter<orvalen::PeerText> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(const orvalen::PeerText& peer,
                                       fmt::format_context& ctx) const;
};

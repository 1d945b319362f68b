#include "types/peer_text.h"

#include <algorithm>

#include "types/utf8.h"

namespace orvalen {
namespace {

using Out = fmt::format_context::iterator;

Out put(Out out, std::string_view piece) { return std::copy(piece.begin(), piece.end(), out); }

Out put_escaped(Out out, std::string_view bytes) {
  constexpr std::string_view kHex = "0123456789abcdef";
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\n') {
      out = put(out, "\\n");
    } else if (b == '\r') {
      out = put(out, "\\r");
    } else if (b == '\t') {
      out = put(out, "\\t");
    } else {
      const char escaped[] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
      out = put(out, std::string_view(escaped, sizeof escaped));
    }
  }
  return out;
}

Out put_peer_text(Out out, const PeerText& peer) {
  std::string_view rest = peer.text;
  for (std::size_t n = 0; !rest.empty(); ++n) {
    if (n == peer.max_chars) {
      out = put(out, "\xE2\x80\xA6 (");
      return fmt::format_to(out, "{} bytes)", peer.text.size());
    }
    const utf8::Char c = utf8::next(rest);
    // A broken sequence is shown one byte at a time, each standing for a character.
    const std::size_t length = c.status == utf8::Char::Status::Ok ? c.length : 1;
    const std::string_view piece = rest.substr(0, length);
    if (c.status != utf8::Char::Status::Ok || utf8::is_control(c.code_point)) {
      out = put_escaped(out, piece);
    } else {
      out = put(out, piece);
    }
    rest.remove_prefix(length);
  }
  return out;
}

}  // namespace

std::string peer_text(std::string_view text, std::size_t max_chars) {
  return fmt::format("{}", PeerText(text, max_chars));
}

}  // namespace orvalen

fmt::format_context::iterator fmt::formatter<orvalen::PeerText>::format(
    const orvalen::PeerText& peer, fmt::format_context& ctx) const {
  return orvalen::put_peer_text(ctx.out(), peer);
}

/*
 * Turns connection events and a read counter into the short status line shown in the footer.
 * Events change only the state, the loss time and the reason; update() then builds the tone and
 * text from those, so an event shows up only after the next update(). Raw errors pass through
 * failure_phrase() once, when they arrive, which tries a table of known texts first and otherwise
 * cuts a phrase out of the error itself. Callers pass in the time, so no clock is read here.
 */
#include "app/connection_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <variant>

#include "types/url_mask.h"

namespace orvalen::app {

namespace {

using Clock = ConnectionStatus::Clock;

// Clamps before converting, since a huge count of seconds would overflow the finer ticks of the
// clock. A clamped period is the longest duration there is, so no silence exceeds it.
Clock::duration quiet_period(std::uint64_t seconds) {
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max());
  if (seconds >= static_cast<std::uint64_t>(kLongest.count())) return Clock::duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::int64_t whole_seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The casts to unsigned char matter: std::tolower is undefined for negative values, which a plain
// char above 0x7f can be.
bool contains_ignoring_case(std::string_view text, std::string_view needle) {
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

// What each kind of failure is called in the footer: the first row whose text the
// error holds (any case) wins, so the more particular rows come first.
struct PhraseRow {
  std::string_view found;
  std::string_view phrase;
};
// Order decides when an error holds several texts: "certificate verify failed: Hostname mismatch"
// gives "certificate name mismatch", and "Failed to read TLS CA file" must precede the bare "CA
// file". The general "TLS handshake failed" stands last so that a named cause after it wins.
constexpr std::array kPhrases{
    PhraseRow{"Hostname mismatch", "certificate name mismatch"},
    PhraseRow{"does not match", "certificate name mismatch"},
    PhraseRow{"certificate has expired", "certificate expired"},
    PhraseRow{"certificate verif", "certificate not trusted"},
    PhraseRow{"Failed to read TLS CA file", "cannot read tls_ca_file"},
    PhraseRow{"Failed to load TLS CA file", "bad tls_ca_file"},
    PhraseRow{"CA file", "bad tls_ca_file"},
    PhraseRow{"connection refused", "connection refused"},
    PhraseRow{"ACCESS_REFUSED", "access refused"},
    PhraseRow{"CONNECTION_FORCED", "closed by the broker"},
    PhraseRow{"QUIC auth failed", "API key refused"},
    PhraseRow{"handshake timed out", "no answer"},
    PhraseRow{"handshake failed: timed out", "no answer"},
    PhraseRow{"no packets from the peer", "peer went silent"},
    PhraseRow{"Failed to resolve", "host not found"},
    PhraseRow{"DNS resolution failed", "host not found"},
    PhraseRow{"No addresses found", "host not found"},
    PhraseRow{"Connection closed by server", "closed by server"},
    PhraseRow{"closed by peer", "closed by peer"},
    PhraseRow{"stream ended", "connection ended"},
    PhraseRow{"WebSocket receive error", "connection lost"},
    PhraseRow{"TLS handshake failed", "TLS handshake failed"},
};

// The part of |error| a phrase is made of when no row names it: a parenthesised
// stage after a time-out, an HTTP status line, or the innermost cause (after the
// last ": ").
std::string_view phrase_source(std::string_view error, std::string& prefix) {
  // "Connect timed out (DNS)" sets the prefix to "timed out (" and returns "DNS"; failure_phrase()
  // adds the closing bracket. Without brackets the prefix alone is the phrase.
  if (contains_ignoring_case(error, "timed out")) {
    prefix = "timed out";
    const auto open = error.rfind('(');
    const auto close = error.rfind(')');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
      prefix.append(" (");
      return error.substr(open + 1, close - open - 1);
    }
    return {};
  }
  if (const auto http = error.find("HTTP "); http != std::string_view::npos) {
    return error.substr(http);
  }
  // These stay whole, because cutting after the last ": " would drop the words that say what is
  // wrong with the URL.
  if (error.starts_with("Invalid URL") || error.starts_with("Unsupported URL scheme") ||
      error.starts_with("QUIC URL")) {
    return error;
  }
  // An error that ends in ": " has nothing after it, so it is kept whole rather than becoming an
  // empty phrase.
  if (const auto colon = error.rfind(": ");
      colon != std::string_view::npos && colon + 2 < error.size()) {
    return error.substr(colon + 2);
  }
  return error;
}

// Appends |text| as printable ASCII, every URL in it masked.
void append_printable(std::string& out, std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    const std::string masked = word.find("://") != std::string_view::npos ? mask_url(word) : "";
    for (char c : masked.empty() ? word : std::string_view(masked)) {
      const auto u = static_cast<unsigned char>(c);
      out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
    }
    if (end < text.size()) out.push_back(' ');
    start = end + 1;
  }
}

}  // namespace

std::string failure_phrase(std::string_view error) {
  std::string out;
  if (error.empty()) return out;
  // An error with an HTTP status skips the table, so the status line is shown even if a row would
  // match the text around it.
  if (error.find("HTTP ") == std::string_view::npos) {
    for (const PhraseRow& row : kPhrases) {
      // Returns without the length cut below, so a phrase in the table has to fit kMaxReasonLength
      // by itself.
      if (contains_ignoring_case(error, row.found)) return std::string(row.phrase);
    }
  }
  std::string prefix;
  const std::string_view source = phrase_source(error, prefix);
  out = prefix;
  append_printable(out, source);
  if (prefix.ends_with(" (")) out.push_back(')');
  // Lowers a leading capital to read on after "down 12s: ", but leaves acronyms alone: "Unexpected
  // reply" becomes "unexpected reply", "EOF" stays.
  if (!out.empty() && std::isupper(static_cast<unsigned char>(out.front())) &&
      !out.starts_with("HTTP") && !out.starts_with("URL") &&
      !(out.size() > 1 && std::isupper(static_cast<unsigned char>(out[1])))) {
    out.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(out.front())));
  }
  // Cuts only after masking, so a URL is masked while still complete. 37 characters plus the dots
  // make 40.
  if (out.size() > kMaxReasonLength) {
    out.resize(kMaxReasonLength - 3);
    out.append("...");
  }
  return out;
}

// The count is read through the member because the parameter has already been moved from; this
// relies on activity_ being declared before seen_. Starting from the current count keeps earlier
// reads from passing as new activity.
ConnectionStatus::ConnectionStatus(std::uint64_t quiet_after_s,
                                   std::shared_ptr<const core::SourceActivity> activity,
                                   Clock::time_point now)
    : quiet_after_(quiet_period(quiet_after_s)),
      activity_(std::move(activity)),
      seen_(activity_ ? activity_->count() : 0),
      last_heard_(now),
      lost_at_(now) {
  // Leaves room for the fixed words and the seconds beside the longest reason, so ticks can reuse
  // the buffer.
  text_.reserve(32 + kMaxReasonLength);
  update(now);
}

void ConnectionStatus::on_event(const core::ConsumerEvent& event, Clock::time_point now) {
  const std::string* error = nullptr;
  if (std::holds_alternative<core::event::Connected>(event)) {
    // A repeated Connected while live does not restart the silence timer.
    if (state_ != State::Live) last_heard_ = now;
    state_ = State::Live;
    reason_.clear();
    return;
  }
  if (const auto* lost = std::get_if<core::event::Disconnected>(&event)) {
    error = &lost->reason;
  } else if (const auto* failed = std::get_if<core::event::Error>(&event)) {
    error = &failed->text;
  } else {
    return;
  }
  // Failed reconnects keep the time the connection was first lost.
  if (state_ != State::Down) lost_at_ = now;
  state_ = State::Down;
  // A loss without a known cause keeps the reason of the failure before it.
  if (!error->empty()) reason_ = failure_phrase(*error);
}

void ConnectionStatus::update(Clock::time_point now) {
  // Activity is dated by the tick that notices it, not by the read itself. With no counter,
  // silence runs from the moment of connecting.
  if (activity_) {
    std::uint64_t count = activity_->count();
    if (count != seen_) {
      seen_ = count;
      last_heard_ = now;
    }
  }
  // Rewrites the buffer that text() points into, so a view taken earlier must not be used after
  // this.
  text_.clear();
  switch (state_) {
    case State::Connecting:
      tone_ = display::StatusTone::Waiting;
      text_.append("connecting");
      break;
    case State::Down:
      tone_ = display::StatusTone::Bad;
      fmt::format_to(std::back_inserter(text_), "down {}s", whole_seconds(now - lost_at_));
      if (!reason_.empty()) text_.append(": ").append(reason_);
      break;
    case State::Live: {
      Clock::duration silent = now - last_heard_;
      // The limit itself is not yet quiet: with 30 s, a silence of exactly 30 s is "live" and 30.5
      // s is "live, quiet 30s", as fractions are dropped.
      if (quiet_after_ > Clock::duration::zero() && silent > quiet_after_) {
        tone_ = display::StatusTone::Waiting;
        fmt::format_to(std::back_inserter(text_), "live, quiet {}s", whole_seconds(silent));
      } else {
        tone_ = display::StatusTone::Good;
        text_.append("live");
      }
      break;
    }
  }
}

}  // namespace orvalen::app

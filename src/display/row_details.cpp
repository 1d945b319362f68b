/*
 * Turns one alert row into a block of labelled screen lines. append_row_details gathers a few
 * fields at a time as one long line in the scratch string, then wrap breaks it at spaces and
 * appends it to the output with a closing newline. The scratch string is cleared before each
 * group, so its room is reused and no text runs over into the next. Unsafe characters are dealt
 * with at the last step, when wrap copies words through text::append.
 */
#include "display/row_details.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "display/text.h"

namespace orvalen::display {
namespace {

using core::AlertRow;

constexpr std::string_view kGap = "   ";
constexpr std::string_view kNone = "--";
// Wrapped lines after the first start this far in, so each field's start stands out.
constexpr std::size_t kIndent = 2;

// The view points into |s|, so the row must outlive its use. A string that is present but empty
// stays empty; only an absent one gives the dashes.
std::string_view or_none(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : kNone;
}

template <class Format, class... Args>
void put(std::string& out, const Format& format, const Args&... args) {
  fmt::format_to(std::back_inserter(out), format, args...);
}

// Appends |line| wrapped at spaces into lines of at most |width| cells; the spaces
// between words stay as they are except where a line breaks, and a word wider than a
// line is broken where the line ends.
void wrap(std::string& out, std::string_view line, std::size_t width) {
  // A width below 3 counts as 3. Past the indent there is then at least one free cell, and width -
  // used in the loop below cannot wrap round below zero.
  width = std::max(width, kIndent + 1);
  std::size_t used = 0;
  auto new_line = [&] {
    out.append("\n").append(kIndent, ' ');
    used = kIndent;
  };
  while (!line.empty()) {
    // When only spaces are left the search gives npos; the minimum turns that into the remaining
    // length, so trailing spaces are dropped and the loop ends.
    std::size_t gap = std::min(line.find_first_not_of(' '), line.size());
    line.remove_prefix(gap);
    if (line.empty()) break;
    std::size_t end = std::min(line.find(' '), line.size());
    std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    if (used == 0) gap = 0;
    std::size_t cells = text::width(word);
    // The gap is written only if the word follows it on the same line. With width 10 and 6 cells
    // used, a gap of 1 and a word of 3 just fit; a word of 4 would need 11, so it starts a new
    // line and the gap is lost.
    if (used > 0 && used + gap + cells > width) {
      new_line();
    } else {
      out.append(gap, ' ');
      used += gap;
    }
    // Entered only at the start of a line, for a word wider than the room there. With width 10, a
    // word of 25 cells gives 10 on the first line, 8 after the indent on the next, and leaves 7
    // for the append below.
    while (used + cells > width) {
      std::size_t bytes = text::fit(word, width - used);
      if (bytes == 0 && used == kIndent) bytes = 1;  // never loop for ever
      used += text::append(out, word.substr(0, bytes));
      word.remove_prefix(bytes);
      cells = text::width(word);
      new_line();
    }
    used += text::append(out, word);
  }
  out.append("\n");
}

}  // namespace

// |s| must be a different string from |out|, since it is cleared for every group; what |out|
// already holds is kept. Wrapping knows nothing of fields, so a label and its value can end up on
// different lines.
void append_row_details(std::string& out, const AlertRow& row, std::size_t width, std::string& s) {
  s.clear();
  s.append(row.symbol).append("  ").append(or_none(row.company_name));
  wrap(out, s, width);

  s.clear();
  s.append("Sector: ").append(or_none(row.sector));
  s.append(kGap).append("Industry: ").append(or_none(row.industry));
  wrap(out, s, width);

  s.clear();
  s.append("News");
  if (row.has_breaking_news) {
    // News that came after the alert stands in for the alert's own.
    if (auto time = row.news_time()) s.append(" ").append(*time);
    // The flag can be set without a headline, so a fixed text fills in.
    s.append(": ").append(row.headline().value_or("Breaking news available"));
  } else {
    s.append(": ").append(kNone);
  }
  wrap(out, s, width);

  s.clear();
  s.append("Keywords: ");
  const auto& keywords = row.keywords();
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    if (k > 0) s.append(", ");
    s.append(keywords[k]);
  }
  if (keywords.empty()) s.append(kNone);
  s.append(kGap).append("Sentiment: ");
  if (row.news_sentiment) {
    // The plus in the format writes the sign of positive values too: 0.5 comes out as +0.50.
    put(s, FMT_COMPILE("{:+.2f}"), *row.news_sentiment);
  } else {
    s.append(kNone);
  }
  wrap(out, s, width);

  s.clear();
  s.append("Alert: ").append(row.alert_type_display).append(" (");
  text::append_code_point(s, row.alert_type_code);
  s.append(")").append(kGap).append("Tier: ").append(row.tier_display);
  put(s, FMT_COMPILE("   Price: ${:.2f}   Move: {:+.2f}% ({:+.2f})"), row.price, row.move_percent,
      row.move_amount);
  wrap(out, s, width);

  s.clear();
  put(s, FMT_COMPILE("Volume: {} ({:.1f}x)"), row.volume_display, row.volume_ratio);
  s.append(kGap).append("Float: ").append(or_none(row.float_display));
  s.append(kGap).append("Short interest: ");
  if (row.short_percent) {
    put(s, FMT_COMPILE("{:.1f}%"), *row.short_percent);
  } else {
    s.append(kNone);
  }
  s.append(kGap).append("Market cap: ").append(or_none(row.market_cap_display));
  wrap(out, s, width);

  s.clear();
  s.append("Details: ").append(row.details.empty() ? kNone : std::string_view(row.details));
  wrap(out, s, width);

  s.clear();
  s.append("Recommendation: ").append(to_string(row.recommendation));
  put(s, FMT_COMPILE("   Confidence: {:.2f}"), row.confidence_score);
  // Win rate and sample count are tested separately, so the count can follow the confidence
  // directly when there is no win rate.
  if (row.historical_win_rate) put(s, FMT_COMPILE("   Win rate: {:.2f}"), *row.historical_win_rate);
  if (row.sample_size) put(s, FMT_COMPILE(" ({} samples)"), *row.sample_size);
  wrap(out, s, width);

  s.clear();
  s.append("Reasoning: ");
  for (std::size_t k = 0; k < row.reasoning.size(); ++k) {
    if (k > 0) s.append("; ");
    s.append(row.reasoning[k]);
  }
  if (row.reasoning.empty()) s.append(kNone);
  wrap(out, s, width);

  s.clear();
  s.append("Country: ").append(or_none(row.country));
  s.append(kGap).append("Reverse split: ");
  if (row.reverse_split_date) {
    // This date is in UTC, whereas the alert and bar times below are wall-clock times.
    text::append_month_day(s, *row.reverse_split_date);
  } else {
    s.append(kNone);
  }
  s.append(kGap).append("Data source: ").append(or_none(row.data_source));
  wrap(out, s, width);

  s.clear();
  s.append("Alert time: ");
  text::append_hms(s, row.timestamp);
  s.append(kGap).append("Bar time: ");
  if (row.bar_timestamp) {
    text::append_hms(s, *row.bar_timestamp);
  } else {
    s.append(kNone);
  }
  wrap(out, s, width);
}

}  // namespace orvalen::display

#include "display/alert_display.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>

#include "display/text.h"
#include "orvalen/version.h"

namespace orvalen::display {
namespace {

using core::AlertRow;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kFrame = "\x1b[36m";
constexpr std::string_view kClearLine = "\x1b[K";

constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kRed = "\x1b[91m";
constexpr std::string_view kYellow = "\x1b[93m";
constexpr std::string_view kBlue = "\x1b[94m";
constexpr std::string_view kMagenta = "\x1b[95m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBrightCyan = "\x1b[96m";

constexpr std::string_view kHorizontal = "─";
constexpr std::size_t kContentWidth = 100;
// The box never grows past this many screen lines; beyond it a frame would be absurd.
constexpr std::size_t kMaxBoxLines = 65536;
// A generous guess at one drawn line in bytes, to size the frame buffer up front.
constexpr std::size_t kLineBytes = 384;

std::string_view kind_colour(AlertType type) {
  switch (type) {
    case AlertType::HodBreak:
      return kGreen;
    case AlertType::LodBreak:
      return kRed;
    case AlertType::VolumeAcceleration:
      return kBlue;
    case AlertType::TopReversal:
      return kMagenta;
    case AlertType::BottomReversal:
      return kCyan;
    case AlertType::Squeeze:
    case AlertType::MicroSqueeze:
      return kYellow;
    case AlertType::OpenMomentum:
      return kBrightCyan;
  }
  return kReset;
}

std::string_view tier_colour(QualityTier tier) {
  switch (tier) {
    case QualityTier::A:
      return kGreen;
    case QualityTier::B:
      return kYellow;
    case QualityTier::C:
      return kDim;
  }
  return kDim;
}

std::string_view sentiment_colour(std::optional<float> sentiment) {
  // Compared in single precision: a sentiment of 0.7 is the float nearest 0.7.
  if (sentiment && *sentiment >= 0.7f) return kGreen;
  if (sentiment && *sentiment <= -0.7f) return kRed;
  return kYellow;
}

void repeat(std::string& out, std::string_view piece, std::size_t times) {
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
}

// The blank line, the top border and the column titles: the same in every frame.
const std::string& box_top() {
  static const std::string top = [] {
    std::string f;
    f.append("\r").append(kClearLine).append("\n");

    f.append("\r").append(kClearLine).append(kFrame).append("┌─ ALERTS ");
    repeat(f, kHorizontal, 91);
    f.append("┐").append(kReset).append("\n");

    f.append("\r").append(kClearLine).append(kFrame).append("│").append(kReset).append(" ");
    f.append(kDim).append("(ALRT)      T ");
    text::append_left(f, "SYMBOL", 6);
    f.append(" ");
    text::append_right(f, "PRICE", 8);
    f.append(" ");
    text::append_right(f, "MOVE%", 8);
    f.append(" ");
    text::append_right(f, "VOLUME", 14);
    f.append(" ");
    text::append_right(f, "CTY", 3);
    f.append(" ");
    text::append_right(f, "FLOAT", 11);
    f.append(" ");
    text::append_right(f, "RS", 5);
    f.append(" T ");
    text::append_right(f, "BARTIME", 8);
    f.append(" ");
    text::append_left(f, "NEWS", 12);
    f.append(kReset).append(kFrame).append("│").append(kReset).append("\n");
    return f;
  }();
  return top;
}

// Formats with a compiled |format| (FMT_COMPILE) into |out|, padded on the left to
// |width| (the text is ASCII). Compiled and written through a plain pointer, a number
// costs about half what a runtime-parsed format through a back_inserter does. The
// formats here hold one integer or one double with at most two decimals, and the
// longest of them, a price of -1.8e308, takes 314 characters.
template <class Format, class... Args>
void append_right_formatted(std::string& out, std::size_t width, const Format& format,
                            const Args&... args) {
  char buffer[512];
  const char* end = fmt::format_to(buffer, format, args...);
  auto written = static_cast<std::size_t>(end - buffer);
  if (written < width) out.append(width - written, ' ');
  out.append(buffer, written);
}

template <class Format, class... Args>
void append_formatted(std::string& out, const Format& format, const Args&... args) {
  append_right_formatted(out, 0, format, args...);
}

// |s| cut to its first |limit| - 3 characters and "..." (to |limit| characters
// when that leaves no room for the dots); never grows, so it never allocates.
void cut_in_place(std::string& s, std::size_t limit) {
  const std::size_t keep = limit > 3 ? limit - 3 : limit;
  std::size_t chars = 0;
  std::size_t at = 0;
  for (; at < s.size(); ++at) {
    if ((static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) continue;  // inside a character
    if (chars == keep) break;
    ++chars;
  }
  s.resize(at);
  if (limit > 3) s.append("...");
}

}  // namespace

LocalTime system_local_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return to_local(UtcTime{seconds.count(), static_cast<std::uint32_t>(nanos.count())});
}

QualityTier parse_min_tier(std::string_view text) {
  if (text == "A" || text == "a") return QualityTier::A;
  if (text == "B" || text == "b") return QualityTier::B;
  return QualityTier::C;
}

Result<AlertDisplay, std::string> AlertDisplay::create(const DisplayConfig& config,
                                                       std::unique_ptr<Output> output,
                                                       Clock clock) {
  std::size_t per_row = config.display_mode == DisplayMode::Standard ? 2 : 1;
  if (config.display_lines > (kMaxBoxLines - 4) / per_row) {
    return fail(
        fmt::format("display_lines {} is too large: the alert box is limited to {} screen lines",
                    config.display_lines, kMaxBoxLines));
  }
  std::size_t box_height = config.display_lines * per_row + 4;
  try {
    AlertDisplay display(RingBuffer<AlertRow>(config.max_alerts), config, box_height,
                         std::move(output), std::move(clock));
    return display;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return fail(fmt::format("Cannot reserve room for {} alerts (max_alerts)", config.max_alerts));
}

AlertDisplay::AlertDisplay(RingBuffer<AlertRow> rows, const DisplayConfig& config,
                           std::size_t box_height, std::unique_ptr<Output> output, Clock clock)
    : rows_(std::move(rows)),
      display_lines_(config.display_lines),
      audio_alerts_(config.audio_alerts),
      mode_(config.display_mode),
      min_tier_(parse_min_tier(config.min_tier)),
      box_height_(box_height),
      output_(std::move(output)),
      clock_(std::move(clock)),
      show_status_(config.show_status) {
  status_.reserve(32);
  frame_.reserve(box_height_ * kLineBytes);
  scratch_.reserve(256);
  part_.reserve(128);
}

void AlertDisplay::add_alert(AlertRow row) {
  if (static_cast<int>(row.tier) > static_cast<int>(min_tier_)) return;
  if (audio_alerts_ && row.tier == QualityTier::A) {
    output_->write("\a");
    output_->flush();
  }
  rows_.push_front(std::move(row));
  render();
}

void AlertDisplay::apply_news(std::string_view symbol, std::string_view headline,
                              std::optional<std::string_view> news_time,
                              std::span<const std::string> keywords,
                              std::optional<float> sentiment) {
  bool matched = false;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    AlertRow& row = rows_[i];
    if (row.symbol != symbol) continue;
    matched = true;
    row.has_breaking_news = true;
    row.news_headline.emplace(headline);
    if (news_time) {
      row.latest_news_ts.emplace(*news_time);
    } else {
      row.latest_news_ts.reset();
    }
    row.breaking_news_keywords.assign(keywords.begin(), keywords.end());
    if (sentiment) row.news_sentiment = sentiment;
  }
  if (matched) render();
}

void AlertDisplay::set_status(StatusTone tone, std::string_view text) {
  status_tone_ = tone;
  status_.assign(text);
}

void AlertDisplay::show_legend() {
  std::string& f = frame_;
  f.clear();
  f.append(kBold).append("Orvalen").append(kReset).append("\n");
  f.append(kDim).append("Monitoring: vantrelle.alerts.evaluated").append(kReset).append("\n");
  f.append("\n");
  f.append(kDim).append("Alert Types:").append(kReset).append("\n");
  f.append("  ");
  struct Entry {
    std::string_view colour, letter, label;
  };
  constexpr Entry kEntries[] = {
      {kGreen, "H", " HOD Break"}, {kRed, "L", " LOD Break"}, {kBlue, "V", " Vol Accel"},
      {kMagenta, "T", " Top Rev"}, {kCyan, "B", " Bot Rev"},  {kYellow, "S", " Squeeze"},
      {kYellow, "M", " μSqueeze"},
  };
  bool first = true;
  for (const Entry& e : kEntries) {
    if (!first) f.append("  ");
    first = false;
    f.append(e.colour).append(e.letter).append(kReset).append(e.label);
  }
  f.append("\n\n");
  f.append(kDim).append("Quality Tiers:").append(kReset).append("\n");
  f.append("  ").append(kGreen).append("A").append(kReset).append(" High");
  f.append("  ").append(kYellow).append("B").append(kReset).append(" Medium");
  f.append("  ").append(kDim).append("C").append(kReset).append(" Low\n");
  f.append("\n");
  f.append(kDim).append("Columns:").append(kReset).append("\n");
  f.append("  RS = Reverse Split Date (if recent)\n");
  f.append("  NEWS = Breaking News Keywords\n");
  f.append("\n");
  f.append(box_height_, '\n');
  write_frame();
}

void AlertDisplay::render() {
  std::string& f = frame_;
  f.clear();

  append_up(box_height_);
  f.append(box_top());

  bool standard = mode_ == DisplayMode::Standard;
  std::size_t shown = std::min(display_lines_, rows_.size());
  for (std::size_t i = 0; i < shown; ++i) {
    const AlertRow& row = rows_[i];
    append_row_line(row);
    if (standard) {
      if (row.has_breaking_news) {
        append_news_line(row);
      } else {
        append_company_line(row);
      }
    }
  }
  std::size_t empty_lines = (display_lines_ - shown) * (standard ? 2 : 1);
  for (std::size_t i = 0; i < empty_lines; ++i) append_empty_line();

  append_footer();
  f.append("\n");
  write_frame();
}

void AlertDisplay::clear() {
  std::string& f = frame_;
  f.clear();
  append_up(box_height_);
  f.append("\r");
  for (std::size_t i = 0; i < box_height_; ++i) f.append(kClearLine).append("\n");
  append_up(box_height_);
  f.append("\r");
  write_frame();
}

void AlertDisplay::write_frame() {
  // A failed write loses this frame only; the next one is drawn in full anyway.
  output_->write(frame_);
  output_->flush();
}

void AlertDisplay::append_up(std::size_t lines) {
  append_formatted(frame_, FMT_COMPILE("\x1b[{}A"), lines);
}

void AlertDisplay::open_row_line() {
  frame_.append("\r").append(kClearLine).append(kFrame).append("│").append(kReset).append(" ");
}

void AlertDisplay::close_row_line() {
  frame_.append(kFrame).append("│").append(kReset).append("\n");
}

void AlertDisplay::append_row_line(const AlertRow& row) {
  std::string& f = frame_;
  open_row_line();

  f.append(kDim).append("(");
  text::append_hms(f, row.timestamp);
  f.append(")").append(kReset);
  f.append("  ");
  f.append(kind_colour(row.alert_type));
  text::append_code_point(f, row.alert_type_code);
  f.append(kReset);

  f.append(" ").append(tier_colour(row.tier));
  text::append_left(f, row.symbol, 6);
  f.append(kReset);

  f.append(" ");
  append_right_formatted(f, 8, FMT_COMPILE("${:.2f}"), row.price);
  f.append(" ");
  append_right_formatted(f, 8, FMT_COMPILE("{:+.2f}%"), row.move_percent);

  // The volume part is at least its 14 columns already: 6, "(", 5, "x)".
  f.append(" ");
  text::append_right(f, row.volume_display, 6);
  f.append("(");
  if (row.volume_ratio >= 999.95) {
    f.append(" >999");
  } else {
    append_right_formatted(f, 5, FMT_COMPILE("{:.1f}"), row.volume_ratio);
  }
  f.append("x)");

  f.append(" ");
  text::append_right(f, row.country ? std::string_view(*row.country) : "---", 3);
  f.append(" ");
  text::append_right(f, row.float_display ? std::string_view(*row.float_display) : "--", 11);

  f.append(" ");
  if (row.reverse_split_date) {
    text::append_month_day(f, *row.reverse_split_date);
  } else {
    f.append(5, ' ');
  }

  f.append(" ").append(tier_colour(row.tier));
  text::append(f, row.tier_display);
  f.append(kReset);

  f.append(" ").append(kDim);
  if (row.bar_timestamp) {
    text::append_hms(f, *row.bar_timestamp);
  } else {
    f.append("--------");
  }
  f.append(kReset);

  f.append(" ");
  if (row.has_breaking_news && !row.breaking_news_keywords.empty()) {
    part_.clear();
    const auto& keywords = row.breaking_news_keywords;
    for (std::size_t k = 0; k < keywords.size(); ++k) {
      if (k > 0) part_.append(",");
      part_.append(keywords[k]);
    }
    // The short form is judged by bytes, the cut by characters.
    if (part_.size() <= 12) {
      text::append_left(f, part_, 12);
    } else {
      std::size_t start = f.size();
      text::append(f, part_, 9);
      f.append("...");
      std::size_t n = text::width(std::string_view(f).substr(start));
      if (n < 12) f.append(12 - n, ' ');
    }
  } else {
    f.append(12, ' ');
  }

  close_row_line();
}

void AlertDisplay::append_news_line(const AlertRow& row) {
  std::string& f = frame_;
  open_row_line();
  f.append(14, ' ');
  f.append(sentiment_colour(row.news_sentiment)).append(">> ");
  text::append_fitted(
      f, row.news_headline ? std::string_view(*row.news_headline) : "Breaking news available", 82);
  f.append(kReset);
  close_row_line();
}

void AlertDisplay::append_company_line(const AlertRow& row) {
  std::string& f = frame_;
  open_row_line();
  f.append(kDim).append(14, ' ');

  scratch_.clear();
  text::append_cut(scratch_, row.company_name ? std::string_view(*row.company_name) : "--", 30);
  scratch_.append(" | ");
  if (row.sector && row.industry) {
    part_.clear();
    part_.append(*row.sector).append("/").append(*row.industry);
    text::append_cut(scratch_, part_, 35);
  } else if (row.sector) {
    text::append(scratch_, *row.sector);
  } else if (row.industry) {
    text::append(scratch_, *row.industry);
  } else {
    scratch_.append("--");
  }
  scratch_.append(" | ");
  text::append(scratch_, row.data_source ? std::string_view(*row.data_source) : "--");
  text::append_fitted(f, scratch_, 85);

  f.append(kReset);
  close_row_line();
}

void AlertDisplay::append_empty_line() {
  frame_.append("\r").append(kClearLine).append(kFrame).append("│");
  frame_.append(kContentWidth, ' ');
  frame_.append("│").append(kReset).append("\n");
}

void AlertDisplay::append_footer() {
  // Built in two parts around the state so that its colour can go between them;
  // without the state the second part stays empty.
  scratch_.clear();
  scratch_.append(" ");
  text::append_hms(scratch_, clock_());
  append_formatted(scratch_, FMT_COMPILE(" - {} alerts ("), rows_.size());
  scratch_.append(mode_ == DisplayMode::Standard ? "standard" : "compact").append(") - ");
  part_.clear();
  if (show_status_) {
    part_.swap(scratch_);
    scratch_.clear();
    scratch_.append(" - v").append(kVersion).append(" - q ");
  } else {
    scratch_.append("v").append(kVersion).append(" - q ");
  }
  std::size_t n = text::width(scratch_) + text::width(part_);
  if (show_status_) {
    // A long state (a failure's reason) is cut so that the footer stays inside the box.
    const std::size_t room = n >= kContentWidth ? 0 : kContentWidth - n;
    if (text::width(status_) > room) cut_in_place(status_, room);
    n += text::width(status_);
  }
  std::size_t pad = n > kContentWidth ? 0 : kContentWidth - n;

  std::string& f = frame_;
  f.append("\r").append(kClearLine).append(kFrame).append("└");
  repeat(f, kHorizontal, pad / 2);
  f.append(kDim);
  if (show_status_) {
    std::string_view colour = status_tone_ == StatusTone::Good  ? kGreen
                              : status_tone_ == StatusTone::Bad ? kRed
                                                                : kYellow;
    f.append(part_).append(kReset).append(colour).append(status_).append(kReset).append(kDim);
  }
  f.append(scratch_).append(kFrame);
  repeat(f, kHorizontal, pad - pad / 2);
  f.append("┘").append(kReset);
}

}  // namespace orvalen::display

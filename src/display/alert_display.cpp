#include "display/alert_display.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "display/row_details.h"
#include "display/text.h"
#include "orvalen/version.h"
#include "types/utf8.h"

namespace orvalen::display {
namespace {

using core::AlertRow;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReverse = "\x1b[7m";
constexpr std::string_view kNoReverse = "\x1b[27m";
constexpr std::string_view kFrame = "\x1b[36m";
constexpr std::string_view kClearLine = "\x1b[K";
constexpr std::string_view kClearToEnd = "\x1b[J";

constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kRed = "\x1b[91m";
constexpr std::string_view kYellow = "\x1b[93m";
constexpr std::string_view kBlue = "\x1b[94m";
constexpr std::string_view kMagenta = "\x1b[95m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBrightCyan = "\x1b[96m";

constexpr std::string_view kHorizontal = "─";
constexpr std::size_t kContentWidth = 100;
// The box's cells across: the content and a frame either side.
constexpr std::size_t kBoxWidth = kContentWidth + 2;
// A framed text line: the frame, a space, this many cells, the frame.
constexpr std::size_t kTextWidth = kContentWidth - 1;
// Help and details keep a space before the right frame.
constexpr std::size_t kWrapWidth = kTextWidth - 1;
// Below this many terminal lines not even an empty box and the line under it fit.
constexpr std::size_t kMinBoxTerminalLines = 5;
// The box never grows past this many screen lines; beyond it a frame would be absurd.
constexpr std::size_t kMaxBoxLines = 65536;
// A generous guess at one drawn line in bytes, to size the frame buffer up front.
constexpr std::size_t kLineBytes = 384;

// There is no default case, so a compiler can warn about an unhandled enumerator; a value outside
// the enum falls through to the plain colour.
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
  // Both limits are inclusive: -0.7 is red and -0.69 is yellow. A missing sentiment is yellow too.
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

std::shared_ptr<const core::AttachedNews> bounded_news(std::string_view headline,
                                                       std::optional<std::string_view> time,
                                                       std::span<const std::string> keywords) {
  auto news = std::make_shared<core::AttachedNews>();
  news->headline = utf8::prefix(headline, kMaxHeadlineBytes);
  if (time) news->time.emplace(*time);
  keywords = keywords.first(std::min(keywords.size(), kMaxKeywords));
  news->keywords.reserve(keywords.size());
  for (const std::string& k : keywords)
    news->keywords.emplace_back(utf8::prefix(k, kMaxKeywordBytes));
  return news;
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
  // floor rather than a cast keeps the remainder non-negative before the epoch too: -0.25 s
  // becomes second -1 plus 750,000,000 ns, which fits the unsigned field.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return to_local(UtcTime{seconds.count(), static_cast<std::uint32_t>(nanos.count())});
}

// Unknown or empty text does not fail; it selects C.
QualityTier parse_min_tier(std::string_view text) {
  if (text == "A" || text == "a") return QualityTier::A;
  if (text == "B" || text == "b") return QualityTier::B;
  return QualityTier::C;
}

Result<AlertDisplay, std::string> AlertDisplay::create(const DisplayConfig& config,
                                                       std::unique_ptr<Output> output,
                                                       Clock clock) {
  std::size_t per_row = config.display_mode == DisplayMode::Standard ? 2 : 1;
  // Dividing the limit instead of multiplying the setting keeps a huge display_lines from
  // overflowing. Standard mode allows (65536 - 4) / 2 = 32766 rows, compact mode 65532.
  if (config.display_lines > (kMaxBoxLines - 4) / per_row) {
    return fail(
        fmt::format("display_lines {} is too large: the alert box is limited to {} screen lines",
                    config.display_lines, kMaxBoxLines));
  }
  // The four extra lines are the blank one above the box, the top border, the column headings and
  // the footer. render() must write exactly this many.
  std::size_t box_height = config.display_lines * per_row + 4;
  // Both the ring buffer and the reserves in the constructor can throw for large settings; the
  // empty handlers let control reach the error return below.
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
      show_status_(config.show_status),
      rise_(box_height) {
  set_highlight_symbols(config.highlight_symbols);
  status_.reserve(32);
  frame_.reserve(box_height_ * kLineBytes);
  scratch_.reserve(256);
  part_.reserve(128);
  details_.reserve(2048);
  details_scratch_.reserve(512);
}

void AlertDisplay::add_alert(AlertRow row, bool ring) {
  const bool listed = static_cast<int>(row.tier) <= static_cast<int>(min_tier_);
  if (ring || (listed && audio_alerts_ && row.tier == QualityTier::A)) output_->bell();
  if (!listed) return;
  rows_.push_front(std::move(row));
  view_.row_added(rows_.size());
  render();
}

void AlertDisplay::apply_news(std::string_view symbol, std::string_view headline,
                              std::optional<std::string_view> news_time,
                              std::span<const std::string> keywords,
                              std::optional<float> sentiment) {
  std::shared_ptr<const core::AttachedNews> news;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    AlertRow& row = rows_[i];
    if (row.symbol != symbol) continue;
    if (!news) news = bounded_news(headline, news_time, keywords);
    row.has_breaking_news = true;
    row.attached_news = news;
    // The row's own news is shadowed from now on: let it go.
    row.news_headline.reset();
    row.latest_news_ts.reset();
    std::vector<std::string>().swap(row.breaking_news_keywords);
    if (sentiment) row.news_sentiment = sentiment;
  }
  if (news) render();
}

void AlertDisplay::set_highlight_symbols(const std::vector<std::string>& symbols) {
  filter::FilterSettings settings;
  settings.symbols = symbols;
  highlight_ = filter::AlertFilter(settings);
  any_highlight_ = !highlight_.lets_all_through();
}

void AlertDisplay::set_notice(StatusTone tone, std::string_view text) {
  notice_tone_ = tone;
  notice_.assign(text);
}

// Only stores the state, copying the text so the caller's view may expire; nothing is drawn until
// the next render().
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
  rise_ = frame_lines(fit());
  clear_next_ = false;
  f.append(rise_, '\n');
  write_frame();
}

void AlertDisplay::end_batch() {
  batching_ = false;
  if (std::exchange(redraw_wanted_, false)) render();
}

void AlertDisplay::render() {
  if (batching_) {
    redraw_wanted_ = true;
    return;
  }
  std::string& f = frame_;
  f.clear();

  if (rise_ > 0) append_up(rise_);
  if (std::exchange(clear_next_, false)) f.append("\r").append(kClearToEnd);

  Fit g = fit();
  if (g.footer_only) {
    // Drawn without a newline, so that even a one-line terminal does not scroll.
    append_footer();
    rise_ = 0;
    write_frame();
    return;
  }

  f.append(box_top());
  std::size_t area = g.rows * lines_per_row();
  if (view_.help()) {
    append_help(area);
  } else if (view_.details() && view_.top() < rows_.size()) {
    append_details(area);
  } else {
    append_rows(g.rows);
  }
  append_footer();
  f.append("\n");
  rise_ = frame_lines(g);
  write_frame();
  drawn_width_ = terminal_.columns == 0 ? kBoxWidth : std::min(kBoxWidth, terminal_.columns);
}

void AlertDisplay::append_rows(std::size_t rows) {
  bool standard = mode_ == DisplayMode::Standard;
  std::size_t top = std::min(view_.top(), rows_.size());
  std::size_t shown = std::min(rows, rows_.size() - top);
  for (std::size_t i = 0; i < shown; ++i) {
    const AlertRow& row = rows_[top + i];
    append_row_line(row);
    if (standard) {
      if (row.has_breaking_news) {
        append_news_line(row);
      } else {
        append_company_line(row);
      }
    }
  }
  std::size_t empty_lines = (rows - shown) * lines_per_row();
  for (std::size_t i = 0; i < empty_lines; ++i) append_empty_line();
}

void AlertDisplay::append_text_line(std::string_view text) {
  open_row_line();
  text::append_fitted(frame_, text, kTextWidth);
  close_row_line();
}

void AlertDisplay::append_help(std::size_t lines) {
  std::span<const KeyHelp> help = key_help();
  std::size_t drawn = 0;
  if (lines > help.size()) {
    append_text_line("Keys (any key closes this help):");
    ++drawn;
  }
  if (lines >= help.size()) {
    for (const KeyHelp& k : help) {
      scratch_.assign("  ");
      text::append_left(scratch_, k.keys, 16);
      scratch_.append(k.action);
      append_text_line(scratch_);
      ++drawn;
    }
  } else {
    // Too few lines for one key a line: the short forms, as many to a line as fit.
    std::size_t next = 0;
    while (drawn < lines && next < help.size()) {
      bool last = drawn + 1 == lines;
      std::size_t start = next;
      next = pack_help(start, kWrapWidth, drawn == 0);
      if (last && next < help.size()) {
        // No room for the rest: say so rather than drop it quietly.
        next = pack_help(start, kWrapWidth - 4, drawn == 0);
        scratch_.append(" ...");
      }
      append_text_line(scratch_);
      ++drawn;
    }
  }
  for (; drawn < lines; ++drawn) append_empty_line();
}

std::size_t AlertDisplay::pack_help(std::size_t first, std::size_t width, bool title) {
  constexpr std::string_view kSeparator = "   ";
  std::span<const KeyHelp> help = key_help();
  scratch_.clear();
  if (title) scratch_.append("Keys:");
  std::size_t used = text::width(scratch_);
  std::size_t next = first;
  for (; next < help.size(); ++next) {
    std::size_t more = (used > 0 ? kSeparator.size() : 0) + text::width(help[next].brief);
    if (used > 0 && used + more > width) break;
    if (used > 0) scratch_.append(kSeparator);
    scratch_.append(help[next].brief);
    used += more;
  }
  return next;
}

std::size_t AlertDisplay::build_details() {
  details_.clear();
  if (view_.top() >= rows_.size()) return 0;
  append_row_details(details_, rows_[view_.top()], kWrapWidth, details_scratch_);
  return static_cast<std::size_t>(std::count(details_.begin(), details_.end(), '\n'));
}

void AlertDisplay::append_details(std::size_t lines) {
  std::size_t total = build_details();
  std::size_t first = std::min(view_.details_top(), total > lines ? total - lines : 0);
  std::string_view rest = details_;
  for (std::size_t i = 0; i < first; ++i) rest.remove_prefix(rest.find('\n') + 1);
  std::size_t drawn = 0;
  for (; drawn < lines && !rest.empty(); ++drawn) {
    std::size_t end = rest.find('\n');
    append_text_line(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  for (; drawn < lines; ++drawn) append_empty_line();
}

void AlertDisplay::clear() {
  std::string& f = frame_;
  f.clear();
  if (rise_ == 0) {
    f.append("\r").append(kClearLine);
  } else {
    append_up(rise_);
    f.append("\r");
    for (std::size_t i = 0; i < rise_; ++i) f.append(kClearLine).append("\n");
    append_up(rise_);
    f.append("\r");
  }
  rise_ = 0;
  write_frame();
}

void AlertDisplay::redraw() {
  clear_next_ = true;
  render();
}

void AlertDisplay::set_terminal_size(TerminalSize size) {
  if (size == terminal_) return;
  terminal_ = size;
  if (drawn_) {
    // Lines the terminal cut at the old width stay single lines where it keeps them, and
    // become several where it rewraps them; climbing over as many as rewrapping makes
    // costs a few legend lines above the box on the first kind, and leaves no half box
    // behind on the second.
    std::size_t pieces = 1;
    if (size.columns > 0 && drawn_width_ > size.columns) {
      pieces = (drawn_width_ + size.columns - 1) / size.columns;
    }
    rise_ = drawn_rise_ * pieces;
    clear_next_ = true;
  } else {
    // Nothing on screen yet: the first frame lands where a box of this size would.
    rise_ = frame_lines(fit());
  }
}

AlertDisplay::Fit AlertDisplay::fit() const {
  if (terminal_.lines == 0) return {false, display_lines_};
  if (terminal_.lines < kMinBoxTerminalLines) return {true, 0};
  // The box, and below it the line the cursor waits on: one more would scroll.
  std::size_t room = (terminal_.lines - kMinBoxTerminalLines) / lines_per_row();
  return {false, std::min(display_lines_, room)};
}

std::size_t AlertDisplay::frame_lines(const Fit& g) const {
  // The footer alone ends on its own line, so the next frame starts there.
  return g.footer_only ? 0 : g.rows * lines_per_row() + 4;
}

bool AlertDisplay::apply(Command command) {
  Fit g = fit();
  std::size_t area = g.rows * lines_per_row();
  std::size_t detail_lines = view_.details() ? build_details() : 0;
  return view_.apply(command, rows_.size(), g.rows, detail_lines, area);
}

void AlertDisplay::write_frame() {
  drawn_ = true;
  drawn_rise_ = rise_;
  drawn_width_ = 0;  // a box frame sets its own
  // A failed write loses this frame only; the next one is drawn in full anyway.
  output_->write(frame_);
  output_->flush();
}

void AlertDisplay::append_up(std::size_t lines) {
  append_formatted(frame_, FMT_COMPILE("\x1b[{}A"), lines);
}

// The space after the border is the first of the 100 content columns; the caller fills the other
// 99 before close_row_line().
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
  if (any_highlight_ && highlight_.passes(row)) {
    f.append(kReverse);
    const std::size_t cells = text::append(f, row.symbol);
    f.append(kNoReverse);
    if (cells < 6) f.append(6 - cells, ' ');
  } else {
    text::append_left(f, row.symbol, 6);
  }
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
  const std::vector<std::string>& keywords = row.keywords();
  if (row.has_breaking_news && !keywords.empty()) {
    part_.clear();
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
  text::append_fitted(f, row.headline().value_or("Breaking news available"), 82);
  f.append(kReset);
  close_row_line();
}

void AlertDisplay::append_company_line(const AlertRow& row) {
  std::string& f = frame_;
  open_row_line();
  f.append(kDim).append(14, ' ');

  // The line is put together without colour codes, so that fitting it to 85 columns counts visible
  // text only; with the 15 columns before it that makes 100.
  scratch_.clear();
  text::append_cut(scratch_, row.company_name ? std::string_view(*row.company_name) : "--", 30);
  scratch_.append(" | ");
  if (row.sector && row.industry) {
    // Sector and industry are joined before the cut, so the two share 35 columns instead of having
    // a limit each.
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
  // Built in two parts around the state and the notice so that their colours can go
  // between them; without either the second part stays empty.
  const bool middle = show_status_ || !notice_.empty();
  scratch_.clear();
  scratch_.append(" ");
  text::append_hms(scratch_, clock_());
  append_formatted(scratch_, FMT_COMPILE(" - {} alerts ("), rows_.size());
  scratch_.append(mode_ == DisplayMode::Standard ? "standard" : "compact").append(") - ");
  part_.clear();
  if (middle) {
    part_.swap(scratch_);
    scratch_.clear();
    if (!view_.live() || view_.paused()) {
      scratch_.append(" - ");
      append_view_items(scratch_);
    }
    scratch_.append(" - v").append(kVersion).append(" - q ");
  } else {
    if (!view_.live() || view_.paused()) {
      append_view_items(scratch_);
      scratch_.append(" - ");
    }
    scratch_.append("v").append(kVersion).append(" - q ");
  }
  std::size_t n = text::width(scratch_) + text::width(part_);
  if (show_status_) {
    // A long state (a failure's reason) is cut so that the footer stays inside the box.
    const std::size_t room = n >= kContentWidth ? 0 : kContentWidth - n;
    if (text::width(status_) > room) cut_in_place(status_, room);
    n += text::width(status_);
  }
  constexpr std::string_view kNoticeSeparator = " - ";
  notice_shown_.clear();
  if (!notice_.empty()) {
    // After the state when both show; what does not fit is cut, the state is not.
    const std::size_t before = show_status_ ? kNoticeSeparator.size() : 0;
    const std::size_t room = n + before >= kContentWidth ? 0 : kContentWidth - n - before;
    if (room > 0) {
      notice_shown_.assign(notice_);
      if (text::width(notice_shown_) > room) cut_in_place(notice_shown_, room);
      n += before + text::width(notice_shown_);
    }
  }
  std::size_t pad = n > kContentWidth ? 0 : kContentWidth - n;

  auto colour_of = [](StatusTone tone) {
    return tone == StatusTone::Good ? kGreen : tone == StatusTone::Bad ? kRed : kYellow;
  };
  std::string& f = frame_;
  f.append("\r").append(kClearLine).append(kFrame).append("└");
  repeat(f, kHorizontal, pad / 2);
  f.append(kDim);
  if (middle) {
    f.append(part_).append(kReset);
    if (show_status_) f.append(colour_of(status_tone_)).append(status_).append(kReset);
    if (!notice_shown_.empty()) {
      if (show_status_) f.append(kDim).append(kNoticeSeparator).append(kReset);
      f.append(colour_of(notice_tone_)).append(notice_shown_).append(kReset);
    }
    f.append(kDim);
  }
  f.append(scratch_).append(kFrame);
  repeat(f, kHorizontal, pad - pad / 2);
  f.append("┘").append(kReset);
}

void AlertDisplay::append_view_items(std::string& out) {
  // What holds the view still, so that a frozen box never passes for a quiet market.
  bool first = true;
  auto item = [&] {
    if (!first) out.append(" - ");
    first = false;
  };
  if (view_.paused()) {
    item();
    append_formatted(out, FMT_COMPILE("paused, {} new"), view_.new_rows());
  }
  if (view_.scrolled()) {
    item();
    std::size_t shown = std::min(fit().rows, rows_.size() - std::min(view_.top(), rows_.size()));
    append_formatted(out, FMT_COMPILE("rows {}-{} of {}"), view_.top() + 1, view_.top() + shown,
                     rows_.size());
  }
  if (view_.details()) {
    item();
    out.append("details");
    std::size_t lines = fit().rows * lines_per_row();
    std::size_t total =
        static_cast<std::size_t>(std::count(details_.begin(), details_.end(), '\n'));
    if (total > lines && lines > 0) {
      std::size_t first_line = std::min(view_.details_top(), total - lines);
      append_formatted(out, FMT_COMPILE(", lines {}-{} of {}"), first_line + 1, first_line + lines,
                       total);
    }
  }
}

}  // namespace orvalen::display

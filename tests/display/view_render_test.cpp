/*
 * Checks the bytes an alert display writes: each test feeds a display alerts, commands or terminal
 * sizes and compares the captured output with text built from the helpers below. A box has four
 * lines besides its content: an empty line, the top border, one line more and the footer. A row
 * adds two lines in standard mode and one in compact mode, so content starts at line index 3. A
 * display remembers where its last frame ended, so the order of resizing, legend, alerts,
 * rendering and clearing decides how the next frame begins. Most expected numbers follow from that
 * count of lines and from the full width of 102 cells.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/alert_display.h"
#include "display/char_width.h"
#include "display/key_commands.h"
#include "display/row_details.h"
#include "display_test_support.h"
#include "types/utf8.h"

namespace orvalen::display {
namespace {

using namespace testing;

// Erases from the cursor to the end of the screen, so the expected texts put a "\r" before it:
// without that, the left part of the cursor's line would stay.
const std::string CLEAR_TO_END = ESC + "[J";

// Cursor-up moves by screen lines and keeps the column, which is why a "\r" follows it in the
// expected frames.
std::string up(std::size_t n) { return ESC + "[" + std::to_string(n) + "A"; }

// Terminal cells a shown text takes.
std::size_t cells(std::string_view s) {
  // Escape sequences are not skipped here, so a drawn line goes through visible() first. Bytes and
  // cells differ: "中" is three bytes and two cells.
  std::size_t n = 0;
  while (!s.empty()) {
    utf8::Char c = utf8::next(s);
    // A malformed sequence counts as one cell, and the loop then moves on by the length the
    // decoder reported.
    n +=
        c.status == utf8::Char::Status::Ok ? static_cast<std::size_t>(cell_width(c.code_point)) : 1;
    s.remove_prefix(c.length);
  }
  return n;
}

// The footer line as drawn for |text| (ASCII), centred as every footer is.
std::string footer(const std::string& text) {
  // The subtraction is unsigned, so text over 100 bytes gets no padding instead of a huge count.
  // The 100 cells between the corners are split with the odd dash on the right: 57 bytes of text
  // leave 43 dashes, 21 left and 22 right.
  std::size_t pad = text.size() > 100 ? 0 : 100 - text.size();
  return "\r" + CLR + FRAME + "└" + times("─", pad / 2) + DIM + text + FRAME +
         times("─", pad - pad / 2) + "┘" + RESET;
}

// Empty |items| also drops its separator. Several items come already joined by the caller, as in
// "paused, 0 new - rows 2-4 of 10".
std::string footer_text(std::size_t alerts, const std::string& mode, const std::string& items) {
  return " 12:34:56 - " + std::to_string(alerts) + " alerts (" + mode + ") - " +
         (items.empty() ? "" : items + " - ") + "v0.9.80 (a24f5eb7) - q ";
}

// Both ends are included. A higher number means a later arrival, so S3 is expected above S2 and
// S1.
void add_rows(TestDisplay& d, int first, int last) {
  for (int i = first; i <= last; ++i) d->add_alert(sample_row("S" + std::to_string(i)));
}

// The symbols of the row lines of |frame|, top to bottom.
std::vector<std::string> symbols(const std::string& frame) {
  // Only a row's first line carries the time and the "H", so the second line of a standard row,
  // the borders and the footer are passed over. The prefix is measured in bytes, as "│" takes
  // three of them, and the symbol ends at the next space.
  std::vector<std::string> found;
  for (const std::string& line : lines_of(frame)) {
    std::string shown = visible(line);
    if (shown.rfind("│ (09:30:15)  H ", 0) != 0) continue;
    std::size_t start = std::string("│ (09:30:15)  H ").size();
    found.push_back(shown.substr(start, shown.find(' ', start) - start));
  }
  return found;
}

// The first take() throws away what earlier calls wrote, since add_alert draws by itself. Without
// it, the result would hold several frames and the checks on a frame's first bytes would look at
// an old one.
std::string frame_after(TestDisplay& d) {
  d.out->take();
  d->render();
  return d.out->take();
}

// One terminal height and the box expected in it. display_lines counts rows, not screen lines: 3
// in standard mode means six lines of rows. A terminal_lines of 0 stands for an unknown height.
struct FitCase {
  const char* description;
  DisplayMode mode;
  std::size_t display_lines;
  std::size_t terminal_lines;
  std::size_t frame_lines;  // 1: the footer alone, without a newline
  std::size_t rows_drawn;
};

class Fit : public ::testing::TestWithParam<FitCase> {};

// Twelve alerts are added in every case, so the footer has to count 12 even where fewer rows, or
// none, are drawn.
TEST_P(Fit, DrawsTheRowsThatFitAndCountsAll) {
  const FitCase& c = GetParam();
  TestDisplay d(config(c.display_lines, c.mode));
  d->set_terminal_size({102, c.terminal_lines});
  add_rows(d, 1, 12);
  std::string frame = frame_after(d);
  auto lines = lines_of(frame);
  ASSERT_EQ(lines.size(), c.frame_lines);
  EXPECT_EQ(symbols(frame).size(), c.rows_drawn);
  EXPECT_NE(frame.find(" - 12 alerts ("), std::string::npos);
  bool alone = c.frame_lines == 1;
  // A footer drawn alone ends without a newline, because the newline would scroll a terminal that
  // has no line to spare.
  EXPECT_EQ(frame.back() == '\n', !alone);
  // The box and the line the cursor waits on below it fit: the terminal never scrolls.
  if (!alone) {
    if (c.terminal_lines > 0) {
      EXPECT_LE(c.frame_lines + 1, c.terminal_lines);
    }
    // rfind with position 0 matches only at the start, so this reads as "starts with". The climb
    // equals the height of the frame that add_alert drew before, which has the same size.
    EXPECT_EQ(frame.rfind(up(c.frame_lines), 0), 0u);
  } else {
    EXPECT_EQ(frame, footer(footer_text(
                         12, c.mode == DisplayMode::Standard ? "standard" : "compact", "")));
  }
}

// The room for rows is the terminal's height less four frame lines and the cursor's line. Standard
// in 10 lines: 10 - 5 = 5, which holds two whole rows, so 4 + 2 * 2 = 8 lines. Compact in 24: 19
// lines of rows, so 23 lines in all, with only 12 of the rows filled. Below five lines the frame
// itself no longer fits and the footer is left.
INSTANTIATE_TEST_SUITE_P(
    Heights, Fit,
    ::testing::Values(
        FitCase{"StandardWholeBoxWithTheCursorLine", DisplayMode::Standard, 3, 11, 10, 3},
        FitCase{"StandardOneLineShort", DisplayMode::Standard, 3, 10, 8, 2},
        FitCase{"StandardOddRoomDrawsWholeRows", DisplayMode::Standard, 3, 8, 6, 1},
        FitCase{"SixteenLineBoxInTwelveLines", DisplayMode::Standard, 6, 12, 10, 3},
        FitCase{"FiveLinesDrawTheFrameWithoutRows", DisplayMode::Standard, 3, 5, 4, 0},
        FitCase{"FourLinesDrawTheFooterAlone", DisplayMode::Standard, 3, 4, 1, 0},
        FitCase{"OneLineDrawsTheFooterAlone", DisplayMode::Compact, 3, 1, 1, 0},
        FitCase{"CompactThirtyInTwentyFour", DisplayMode::Compact, 30, 24, 23, 12},
        FitCase{"CompactRoomToSpare", DisplayMode::Compact, 3, 50, 7, 3},
        FitCase{"UnknownSizeDrawsTheWholeBox", DisplayMode::Compact, 30, 0, 34, 12}),
    [](const auto& info) { return std::string(info.param.description); });

// With room enough the bytes are those of a display that knows nothing of the terminal.
TEST(Fit, EnoughRoomChangesNoByte) {
  // 102 by 11 is the tightest size that still holds everything: 4 + 3 * 2 lines of box and one for
  // the cursor.
  for (TerminalSize size : {TerminalSize{102, 11}, TerminalSize{250, 80}}) {
    TestDisplay plain(config(3, DisplayMode::Standard));
    TestDisplay sized(config(3, DisplayMode::Standard));
    sized->set_terminal_size(size);
    for (TestDisplay* d : {&plain, &sized}) {
      (*d)->show_legend();
      // One alert more than the box has rows, so the comparison also covers a row dropping out of
      // view.
      add_rows(*d, 1, 4);
      (*d)->render();
      (*d)->clear();
    }
    // The whole output is compared, from the legend to the final clear, not just the last frame.
    EXPECT_EQ(sized.out->text(), plain.out->text()) << size.columns << "x" << size.lines;
  }
}

// The legend must reserve as many lines as the box will really take, because the first frame
// climbs that far. Eight lines leave 8 - 5 = 3 for rows, so one standard row and a box of six
// lines. Reserving the full ten would scroll the legend away and put the first climb in the wrong
// place.
TEST(Fit, TheLegendReservesTheLinesTheBoxWillTake) {
  TestDisplay d(config(3, DisplayMode::Standard));
  d->set_terminal_size({80, 8});
  d->show_legend();
  std::string legend = d.out->take();
  EXPECT_EQ(legend.substr(legend.size() - 8), "\n\n" + std::string(6, '\n'));
  d->render();
  EXPECT_EQ(d.out->take().rfind(up(6) + "\r" + CLR + "\n", 0), 0u);
}

// One display goes through four sizes, and each step depends on what the step before left on the
// screen.
TEST(Resize, ClearsWhatTheOldBoxLeftThenDrawsTheNewOne) {
  TestDisplay d(config(3, DisplayMode::Standard));
  d->set_terminal_size({102, 24});
  d->show_legend();
  add_rows(d, 1, 3);

  // Each of the ten lines was 102 cells wide and takes two lines at 80 columns, hence the climb of
  // 20. The new height gives 10 - 5 = 5 lines for rows, so two rows and a box of eight lines.
  d->set_terminal_size({80, 10});
  std::string shrunk = frame_after(d);
  // Narrower than the 102 cells drawn: a rewrapping terminal made two lines of each.
  EXPECT_EQ(shrunk.rfind(up(20) + "\r" + CLEAR_TO_END + "\r" + CLR + "\n", 0), 0u);
  EXPECT_EQ(lines_of(shrunk).size(), 8u);
  // Once cleared, frames land on the new box as usual.
  EXPECT_EQ(frame_after(d).rfind(up(8) + "\r" + CLR + "\n", 0), 0u);

  // Three lines are too few for the frame, so the eight lines of the old box are erased and the
  // footer takes their place. Its bytes are still 102 cells wide at 80 columns: the width is not
  // shortened in the output.
  d->set_terminal_size({80, 3});
  std::string alone = frame_after(d);
  EXPECT_EQ(alone, up(8) + "\r" + CLEAR_TO_END + footer(footer_text(3, "standard", "")));
  // The cursor is still on the footer's own line, so redrawing it needs neither a climb nor a
  // wider erase.
  EXPECT_EQ(frame_after(d), footer(footer_text(3, "standard", "")));

  d->set_terminal_size({120, 40});
  std::string grown = frame_after(d);
  // The footer alone has nothing above it, so the change back to a box erases from the cursor's
  // line without climbing.
  EXPECT_EQ(grown.rfind("\r" + CLEAR_TO_END + "\r" + CLR + "\n", 0), 0u);
  EXPECT_EQ(lines_of(grown).size(), 10u);
  EXPECT_EQ(frame_after(d).rfind(up(10) + "\r" + CLR + "\n", 0), 0u);

  // The same size again is no change.
  d->set_terminal_size({120, 40});
  EXPECT_EQ(frame_after(d).rfind(up(10) + "\r" + CLR + "\n", 0), 0u);
}

// The climb is the ten box lines times the pieces each one breaks into. The width that counts is
// the smaller of 102 and drawn_columns, divided by new_columns and rounded up.
struct NarrowCase {
  const char* name;
  std::size_t drawn_columns;  // the terminal's width when the box was drawn
  std::size_t new_columns;
  std::size_t climbed;  // lines up to the old box's first line, rewrapped
};

class Narrowing : public ::testing::TestWithParam<NarrowCase> {};

// Ten lines of box, each as wide as it was drawn, then the terminal narrows.
TEST_P(Narrowing, ClimbsOverEveryPieceOfTheRewrappedBox) {
  const NarrowCase& c = GetParam();
  TestDisplay d(config(3, DisplayMode::Standard));
  d->set_terminal_size({c.drawn_columns, 40});
  d->show_legend();
  add_rows(d, 1, 3);
  (void)frame_after(d);
  // Only the width changes, so the new box has ten lines as well and the climb differs by
  // rewrapping alone.
  d->set_terminal_size({c.new_columns, 40});
  EXPECT_EQ(frame_after(d).rfind(up(c.climbed) + "\r" + CLEAR_TO_END, 0), 0u);
  // The next frame lands on the new box.
  EXPECT_EQ(frame_after(d).rfind(up(10) + "\r" + CLR + "\n", 0), 0u);
}

// Traced: 102 / 51 gives 2 pieces and 102 / 34 gives 3. Drawn at 80, a line was cut to 80 cells,
// so 40 columns make 2 pieces, where 102 cells would have made 3. From 120 to 102 nothing wraps,
// as the box is only 102 wide. From 90 to 89 a single cell over is enough for a second piece.
INSTANTIATE_TEST_SUITE_P(Resize, Narrowing,
                         ::testing::Values(NarrowCase{"WideToHalf", 120, 51, 10 * 2},
                                           NarrowCase{"WideToAThird", 200, 34, 10 * 3},
                                           NarrowCase{"CutAt80To40", 80, 40, 10 * 2},
                                           NarrowCase{"StillWideEnough", 120, 102, 10},
                                           NarrowCase{"CutAt90To89", 90, 89, 10 * 2}),
                         [](const ::testing::TestParamInfo<NarrowCase>& info) {
                           return info.param.name;
                         });

TEST(Resize, NarrowingBeforeTheFirstFrameClimbsNoFurther) {
  // The lines the legend reserved are empty: nothing there to rewrap.
  TestDisplay d(config(3, DisplayMode::Standard));
  d->set_terminal_size({120, 40});
  d->show_legend();
  (void)d.out->take();
  // Had a box been drawn, its 102 cells would make two lines each at 60 columns and the climb
  // would be 20 instead of 10.
  d->set_terminal_size({60, 40});
  EXPECT_EQ(frame_after(d).rfind(up(10) + "\r" + CLEAR_TO_END, 0), 0u);
}

// A redraw differs from a normal frame only in the erase put between the climb and the drawing,
// which also removes foreign text below the box. redraw() writes at once, without a render().
TEST(Redraw, ClearsToTheEndOfTheScreenAndDrawsTheBox) {
  TestDisplay d(config(3, DisplayMode::Compact));
  d->show_legend();
  add_rows(d, 1, 2);
  std::string normal = frame_after(d);
  d->redraw();
  std::string redrawn = d.out->take();
  EXPECT_EQ(redrawn, up(7) + "\r" + CLEAR_TO_END + normal.substr(up(7).size()));
}

// clear() leaves the cursor at the place where the box began and forgets the box. If the next
// frame still climbed seven lines, it would overwrite what stands above.
TEST(Clear, TheNextFrameStartsWhereTheBoxWas) {
  TestDisplay d(config(3, DisplayMode::Compact));
  d->show_legend();
  d->render();
  d->clear();
  d.out->take();
  // As after Ctrl+Z and fg: the box comes back from the cursor's line down.
  d->render();
  std::string frame = d.out->take();
  EXPECT_EQ(frame.rfind("\r" + CLR + "\n" + "\r" + CLR + FRAME + "┌", 0), 0u);
  EXPECT_EQ(lines_of(frame).size(), 7u);
}

// Two lines hold just the footer, and the cursor never left its line, so there is nothing to climb
// over.
TEST(Clear, ErasesAFooterDrawnAlone) {
  TestDisplay d(config(3, DisplayMode::Compact));
  d->set_terminal_size({80, 2});
  d->render();
  d.out->take();
  d->clear();
  EXPECT_EQ(d.out->take(), "\r" + CLR);
}

// Pausing freezes the rows on screen but not the intake: the total goes from 3 to 5 while "new"
// counts the 2 that came since the pause. Resuming jumps to the newest rows and drops the item.
TEST(Pause, HoldsTheRowsWhileAlertsArriveAndResumesAtTheNewest) {
  TestDisplay d(config(3, DisplayMode::Compact));
  add_rows(d, 1, 3);
  EXPECT_TRUE(d->apply(Command::TogglePause));
  std::string paused = frame_after(d);
  EXPECT_EQ(symbols(paused), (std::vector<std::string>{"S3", "S2", "S1"}));
  EXPECT_EQ(lines_of(paused).back(), footer(footer_text(3, "compact", "paused, 0 new")));

  add_rows(d, 4, 5);
  std::string held = frame_after(d);
  EXPECT_EQ(symbols(held), (std::vector<std::string>{"S3", "S2", "S1"}));
  EXPECT_EQ(lines_of(held).back(), footer(footer_text(5, "compact", "paused, 2 new")));

  EXPECT_TRUE(d->apply(Command::TogglePause));
  std::string resumed = frame_after(d);
  EXPECT_EQ(symbols(resumed), (std::vector<std::string>{"S5", "S4", "S3"}));
  EXPECT_EQ(lines_of(resumed).back(), footer(footer_text(5, "compact", "")));
}

TEST(Pause, SitsBetweenTheConnectionStateAndTheVersion) {
  DisplayConfig c = config(3, DisplayMode::Compact);
  c.show_status = true;
  TestDisplay d(c);
  d->set_status(StatusTone::Good, "live");
  d->apply(Command::TogglePause);
  // The colour after the state ends with a reset, which also ends the dim style, so DIM has to be
  // set again for the rest.
  std::string text = " 12:34:56 - 0 alerts (compact) - " + RESET + GREEN + "live" + RESET + DIM +
                     " - paused, 0 new - v0.9.80 (a24f5eb7) - q ";
  // footer() measures bytes and would count the colour codes, so the line is put together by hand
  // from the visible length: 79 cells shown leave 21 dashes, 10 left and 11 right.
  std::size_t shown = visible(text).size();
  std::size_t pad = 100 - shown;
  EXPECT_EQ(lines_of(frame_after(d)).back(), "\r" + CLR + FRAME + "└" + times("─", pad / 2) + DIM +
                                                 text + FRAME + times("─", pad - pad / 2) + "┘" +
                                                 RESET);
}

// Each Older moves the view by one row, and the range in the footer counts from the newest: three
// steps put the fourth newest, S3, on top, as rows 4-6.
TEST(Scroll, DownThreeTimesShowsTheFourthNewestOnTop) {
  TestDisplay d(config(3, DisplayMode::Compact));
  add_rows(d, 1, 6);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(d->apply(Command::Older));
  std::string frame = frame_after(d);
  EXPECT_EQ(symbols(frame), (std::vector<std::string>{"S3", "S2", "S1"}));
  EXPECT_EQ(lines_of(frame).back(), footer(footer_text(6, "compact", "rows 4-6 of 6")));

  // Arrivals leave the view where it is.
  add_rows(d, 7, 7);
  frame = frame_after(d);
  EXPECT_EQ(symbols(frame), (std::vector<std::string>{"S3", "S2", "S1"}));
  // The rows on screen are the same, but S7 came in above them, so their positions went from 4-6
  // to 5-7.
  EXPECT_EQ(lines_of(frame).back(), footer(footer_text(7, "compact", "rows 5-7 of 7")));

  // Down once more: the last screen is short of a row.
  EXPECT_TRUE(d->apply(Command::Older));
  frame = frame_after(d);
  EXPECT_EQ(symbols(frame), (std::vector<std::string>{"S2", "S1"}));
  EXPECT_EQ(lines_of(frame).back(), footer(footer_text(7, "compact", "rows 6-7 of 7")));

  EXPECT_TRUE(d->apply(Command::Newest));
  frame = frame_after(d);
  EXPECT_EQ(symbols(frame), (std::vector<std::string>{"S7", "S6", "S5"}));
  EXPECT_EQ(lines_of(frame).back(), footer(footer_text(7, "compact", "")));
}

// Keys applied in order from the live view, and the rows and footer items they must end in. Empty
// |items| means the live view, which shows no range.
struct ScrollCase {
  const char* description;
  std::vector<Command> keys;
  std::vector<std::string> shown;
  std::string items;
};

class ScrollKeys : public ::testing::TestWithParam<ScrollCase> {};

// Ten rows, three of them on screen.
TEST_P(ScrollKeys, ShowTheRows) {
  TestDisplay d(config(3, DisplayMode::Standard));
  add_rows(d, 1, 10);
  for (Command c : GetParam().keys) d->apply(c);
  std::string frame = frame_after(d);
  EXPECT_EQ(symbols(frame), GetParam().shown);
  EXPECT_EQ(lines_of(frame).back(), footer(footer_text(10, "standard", GetParam().items)));
}

// A page is the three rows on screen, so PageOlder twice and PageNewer once end at 3 + 3 - 3 = 3
// rows down, with S7 on top. Oldest stops at the last full screen, 10 - 3 = 7 rows down, although
// single steps may go beyond it. Returning to the top drops the range again, and a pause is named
// before the range.
INSTANTIATE_TEST_SUITE_P(
    Keys, ScrollKeys,
    ::testing::Values(
        ScrollCase{"Live", {}, {"S10", "S9", "S8"}, ""},
        ScrollCase{"PageDown", {Command::PageOlder}, {"S7", "S6", "S5"}, "rows 4-6 of 10"},
        ScrollCase{"PageDownPageUp",
                   {Command::PageOlder, Command::PageOlder, Command::PageNewer},
                   {"S7", "S6", "S5"},
                   "rows 4-6 of 10"},
        ScrollCase{"End", {Command::Oldest}, {"S3", "S2", "S1"}, "rows 8-10 of 10"},
        ScrollCase{
            "EndThenUp", {Command::Oldest, Command::Newer}, {"S4", "S3", "S2"}, "rows 7-9 of 10"},
        ScrollCase{"UpToTheTopIsLive", {Command::Older, Command::Newer}, {"S10", "S9", "S8"}, ""},
        ScrollCase{"PausedAndScrolled",
                   {Command::TogglePause, Command::Older},
                   {"S9", "S8", "S7"},
                   "paused, 0 new - rows 2-4 of 10"}),
    [](const auto& info) { return std::string(info.param.description); });

// A page follows the rows that are drawn, not the five configured ones: 7 - 5 = 2, so one page
// leads to rows 3-4. Paging by five would skip S8, S7 and S6 unseen.
TEST(Scroll, APageIsWhatFitsTheTerminal) {
  TestDisplay d(config(5, DisplayMode::Compact));
  d->set_terminal_size({102, 7});  // room for two rows
  add_rows(d, 1, 10);
  d->apply(Command::PageOlder);
  std::string frame = frame_after(d);
  EXPECT_EQ(symbols(frame), (std::vector<std::string>{"S8", "S7"}));
  EXPECT_EQ(lines_of(frame).back(), footer(footer_text(10, "compact", "rows 3-4 of 10")));
}

// Fills the optional fields on top of sample_row(), which still supplies the tier, price, volume,
// float, country and times. The headline is longer than 98 cells, so it has to wrap.
core::AlertRow detailed_row() {
  core::AlertRow r = sample_row("PXLA");
  r.company_name = "Pixela Interactive Entertainment Holdings International Limited";
  r.sector = "Communication Services";
  r.industry = "Electronic Gaming & Multimedia";
  r.has_breaking_news = true;
  r.latest_news_ts = "2025-03-14T13:29:00Z";
  r.news_headline =
      "Pixela Interactive signs a publishing deal with a major console maker for three titles "
      "over the next five years; shares jump in premarket trading";
  r.breaking_news_keywords = {"deal", "partnership"};
  r.news_sentiment = 0.82f;
  r.details = "Lvl: $186.00";
  r.recommendation = TradeRecommendation::Take;
  r.confidence_score = 0.87;
  r.historical_win_rate = 0.61;
  r.sample_size = 212;
  r.reasoning = {"volume 3x average", "fresh news", "above VWAP"};
  r.short_percent = 12.5;
  r.market_cap_display = "1.2B";
  r.move_amount = 2.75;
  // This is the last second of that day in UTC. Formatted in a zone ahead of UTC, the date would
  // come out as 11/06.
  r.reverse_split_date = UtcTime{1730851199, 0};  // 2024-11-05
  return r;
}

// The details as one text: lines joined, wrapped continuations put back together.
std::string joined(const std::string& lines) {
  // A line that starts with two spaces continues the one before it and is joined with a single
  // space. A field is therefore found whole wherever it wrapped, but a word broken in the middle
  // gets a space inside.
  std::string all;
  for (const std::string& line : lines_of(lines)) {
    if (line.rfind("  ", 0) == 0) {
      all += " " + line.substr(2);
    } else {
      if (!all.empty()) all += "\n";
      all += line;
    }
  }
  return all;
}

struct FieldCase {
  const char* description;
  std::string shown;
};

class DetailFields : public ::testing::TestWithParam<FieldCase> {};

// The width must hold for every line of the details, and only then is the case's text looked up in
// the joined form. The three spaces between fields survive joining only where no wrap falls on
// them.
TEST_P(DetailFields, AreAllThere) {
  std::string lines, scratch;
  append_row_details(lines, detailed_row(), 98, scratch);
  for (const std::string& line : lines_of(lines)) EXPECT_LE(cells(line), 98u) << line;
  EXPECT_NE(joined(lines).find(GetParam().shown), std::string::npos) << joined(lines);
}

INSTANTIATE_TEST_SUITE_P(
    Row, DetailFields,
    ::testing::Values(
        FieldCase{"SymbolAndFullCompanyName",
                  "PXLA  Pixela Interactive Entertainment Holdings International Limited"},
        FieldCase{"SectorAndIndustry",
                  "Sector: Communication Services   Industry: Electronic Gaming & Multimedia"},
        FieldCase{"WholeHeadlineWithItsTime",
                  "News 2025-03-14T13:29:00Z: Pixela Interactive signs a publishing deal with a "
                  "major console maker for three titles over the next five years; shares jump in "
                  "premarket trading"},
        FieldCase{"KeywordsAndSentiment", "Keywords: deal, partnership   Sentiment: +0.82"},
        FieldCase{"KindTierPriceMove",
                  "Alert: HOD Break (H)   Tier: A   Price: $187.50   Move: +1.50% (+2.75)"},
        FieldCase{"VolumeFloatShortInterestMarketCap",
                  "Volume: 1.2M (3.2x)   Float: 15.2M(12%)   Short interest: 12.5%   Market cap: "
                  "1.2B"},
        FieldCase{"DetailsText", "Details: Lvl: $186.00"},
        FieldCase{"RecommendationAndConfidence",
                  "Recommendation: TAKE   Confidence: 0.87   Win rate: 0.61 (212 samples)"},
        FieldCase{"Reasoning", "Reasoning: volume 3x average; fresh news; above VWAP"},
        FieldCase{"CountrySplitAndSource",
                  "Country: US   Reverse split: 11/05   Data source: polygon"},
        FieldCase{"BothTimes", "Alert time: 09:30:15   Bar time: 09:30:00"}),
    [](const auto& info) { return std::string(info.param.description); });

// A label stays when its value is absent, so a reader can tell "no value" from "not shown". The
// fields not reset here, such as news, keywords and reasoning, must be unset in sample_row() for
// the dashes to appear.
TEST(Details, AbsentFieldsShowAsDashes) {
  core::AlertRow r = sample_row();
  r.company_name.reset();
  r.sector.reset();
  r.bar_timestamp.reset();
  r.float_display.reset();
  r.details.clear();
  std::string lines, scratch;
  append_row_details(lines, r, 98, scratch);
  std::string all = joined(lines);
  for (const char* shown :
       {"AAPL  --", "Sector: --   Industry: Consumer Electronics", "News: --",
        "Keywords: --   Sentiment: --", "Float: --   Short interest: --   Market cap: --",
        "Details: --", "Reasoning: --", "Reverse split: --", "Bar time: --"}) {
    EXPECT_NE(all.find(shown), std::string::npos) << shown << "\n" << all;
  }
}

TEST(Details, LongWordsBreakAndEscapesAreNeutralised) {
  core::AlertRow r = sample_row();
  r.has_breaking_news = true;
  // The word of 250 cells cannot fit in 98, so it has to be broken inside. The escape after it
  // would clear the user's screen if printed; it becomes U+FFFD, and the harmless rest "[2J" stays
  // readable.
  r.news_headline = std::string(250, 'x') + " \x1b[2J end";
  std::string lines, scratch;
  append_row_details(lines, r, 98, scratch);
  EXPECT_EQ(lines.find('\x1b'), std::string::npos);
  for (const std::string& line : lines_of(lines)) EXPECT_LE(cells(line), 98u) << line;
  EXPECT_NE(lines.find("\xEF\xBF\xBD[2J end"), std::string::npos);
}

TEST(Details, EnterShowsTheTopRowsFullHeadlineInsideTheBox) {
  TestDisplay d(config(8, DisplayMode::Standard));  // sixteen lines: all of it fits
  add_rows(d, 1, 2);
  d->add_alert(detailed_row());
  EXPECT_TRUE(d->apply(Command::ToggleDetails));
  std::string frame = frame_after(d);
  auto lines = lines_of(frame);
  ASSERT_EQ(lines.size(), 20u);
  std::string area;
  // Indexes 3 to 18 are the sixteen content lines, between the three lines on top and the footer
  // at index 19.
  for (std::size_t i = 3; i < 19; ++i) {
    std::string shown = visible(lines[i]);
    EXPECT_EQ(cells(shown), 102u) << shown;
    // Between "│ " and "│", without the padding.
    std::string inner = shown.substr(std::string("│ ").size());
    // Sizes are in bytes: the border is one cell but three bytes, so its length is taken from the
    // literal.
    inner = inner.substr(0, inner.size() - std::string("│").size());
    // On a blank line find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole line is
    // erased.
    inner.erase(inner.find_last_not_of(' ') + 1);
    area += inner + "\n";
  }
  EXPECT_NE(joined(area).find(*detailed_row().news_headline), std::string::npos) << area;
  EXPECT_EQ(lines.back(), footer(footer_text(3, "standard", "details")));

  // Arrivals do not change the row whose details are open.
  add_rows(d, 3, 3);
  // The details belong to the alert, not to the top position: S3 is the newest row now, and PXLA
  // is still the one shown.
  EXPECT_NE(frame_after(d).find("PXLA  Pixela"), std::string::npos);

  EXPECT_TRUE(d->apply(Command::ToggleDetails));
  EXPECT_EQ(symbols(frame_after(d)), (std::vector<std::string>{"S3", "PXLA", "S2", "S1"}));
}

TEST(Details, NewsThatCameLaterStandsInForTheRowsOwn) {
  std::string lines, scratch;
  TestDisplay d(config(3, DisplayMode::Standard));
  d->add_alert(detailed_row());
  std::vector<std::string> keywords{"merger"};
  // The time given here, 13:07, is before the row's own 13:29, so the order of arrival decides
  // which news is shown, not the timestamp.
  d->apply_news("PXLA", "Pixela agrees to merge with a rival studio", "2025-03-14T13:07:00Z",
                keywords, std::nullopt);
  append_row_details(lines, d->row(0), 98, scratch);
  std::string all = joined(lines);
  EXPECT_NE(all.find("News 2025-03-14T13:07:00Z: Pixela agrees to merge with a rival studio"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("Keywords: merger"), std::string::npos) << all;
}

TEST(Details, ScrollWhenTheyDoNotFit) {
  TestDisplay d(config(3, DisplayMode::Standard));  // six lines
  d->add_alert(detailed_row());
  d->apply(Command::ToggleDetails);
  std::string lines, scratch;
  append_row_details(lines, detailed_row(), 98, scratch);
  // The total is counted at 98 cells, the width the box uses for its details; with another width
  // the "of" number in the footer would differ.
  std::size_t total = lines_of(lines).size();
  ASSERT_GT(total, 6u);

  std::string frame = frame_after(d);
  EXPECT_NE(frame.find("PXLA  Pixela"), std::string::npos);
  EXPECT_EQ(lines_of(frame).back(),
            footer(footer_text(1, "standard", "details, lines 1-6 of " + std::to_string(total))));
  d->apply(Command::Older);
  frame = frame_after(d);
  EXPECT_EQ(frame.find("PXLA  Pixela"), std::string::npos);
  EXPECT_EQ(lines_of(frame).back(),
            footer(footer_text(1, "standard", "details, lines 2-7 of " + std::to_string(total))));
  // Oldest goes to the last six lines, where the alert time stands. The box keeps its ten lines
  // throughout.
  d->apply(Command::Oldest);
  frame = frame_after(d);
  EXPECT_NE(frame.find("Alert time: 09:30:15"), std::string::npos);
  EXPECT_EQ(lines_of(frame).size(), 10u);
}

TEST(Help, ListsTheKeysOneALineWhenThereIsRoom) {
  TestDisplay d(config(7, DisplayMode::Standard));  // fourteen lines
  add_rows(d, 1, 2);
  EXPECT_TRUE(d->apply(Command::ToggleHelp));
  auto lines = lines_of(frame_after(d));
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(visible(lines[3]), "│ Keys (any key closes this help):" + std::string(67, ' ') + "│");
  // The heading takes index 3 and the footer index 17, so this box has room for at most 13 keys. A
  // longer key list needs a higher box here.
  std::size_t i = 4;
  for (const KeyHelp& k : key_help()) {
    std::string shown = visible(lines[i++]);
    EXPECT_EQ(cells(shown), 102u);
    EXPECT_NE(shown.find(std::string(k.keys)), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string(k.action)), std::string::npos) << shown;
  }
  EXPECT_EQ(visible(lines[5]), "│   Down, j         one row older" + std::string(68, ' ') + "│");

  // Any key closes it; the rows are back.
  EXPECT_TRUE(d->apply(Command::None));
  EXPECT_EQ(symbols(frame_after(d)), (std::vector<std::string>{"S2", "S1"}));
}

TEST(Help, PacksTheShortFormsIntoASmallBox) {
  TestDisplay d(config(3, DisplayMode::Compact));
  d->apply(Command::ToggleHelp);
  auto lines = lines_of(frame_after(d));
  ASSERT_EQ(lines.size(), 7u);
  std::string all;
  // The border stands between joined lines, so a short form broken over two lines would not be
  // found below. Each one has to be whole on its own line.
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(cells(visible(lines[i])), 102u);
    all += visible(lines[i]);
  }
  for (const KeyHelp& k : key_help()) {
    EXPECT_NE(all.find(std::string(k.brief)), std::string::npos) << k.brief;
  }
  EXPECT_EQ(all.find("..."), std::string::npos);
}

// One content line cannot hold every key, so the line keeps the first ones and ends in " ..." to
// show that more exist.
TEST(Help, SaysWhenTheBoxIsTooSmallForAllOfIt) {
  TestDisplay d(config(1, DisplayMode::Compact));
  d->apply(Command::ToggleHelp);
  auto lines = lines_of(frame_after(d));
  ASSERT_EQ(lines.size(), 5u);
  std::string shown = visible(lines[3]);
  EXPECT_EQ(cells(shown), 102u);
  EXPECT_EQ(shown.rfind("│ Keys:   space/p pause   j/Down older", 0), 0u) << shown;
  EXPECT_NE(shown.find(" ..."), std::string::npos) << shown;
}

// |change| is a plain function pointer, so the lambdas in the table cannot capture anything.
struct WideCase {
  const char* description;
  void (*change)(core::AlertRow&);
  std::size_t line;  // 3: the row line, 4: its second line
  std::string shown;
};

class WideCharacters : public ::testing::TestWithParam<WideCase> {};

// Wide characters take two cells: every line stays 102 cells wide.
TEST_P(WideCharacters, TakeTwoCells) {
  TestDisplay d(config(1, DisplayMode::Standard));
  auto row = sample_row();
  GetParam().change(row);
  d->add_alert(std::move(row));
  // No render() is called: add_alert has drawn the one frame that is read here.
  auto lines = lines_of(d.out->text());
  ASSERT_EQ(lines.size(), 6u);
  std::string shown = visible(lines[GetParam().line]);
  EXPECT_EQ(cells(shown), 102u) << shown;
  EXPECT_NE(shown.find(GetParam().shown), std::string::npos) << shown;
}

// Text is cut by cells, and the dots count towards the room. The company name of 40 cells keeps 13
// characters: 13 * 2 + 3 = 29, where a fourteenth would make 31.
INSTANTIATE_TEST_SUITE_P(
    Texts, WideCharacters,
    ::testing::Values(
        WideCase{"CjkHeadlineCutByCells",
                 [](core::AlertRow& r) {
                   // The headline has 82 cells. Fifty characters need 100, so three cells go to
                   // the dots and 79 are left: 39 characters take 78, and the odd cell becomes the
                   // space before the border. In the next case, 41 characters fill the 82 exactly.
                   r.has_breaking_news = true;
                   r.news_headline = times("中", 50);
                 },
                 4, ">> " + times("中", 39) + "... │"},
        WideCase{"CjkHeadlineThatFits",
                 [](core::AlertRow& r) {
                   r.has_breaking_news = true;
                   r.news_headline = times("株", 41);
                 },
                 4, ">> " + times("株", 41) + "│"},
        // 81 cells of room after 79 narrow ones: the wide one would straddle, so a space.
        WideCase{"WideCharacterAtTheCut",
                 [](core::AlertRow& r) {
                   r.has_breaking_news = true;
                   r.news_headline = std::string(78, 'x') + "中中中";
                 },
                 4, std::string(78, 'x') + "... │"},
        WideCase{"EmojiInTheCompanyName",
                 [](core::AlertRow& r) { r.company_name = "Rocket 🚀 Labs"; }, 4,
                 "Rocket 🚀 Labs | Technology/Consumer Electronics | polygon"},
        WideCase{"CjkCompanyNameCut", [](core::AlertRow& r) { r.company_name = times("東", 20); },
                 4, times("東", 13) + "... | Technology"},
        // Thirteen bytes are over twelve, so cut: nine cells and "...".
        WideCase{"CjkKeywords",
                 [](core::AlertRow& r) {
                   r.has_breaking_news = true;
                   r.breaking_news_keywords = {"合併", "買収"};
                 },
                 3, "合併,買収...│"},
        WideCase{"CjkKeywordsCut",
                 [](core::AlertRow& r) {
                   r.has_breaking_news = true;
                   // Eighteen bytes are over twelve, so nine cells are left before the dots. Four
                   // characters take eight and a fifth would need ten, so a space fills the last
                   // cell.
                   r.breaking_news_keywords = {"合併買収提携"};
                 },
                 3, "合併買収... │"},
        WideCase{"CombiningMarksTakeNoCell",
                 [](core::AlertRow& r) { r.company_name = "Cafe\xCC\x81 Holdings"; }, 4,
                 "Cafe\xCC\x81 Holdings | Technology"}),
    [](const auto& info) { return std::string(info.param.description); });

TEST(WideCharacters, CountInTheFooterState) {
  DisplayConfig c = config(1, DisplayMode::Compact);
  c.show_status = true;
  TestDisplay d(c);
  // Three characters make nine bytes but six cells. Padding by bytes would leave the footer three
  // cells short of 102.
  d->set_status(StatusTone::Good, "接続中");
  d->render();
  EXPECT_EQ(cells(visible(lines_of(d.out->text()).back())), 102u);
}

}  // namespace
}  // namespace orvalen::display

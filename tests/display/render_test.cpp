/*
 * Renders the alert box into a captured output and compares the text byte for byte, escape
 * sequences included, or after reducing it to its visible characters. A test builds a TestDisplay
 * from a config, feeds it rows, news or a status, and reads d.out; text() holds what was written
 * so far and take() also empties it, so a test that needs one later frame takes the earlier ones
 * away first. In a captured frame, index 0 is the cursor-up blank line, 1 the top border, 2 the
 * header, 3 the newest row and, in standard mode, 4 that row's second line. Widths are counted in
 * characters: 102 columns for an ordinary line, frame characters included. The parameterised
 * suites change one thing in sample_row() or in the status and check the single line it affects.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "display/alert_display.h"
#include "display_test_support.h"

namespace orvalen::display {
namespace {

using namespace testing;

// The titles sit in the same fields as the row values: 14 for time and kind, then 6, 8, 8, 14, 3,
// 11, 5, tier, 8 and 12, with separators between them. That makes 99 columns, and a leading space
// and the two frame characters bring the line to 102. Widening a row field means widening its
// title here by the same amount.
const std::string HEADER_TITLES = std::string("(ALRT)      T ") + "SYMBOL" + " " + "   PRICE" +
                                  " " + "   MOVE%" + " " + "        VOLUME" + " " + "CTY" + " " +
                                  "      FLOAT" + " " + "   RS" + " T " + " BARTIME" + " " +
                                  "NEWS        ";

// The corner, dash, title and spaces take 10 columns, the 91 dashes and the closing corner the
// other 92, which gives 102.
std::string top_border() {
  return "\r" + CLR + FRAME + "┌─ ALERTS " + times("─", 91) + "┐" + RESET + "\n";
}

// The frame colour is switched on again before the right edge, because the RESET after the dim
// titles also ends the colour of the left edge.
std::string header_line() {
  return "\r" + CLR + FRAME + "│" + RESET + " " + DIM + HEADER_TITLES + RESET + FRAME + "│" +
         RESET + "\n";
}

// left and right are the dash counts around the text, passed in by the test rather than computed,
// so that each expectation states the centring outright. For a full-width footer, left, the
// visible length of text and right add up to 100; colour codes inside text don't count.
std::string footer_line(const std::string& text, std::size_t left, std::size_t right) {
  return "\r" + CLR + FRAME + "└" + times("─", left) + DIM + text + FRAME + times("─", right) +
         "┘" + RESET + "\n";
}

// The ten newlines at the end match a standard box of 3 display lines: blank line, top border,
// header, 3 x 2 row lines and footer. A later render moves the cursor up by that same 10, so the
// legend has to leave this much room or the box would be drawn over it.
TEST(Legend, PrintsTheKeyAndReservesTheBox) {
  TestDisplay d(config(3, DisplayMode::Standard));
  d->show_legend();
  std::string expected =
      ESC + "[1m" + "Orvalen" + RESET + "\n" + DIM + "Monitoring: vantrelle.alerts.evaluated" +
      RESET + "\n" + "\n" + DIM + "Alert Types:" + RESET + "\n" + "  " + GREEN + "H" + RESET +
      " HOD Break" + "  " + RED + "L" + RESET + " LOD Break" + "  " + ESC + "[94m" + "V" + RESET +
      " Vol Accel" + "  " + ESC + "[95m" + "T" + RESET + " Top Rev" + "  " + ESC + "[36m" + "B" +
      RESET + " Bot Rev" + "  " + YELLOW + "S" + RESET + " Squeeze" + "  " + YELLOW + "M" + RESET +
      " μSqueeze" + "\n" + "\n" + DIM + "Quality Tiers:" + RESET + "\n" + "  " + GREEN + "A" +
      RESET + " High" + "  " + YELLOW + "B" + RESET + " Medium" + "  " + DIM + "C" + RESET +
      " Low" + "\n" + "\n" + DIM + "Columns:" + RESET + "\n" +
      "  RS = Reverse Split Date (if recent)\n" + "  NEWS = Breaking News Keywords\n" + "\n" +
      std::string(10, '\n');
  EXPECT_EQ(d.out->text(), expected);
  EXPECT_EQ(d.out->writes(), 1u);
}

// The cursor moves up 7: four fixed lines (blank, top border, header, footer) plus one line for
// each of the 3 display lines. The whole frame must go out in one write and one flush, not line by
// line.
TEST(Render, EmptyCompactBoxOfThreeLines) {
  TestDisplay d(config(3, DisplayMode::Compact));
  d->render();
  // This text is 56 characters long, so 44 columns are left over and split evenly into 22 and 22.
  std::string footer = " 12:34:56 - 0 alerts (compact) - v0.9.80 (a24f5eb7) - q ";
  std::string expected = ESC + "[7A" + "\r" + CLR + "\n" + top_border() + header_line() +
                         empty_framed() + empty_framed() + empty_framed() +
                         footer_line(footer, 22, 22);
  EXPECT_EQ(d.out->text(), expected);
  EXPECT_EQ(d.out->writes(), 1u);
  EXPECT_EQ(d.out->flushes(), 1u);
}

// One status and the footer expected for it. left and right follow from the length of text: 33
// columns come before the state and 26 after it, so "connecting" (10) makes 69, and the remaining
// 31 split into 15 and 16, with the odd dash on the right.
struct StatusCase {
  const char* name;
  StatusTone tone;
  const char* text;
  std::string colour;
  std::size_t left, right;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StatusCase. It makes a failure show the case name instead of a dump of the object's bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class FooterStatus : public ::testing::TestWithParam<StatusCase> {};

// The state sits after the count and mode, in its own colour, and the whole text
// is still centred by its visible characters.
TEST_P(FooterStatus, IsOneMoreItemCentredWithTheRest) {
  const StatusCase& c = GetParam();
  DisplayConfig settings = config(3, DisplayMode::Compact);
  // config() leaves the status off, as the test of the omitted state relies on, so it has to be
  // switched on here.
  settings.show_status = true;
  TestDisplay d(settings);
  d->set_status(c.tone, c.text);
  d->render();
  // The state resets the dim footer colour, sets its own, resets again and returns to DIM. Without
  // that last DIM the version and key hint after it would lose the dim style.
  std::string footer = " 12:34:56 - 0 alerts (compact) - " + RESET + c.colour + c.text + RESET +
                       DIM + " - v0.9.80 (a24f5eb7) - q ";
  // The footer is the last line to begin with '\r', so searching from the end isolates it whatever
  // was written earlier.
  EXPECT_EQ(d.out->text().substr(d.out->text().rfind('\r')), footer_line(footer, c.left, c.right));
}

INSTANTIATE_TEST_SUITE_P(
    States, FooterStatus,
    ::testing::Values(StatusCase{"Connecting", StatusTone::Waiting, "connecting", YELLOW, 15, 16},
                      StatusCase{"Live", StatusTone::Good, "live", GREEN, 18, 19},
                      StatusCase{"Down", StatusTone::Bad, "down 12s", RED, 16, 17},
                      StatusCase{"Quiet", StatusTone::Waiting, "live, quiet 75s", YELLOW, 13, 13}),
    [](const auto& info) { return std::string(info.param.name); });

// A state too long for the box (a long failure reason) is cut, keeping its start,
// so that the footer is still exactly as wide as the box.
TEST(FooterStatus, ALongStateIsCutToFitTheBox) {
  DisplayConfig settings = config(3, DisplayMode::Compact);
  settings.show_status = true;
  TestDisplay d(settings);
  // At 99 characters this is well over the 41 columns available, and its start is distinctive, so
  // the test can tell that the cut falls at the end.
  const std::string state = "down 12s: HTTP 503 " + std::string(80, 'x');
  d->set_status(StatusTone::Bad, state);
  d->render();
  // 100 columns inside the corners, less the 33 before the state and 26 after it.
  const std::string shown = state.substr(0, 41 - 3) + "...";
  std::string footer = " 12:34:56 - 0 alerts (compact) - " + RESET + RED + shown + RESET + DIM +
                       " - v0.9.80 (a24f5eb7) - q ";
  // The cut text fills all 100 inner columns, so there are no dashes on either side.
  EXPECT_EQ(d.out->text().substr(d.out->text().rfind('\r')), footer_line(footer, 0, 0));
}

// A plain TEST can share the suite name with the TEST_P fixture because the instantiated cases are
// registered under their prefix, as States/FooterStatus. The status is set here on purpose, to
// show that the setting alone decides whether it appears.
TEST(FooterStatus, IsLeftOutUnlessTheSettingsAskForIt) {
  TestDisplay d(config(3, DisplayMode::Compact));
  d->set_status(StatusTone::Bad, "down 3s");
  d->render();
  EXPECT_EQ(d.out->text().substr(d.out->text().rfind('\r')),
            footer_line(" 12:34:56 - 0 alerts (compact) - v0.9.80 (a24f5eb7) - q ", 22, 22));
}

TEST(Render, StandardBoxWithOneRow) {
  TestDisplay d(config(3, DisplayMode::Standard));
  // add_alert draws a frame by itself, so no render() call follows; one would append a second
  // frame to the captured text and break the comparison.
  d->add_alert(sample_row());

  // Padding stays inside the colour codes for the symbol, and the empty reverse split and news
  // fields still take their 5 and 12 columns, which keeps the right edge aligned.
  std::string row = DIM + "(09:30:15)" + RESET + "  " + GREEN + "H" + RESET + " " + GREEN +
                    "AAPL  " + RESET + " " + " $187.50" + " " + "  +1.50%" + " " +
                    "  1.2M(  3.2x)" + " " + " US" + " " + " 15.2M(12%)" + " " + "     " + " " +
                    GREEN + "A" + RESET + " " + DIM + "09:30:00" + RESET + " " +
                    std::string(12, ' ');
  // The 14 leading spaces cover the time and kind columns, so the company text starts below the
  // symbol. The text has 54 characters and is padded by 31 to 85, and 14 + 85 gives the same 99
  // columns as the row above.
  std::string company = DIM + std::string(14, ' ') +
                        "Apple Inc. | Technology/Consumer Electronics | polygon" +
                        std::string(31, ' ') + RESET;
  std::string footer = " 12:34:56 - 1 alerts (standard) - v0.9.80 (a24f5eb7) - q ";
  // In standard mode each display line takes two screen lines, so the cursor moves up 4 + 3 x 2 =
  // 10. One alert fills two of the six row lines and four stay empty.
  std::string expected = ESC + "[10A" + "\r" + CLR + "\n" + top_border() + header_line() +
                         framed(row) + framed(company) + empty_framed() + empty_framed() +
                         empty_framed() + empty_framed() + footer_line(footer, 21, 22);
  EXPECT_EQ(d.out->text(), expected);
}

TEST(Render, EveryLineOfAnOrdinaryBoxIs102ColumnsWide) {
  TestDisplay d(config(4, DisplayMode::Standard));
  auto with_news = sample_row("TSLA");
  with_news.has_breaking_news = true;
  // Joined with a comma these are exactly 12 characters, the full width of the news column.
  with_news.breaking_news_keywords = {"fda", "approval"};
  with_news.news_headline = "Headline";
  d->add_alert(sample_row());
  // Discards the frame drawn for the first alert, so that the next take() returns just the frame
  // holding both rows.
  d.out->take();
  d->add_alert(std::move(with_news));
  auto frame = lines_of(d.out->take());
  // Skip the cursor-up blank line; each box line is a frame character, 100, a frame character.
  ASSERT_EQ(frame.size(), 4u + 8u);
  for (std::size_t i = 1; i < frame.size(); ++i) {
    EXPECT_EQ(code_points(visible(frame[i])), 102u) << "line " << i << ": " << visible(frame[i]);
  }
}

TEST(Render, DrawsOnlyTheNewestRowsButCountsAll) {
  TestDisplay d(config(2, DisplayMode::Compact));
  // Ten alerts against two display lines: the box shows the two newest, but the footer must count
  // all ten.
  for (const char* s : {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "A10"}) {
    d->add_alert(sample_row(s));
  }
  d.out->take();
  d->render();
  auto frame = lines_of(d.out->take());
  ASSERT_EQ(frame.size(), 6u);
  // The spaces around the symbol keep a shorter one such as A1 from being confused with A10. The
  // newest alert comes first, directly below the header.
  EXPECT_NE(visible(frame[3]).find(" A10 "), std::string::npos);
  EXPECT_NE(visible(frame[4]).find(" A9 "), std::string::npos);
  // Ten rows: the footer text is 57 characters, so 21 dashes before it and 22 after.
  EXPECT_EQ(frame[5] + "\n",
            footer_line(" 12:34:56 - 10 alerts (compact) - v0.9.80 (a24f5eb7) - q ", 21, 22));
}

// With no display lines just the four fixed lines remain, so the footer moves to index 3. The
// alert is still counted although no row is drawn for it.
TEST(Render, NoRowLinesWhenDisplayLinesIsZero) {
  TestDisplay d(config(0, DisplayMode::Standard));
  d->add_alert(sample_row());
  auto frame = lines_of(d.out->text());
  ASSERT_EQ(frame.size(), 4u);
  EXPECT_EQ(frame[0], ESC + "[4A\r" + CLR);
  EXPECT_NE(frame[3].find(" - 1 alerts (standard) - "), std::string::npos);
}

TEST(Clear, ErasesTheBoxAndReturnsToItsFirstLine) {
  TestDisplay d(config(3, DisplayMode::Compact));
  d->clear();
  // Up 7 lines, blank each of them, then up 7 again: erasing moves the cursor down past the box,
  // so the second move is what brings it back to where the box began.
  EXPECT_EQ(d.out->text(), ESC + "[7A\r" + times(CLR + "\n", 7) + ESC + "[7A\r");
  EXPECT_EQ(d.out->flushes(), 1u);
}

// The row line as shown, frame characters included, for one changed row.
struct RowCase {
  const char* description;
  // A plain function pointer, so a case can only use a lambda without captures.
  void (*change)(core::AlertRow&);
  std::string visible;
};

class RowLine : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowLine, ShowsTheColumns) {
  TestDisplay d(config(1, DisplayMode::Compact));
  auto row = sample_row();
  GetParam().change(row);
  // The row is moved into the display, so the change has to be made before this call.
  d->add_alert(std::move(row));
  auto frame = lines_of(d.out->text());
  ASSERT_EQ(frame.size(), 5u);
  EXPECT_EQ(visible(frame[3]), GetParam().visible);
}

// What follows the float column in an ordinary row: blank reverse split, tier, bar time, blank
// news column and the right edge. A case that changes one of these has to write out its own
// ending.
const std::string kTail = "       A 09:30:00             │";

// The ratio has five columns, and 999.95 to one decimal would be 1000.0, which needs six; hence
// the cases on both sides of the cut, 999.94 printing as 999.9 and 999.95 as >999. Field widths
// are minimums: a long symbol, price or volume pushes the rest of the line to the right and
// nothing is cut, so those lines are wider than 102 columns.
INSTANTIATE_TEST_SUITE_P(
    Columns, RowLine,
    ::testing::Values(
        RowCase{"Plain", [](core::AlertRow&) {},
                "│ (09:30:15)  H AAPL    $187.50   +1.50%   1.2M(  3.2x)  US  15.2M(12%)" + kTail},
        RowCase{"RatioOver999", [](core::AlertRow& r) { r.volume_ratio = 1234.5; },
                "│ (09:30:15)  H AAPL    $187.50   +1.50%   1.2M( >999x)  US  15.2M(12%)" + kTail},
        RowCase{"RatioJustBelowTheCut", [](core::AlertRow& r) { r.volume_ratio = 999.94; },
                "│ (09:30:15)  H AAPL    $187.50   +1.50%   1.2M(999.9x)  US  15.2M(12%)" + kTail},
        RowCase{"RatioAtTheCut", [](core::AlertRow& r) { r.volume_ratio = 999.95; },
                "│ (09:30:15)  H AAPL    $187.50   +1.50%   1.2M( >999x)  US  15.2M(12%)" + kTail},
        RowCase{"NegativeMoveAndHalfwayRounding",
                [](core::AlertRow& r) {
                  r.move_percent = -0.25;
                  // 0.125 is exact in binary, so it is a true tie between 0.12 and 0.13, and the
                  // expected result is the even digit, 0.12.
                  r.price = 0.125;
                },
                "│ (09:30:15)  H AAPL      $0.12   -0.25%   1.2M(  3.2x)  US  15.2M(12%)" + kTail},
        RowCase{"ZeroMoveHasAPlusSign", [](core::AlertRow& r) { r.move_percent = 0; },
                "│ (09:30:15)  H AAPL    $187.50   +0.00%   1.2M(  3.2x)  US  15.2M(12%)" + kTail},
        RowCase{"NoCountryNoFloat",
                [](core::AlertRow& r) {
                  // Missing values get a placeholder of the same width as the field, three dashes
                  // for the country and two right-aligned in 11 columns for the float, so the
                  // later columns don't move.
                  r.country.reset();
                  r.float_display.reset();
                },
                "│ (09:30:15)  H AAPL    $187.50   +1.50%   1.2M(  3.2x) ---          --" + kTail},
        RowCase{"NoBarTimeAndAReverseSplit",
                [](core::AlertRow& r) {
                  r.bar_timestamp.reset();
                  // The last second of the day in UTC. The date must be taken in UTC, since a time
                  // zone east of it would already give 11/06.
                  r.reverse_split_date = UtcTime{1730851199, 0};  // 2024-11-05T23:59:59Z
                },
                "│ (09:30:15)  H AAPL    $187.50   +1.50%   1.2M(  3.2x)  US  15.2M(12%) 11/05 A "
                "--------             │"},
        RowCase{"LongSymbolAndPricePushTheLine",
                [](core::AlertRow& r) {
                  r.symbol = "VERYLONGSYM";
                  r.price = 12345.678;
                },
                "│ (09:30:15)  H VERYLONGSYM $12345.68   +1.50%   1.2M(  3.2x)  US  15.2M(12%)" +
                    kTail},
        // Far longer than an ordinary number, and still printed whole.
        RowCase{"HugePriceIsPrintedWhole", [](core::AlertRow& r) { r.price = 1e70; },
                "│ (09:30:15)  H AAPL   "
                "$10000000000000000725314363815292351261583744096465219555182101554790400.00"
                "   +1.50%   1.2M(  3.2x)  US  15.2M(12%)" +
                    kTail},
        RowCase{"SymbolWidthInCharacters", [](core::AlertRow& r) { r.symbol = "ÄB"; },
                "│ (09:30:15)  H ÄB      $187.50   +1.50%   1.2M(  3.2x)  US  15.2M(12%)" + kTail},
        RowCase{"LongVolumeText", [](core::AlertRow& r) { r.volume_display = "2500.0M"; },
                "│ (09:30:15)  H AAPL    $187.50   +1.50% 2500.0M(  3.2x)  US  15.2M(12%)" + kTail},
        RowCase{"KindCodeOfMicroSqueeze",
                [](core::AlertRow& r) {
                  // Type and code are independent fields: the code is the letter printed, while
                  // the type picks its colour. Both are set here to keep the row consistent.
                  r.alert_type = AlertType::MicroSqueeze;
                  r.alert_type_code = U'M';
                },
                "│ (09:30:15)  M AAPL    $187.50   +1.50%   1.2M(  3.2x)  US  15.2M(12%)" + kTail},
        RowCase{
            "ControlCharactersAreNotPassedThrough",
            [](core::AlertRow& r) {
              r.symbol = "A\x1b[2J";
              // A raw newline would split the row in two and put the frame out of step with the
              // cursor-up count. Each control character becomes one U+FFFD, which counts as one
              // column, so "U", the replacement and "S" fill the three columns exactly.
              r.country = "U\nS";
            },
            "│ (09:30:15)  H A\xEF\xBF\xBD[2J   $187.50   +1.50%   1.2M(  3.2x) U\xEF\xBF\xBDS  "
            "15.2M(12%)" +
                kTail}),
    [](const auto& info) { return std::string(info.param.description); });

// description becomes part of the test name, so here and in the other case tables it must be
// unique within its suite and use only letters, digits and underscores.
struct NewsColumnCase {
  const char* description;
  bool has_news;
  std::vector<std::string> keywords;
  std::string column;  // the last 12 characters before the frame
};

class NewsColumn : public ::testing::TestWithParam<NewsColumnCase> {};

TEST_P(NewsColumn, JoinsCutsAndPads) {
  TestDisplay d(config(1, DisplayMode::Compact));
  auto row = sample_row();
  row.has_breaking_news = GetParam().has_news;
  row.breaking_news_keywords = GetParam().keywords;
  d->add_alert(std::move(row));
  auto line = lines_of(d.out->text())[3];
  // Compares the raw end of the line, colour codes included, so a column that is too long or too
  // short shows up as a mismatch.
  std::string suffix = " " + GetParam().column + FRAME + "│" + RESET;
  ASSERT_GE(line.size(), suffix.size());
  EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix);
  // The bar time must end right before the news column, with only its RESET between them; this
  // catches a news text that starts too early and still happens to match the suffix.
  EXPECT_EQ(line.substr(line.size() - suffix.size() - RESET.size() - 8, 8), "09:30:00");
}

// Keywords are joined with commas. Up to 12 bytes the text is kept; above that the first 9
// characters and "..." are used, so "fda,approvals" at 13 bytes becomes "fda,appro...". The column
// is filled only when the news flag is set and there are keywords.
INSTANTIATE_TEST_SUITE_P(
    Keywords, NewsColumn,
    ::testing::Values(
        NewsColumnCase{"TwoShortKeywordsExactlyTwelve", true, {"fda", "approval"}, "fda,approval"},
        NewsColumnCase{"OneShortKeywordPadded", true, {"fda"}, "fda         "},
        NewsColumnCase{"LongJoinCut", true, {"acquisition", "merger"}, "acquisiti..."},
        NewsColumnCase{"ThirteenBytesCut", true, {"fda", "approvals"}, "fda,appro..."},
        // Seven characters in fourteen bytes: over 12 bytes, so cut, then padded by characters.
        NewsColumnCase{"MultibyteJudgedByBytes", true, {"ééééééé"}, "ééééééé...  "},
        NewsColumnCase{"FewBytesPaddedByCharacters", true, {"ü"}, "ü           "},
        NewsColumnCase{"NewsWithoutKeywordsBlank", true, {}, "            "},
        NewsColumnCase{"KeywordsWithoutNewsBlank", false, {"fda"}, "            "}),
    [](const auto& info) { return std::string(info.param.description); });

struct KindColourCase {
  AlertType type;
  char32_t code;
  std::string colour;
};

class KindColour : public ::testing::TestWithParam<KindColourCase> {};

TEST_P(KindColour, ColoursTheCode) {
  TestDisplay d(config(1, DisplayMode::Compact));
  auto row = sample_row();
  row.alert_type = GetParam().type;
  row.alert_type_code = GetParam().code;
  d->add_alert(std::move(row));
  // The cast is enough because the codes in this table are ASCII; a wider code would need UTF-8
  // encoding.
  std::string code(1, static_cast<char>(GetParam().code));
  EXPECT_NE(lines_of(d.out->text())[3].find(RESET + "  " + GetParam().colour + code + RESET + " "),
            std::string::npos);
}

// The escape codes are spelled out here for each kind, so a changed colour constant cannot alter
// both sides of the comparison at once.
INSTANTIATE_TEST_SUITE_P(
    Kinds, KindColour,
    ::testing::Values(KindColourCase{AlertType::HodBreak, U'H', ESC + "[92m"},
                      KindColourCase{AlertType::LodBreak, U'L', ESC + "[91m"},
                      KindColourCase{AlertType::VolumeAcceleration, U'V', ESC + "[94m"},
                      KindColourCase{AlertType::TopReversal, U'T', ESC + "[95m"},
                      KindColourCase{AlertType::BottomReversal, U'B', ESC + "[36m"},
                      KindColourCase{AlertType::Squeeze, U'S', ESC + "[93m"},
                      KindColourCase{AlertType::MicroSqueeze, U'M', ESC + "[93m"},
                      KindColourCase{AlertType::OpenMomentum, U'O', ESC + "[96m"}),
    [](const auto& info) { return std::string(to_string(info.param.type)); });

TEST(TierColour, ColoursSymbolAndTier) {
  struct Case {
    QualityTier tier;
    const char* text;
    std::string colour;
  };
  for (const Case& c : {Case{QualityTier::A, "A", GREEN}, Case{QualityTier::B, "B", YELLOW},
                        Case{QualityTier::C, "C", DIM}}) {
    // A new display for each tier keeps index 3 pointing at the row of this case.
    TestDisplay d(config(1, DisplayMode::Compact));
    auto row = sample_row();
    row.tier = c.tier;
    row.tier_display = c.text;
    d->add_alert(std::move(row));
    const std::string line = lines_of(d.out->text())[3];
    EXPECT_NE(line.find(" " + c.colour + "AAPL  " + RESET + " "), std::string::npos) << c.text;
    // Finds the tier after the blank reverse split field and its separator, with the dim bar time
    // following; looking for the letter alone could match elsewhere in the line.
    EXPECT_NE(line.find("     " + std::string(" ") + c.colour + c.text + RESET + " " + DIM),
              std::string::npos)
        << c.text;
  }
}

// shown is exactly 82 characters: with the 14-column indent and ">> " it makes the 99 columns
// inside the frame.
struct NewsLineCase {
  const char* description;
  std::optional<float> sentiment;
  std::optional<std::string> headline;
  std::string colour;
  std::string shown;  // 82 characters
};

class NewsLine : public ::testing::TestWithParam<NewsLineCase> {};

TEST_P(NewsLine, ColoursAndFitsTheHeadline) {
  TestDisplay d(config(1, DisplayMode::Standard));
  auto row = sample_row();
  // With breaking news the second line shows the headline in place of the company details.
  row.has_breaking_news = true;
  row.news_sentiment = GetParam().sentiment;
  row.news_headline = GetParam().headline;
  d->add_alert(std::move(row));
  auto frame = lines_of(d.out->text());
  ASSERT_EQ(frame.size(), 6u);
  EXPECT_EQ(frame[4] + "\n",
            framed(std::string(14, ' ') + GetParam().colour + ">> " + GetParam().shown + RESET));
}

// Ends in "yz" so that losing even the last character is noticed, which a run of equal letters
// would make hard to see.
const std::string k82 = std::string(80, 'x') + "yz";

// The bounds -0.7 and 0.7 belong to red and green. As a float 0.7 is slightly below the double
// 0.7, so the comparison has to be made in float or PointSevenGreen turns yellow. NaN fails both
// comparisons and lands on yellow. Some literals are split in two because a "b" directly after
// \x07 or \xBD would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Sentiment, NewsLine,
    ::testing::Values(
        NewsLineCase{"MinusPointSevenRed", -0.7f, "Drop", RED, "Drop" + std::string(78, ' ')},
        NewsLineCase{"PointSixNineYellow", 0.69f, "Flat", YELLOW, "Flat" + std::string(78, ' ')},
        NewsLineCase{"PointSevenGreen", 0.7f, "Up", GREEN, "Up" + std::string(80, ' ')},
        NewsLineCase{"MinusPointSixNineYellow", -0.69f, "Dip", YELLOW,
                     "Dip" + std::string(79, ' ')},
        NewsLineCase{"NoSentimentYellow", std::nullopt, "Hm", YELLOW, "Hm" + std::string(80, ' ')},
        NewsLineCase{"NotANumberYellow", std::numeric_limits<float>::quiet_NaN(), "Hm", YELLOW,
                     "Hm" + std::string(80, ' ')},
        NewsLineCase{"NoHeadline", 0.9f, std::nullopt, GREEN,
                     "Breaking news available" + std::string(59, ' ')},
        NewsLineCase{"HeadlineOfExactly82", 0.9f, k82, GREEN, k82},
        NewsLineCase{"HeadlineOf83Cut", 0.9f, k82 + "!", GREEN, std::string(79, 'x') + "..."},
        NewsLineCase{"HeadlineCutByCharacters", 0.9f, times("é", 90), GREEN,
                     times("é", 79) + "..."},
        NewsLineCase{"EscapesInHeadlineNeutralised", 0.9f,
                     "a\x1b]0;x\x07"
                     "b",
                     GREEN,
                     "a\xEF\xBF\xBD]0;x\xEF\xBF\xBD"
                     "b" +
                         std::string(74, ' ')}),
    [](const auto& info) { return std::string(info.param.description); });

// Each absent part has its own meaning: a missing name, source or sector and industry pair shows
// as "--", while a single missing half of the pair just drops the slash.
struct CompanyCase {
  const char* description;
  std::optional<std::string> name, sector, industry, source;
  std::string text;  // before padding to 85
};

class CompanyLine : public ::testing::TestWithParam<CompanyCase> {};

TEST_P(CompanyLine, JoinsAndCutsTheParts) {
  TestDisplay d(config(1, DisplayMode::Standard));
  auto row = sample_row();
  row.company_name = GetParam().name;
  row.sector = GetParam().sector;
  row.industry = GetParam().industry;
  row.data_source = GetParam().source;
  d->add_alert(std::move(row));
  auto frame = lines_of(d.out->text());
  ASSERT_EQ(frame.size(), 6u);
  std::string padded = GetParam().text;
  std::size_t n = code_points(padded);
  // The guard matters because the subtraction is unsigned and would wrap to a huge count if a case
  // had more than 85 characters.
  if (n < 85) padded += std::string(85 - n, ' ');
  EXPECT_EQ(frame[4] + "\n", framed(DIM + std::string(14, ' ') + padded + RESET));
}

const std::string k30 = "Thirty Characters Company Name";

// Limits apply in two stages. The name is cut at 30, and sector/industry at 35 but only when both
// are present, so 22 + 1 + 13 = 36 is cut to 32 plus "...". Then the joined line is cut at 85: 5 +
// 50 + 3 + 40 = 98 becomes 82 characters plus "...", leaving 24 of the 40 source letters.
INSTANTIATE_TEST_SUITE_P(
    Company, CompanyLine,
    ::testing::Values(
        CompanyCase{"AllAbsent", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    "-- | -- | --"},
        CompanyCase{"NameOf30Whole", k30, "Tech", "Chips", "src", k30 + " | Tech/Chips | src"},
        CompanyCase{"NameOf31Cut", k30 + "X", "Tech", "Chips", "src",
                    "Thirty Characters Company N... | Tech/Chips | src"},
        CompanyCase{"SectorIndustryOf35Whole", "Co", "Information Technolog", "Semiconductor",
                    "src", "Co | Information Technolog/Semiconductor | src"},
        CompanyCase{"SectorIndustryOf36Cut", "Co", "Information Technology", "Semiconductor", "src",
                    "Co | Information Technology/Semicondu... | src"},
        CompanyCase{"OnlySectorUncut", "Co", std::string(40, 's'), std::nullopt, "src",
                    "Co | " + std::string(40, 's') + " | src"},
        CompanyCase{"OnlyIndustryUncut", "Co", std::nullopt, "Biotech", std::nullopt,
                    "Co | Biotech | --"},
        CompanyCase{"JoinedOver85Cut", "Co", std::string(50, 's'), std::nullopt,
                    std::string(40, 'd'),
                    "Co | " + std::string(50, 's') + " | " + std::string(24, 'd') + "..."}),
    [](const auto& info) { return std::string(info.param.description); });

// Format characters that reorder or hide part of a line are replaced in every text
// field of the box, like control characters; joiners that scripts need are kept.
struct FormatCharacterCase {
  const char* description;
  std::string character;  // UTF-8
  bool replaced;
};

class FormatCharacter : public ::testing::TestWithParam<FormatCharacterCase> {};

TEST_P(FormatCharacter, IsReplacedInEveryField) {
  const std::string c = GetParam().character;
  // Four display lines, one for each alert added below, so that every prepared field is drawn and
  // counted.
  TestDisplay d(config(4, DisplayMode::Standard));
  // Every value is one ordinary character plus the tested one, short enough that no field is cut
  // and no occurrence is lost.
  auto with_news = sample_row("N" + c);
  with_news.volume_display = "1" + c;
  with_news.country = "U" + c;
  with_news.float_display = "2" + c;
  with_news.tier_display = "A" + c;
  with_news.has_breaking_news = true;
  with_news.breaking_news_keywords = {"k" + c};
  with_news.news_headline = "h" + c;
  auto company = sample_row("C" + c);
  company.company_name = "n" + c;
  company.sector = "s" + c;
  company.industry = "i" + c;
  company.data_source = "d" + c;
  auto only_sector = sample_row("S");
  // A sector without an industry takes the path that skips the joining, so it needs its own row to
  // show that the replacement happens there too.
  only_sector.industry.reset();
  only_sector.sector = "o" + c;
  d->add_alert(std::move(only_sector));
  d->add_alert(std::move(company));
  d->add_alert(std::move(with_news));
  d->add_alert(sample_row("X"));
  std::vector<std::string> keywords = {"a" + c};
  // News that arrives after the alert enters the row by another route than add_alert, and its text
  // must be cleaned in the same way.
  d->apply_news("X", "b" + c, std::nullopt, keywords, 0.9f);
  // Leaves a single frame in the capture; leftovers from the earlier draws would raise the count
  // of replacements.
  d.out->take();
  d->render();
  const std::string frame = d.out->text();

  const std::string replacement = "\xEF\xBF\xBD";
  // Keywords and headline applied; five row fields, keywords and headline; the symbol
  // and four company parts; a sector alone.
  const std::size_t fields = 2 + 7 + 5 + 1;
  // Counting matters as well as absence: if a field dropped the character instead of replacing it,
  // or wasn't drawn, the total would fall below 15.
  std::size_t found = 0;
  for (std::size_t at = frame.find(replacement); at != std::string::npos;
       at = frame.find(replacement, at + 1))
    ++found;
  if (GetParam().replaced) {
    EXPECT_EQ(frame.find(c), std::string::npos);
    EXPECT_EQ(found, fields);
  } else {
    EXPECT_EQ(found, 0u);
    EXPECT_NE(frame.find("N" + c), std::string::npos);
  }
}

// The cases mark the edges of the replaced ranges as well as their members: U+200A and U+206A lie
// just outside and stay, and the two joiners U+200C and U+200D stay although they sit between
// replaced neighbours.
INSTANTIATE_TEST_SUITE_P(
    Characters, FormatCharacter,
    ::testing::Values(FormatCharacterCase{"ArabicLetterMark", "\xD8\x9C", true},
                      FormatCharacterCase{"ZeroWidthSpace", "\xE2\x80\x8B", true},
                      FormatCharacterCase{"LeftToRightMark", "\xE2\x80\x8E", true},
                      FormatCharacterCase{"RightToLeftMark", "\xE2\x80\x8F", true},
                      FormatCharacterCase{"LeftToRightEmbedding", "\xE2\x80\xAA", true},
                      FormatCharacterCase{"RightToLeftEmbedding", "\xE2\x80\xAB", true},
                      FormatCharacterCase{"PopDirectionalFormatting", "\xE2\x80\xAC", true},
                      FormatCharacterCase{"LeftToRightOverride", "\xE2\x80\xAD", true},
                      FormatCharacterCase{"RightToLeftOverride", "\xE2\x80\xAE", true},
                      FormatCharacterCase{"WordJoiner", "\xE2\x81\xA0", true},
                      FormatCharacterCase{"LeftToRightIsolate", "\xE2\x81\xA6", true},
                      FormatCharacterCase{"RightToLeftIsolate", "\xE2\x81\xA7", true},
                      FormatCharacterCase{"FirstStrongIsolate", "\xE2\x81\xA8", true},
                      FormatCharacterCase{"PopDirectionalIsolate", "\xE2\x81\xA9", true},
                      FormatCharacterCase{"ByteOrderMark", "\xEF\xBB\xBF", true},
                      FormatCharacterCase{"ZeroWidthNonJoinerKept", "\xE2\x80\x8C", false},
                      FormatCharacterCase{"ZeroWidthJoinerKept", "\xE2\x80\x8D", false},
                      FormatCharacterCase{"JustBeforeTheMarksKept", "\xE2\x80\x8A", false},
                      FormatCharacterCase{"JustAfterTheIsolatesKept", "\xE2\x81\xAA", false}),
    [](const auto& info) { return std::string(info.param.description); });

// The kind code is a character of its own.
TEST(FormatCharacter, IsReplacedAsTheKindCode) {
  TestDisplay d(config(1, DisplayMode::Compact));
  auto row = sample_row();
  // Only the code changes, not the type, so the replacement character still carries the green of
  // the row's original kind.
  row.alert_type_code = U'\u202E';
  d->add_alert(std::move(row));
  EXPECT_NE(lines_of(d.out->text())[3].find(ESC + "[92m\xEF\xBF\xBD" + RESET), std::string::npos);
}

}  // namespace
}  // namespace orvalen::display

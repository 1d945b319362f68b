// What the watchlist and the actions ask of the display: highlighted symbols, an
// action's bell, and a note in the footer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "display/alert_display.h"
#include "display/text.h"
#include "display_test_support.h"

namespace orvalen::display {
namespace {

using namespace testing;

// Cells a drawn line takes on screen.
std::size_t cells(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return text::width(visible(line));
}

const std::string REVERSE = ESC + "[7m";
const std::string NO_REVERSE = ESC + "[27m";

core::AlertRow row_of(std::string symbol, QualityTier tier) {
  auto row = sample_row(std::move(symbol));
  row.tier = tier;
  row.tier_display = std::string(to_string(tier));
  return row;
}

// The frame |rows| make, drawn oldest first, with |highlight| set at creation.
std::string frame_of(const std::vector<core::AlertRow>& rows,
                     const std::vector<std::string>& highlight) {
  DisplayConfig c = config(3, DisplayMode::Standard);
  c.highlight_symbols = highlight;
  TestDisplay d(c);
  d->begin_batch();
  for (const auto& row : rows) d->add_alert(row);
  d->end_batch();
  return d.out->text();
}

struct HighlightCase {
  const char* description;
  std::vector<std::string> highlight;
  std::string symbol;
  bool reversed;
};

class Highlight : public ::testing::TestWithParam<HighlightCase> {};

// A highlighted symbol is drawn in reverse video and padded after it, so the row is
// as wide as ever; every other byte of the frame is the same as without it.
TEST_P(Highlight, ReversesTheSymbolOnlyAndChangesNoOtherByte) {
  const HighlightCase& c = GetParam();
  std::vector<core::AlertRow> rows{row_of("OTHER", QualityTier::B),
                                   row_of(c.symbol, QualityTier::A)};
  const std::string plain = frame_of(rows, {});
  const std::string shown = frame_of(rows, c.highlight);
  const std::string plain_symbol = GREEN + c.symbol + std::string(6 - c.symbol.size(), ' ') + RESET;
  const std::string reversed_symbol =
      GREEN + REVERSE + c.symbol + NO_REVERSE + std::string(6 - c.symbol.size(), ' ') + RESET;
  ASSERT_NE(plain.find(plain_symbol), std::string::npos);
  if (!c.reversed) {
    EXPECT_EQ(shown, plain);
    return;
  }
  std::string expected = plain;
  expected.replace(expected.find(plain_symbol), plain_symbol.size(), reversed_symbol);
  EXPECT_EQ(shown, expected);
  for (const std::string& line : lines_of(shown)) {
    if (line.find("│") != std::string::npos) {
      EXPECT_EQ(cells(line), 102u) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Highlight,
                         ::testing::Values(HighlightCase{"Listed", {"ZETA", "ABC"}, "ABC", true},
                                           HighlightCase{"ListedInLowerCase", {"abc"}, "ABC", true},
                                           HighlightCase{"RowInLowerCase", {"ABC"}, "abc", true},
                                           HighlightCase{"SixLetters", {"ABCDEF"}, "ABCDEF", true},
                                           HighlightCase{"NotListed", {"XYZ"}, "ABC", false},
                                           HighlightCase{"PrefixIsNoMatch", {"AB"}, "ABC", false},
                                           HighlightCase{"EmptyList", {}, "ABC", false}),
                         [](const auto& info) { return std::string(info.param.description); });

TEST(Highlight, CanBeChangedWhileRowsAreHeld) {
  TestDisplay d(config(3, DisplayMode::Compact));
  d->add_alert(row_of("ABC", QualityTier::B));
  EXPECT_EQ(d.out->take().find(REVERSE), std::string::npos);
  d->set_highlight_symbols({"abc"});
  d->render();
  EXPECT_NE(d.out->take().find(YELLOW + REVERSE + "ABC" + NO_REVERSE + "   " + RESET),
            std::string::npos);
  d->set_highlight_symbols({});
  d->render();
  EXPECT_EQ(d.out->take().find(REVERSE), std::string::npos);
}

struct BellCase {
  const char* description;
  bool audio_alerts;
  std::string min_tier;
  QualityTier tier;
  bool ring;  // an action asked for the bell
  std::size_t bells;
  bool listed;
};

class ActionBell : public ::testing::TestWithParam<BellCase> {};

// An action's bell rings once for the row, before its frame, whatever the audio
// setting; a row the box's minimum tier drops still rings but draws nothing.
TEST_P(ActionBell, RingsOncePerRow) {
  const BellCase& c = GetParam();
  DisplayConfig settings = config(3, DisplayMode::Compact);
  settings.audio_alerts = c.audio_alerts;
  settings.min_tier = c.min_tier;
  TestDisplay d(settings);
  d->add_alert(row_of("ABC", c.tier), c.ring);
  const std::string out = d.out->take();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\a'), static_cast<long>(c.bells)) << out;
  if (c.bells > 0) {
    EXPECT_EQ(out.substr(0, 1), "\a");
  }
  EXPECT_EQ(d->size(), c.listed ? 1u : 0u);
  EXPECT_EQ(out.size() > 1, c.listed) << "a dropped row draws nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActionBell,
    ::testing::Values(
        BellCase{"TierBWithAudioOff", false, "C", QualityTier::B, true, 1, true},
        BellCase{"TierAWithAudioOnRingsOnce", true, "C", QualityTier::A, true, 1, true},
        BellCase{"TierAWithoutTheAction", true, "C", QualityTier::A, false, 1, true},
        BellCase{"TierBWithoutTheAction", true, "C", QualityTier::B, false, 0, true},
        BellCase{"BelowTheBoxsTierStillRings", true, "A", QualityTier::C, true, 1, false},
        BellCase{"BelowTheBoxsTierWithoutTheAction", true, "A", QualityTier::C, false, 0, false}),
    [](const auto& info) { return std::string(info.param.description); });

std::string footer_line(const std::string& text, std::size_t left, std::size_t right) {
  return "\r" + CLR + FRAME + "└" + times("─", left) + DIM + text + FRAME + times("─", right) +
         "┘" + RESET + "\n";
}

std::string last_footer(const std::string& out) { return out.substr(out.rfind('\r')); }

TEST(FooterNotice, ShowsWithoutTheStateAndGoesAgain) {
  TestDisplay d(config(3, DisplayMode::Compact));
  d->set_notice(StatusTone::Good, "Config reloaded");
  d->render();
  EXPECT_EQ(last_footer(d.out->take()),
            footer_line(" 12:34:56 - 0 alerts (compact) - " + RESET + GREEN + "Config reloaded" +
                            RESET + DIM + " - v0.9.80 (a24f5eb7) - q ",
                        13, 13));
  d->set_notice(StatusTone::Good, "");
  d->render();
  EXPECT_EQ(last_footer(d.out->take()),
            footer_line(" 12:34:56 - 0 alerts (compact) - v0.9.80 (a24f5eb7) - q ", 22, 22));
}

TEST(FooterNotice, FollowsTheState) {
  DisplayConfig settings = config(3, DisplayMode::Compact);
  settings.show_status = true;
  TestDisplay d(settings);
  d->set_status(StatusTone::Good, "live");
  d->set_notice(StatusTone::Bad, "Config not reloaded: x");
  d->render();
  EXPECT_EQ(last_footer(d.out->take()),
            footer_line(" 12:34:56 - 0 alerts (compact) - " + RESET + GREEN + "live" + RESET + DIM +
                            " - " + RESET + RED + "Config not reloaded: x" + RESET + DIM +
                            " - v0.9.80 (a24f5eb7) - q ",
                        6, 6));
}

// A long reason is cut so that the footer stays as wide as the box.
TEST(FooterNotice, ALongNoticeIsCutToFitTheBox) {
  TestDisplay d(config(3, DisplayMode::Compact));
  const std::string notice = "Config not reloaded: TOML parse error " + std::string(80, 'x');
  d->set_notice(StatusTone::Bad, notice);
  d->render();
  const std::string footer = last_footer(d.out->take());
  EXPECT_EQ(cells(footer), 102u) << footer;
  // 100 columns inside the corners, less the 33 before the notice and 26 after it.
  EXPECT_NE(footer.find(RED + notice.substr(0, 41 - 3) + "..." + RESET), std::string::npos)
      << footer;
  // The whole text is kept for the next frame.
  EXPECT_EQ(d->notice(), notice);
}

}  // namespace
}  // namespace orvalen::display

/*
 * Checks how many terminal cells a single code point takes: one, two or none. One parameterized
 * test compares the function's answer with the expected count, and three tables supply the cases,
 * one for each width. Many entries sit at the edge of a rule, where a neighbour or a similar
 * character has another width.
 */
#include "display/char_width.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalen::display {
namespace {

// The description becomes the end of the test's name, so it must be unique within its table and
// hold only letters, digits or underscores.
struct WidthCase {
  const char* description;
  char32_t c;
  int cells;
};

class CellWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(CellWidth, MatchesTheTerminal) { EXPECT_EQ(cell_width(GetParam().c), GetParam().cells); }

// Invisible or format characters are not all zero cells wide: the soft hyphen and the Arabic
// number sign take one. U+303F is narrow although U+3000, in the same block, is wide.
INSTANTIATE_TEST_SUITE_P(Narrow, CellWidth,
                         ::testing::Values(WidthCase{"AsciiLetter", U'a', 1},
                                           WidthCase{"Latin1", U'é', 1},
                                           WidthCase{"Micro", U'μ', 1}, WidthCase{"Euro", U'€', 1},
                                           WidthCase{"BoxDrawing", U'─', 1},
                                           WidthCase{"Replacement", U'\uFFFD', 1},
                                           WidthCase{"SoftHyphenShows", U'\u00AD', 1},
                                           WidthCase{"ArabicNumberSignShows", U'\u0600', 1},
                                           WidthCase{"SunWithoutEmojiPresentation", U'\u2600', 1},
                                           WidthCase{"HalfwidthKatakana", U'\uFF76', 1},
                                           WidthCase{"PrivateUse", U'\uE000', 1},
                                           WidthCase{"IdeographicHalfFillSpace", U'\u303F', 1}),
                         [](const auto& info) { return std::string(info.param.description); });

// A code point need not be assigned to be wide, as U+3FFFD shows.
INSTANTIATE_TEST_SUITE_P(
    Wide, CellWidth,
    ::testing::Values(WidthCase{"HangulJamoLeading", U'\u1100', 2},
                      WidthCase{"Watch", U'\u231A', 2}, WidthCase{"CjkIdeograph", U'中', 2},
                      WidthCase{"Hiragana", U'あ', 2}, WidthCase{"HangulSyllable", U'한', 2},
                      WidthCase{"IdeographicSpace", U'\u3000', 2},
                      WidthCase{"FullwidthA", U'\uFF21', 2}, WidthCase{"Emoji", U'😀', 2},
                      WidthCase{"Rocket", U'🚀', 2}, WidthCase{"CjkExtensionB", U'\U00020000', 2},
                      WidthCase{"UnassignedPlane3", U'\U0003FFFD', 2},
                      WidthCase{"LastOfTheFullwidthForms", U'\uFFE6', 2}),
    [](const auto& info) { return std::string(info.param.description); });

// Combining marks take precedence over the wide block around them, as with U+302A. A Hangul medial
// vowel adds nothing to its leading consonant, so U+1100 followed by U+1160 takes 2 + 0 = 2 cells.
INSTANTIATE_TEST_SUITE_P(Zero, CellWidth,
                         ::testing::Values(WidthCase{"CombiningAcute", U'\u0301', 0},
                                           WidthCase{"CombiningEnclosingCircle", U'\u20DD', 0},
                                           WidthCase{"ZeroWidthJoiner", U'\u200D', 0},
                                           WidthCase{"VariationSelector16", U'\uFE0F', 0},
                                           WidthCase{"HangulMedialVowel", U'\u1160', 0},
                                           WidthCase{"CjkCombiningInAWideBlock", U'\u302A', 0},
                                           WidthCase{"VariationSelectorSupplement", U'\U000E0100',
                                                     0}),
                         [](const auto& info) { return std::string(info.param.description); });

}  // namespace
}  // namespace orvalen::display

#include "types/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvalen::utf8 {
namespace {

using Status = Char::Status;

struct NextCase {
  // Becomes part of the generated test name, so it must be unique in the table and use characters
  // gtest accepts there, such as letters and digits.
  const char* name;
  // Built from a literal, so the view stops before the first NUL. A hex escape also absorbs hex
  // digits that follow it: a z ends the escape, where an a would become part of it.
  std::string_view bytes;
  Status status;
  // Not always the input's size: E2 82 z expects 2, since z breaks the sequence after two good
  // bytes.
  std::size_t length;
  char32_t code_point;
};

class Next : public testing::TestWithParam<NextCase> {};

TEST_P(Next, ReadsTheFirstCharacter) {
  const NextCase& t = GetParam();
  const Char c = next(t.bytes);
  EXPECT_EQ(c.status, t.status);
  EXPECT_EQ(c.length, t.length);
  EXPECT_EQ(c.code_point, t.code_point);
  if (t.status == Status::Ok) {
    // The encoder writes a well-formed character back as the same bytes.
    std::string out = "x";
    // The x already in the string shows that append() keeps existing content.
    append(out, t.code_point);
    // Bytes after the first character are left out: C3 A9 z compares only C3 A9.
    EXPECT_EQ(out, "x" + std::string(t.bytes.substr(0, t.length)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Next,
    testing::Values(
        // Well-formed, at the edges of each length.
        NextCase{"Ascii", "A", Status::Ok, 1, U'A'},
        NextCase{"Delete", "\x7F", Status::Ok, 1, 0x7F},
        NextCase{"TwoBytesLowest", "\xC2\x80", Status::Ok, 2, 0x80},
        NextCase{"TwoBytesHighest", "\xDF\xBF", Status::Ok, 2, 0x7FF},
        NextCase{"ThreeBytesLowest", "\xE0\xA0\x80", Status::Ok, 3, 0x800},
        NextCase{"JustBelowSurrogates", "\xED\x9F\xBF", Status::Ok, 3, 0xD7FF},
        NextCase{"JustAboveSurrogates", "\xEE\x80\x80", Status::Ok, 3, 0xE000},
        NextCase{"ThreeBytesHighest", "\xEF\xBF\xBF", Status::Ok, 3, 0xFFFF},
        NextCase{"FourBytesLowest", "\xF0\x90\x80\x80", Status::Ok, 4, 0x10000},
        NextCase{"LastCodePoint", "\xF4\x8F\xBF\xBF", Status::Ok, 4, 0x10FFFF},
        NextCase{"OnlyTheFirstOfSeveral", "\xC3\xA9z", Status::Ok, 2, 0xE9},
        // Ill-formed: the length is what stands for one bad character.
        NextCase{"StrayContinuation", "\x80", Status::Invalid, 1, 0},
        NextCase{"OverlongTwoBytesC0", "\xC0\x80", Status::Invalid, 1, 0},
        NextCase{"OverlongTwoBytesC1", "\xC1\xBF", Status::Invalid, 1, 0},
        NextCase{"OverlongThreeBytes", "\xE0\x9F\xBF", Status::Invalid, 1, 0},
        NextCase{"OverlongFourBytes", "\xF0\x8F\xBF\xBF", Status::Invalid, 1, 0},
        NextCase{"FirstSurrogate", "\xED\xA0\x80", Status::Invalid, 1, 0},
        NextCase{"LastSurrogate", "\xED\xBF\xBF", Status::Invalid, 1, 0},
        NextCase{"PastLastCodePoint", "\xF4\x90\x80\x80", Status::Invalid, 1, 0},
        NextCase{"LeadPastF4", "\xF5\x80\x80\x80", Status::Invalid, 1, 0},
        NextCase{"ByteFF", "\xFF", Status::Invalid, 1, 0},
        NextCase{"LeadThenAscii", "\xC3z", Status::Invalid, 1, 0},
        NextCase{"BrokenAfterTwoBytes", "\xE2\x82z", Status::Invalid, 2, 0},
        NextCase{"BrokenAfterThreeBytes", "\xF0\x9F\x98z", Status::Invalid, 3, 0},
        // Cut short by the end of the input.
        NextCase{"LeadAtTheEnd", "\xC3", Status::Incomplete, 1, 0},
        NextCase{"ThreeBytesCutAfterTwo", "\xE2\x82", Status::Incomplete, 2, 0},
        NextCase{"FourBytesCutAfterThree", "\xF0\x9F\x98", Status::Incomplete, 3, 0},
        NextCase{"CutOverlongIsInvalid", "\xE0\x80", Status::Invalid, 1, 0},
        NextCase{"CutSurrogateIsInvalid", "\xED\xA0", Status::Invalid, 1, 0},
        NextCase{"CutPastLastCodePointIsInvalid", "\xF4\x90", Status::Invalid, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct PrefixCase {
  const char* name;
  std::string_view bytes;
  std::size_t max_bytes;
  std::string_view prefix;
};

class Prefix : public testing::TestWithParam<PrefixCase> {};

TEST_P(Prefix, EndsBetweenCharacters) {
  EXPECT_EQ(prefix(GetParam().bytes, GetParam().max_bytes), GetParam().prefix);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Prefix,
    testing::Values(PrefixCase{"Shorter", "abc", 5, "abc"}, PrefixCase{"Exactly", "abc", 3, "abc"},
                    PrefixCase{"AsciiCut", "abcd", 3, "abc"}, PrefixCase{"Zero", "abc", 0, ""},
                    PrefixCase{"TwoByteWhole", "a\xC3\xA9z", 3, "a\xC3\xA9"},
                    PrefixCase{"TwoByteSplit", "a\xC3\xA9", 2, "a"},
                    PrefixCase{"ThreeByteSplitAfterOne", "a\xE2\x82\xAC", 2, "a"},
                    PrefixCase{"ThreeByteSplitAfterTwo", "a\xE2\x82\xAC", 3, "a"},
                    PrefixCase{"FourByteSplitAfterThree", "a\xF0\x9F\x93\x88", 4, "a"},
                    PrefixCase{"FourByteWhole", "\xF0\x9F\x93\x88z", 4, "\xF0\x9F\x93\x88"},
                    // Bytes that are no character are cut where the bound falls.
                    PrefixCase{"StrayContinuationAtTheCut", "ab\x80\x80", 3, "ab\x80"},
                    PrefixCase{"LongRunOfContinuations", "\x80\x80\x80\x80\x80\x80", 5,
                               "\x80\x80\x80\x80\x80"},
                    PrefixCase{"AsciiBeforeAStrayContinuation", "abc\x80", 3, "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvalen::utf8

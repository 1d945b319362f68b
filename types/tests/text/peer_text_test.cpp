#include "types/peer_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvalen {
namespace {

struct PeerTextCase {
  const char* name;
  std::string text;
  std::string logged;
};

class PeerTextCases : public testing::TestWithParam<PeerTextCase> {};

TEST_P(PeerTextCases, IsEscapedAndCut) {
  const PeerTextCase& c = GetParam();
  EXPECT_EQ(peer_text(c.text), c.logged);
  EXPECT_EQ(fmt::format("[{}]", PeerText(c.text)), "[" + c.logged + "]");
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerTextCases,
    testing::Values(
        // Kept as it is.
        PeerTextCase{"Empty", "", ""},
        PeerTextCase{"PlainJson", R"({"type":"Alert","data":)", R"({"type":"Alert","data":)"},
        PeerTextCase{"BackslashesAndQuotes", R"("a\"b\\c\u001b")", R"("a\"b\\c\u001b")"},
        PeerTextCase{"Accents", "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale",
                     "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale"},
        PeerTextCase{"FourByteCharacter", "\xF0\x9F\x93\x88 up", "\xF0\x9F\x93\x88 up"},
        PeerTextCase{"NoBreakSpaceJustPastC1", "a\xC2\xA0z", "a\xC2\xA0z"},
        // Control characters.
        PeerTextCase{"TitleSequence", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        PeerTextCase{"ForgedLogLine", "x\n2026-01-01T00:00:00.000000Z  INFO orvalen: forged\r",
                     "x\\n2026-01-01T00:00:00.000000Z  INFO orvalen: forged\\r"},
        PeerTextCase{"Tab", "a\tb", "a\\tb"},
        PeerTextCase{"Nul", std::string("a\0b", 3), "a\\x00b"},
        PeerTextCase{"UnitSeparator", "\x1f", "\\x1f"}, PeerTextCase{"Delete", "\x7f", "\\x7f"},
        PeerTextCase{"C1FirstIsEachOfItsBytes", "\xC2\x80", "\\xc2\\x80"},
        PeerTextCase{"C1Csi",
                     "\xC2\x9B"
                     "2J",
                     "\\xc2\\x9b2J"},
        PeerTextCase{"C1Last", "\xC2\x9F", "\\xc2\\x9f"},
        // Bytes that are not UTF-8.
        PeerTextCase{"StrayContinuation", "a\x80z", "a\\x80z"},
        PeerTextCase{"Latin1", "caf\xE9", "caf\\xe9"},
        PeerTextCase{"Overlong", "\xC0\xAF", "\\xc0\\xaf"},
        PeerTextCase{"Surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        PeerTextCase{"CutShortAtTheEnd", "ab\xE2\x82", "ab\\xe2\\x82"},
        PeerTextCase{"BrokenThenAscii", "\xE2\x82z", "\\xe2\\x82z"},
        // The bound, in characters.
        PeerTextCase{"ExactlyTheLimit", std::string(200, 'x'), std::string(200, 'x')},
        PeerTextCase{"OneCharacterPast", std::string(201, 'x'),
                     std::string(200, 'x') + "\xE2\x80\xA6 (201 bytes)"},
        PeerTextCase{"ThreeMegabytes", std::string(3000000, 'x'),
                     std::string(200, 'x') + "\xE2\x80\xA6 (3000000 bytes)"},
        PeerTextCase{"MultibyteCharactersCountOnce", repeated("\xC3\xA9", 200),
                     repeated("\xC3\xA9", 200)},
        PeerTextCase{"CutBetweenCharacters", repeated("\xE2\x82\xAC", 201),
                     repeated("\xE2\x82\xAC", 200) + "\xE2\x80\xA6 (603 bytes)"},
        PeerTextCase{"EscapedBytesCountOnceEach", std::string(201, '\n'),
                     repeated("\\n", 200) + "\xE2\x80\xA6 (201 bytes)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeerText, TakesAnotherBound) {
  EXPECT_EQ(peer_text("abcdef", 3), "abc\xE2\x80\xA6 (6 bytes)");
  EXPECT_EQ(peer_text(std::string(1000, 'y'), kPeerQuotingChars), std::string(1000, 'y'));
  EXPECT_EQ(peer_text("a\x1b", 0), "\xE2\x80\xA6 (2 bytes)");
}

}  // namespace
}  // namespace orvalen

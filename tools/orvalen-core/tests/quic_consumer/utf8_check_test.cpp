/*
 * Checks utf8_error() against a table: valid text gives no value, bad text the exact message with
 * the position of its first bad sequence.
 */
#include "quic_consumer/utf8_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvalen::core {
namespace {

struct ErrorCase {
  const char* name;
  std::string_view text;
  std::optional<std::string> error;
};

class Utf8Error : public testing::TestWithParam<ErrorCase> {};

TEST_P(Utf8Error, NamesTheFirstBadSequence) {
  EXPECT_EQ(utf8_error(GetParam().text), GetParam().error);
}

// In BrokenAfterTwoBytes, C3 A9 fills bytes 0 and 1, then E2 82 needs a third byte but meets z,
// hence 2 bytes from index 2. CutOverlong is invalid rather than incomplete because 80 can never
// follow E0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Error,
    testing::Values(
        ErrorCase{"Empty", "", std::nullopt},
        ErrorCase{"EveryLength", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
        ErrorCase{"StrayByte", "abc\xFF", "invalid utf-8 sequence of 1 bytes from index 3"},
        ErrorCase{"BrokenAfterTwoBytes", "\xC3\xA9\xE2\x82z",
                  "invalid utf-8 sequence of 2 bytes from index 2"},
        ErrorCase{"Surrogate", "x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
        ErrorCase{"CutAtTheEnd", "ok\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
        ErrorCase{"CutOverlong", "ok\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 2"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvalen::core

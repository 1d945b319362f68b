/*
 * Fixes what a notification shows: a table of short texts goes through notification_text, and
 * single tests check the summary and body made from a whole row.
 */
#include <gtest/gtest.h>

#include "actions/desktop_notifier.h"
#include "test_rows.h"

namespace orvalen::actions {
namespace {

struct TextCase {
  std::string name;
  std::string text;
  bool markup;
  std::string expected;
};

class NotificationText : public ::testing::TestWithParam<TextCase> {};

TEST_P(NotificationText, IsSafeToShow) {
  // The limit of 10 counts characters before escaping: "<b>&</b>" has 8 and is not cut, though its
  // escaped form has 24.
  EXPECT_EQ(notification_text(GetParam().text, 10, GetParam().markup), GetParam().expected);
}

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

// Some literals are split before "b" because a hex escape takes in every hex digit that follows. A
// control or bidi character of several bytes becomes one U+FFFD, not one per byte. Thirteen
// characters are cut to ten plus an ellipsis; exactly ten stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Texts, NotificationText,
    ::testing::Values(TextCase{"plain", "ONYX", false, "ONYX"},
                      TextCase{"markup_escaped", "<b>&</b>", true, "&lt;b&gt;&amp;&lt;/b&gt;"},
                      TextCase{"markup_kept_without", "<b>", false, "<b>"},
                      TextCase{"newline", "a\nb", true, std::string("a") + R + "b"},
                      TextCase{"escape_sequence", "\x1b]0;x\a", false, std::string(R) + "]0;x" + R},
                      TextCase{"c1_control",
                               "a\xC2\x9B"
                               "b",
                               false, std::string("a") + R + "b"},
                      TextCase{"bidi_override",
                               "a\xE2\x80\xAE"
                               "b",
                               false, std::string("a") + R + "b"},
                      TextCase{"malformed_utf8",
                               "a\xFF"
                               "b",
                               false, std::string("a") + R + "b"},
                      TextCase{"wide_kept", "\xE6\xA0\xAA", false, "\xE6\xA0\xAA"},
                      TextCase{"cut_after_ten", "0123456789abc", false, "0123456789\xE2\x80\xA6"},
                      TextCase{"ten_not_cut", "0123456789", false, "0123456789"}),
    [](const auto& info) { return info.param.name; });

TEST(Notification, SummaryNamesSymbolKindAndTier) {
  EXPECT_EQ(notification_summary(testing::squeeze_row("ONYX")), "ONYX Squeeze, tier A");
}

// The break after the price line separates the two parts; the one inside the headline is replaced,
// so a headline can't add lines.
TEST(Notification, BodyHoldsPriceMoveAndEscapedHeadline) {
  EXPECT_EQ(notification_body(testing::squeeze_row("ONYX", "Deal <signed> & done\nnow")),
            std::string("$7.51 +5.18%\nDeal &lt;signed&gt; &amp; done") + R + "now");
}

// No line break is left at the end when there is nothing to follow it.
TEST(Notification, BodyWithoutHeadline) {
  EXPECT_EQ(notification_body(testing::squeeze_row("ONYX", "")), "$7.51 +5.18%");
}

}  // namespace
}  // namespace orvalen::actions

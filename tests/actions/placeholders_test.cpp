/*
 * Checks how a command's arguments are filled from an alert row and how a command is judged
 * beforehand. Expansion is lenient and keeps what it can't resolve as written, while
 * validate_command reports the same text as an error, so the two tables belong together.
 */
#include "actions/placeholders.h"

#include <gtest/gtest.h>

#include <limits>

#include "test_rows.h"

namespace orvalen::actions {
namespace {

struct ExpandCase {
  std::string name;
  std::string argument;
  std::string expected;
};

class Expand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(Expand, FillsTheArgument) {
  core::AlertRow row = testing::squeeze_row("ONYX");
  // The shared row is given one absent field and one list, for the absent_is_nothing and
  // list_joined cases.
  row.float_shares = std::nullopt;
  row.reasoning = {"volume", "breakout"};
  const CommandTemplate command({"prog", GetParam().argument});
  const std::vector<std::string> argv = command.expand(row);
  // An argument that expands to nothing is still passed, as an empty string, so the positions of
  // later ones don't shift.
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[0], "prog");
  EXPECT_EQ(argv[1], GetParam().expected);
}

// "{{{symbol}}}" is read from the left: "{{" gives "{", "{symbol}" gives ONYX and "}}" gives "}".
// In "{ {symbol}" the first brace opens no known field and stays, and the second is filled.
INSTANTIATE_TEST_SUITE_P(
    Placeholders, Expand,
    ::testing::Values(
        // texts and numbers
        ExpandCase{"symbol", "{symbol}", "ONYX"},
        ExpandCase{"inside_text", "{symbol} {alert_type_display} ${price}", "ONYX Squeeze $7.51"},
        ExpandCase{"number_as_json_writes_it", "{move_percent}", "5.18"},
        ExpandCase{"integer", "{volume}", "3400000"},
        ExpandCase{"enum_as_json_names_it", "{alert_type}", "squeeze"},
        ExpandCase{"tier", "{tier}", "A"}, ExpandCase{"kind_code", "{alert_type_code}", "S"},
        ExpandCase{"bool", "{has_breaking_news}", "true"},
        ExpandCase{"time_rfc3339", "{timestamp}", "2025-12-29T04:20:00-05:00"},
        ExpandCase{"list_joined", "{reasoning}", "volume, breakout"},
        ExpandCase{"absent_is_nothing", "[{float_shares}]", "[]"},
        ExpandCase{"present_optional", "{company_name}", "Onyxa Cyber Defense"},
        ExpandCase{"two_in_a_row", "{symbol}{tier}", "ONYXA"},
        // braces
        ExpandCase{"doubled_braces", "{{symbol}}", "{symbol}"},
        ExpandCase{"doubled_then_field", "{{{symbol}}}", "{ONYX}"},
        ExpandCase{"unknown_kept", "{sybmol}", "{sybmol}"},
        ExpandCase{"open_kept", "a{symbol", "a{symbol"},
        ExpandCase{"open_then_field", "{ {symbol}", "{ ONYX"},
        ExpandCase{"lone_close_kept", "a}b", "a}b"}, ExpandCase{"empty_name_kept", "{}", "{}"},
        ExpandCase{"no_placeholder", "plain text", "plain text"},
        ExpandCase{"empty_argument", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(Expand, HostileValuesAreOnlyText) {
  const std::string hostile = "$(touch /tmp/x); rm -rf / `id` \"q\" 'q'\nnext";
  core::AlertRow row = testing::squeeze_row(hostile, hostile);
  const CommandTemplate command({"prog", "{symbol}", "<{news_headline}>"});
  const std::vector<std::string> argv = command.expand(row);
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[1], hostile);
  EXPECT_EQ(argv[2], "<" + hostile + ">");
}

// Values are put in once and not scanned again; a second pass would turn this symbol into "A".
TEST(Expand, ValuesAreNotSearchedForPlaceholders) {
  core::AlertRow row = testing::squeeze_row("{tier}");
  EXPECT_EQ(CommandTemplate({"{symbol}"}).expand(row).front(), "{tier}");
}

TEST(Expand, NulInAValueBecomesReplacementCharacter) {
  // The length is given because the literal would otherwise end at the NUL. Program arguments are
  // NUL-terminated, so left in place it would cut the argument to "A".
  core::AlertRow row = testing::squeeze_row(std::string("A\0B", 3));
  EXPECT_EQ(CommandTemplate({"{symbol}"}).expand(row).front(),
            "A\xEF\xBF\xBD"
            "B");
}

TEST(Expand, NonFiniteNumberIsNothing) {
  core::AlertRow row = testing::squeeze_row("ONYX");
  // NaN has no form in JSON, so it is treated like an absent value.
  row.price = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(CommandTemplate({"[{price}]"}).expand(row).front(), "[]");
}

TEST(Expand, ProgramIsTheFirstWordAsWritten) {
  EXPECT_EQ(CommandTemplate({"notify-send", "{symbol}"}).program(), "notify-send");
  // The type is spelled out so that the braces mean an empty command and can't be taken for
  // another constructor argument.
  EXPECT_TRUE(CommandTemplate(std::vector<std::string>{}).empty());
}

struct ValidateCase {
  std::string name;
  std::vector<std::string> command;
  // No value means the command is accepted.
  std::optional<std::string> error;
};

class Validate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, NamesTheFirstProblem) {
  EXPECT_EQ(validate_command(GetParam().command), GetParam().error);
}

// Arguments are counted from 1 with the program as the first, so "{sybmol}" after "echo" and "ok"
// is in argument 3. With two bad arguments only the earlier one is named. The messages for single
// braces also tell how to write a literal one.
INSTANTIATE_TEST_SUITE_P(
    Commands, Validate,
    ::testing::Values(
        ValidateCase{"fields",
                     {"notify-send", "Orvalen", "{symbol} {alert_type_display} ${price}"},
                     std::nullopt},
        ValidateCase{"doubled_braces", {"echo", "{{x}}"}, std::nullopt},
        ValidateCase{"empty", {}, std::nullopt},
        ValidateCase{
            "unknown", {"echo", "ok", "{sybmol}"}, "unknown placeholder {sybmol} in argument 3"},
        ValidateCase{"unclosed",
                     {"echo {symbol"},
                     "a '{' that is never closed (write \"{{\") in argument 1"},
        ValidateCase{"stray_close",
                     {"echo", "a}"},
                     "a '}' that closes nothing (write \"}}\") in argument 2"},
        ValidateCase{"first_problem_only",
                     {"{nope}", "{sybmol}"},
                     "unknown placeholder {nope} in argument 1"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvalen::actions

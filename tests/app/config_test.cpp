/*
 * Checks how TOML text becomes the typed configuration: defaults, values read, values refused with
 * a message, and unknown entries that are skipped but reported. parse_config works on text and
 * fails with a plain message; load_config works on a path and fails with a chain of messages, the
 * file first and the cause after it. Refusals and ignored entries are tables of cases, so a new
 * rule mostly needs a new row. The load_config tests write their input to a scratch directory,
 * while the last test reads the project's own orvalen.toml with its commented filter and action
 * keys switched on.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/scratch_dir.h"

namespace orvalen::app {
namespace {

// The smallest text that parses: both headers are required even with nothing under them, as the
// MissingAgent and MissingDisplay cases show.
constexpr const char* kMinimal = "[agent]\n[display]\n";

TEST(ConfigTest, MinimalFileTakesEveryDefault) {
  auto config = parse_config(kMinimal);
  // ASSERT rather than EXPECT, because the lines below dereference the config and it holds no
  // value after a failure.
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->agent.id, "orvalen-1");
  EXPECT_EQ(config->agent.log_level, "info");
  // These have no default at this level and stay unset, unlike rabbitmq.url below, which is an
  // empty string.
  EXPECT_FALSE(config->connection.websocket_url || config->connection.quic_url ||
               config->connection.protocol || config->connection.api_key);
  EXPECT_EQ(config->rabbitmq.url, "");
  EXPECT_TRUE(config->rabbitmq.failover_urls.empty());
  EXPECT_EQ(config->rabbitmq.alerts_exchange, "vantrelle.alerts.evaluated");
  EXPECT_EQ(config->rabbitmq.prefetch_count, 10);
  EXPECT_EQ(config->display.max_alerts, 1000u);
  EXPECT_EQ(config->display.min_tier, "C");
  EXPECT_TRUE(config->display.audio_alerts);
  EXPECT_EQ(config->display.update_interval_ms, 500u);
  EXPECT_EQ(config->display.display_lines, 3u);
  EXPECT_EQ(config->display.display_mode, display::DisplayMode::Standard);
  EXPECT_FALSE(config->display.always_on_top);
  EXPECT_FALSE(config->display.show_status);
  EXPECT_EQ(config->display.quiet_after_s, 60u);
}

// The values differ from the defaults tested above, so a key that was not read cannot pass by
// accident. Some also sit on a limit: 65535 is the largest prefetch count, with 65536 refused in
// PrefetchAbove16Bits, and zero is accepted for display_lines and quiet_after_s, though not for
// update_interval_ms. The [unknown] table shows that an unknown section does not make parsing
// fail.
TEST(ConfigTest, EveryKeyIsRead) {
  auto config = parse_config(R"(
[agent]
id = "desk-7"
log_level = "debug"
[connection]
websocket_url = "wss://h/api/ws/alerts"
quic_url = "quic://h:4433"
protocol = "quic"
api_key = "k"
tls_ca_file = "/etc/ca.pem"
[rabbitmq]
url = "amqp://u:p@h:5672/%2f"
failover_urls = ["amqp://u:p@h2:5672/%2f", "amqps://h3"]
alerts_exchange = "x"
prefetch_count = 65535
[display]
max_alerts = 5
min_tier = "a"
audio_alerts = false
update_interval_ms = 250
display_lines = 0
display_mode = "compact"
always_on_top = true
show_status = true
quiet_after_s = 0
[unknown]
x = 1
)");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->agent.id, "desk-7");
  EXPECT_EQ(config->connection.websocket_url, "wss://h/api/ws/alerts");
  EXPECT_EQ(config->connection.quic_url, "quic://h:4433");
  EXPECT_EQ(config->connection.protocol, "quic");
  EXPECT_EQ(config->connection.api_key, "k");
  EXPECT_EQ(config->connection.tls_ca_file, "/etc/ca.pem");
  EXPECT_EQ(config->rabbitmq.url, "amqp://u:p@h:5672/%2f");
  EXPECT_EQ(config->rabbitmq.failover_urls,
            (std::vector<std::string>{"amqp://u:p@h2:5672/%2f", "amqps://h3"}));
  EXPECT_EQ(config->rabbitmq.alerts_exchange, "x");
  EXPECT_EQ(config->rabbitmq.prefetch_count, 65535);
  EXPECT_EQ(config->display.max_alerts, 5u);
  // Kept as the text that was written, unlike an action's min_tier, which is converted to a
  // QualityTier.
  EXPECT_EQ(config->display.min_tier, "a");
  EXPECT_FALSE(config->display.audio_alerts);
  EXPECT_EQ(config->display.update_interval_ms, 250u);
  EXPECT_EQ(config->display.display_lines, 0u);
  EXPECT_EQ(config->display.display_mode, display::DisplayMode::Compact);
  EXPECT_TRUE(config->display.always_on_top);
  EXPECT_TRUE(config->display.show_status);
  EXPECT_EQ(config->display.quiet_after_s, 0u);
}

TEST(ConfigTest, WithoutFilterOrActionsNothingIsFiltered) {
  auto config = parse_config(kMinimal);
  ASSERT_TRUE(config) << config.error();
  // Comparing with a default-built struct checks the whole filter at once, so no field needs
  // naming here.
  EXPECT_EQ(config->filter, filter::FilterSettings{});
  EXPECT_TRUE(config->actions.empty());
  EXPECT_TRUE(config->display.highlight_symbols.empty());
}

TEST(ConfigTest, FilterAndActionsAreRead) {
  // min_move_percent and max_price are written as integers and min_price as a float, which checks
  // that number keys take both. The reverse does not hold: FloatForInteger refuses 3.0 for an
  // integer key. The three actions cover a command, a bell and a desktop notice, one kind in each.
  auto config = parse_config(R"(
[agent]
[display]
[filter]
symbols = ["ABC", "xyz"]
exclude_symbols = ["BAD"]
types = ["hod_break", "micro_squeeze"]
min_move_percent = 2
min_price = 1.5
max_price = 20
news_only = true
highlight_symbols = ["abc"]
[[action]]
command = ["notify-send", "Orvalen", "{symbol}"]
symbols = ["ABC"]
min_tier = "a"
timeout_s = 3
max_running = 2
cooldown_s = 0
[[action]]
bell = true
types = ["squeeze"]
min_move_percent = 5.5
[[action]]
desktop = true
)");
  ASSERT_TRUE(config) << config.error();
  const filter::FilterSettings& f = config->filter;
  // Symbols keep the case they were written in; parsing does not change "xyz" to capitals.
  EXPECT_EQ(f.symbols, (std::vector<std::string>{"ABC", "xyz"}));
  EXPECT_EQ(f.exclude_symbols, (std::vector<std::string>{"BAD"}));
  EXPECT_EQ(f.types, (std::vector<AlertType>{AlertType::HodBreak, AlertType::MicroSqueeze}));
  EXPECT_EQ(f.min_move_percent, 2.0);
  EXPECT_EQ(f.min_price, 1.5);
  EXPECT_EQ(f.max_price, 20.0);
  EXPECT_TRUE(f.news_only);
  EXPECT_FALSE(f.min_tier);
  // Written under [filter] but stored with the display settings, so code that looks for it in the
  // filter will not find it.
  EXPECT_EQ(config->display.highlight_symbols, (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(config->ignored.empty());

  // Guards the indexing below. Actions keep the order of the file and count from 0 here, while
  // messages count them from 1, so actions[1] is the one a message calls action[2].
  ASSERT_EQ(config->actions.size(), 3u);
  const actions::ActionSettings& first = config->actions[0];
  EXPECT_EQ(first.command, (std::vector<std::string>{"notify-send", "Orvalen", "{symbol}"}));
  EXPECT_EQ(first.filter.symbols, (std::vector<std::string>{"ABC"}));
  // The lower-case "a" is accepted as tier A, whereas alert type names have to match exactly.
  EXPECT_EQ(first.filter.min_tier, QualityTier::A);
  EXPECT_FALSE(first.desktop);
  EXPECT_FALSE(first.bell);
  EXPECT_EQ(first.timeout_s, 3u);
  EXPECT_EQ(first.max_running, 2u);
  // An explicit 0 has to survive; taking it for a missing key would give the default of 60
  // instead.
  EXPECT_EQ(first.cooldown_s, 0u);

  const actions::ActionSettings& second = config->actions[1];
  EXPECT_TRUE(second.bell);
  // One kind of reaction is enough for an action to be valid: this one has a bell and no command.
  EXPECT_TRUE(second.command.empty());
  EXPECT_EQ(second.filter.types, (std::vector<AlertType>{AlertType::Squeeze}));
  EXPECT_EQ(second.filter.min_move_percent, 5.5);
  // The defaults.
  EXPECT_EQ(second.timeout_s, 10u);
  EXPECT_EQ(second.max_running, 4u);
  EXPECT_EQ(second.cooldown_s, 60u);
  EXPECT_FALSE(second.filter.min_tier);

  EXPECT_TRUE(config->actions[2].desktop);
  // An action's filter is its own: [filter] is not copied into it.
  EXPECT_TRUE(config->actions[2].filter.symbols.empty());
}

// The path comes back as written, with its % fields not yet filled in, while the history text is
// converted to a duration: "2h" becomes two hours. Without the section both stay unset.
TEST(ConfigTest, JournalSectionGivesThePathAndTheHistorySpan) {
  auto config = parse_config(
      "[agent]\n[display]\n[journal]\npath = \"/j/alerts-%Y-%m-%d.jsonl\"\nhistory = \"2h\"\n");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->journal.path, "/j/alerts-%Y-%m-%d.jsonl");
  EXPECT_EQ(config->journal.history, std::chrono::hours(2));
  EXPECT_TRUE(config->ignored.empty());
  auto none = parse_config("[agent]\n[display]\n");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->journal.path);
  EXPECT_FALSE(none->journal.history);
}

// A text that must be refused, and a part of the message it must give. The part may stand anywhere
// in the message, so a row can pin just the key name, or the full wording with its position. The
// description ends up in the test's name and has to be unique within its table.
struct BadCase {
  const char* description;
  const char* text;
  const char* error_part;
};

class ConfigRejects : public testing::TestWithParam<BadCase> {};

// Positions in the messages count from 1 and point at the offending value, not at its key. In
// FailoverUrlsNotAList, "failover_urls" takes 13 columns and " = " three more, so the value starts
// at column 17. A bad list item is located by itself: in FailoverUrlNotAString the bracket is at
// 17, the first string fills 18 to 27, a comma and a space follow, and the 5 stands at column 30.
TEST_P(ConfigRejects, WithAMessageNamingTheProblem) {
  auto config = parse_config(GetParam().text);
  // The error may be read just when there is no config, so a text that parses has to end the test
  // here.
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().find(GetParam().error_part), std::string::npos) << config.error();
}

// Values are not converted between types: 3.0 and true are refused for integers, and "yes" for a
// boolean. Rules that span two keys are reported on one of them: with min_price 10 and max_price
// 5.5, the message names max_price and its position. An action has to do something, so leaving out
// command, desktop and bell is refused, and so is setting the switches to false. When adding a
// row, recount the lines and columns in its text, since several messages include them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRejects,
    testing::Values(
        BadCase{"MissingDisplay", "[agent]\n", "missing field `display`"},
        BadCase{"MissingAgent", "[display]\n", "missing field `agent`"},
        BadCase{"CapitalisedMode", "[agent]\n[display]\ndisplay_mode = \"Compact\"\n",
                "unknown variant `Compact`, expected `compact` or `standard`"},
        BadCase{"NegativePrefetch", "[agent]\n[rabbitmq]\nprefetch_count = -1\n[display]\n",
                "rabbitmq.prefetch_count"},
        BadCase{"PrefetchAbove16Bits", "[agent]\n[rabbitmq]\nprefetch_count = 65536\n[display]\n",
                "rabbitmq.prefetch_count"},
        BadCase{"FloatForInteger", "[agent]\n[display]\ndisplay_lines = 3.0\n",
                "invalid type: float"},
        BadCase{"BooleanForInteger", "[agent]\n[display]\nmax_alerts = true\n",
                "invalid type: boolean"},
        BadCase{"IntegerForString", "[agent]\nid = 7\n[display]\n", "agent.id"},
        BadCase{"StringForBoolean", "[agent]\n[display]\naudio_alerts = \"yes\"\n",
                "display.audio_alerts"},
        BadCase{"StringForShowStatus", "[agent]\n[display]\nshow_status = \"on\"\n",
                "display.show_status"},
        BadCase{"NegativeQuietAfter", "[agent]\n[display]\nquiet_after_s = -5\n",
                "display.quiet_after_s"},
        BadCase{"FailoverUrlsNotAList",
                "[agent]\n[rabbitmq]\nfailover_urls = \"amqp://h\"\n[display]\n",
                "invalid type: string, expected a sequence for key "
                "`rabbitmq.failover_urls` at line 3 column 17"},
        BadCase{"FailoverUrlNotAString",
                "[agent]\n[rabbitmq]\nfailover_urls = [\"amqp://h\", 5]\n[display]\n",
                "invalid type: integer, expected a string for key "
                "`rabbitmq.failover_urls` at line 3 column 30"},
        BadCase{"FailoverUrlsNested",
                "[agent]\n[rabbitmq]\nfailover_urls = [[\"amqp://h\"]]\n[display]\n",
                "invalid type: array, expected a string for key "
                "`rabbitmq.failover_urls` at line 3 column 18"},
        BadCase{"SectionNotATable", "agent = 1\n[display]\n", "`agent`"},
        BadCase{"ZeroTick", "[agent]\n[display]\nupdate_interval_ms = 0\n",
                "display.update_interval_ms"},
        BadCase{"IntegerForLogFile", "[agent]\n[display]\n[log]\nlog_file = 5\n",
                "`log.log_file` at line 4 column 12"},
        BadCase{"LogNotATable", "log = \"/tmp/x.log\"\n[agent]\n[display]\n", "`log`"},
        BadCase{"MalformedToml", "[agent\n[display]\n", "line 1"},
        BadCase{"UnknownTypeNamesTheKeyAndTheNames",
                "[agent]\n[display]\n[filter]\ntypes = [\"squeeze\", \"hod\"]\n",
                "unknown variant `hod`, expected one of `hod_break`, `lod_break`, "
                "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, "
                "`micro_squeeze` or `open_momentum` for key `filter.types` at line 4 "
                "column 21"},
        BadCase{"TypeNamesAreCaseSensitive",
                "[agent]\n[display]\n[filter]\ntypes = [\"HOD_BREAK\"]\n",
                "unknown variant `HOD_BREAK`"},
        BadCase{"TypesNotAList", "[agent]\n[display]\n[filter]\ntypes = \"squeeze\"\n",
                "invalid type: string, expected a sequence for key `filter.types`"},
        BadCase{"SymbolNotAString", "[agent]\n[display]\n[filter]\nsymbols = [\"A\", 1]\n",
                "invalid type: integer, expected a string for key `filter.symbols`"},
        BadCase{"StringForMinPrice", "[agent]\n[display]\n[filter]\nmin_price = \"5\"\n",
                "invalid type: string, expected a number for key `filter.min_price` "
                "at line 4 column 13"},
        BadCase{"NaNMove", "[agent]\n[display]\n[filter]\nmin_move_percent = nan\n",
                "invalid value: nan, expected a number for key "
                "`filter.min_move_percent`"},
        BadCase{"MinPriceAboveMaxPrice",
                "[agent]\n[display]\n[filter]\nmin_price = 10\nmax_price = 5.5\n",
                "invalid value: 5.5, expected at least min_price (10) for key "
                "`filter.max_price` at line 5 column 13"},
        BadCase{"StringForNewsOnly", "[agent]\n[display]\n[filter]\nnews_only = \"yes\"\n",
                "invalid type: string, expected a boolean for key `filter.news_only`"},
        BadCase{"HighlightNotAList", "[agent]\n[display]\n[filter]\nhighlight_symbols = \"ABC\"\n",
                "`filter.highlight_symbols`"},
        BadCase{"FilterNotATable", "filter = 1\n[agent]\n[display]\n", "`filter`"},
        BadCase{"ActionWithNothingToDo", "[agent]\n[display]\n[[action]]\nsymbols = [\"A\"]\n",
                "action[1] at line 3 column 1 does nothing: give it a command, "
                "desktop = true or bell = true"},
        BadCase{"ActionWithEverythingOff",
                "[agent]\n[display]\n[[action]]\nbell = true\n[[action]]\n"
                "bell = false\ndesktop = false\n",
                "action[2] at line 5 column 1 does nothing"},
        BadCase{"EmptyCommand", "[agent]\n[display]\n[[action]]\ncommand = []\n",
                "invalid value: an empty command, expected a program and its "
                "arguments for key `action[1].command` at line 4 column 11"},
        BadCase{"EmptyProgram", "[agent]\n[display]\n[[action]]\ncommand = [\"\", \"x\"]\n",
                "an empty command"},
        BadCase{"UnknownPlaceholder",
                "[agent]\n[display]\n[[action]]\ncommand = [\"echo\", \"{sybmol}\"]\n",
                "invalid value: unknown placeholder {sybmol} in argument 2 for key "
                "`action[1].command` at line 4 column 11"},
        BadCase{"CommandAsAShellLine",
                "[agent]\n[display]\n[[action]]\ncommand = \"notify-send x\"\n",
                "invalid type: string, expected a sequence for key `action[1].command`"},
        BadCase{"UnknownMinTier",
                "[agent]\n[display]\n[[action]]\nbell = true\n"
                "min_tier = \"AB\"\n",
                "unknown variant `AB`, expected `A`, `B` or `C` for key "
                "`action[1].min_tier` at line 5 column 12"},
        BadCase{"ZeroTimeout", "[agent]\n[display]\n[[action]]\nbell = true\ntimeout_s = 0\n",
                "`action[1].timeout_s`"},
        BadCase{"ZeroMaxRunning", "[agent]\n[display]\n[[action]]\nbell = true\nmax_running = 0\n",
                "`action[1].max_running`"},
        BadCase{"NegativeCooldown",
                "[agent]\n[display]\n[[action]]\nbell = true\ncooldown_s = -1\n",
                "invalid value: integer `-1`, expected u64 for key `action[1].cooldown_s`"},
        BadCase{"UnknownTypeInTheSecondAction",
                "[agent]\n[display]\n[[action]]\nbell = true\n[[action]]\nbell = true\n"
                "types = [\"gap_up\"]\n",
                "unknown variant `gap_up`, expected one of `hod_break`"},
        BadCase{"ActionAsAPlainTable", "[agent]\n[display]\n[action]\nbell = true\n",
                "invalid type for key `action` at line 3 column 1: expected an array "
                "of tables ([[action]])"}),
    [](const auto& info) { return info.param.description; });

// A second table for the same test; the Journal prefix keeps its test names apart from those of
// Cases. A span without a unit is refused both as the string "30" and as the integer 30.
INSTANTIATE_TEST_SUITE_P(
    Journal, ConfigRejects,
    testing::Values(
        BadCase{"HistoryWithoutUnit", "[agent]\n[display]\n[journal]\nhistory = \"30\"\n",
                "invalid value: `30`, expected a span such as \"30m\" or \"2h\" (units s, m, h, "
                "d) for key `journal.history` at line 4"},
        BadCase{"IntegerForHistory", "[agent]\n[display]\n[journal]\nhistory = 30\n",
                "journal.history"},
        BadCase{"IntegerForJournalPath", "[agent]\n[display]\n[journal]\npath = 5\n",
                "journal.path"}),
    [](const auto& info) { return std::string(info.param.description); });

// The expected list is complete and ordered, so an extra notice fails the test just as a missing
// one does. An empty list asserts that nothing is reported.
struct IgnoredCase {
  const char* description;
  const char* text;
  std::vector<std::string> expected;
};

class IgnoredEntries : public testing::TestWithParam<IgnoredCase> {};

// Still ignored, but each named, with the known name it is closest to when it looks
// like a typo of one.
TEST_P(IgnoredEntries, AreEachNamedWithTheNearestKnownName) {
  auto config = parse_config(GetParam().text);
  // An unknown name must not be an error: the file still has to parse, and the notices travel
  // inside the config.
  ASSERT_TRUE(config) << config.error();
  // Control characters in a key are shown escaped: the TOML escape for byte 1b comes out as the
  // four visible characters \x1b, so printing the notice does not send a control sequence to the
  // terminal. Order follows the file, which InFileOrder checks with [zzz] before [aaa], so the
  // list must not be sorted.
  EXPECT_EQ(config->ignored, GetParam().expected);
}

// A hint depends on distance and on name length. display_line lacks one letter and dispaly has two
// swapped, so both get one; timeout still gets timeout_s, two letters longer. For a two-letter key
// one change is the limit: ix suggests id, xy suggests nothing. Names are looked up within their
// own table, so url in [connection] gets no hint although [rabbitmq] has that key. A key added to
// the parser should join the rows that set the known keys, which would then catch it being
// reported as unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoredEntries,
    testing::Values(
        IgnoredCase{"NoneInAMinimalFile", "[agent]\n[display]\n", {}},
        IgnoredCase{"NoneWhenEveryKnownKeyIsSet",
                    "[agent]\nid = \"a\"\nlog_level = \"info\"\n"
                    "[connection]\nwebsocket_url = \"ws://h/p\"\nquic_url = \"quic://h:1\"\n"
                    "protocol = \"ws\"\napi_key = \"k\"\ntls_ca_file = \"/ca.pem\"\n"
                    "[rabbitmq]\nurl = \"amqp://h\"\nfailover_urls = []\n"
                    "alerts_exchange = \"x\"\nprefetch_count = 1\n"
                    "[display]\nmax_alerts = 1\nmin_tier = \"A\"\naudio_alerts = false\n"
                    "update_interval_ms = 1\ndisplay_lines = 1\ndisplay_mode = \"compact\"\n"
                    "always_on_top = false\nshow_status = true\nquiet_after_s = 1\n"
                    "[log]\nlog_file = \"/var/tmp/o.log\"\n",
                    {}},
        IgnoredCase{"NoneWhenEveryFilterAndActionKeyIsSet",
                    "[agent]\n[display]\n[filter]\nsymbols = []\nexclude_symbols = []\n"
                    "types = []\nmin_move_percent = 1\nmin_price = 1\nmax_price = 2\n"
                    "news_only = false\nhighlight_symbols = []\n"
                    "[[action]]\nsymbols = []\nexclude_symbols = []\ntypes = []\n"
                    "min_move_percent = 1.5\nmin_price = 1\nmax_price = 2\nnews_only = false\n"
                    "min_tier = \"B\"\ncommand = [\"true\"]\ndesktop = true\nbell = true\n"
                    "timeout_s = 1\nmax_running = 1\ncooldown_s = 1\n",
                    {}},
        IgnoredCase{"UnknownKeysInActionsNameTheirTable",
                    "[agent]\n[display]\n[[action]]\nbell = true\n[[action]]\nbell = true\n"
                    "timeout = 5\n[[action]]\nbell = true\nsound = \"x\"\n",
                    {"unknown key timeout in [[action]] 2 (ignored; did you mean timeout_s?)",
                     "unknown key sound in [[action]] 3 (ignored)"}},
        IgnoredCase{"UnknownKeyInFilter",
                    "[agent]\n[display]\n[filter]\nsymbol = [\"A\"]\n",
                    {"unknown key symbol in [filter] (ignored; did you mean symbols?)"}},
        IgnoredCase{"HighlightIsNoActionKey",
                    "[agent]\n[display]\n[[action]]\nbell = true\nhighlight_symbols = []\n",
                    {"unknown key highlight_symbols in [[action]] 1 (ignored)"}},
        IgnoredCase{"MisspelledActionSection",
                    "[agent]\n[display]\n[[actions]]\nbell = true\n",
                    {"unknown section [actions] (ignored; did you mean [action]?)"}},
        IgnoredCase{"KeyOneEditAway",
                    "[agent]\n[display]\ndisplay_line = 10\n",
                    {"unknown key display_line in [display] (ignored; did you mean "
                     "display_lines?)"}},
        IgnoredCase{"SwappedLettersInASection",
                    "[agent]\n[display]\n[dispaly]\nmax_alerts = 5\n",
                    {"unknown section [dispaly] (ignored; did you mean [display]?)"}},
        IgnoredCase{"KeyFarFromAnyKnownOne",
                    "[agent]\n[display]\ncolour_scheme = \"dark\"\n",
                    {"unknown key colour_scheme in [display] (ignored)"}},
        IgnoredCase{"SectionFarFromAnyKnownOne",
                    "[agent]\n[display]\n[unknown]\nx = 1\n",
                    {"unknown section [unknown] (ignored)"}},
        IgnoredCase{"KnownKeyInTheWrongSection",
                    "[agent]\n[connection]\nurl = \"amqp://h\"\n[display]\n",
                    {"unknown key url in [connection] (ignored)"}},
        IgnoredCase{"OneEditFromATwoLetterKey",
                    "[agent]\nix = 1\n[display]\n",
                    {"unknown key ix in [agent] (ignored; did you mean id?)"}},
        IgnoredCase{"TwoLettersAwayFromATwoLetterKey",
                    "[agent]\nxy = 1\n[display]\n",
                    {"unknown key xy in [agent] (ignored)"}},
        IgnoredCase{"TopLevelKey",
                    "verbose = true\n[agent]\n[display]\n",
                    {"unknown key verbose (ignored)"}},
        IgnoredCase{"SubTableOfAKnownSection",
                    "[agent]\n[display]\n[display.colours]\nhod = \"green\"\n",
                    {"unknown key colours in [display] (ignored)"}},
        IgnoredCase{"ArrayOfTables",
                    "[agent]\n[display]\n[[plugins]]\nname = \"x\"\n",
                    {"unknown section [plugins] (ignored)"}},
        IgnoredCase{"ControlCharactersAreEscaped",
                    "[agent]\n[display]\n\"\\u001b[2J\" = 1\n",
                    {"unknown key \\x1b[2J in [display] (ignored)"}},
        IgnoredCase{
            "InFileOrder",
            "[rabbitmq]\nprefetch = 5\n[agent]\nname = \"x\"\n[display]\nlines = 3\n"
            "[zzz]\n[aaa]\n",
            {"unknown key prefetch in [rabbitmq] (ignored)",
             "unknown key name in [agent] (ignored)", "unknown key lines in [display] (ignored)",
             "unknown section [zzz] (ignored)", "unknown section [aaa] (ignored)"}}),
    [](const auto& info) { return info.param.description; });

class LoadConfigTest : public testing::Test {
 protected:
  testing_support::ScratchDir scratch_ = testing_support::ScratchDir::for_test("config");
  // Has to stay below scratch_: members are initialised in the order they are declared, and this
  // one reads scratch_.path().
  std::filesystem::path dir_ = scratch_.path();
  // With an empty path, write() would put its files relative to the working directory. A fatal
  // failure in SetUp keeps gtest from running the test body.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string write(const std::string& name, std::string_view text) {
    auto path = dir_ / name;
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file before load_config opens it. Binary mode writes the bytes as given, which the
    // non-UTF-8 test depends on.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
};

TEST(ConfigTest, LogFileIsReadFromTheLogSection) {
  auto config = parse_config("[agent]\n[display]\n[log]\nlog_file = \"/var/tmp/o.log\"\n");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->log.log_file, "/var/tmp/o.log");
  // Without a [log] section the path stays unset instead of becoming an empty string.
  EXPECT_FALSE(parse_config(kMinimal)->log.log_file);
}

// An empty list is valid and gives the same result as leaving the key out.
TEST(ConfigTest, AnEmptyFailoverListIsNoFailover) {
  auto config = parse_config("[agent]\n[rabbitmq]\nfailover_urls = []\n[display]\n");
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(config->rabbitmq.failover_urls.empty());
}

TEST_F(LoadConfigTest, ReadsAFile) {
  auto config = load_config(write("ok.toml", kMinimal));
  // load_config fails with an error object rather than plain text, so report() supplies the text
  // to print.
  ASSERT_TRUE(config) << config.error().report();
}

TEST_F(LoadConfigTest, MissingFileNamesThePathAndTheSystemError) {
  // The file is not created, so opening it fails with the system's "no such file" error.
  std::string path = (dir_ / "absent.toml").string();
  auto config = load_config(path);
  ASSERT_FALSE(config);
  // Checked first because the lines below index both messages. They run from the outside in: which
  // file could not be read, then the reason the system gave.
  ASSERT_EQ(config.error().messages().size(), 2u);
  EXPECT_EQ(config.error().messages()[0], "Failed to read config: " + path);
  EXPECT_EQ(config.error().messages()[1], "No such file or directory (os error 2)");
}

TEST_F(LoadConfigTest, NonUtf8IsAReadError) {
  // Byte e9 is a letter in Latin-1, but in UTF-8 it opens a three-byte sequence, which the quote
  // after it cannot continue. The failure is reported as one of reading the file, not of parsing
  // it.
  std::string path = write("latin1.toml", "[agent]\nid = \"caf\xe9\"\n[display]\n");
  auto config = load_config(path);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "Failed to read config: " + path);
}

TEST_F(LoadConfigTest, ParseErrorWrapsTheParserMessage) {
  std::string path = write("bad.toml", "[agent]\n");
  auto config = load_config(path);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().messages()[0], "Failed to parse config: " + path);
  // The same text that parse_config gives for this input in MissingDisplay, passed on as the inner
  // message.
  EXPECT_EQ(config.error().messages()[1], "missing field `display`");
}

}  // namespace
}  // namespace orvalen::app

namespace orvalen::app {
namespace {

// The example's [filter] keys, once uncommented, are read as the comments say.
TEST(ExampleConfig, FilterAndActionKeysParseWhenUncommented) {
  // ORVALEN_SOURCE_DIR has to be defined by the build as a string. If the file cannot be opened,
  // the loop reads nothing, the text stays empty, and the ASSERT below fails on the missing
  // sections.
  std::ifstream in(std::string(ORVALEN_SOURCE_DIR) + "/orvalen.toml");
  std::string text, line;
  // True from the "# [filter]" line up to the next table header that is not commented out, so
  // commented keys elsewhere in the file stay comments.
  bool in_filter = false;
  // Commented tables and keys, not the prose around them.
  static const std::regex commented(R"(^# (\[.*|[a-z_]+ = .*)$)");
  while (std::getline(in, line)) {
    if (line == "# [filter]") in_filter = true;
    // Tested before the line is uncommented. "# [filter]" and "# [[action]]" still begin with # at
    // this point, so they do not end the region; done afterwards, the [filter] header would switch
    // the flag off at once.
    if (in_filter && line.rfind("[", 0) == 0) in_filter = false;
    std::smatch m;
    // Drops the leading "# ", so "# min_price = 1" would become "min_price = 1". The match refers
    // into line, but the conversion to a string copies the text before line is replaced; m must
    // not be used after that.
    if (in_filter && std::regex_match(line, m, commented)) line = m[1];
    text += line + "\n";
  }
  auto config = parse_config(text);
  ASSERT_TRUE(config) << config.error();
  // From here on the values repeat those in the comments of orvalen.toml, so the two have to
  // change together.
  EXPECT_EQ(config->filter.symbols, (std::vector<std::string>{"AAPL", "TSLA"}));
  EXPECT_EQ(config->filter.exclude_symbols, (std::vector<std::string>{"SPY"}));
  EXPECT_EQ(config->filter.types,
            (std::vector<AlertType>{AlertType::HodBreak, AlertType::Squeeze}));
  EXPECT_EQ(config->filter.min_move_percent, 2.0);
  EXPECT_EQ(config->filter.min_price, 1.0);
  EXPECT_EQ(config->filter.max_price, 50.0);
  EXPECT_FALSE(config->filter.news_only);
  EXPECT_EQ(config->display.highlight_symbols, (std::vector<std::string>{"TSLA"}));
  // The example holds one action; the size is checked before front() is used.
  ASSERT_EQ(config->actions.size(), 1u);
  const actions::ActionSettings& action = config->actions.front();
  EXPECT_EQ(action.filter.symbols, (std::vector<std::string>{"AAPL", "TSLA"}));
  EXPECT_EQ(action.filter.min_tier, QualityTier::B);
  EXPECT_TRUE(action.desktop);
  EXPECT_FALSE(action.bell);
  // Placeholders stay in the arguments as written. Parsing refuses unknown names, as
  // UnknownPlaceholder shows, but does not fill in values.
  EXPECT_EQ(action.command, (std::vector<std::string>{"notify-send", "Orvalen",
                                                      "{symbol} {alert_type_display} ${price}"}));
  EXPECT_EQ(action.timeout_s, 10u);
  EXPECT_EQ(action.max_running, 4u);
  EXPECT_EQ(action.cooldown_s, 60u);
  // This also catches a misspelled key in the example. gtest evaluates the streamed part just when
  // the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(config->ignored.empty()) << config->ignored.front();
}

}  // namespace
}  // namespace orvalen::app

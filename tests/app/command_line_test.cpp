/*
 * Checks how command-line words and environment variables turn into Args, or into an ExitNow
 * carrying an exit status. The fixture's parse() runs the parser with both output streams captured
 * and keeps their text in out_ and err_; args() and status() build on it, one for each outcome.
 * Environment variables belong to the whole process, so the fixture unsets them before and after a
 * test. A later parse overwrites the captured text, so a test has to check or copy it first.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace orvalen::app {
namespace {

// Runs the parser with the given words after the program name, with a clean
// environment for the variables it reads.
class CommandLineTest : public testing::Test {
 protected:
  // The variables are removed rather than emptied, because an empty one still counts as set. A
  // variable the parser starts to read belongs in this list too, or the developer's own shell
  // could change the results.
  void SetUp() override {
    for (const char* name :
         {"VANTRELLE_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL"}) {
      ::unsetenv(name);
    }
  }
  // Removes what a test set with setenv, so that it does not leak into later tests of the same
  // process.
  void TearDown() override { SetUp(); }

  // The program name goes in as argv[0]. No null pointer ends the array, so the parser has to go
  // by the count.
  std::variant<Args, ExitNow> parse(std::vector<const char*> words) {
    words.insert(words.begin(), "orvalen");
    // gtest allows one capture per stream at a time, so both must be collected below before
    // parse() can run again.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto result = parse_command_line(static_cast<int>(words.size()), words.data());
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return result;
  }
  // A failed EXPECT does not end the test, so a default Args is returned instead of letting
  // std::get throw.
  Args args(std::vector<const char*> words) {
    auto result = parse(std::move(words));
    EXPECT_TRUE(std::holds_alternative<Args>(result)) << err_;
    return std::holds_alternative<Args>(result) ? std::get<Args>(result) : Args{};
  }
  // The result is -1 when parsing gave Args, which matches neither 0 nor 2, so the caller's
  // comparison fails as well.
  int status(std::vector<const char*> words) {
    auto result = parse(std::move(words));
    EXPECT_TRUE(std::holds_alternative<ExitNow>(result));
    return std::holds_alternative<ExitNow>(result) ? std::get<ExitNow>(result).status : -1;
  }

  std::string out_, err_;
};

// Three settings have defaults; the optional ones stay unset, so that absence can be told from an
// empty value.
TEST_F(CommandLineTest, Defaults) {
  Args a = args({});
  EXPECT_EQ(a.config, "orvalen.toml");
  EXPECT_EQ(a.protocol, "ws");
  EXPECT_EQ(a.quic_url, kDefaultQuicUrl);
  EXPECT_FALSE(a.rabbitmq_url || a.websocket_url || a.api_key || a.tier || a.lines);
  EXPECT_FALSE(a.standard);
  EXPECT_FALSE(a.status);
}

TEST_F(CommandLineTest, EveryOption) {
  // "+7" checks that a leading plus sign is accepted, and the tier stays in the case it was typed.
  Args a = args({"-c", "x.toml", "--rabbitmq-url", "amqp://h", "--websocket-url", "ws://h/p",
                 "--api-key", "k", "--protocol", "quic", "--quic-url", "quic://h:1", "-t", "a",
                 "-n", "+7", "--standard", "--status"});
  EXPECT_EQ(a.config, "x.toml");
  EXPECT_EQ(a.rabbitmq_url, "amqp://h");
  EXPECT_EQ(a.websocket_url, "ws://h/p");
  EXPECT_EQ(a.api_key, "k");
  EXPECT_EQ(a.protocol, "quic");
  EXPECT_EQ(a.quic_url, "quic://h:1");
  EXPECT_EQ(a.tier, "a");
  EXPECT_EQ(a.lines, 7u);
  EXPECT_TRUE(a.standard);
  EXPECT_TRUE(a.status);
}

TEST_F(CommandLineTest, EnvironmentFallsBackAndCommandLineWins) {
  ::setenv("VANTRELLE_CONFIG", "env.toml", 1);
  ::setenv("RABBITMQ_URL", "amqp://env", 1);
  ::setenv("PROTOCOL", "quic", 1);
  ::setenv("QUIC_URL", "quic://env:1", 1);
  ::setenv("API_KEY", "env-key", 1);
  ::setenv("WEBSOCKET_URL", "ws://env/p", 1);
  Args a = args({});
  EXPECT_EQ(a.config, "env.toml");
  EXPECT_EQ(a.rabbitmq_url, "amqp://env");
  EXPECT_EQ(a.protocol, "quic");
  EXPECT_EQ(a.quic_url, "quic://env:1");
  EXPECT_EQ(a.api_key, "env-key");
  EXPECT_EQ(a.websocket_url, "ws://env/p");
  // The variables are still set from above, so these two values show that the command line takes
  // precedence.
  Args b = args({"--config", "cli.toml", "--rabbitmq-url", "amqp://cli"});
  EXPECT_EQ(b.config, "cli.toml");
  EXPECT_EQ(b.rabbitmq_url, "amqp://cli");
}

// A variable set to the empty text is set: it gives the empty value, not the default.
TEST_F(CommandLineTest, AnEmptyVariableCountsAsSet) {
  for (const char* name :
       {"VANTRELLE_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL"}) {
    ::setenv(name, "", 1);
  }
  Args a = args({});
  EXPECT_EQ(a.config, "");
  EXPECT_EQ(a.rabbitmq_url, "");
  EXPECT_EQ(a.websocket_url, "");
  EXPECT_EQ(a.api_key, "");
  EXPECT_EQ(a.protocol, "");
  EXPECT_EQ(a.quic_url, "");
  // An empty variable does not block the option given for the same setting.
  Args b = args({"--api-key", "k", "--config", "c.toml"});
  EXPECT_EQ(b.api_key, "k");
  EXPECT_EQ(b.config, "c.toml");
}

// Zero has to come back as a present value, distinct from the unset optional that a missing
// --lines gives.
TEST_F(CommandLineTest, LinesZeroIsAccepted) { EXPECT_EQ(args({"--lines", "0"}).lines, 0u); }

TEST_F(CommandLineTest, LogFile) {
  EXPECT_FALSE(args({}).log_file);
  EXPECT_EQ(args({"--log-file", "/var/tmp/o.log"}).log_file, "/var/tmp/o.log");
}

// A row of input and result: nullopt means the option was absent, an empty vector that it was
// given without items.
struct ListCase {
  const char* description;
  std::vector<const char*> words;
  std::optional<std::vector<std::string>> symbols;
  std::optional<std::vector<AlertType>> types;
};

class ListOptions : public CommandLineTest, public testing::WithParamInterface<ListCase> {};

TEST_P(ListOptions, AreSplitAtCommas) {
  Args a = args(GetParam().words);
  EXPECT_EQ(a.symbols, GetParam().symbols);
  EXPECT_EQ(a.types, GetParam().types);
}

// " A , ,B," splits into " A ", " ", "B" and ""; trimming and dropping the empty items leaves A
// and B. The description becomes part of the test's name, so it must be unique and hold just
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListOptions,
    testing::Values(
        ListCase{"NeitherGiven", {}, std::nullopt, std::nullopt},
        ListCase{"OneSymbol", {"--symbols", "ABC"}, std::vector<std::string>{"ABC"}, std::nullopt},
        ListCase{"SymbolsKeepTheirCase",
                 {"--symbols", "abc,XYZ"},
                 std::vector<std::string>{"abc", "XYZ"},
                 std::nullopt},
        ListCase{"BlanksAndEmptyItemsAreDropped",
                 {"--symbols", " A , ,B,"},
                 std::vector<std::string>{"A", "B"},
                 std::nullopt},
        // Given but empty: no watchlist, whatever the file says.
        ListCase{"EmptySymbolsClearTheWatchlist",
                 {"--symbols", ""},
                 std::vector<std::string>{},
                 std::nullopt},
        ListCase{"Types",
                 {"--types", "hod_break,squeeze"},
                 std::nullopt,
                 std::vector<AlertType>{AlertType::HodBreak, AlertType::Squeeze}},
        ListCase{"EqualsForm",
                 {"--types=open_momentum", "--symbols=Q"},
                 std::vector<std::string>{"Q"},
                 std::vector<AlertType>{AlertType::OpenMomentum}}),
    [](const auto& info) { return std::string(info.param.description); });

TEST_F(CommandLineTest, AnUnknownTypeIsAUsageErrorNamingTheTypes) {
  // A valid name comes first, so the message has to pick the bad item out of the list.
  EXPECT_EQ(status({"--types", "hod_break,gap_up"}), 2);
  EXPECT_TRUE(out_.empty());
  EXPECT_NE(err_.find("unknown alert type 'gap_up'; the types are hod_break, lod_break, "
                      "volume_acceleration, top_reversal, bottom_reversal, squeeze, "
                      "micro_squeeze, open_momentum"),
            std::string::npos)
      << err_;
  EXPECT_NE(err_.find("Usage: orvalen [OPTIONS]"), std::string::npos) << err_;
  // Names are exact, as in the alerts' JSON.
  EXPECT_EQ(status({"--types", "HOD_BREAK"}), 2);
}

TEST_F(CommandLineTest, JournalHistoryAndOutput) {
  Args none = args({});
  EXPECT_FALSE(none.journal);
  EXPECT_FALSE(none.history);
  EXPECT_EQ(none.output, "box");
  // A span needs its unit: 90m is 90 minutes, while the bare 30 and the unknown unit in 2x are
  // refused below.
  Args given = args({"--journal", "/j/a-%Y-%m-%d.jsonl", "--history", "90m", "--output", "jsonl"});
  EXPECT_EQ(given.journal, "/j/a-%Y-%m-%d.jsonl");
  EXPECT_EQ(given.history, std::chrono::minutes(90));
  EXPECT_EQ(given.output, "jsonl");
  // The first element names its type because the loop's list type is deduced from it; the nested
  // braces after it give nothing to deduce from.
  for (std::vector<const char*> words : {std::vector<const char*>{"--history", "30"},
                                         {"--history", "2x"},
                                         {"--output", "json"},
                                         {"--output", "Box"}}) {
    EXPECT_EQ(status(words), 2) << words[0] << " " << words[1];
    EXPECT_NE(err_.find("Usage: orvalen [OPTIONS]"), std::string::npos) << err_;
  }
}

TEST_F(CommandLineTest, UsageErrorsExitWithTwoOnStandardError) {
  for (std::vector<const char*> words : {std::vector<const char*>{"--lines", "-1"},
                                         {"--lines", "x"},
                                         {"--lines", "0x10"},
                                         {"--bogus"},
                                         {"--config"}}) {
    EXPECT_EQ(status(words), 2) << words[0];
    EXPECT_TRUE(out_.empty());
    EXPECT_NE(err_.find("Usage: orvalen [OPTIONS]"), std::string::npos) << err_;
  }
}

TEST_F(CommandLineTest, ShortAndLongHelpDiffer) {
  EXPECT_EQ(status({"-h"}), 0);
  // Copied because the next status() call overwrites out_.
  std::string short_help = out_;
  EXPECT_EQ(status({"--help"}), 0);
  std::string long_help = out_;
  EXPECT_NE(short_help.find("Orvalen - Real-time terminal display of trading alerts"),
            std::string::npos);
  EXPECT_EQ(short_help.find("Connects to RabbitMQ"), std::string::npos);
  EXPECT_NE(long_help.find("Displays HOD breaks, LOD breaks, volume acceleration, and reversal "
                           "alerts in a scrolling terminal view. Connects to RabbitMQ to consume "
                           "enriched alerts."),
            std::string::npos);
  EXPECT_NE(long_help.find("--websocket-url"), std::string::npos);
}

TEST_F(CommandLineTest, Version) {
  EXPECT_EQ(status({"-V"}), 0);
  // Compared as literal text, so it has to change together with the version the program prints.
  EXPECT_NE(out_.find("0.9.80 (a24f5eb7)"), std::string::npos);
  EXPECT_EQ(status({"--version"}), 0);
  EXPECT_NE(out_.find("0.9.80 (a24f5eb7)"), std::string::npos);
}

}  // namespace
}  // namespace orvalen::app

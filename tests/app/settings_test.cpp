/*
 * Checks how command line options and the configuration file are merged, and what is then derived
 * from the result. effective_settings turns an Args and a Config into Settings, which decide the
 * alert source, the connection line shown to the user and the messages about an empty or absent
 * URL. Separate tests cover the search for the configuration file, where a callback answers
 * whether a path exists, so nothing is read from disk. Larger sets of cases are tables: a struct
 * per case, one parameterised test, and a description that becomes part of the test's name.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvalen::app {
namespace {

// Two empty sections, so a test sees only the values that it sets itself. The result is
// dereferenced directly, which requires this text to parse.
Config minimal() { return *parse_config("[agent]\n[display]\n"); }

TEST(SettingsTest, CommandLineOverridesTheDisplayAndBroker) {
  Args args;
  args.rabbitmq_url = "amqp://cli";
  args.tier = "a";
  // Zero is a real value here and has to come through the merge; it must not be taken for an
  // option that wasn't given.
  args.lines = 0;
  args.standard = true;
  args.status = true;
  Config config = minimal();
  // The file asks for the opposite of the standard option, so the result shows which of the two
  // wins.
  config.display.display_mode = display::DisplayMode::Compact;
  config.rabbitmq.failover_urls = {"amqp://second"};
  Settings s = effective_settings(args, config);
  EXPECT_EQ(s.config.rabbitmq.url, "amqp://cli");
  // The override replaces the first node only.
  EXPECT_EQ(s.config.rabbitmq.failover_urls, std::vector<std::string>{"amqp://second"});
  EXPECT_EQ(s.config.display.min_tier, "a");
  EXPECT_EQ(s.config.display.display_lines, 0u);
  EXPECT_EQ(s.config.display.display_mode, display::DisplayMode::Standard);
  EXPECT_TRUE(s.config.display.show_status);
}

// Precedence differs by key. Both sides set all four values: the file's protocol and QUIC URL
// survive, while the WebSocket URL and the API key come from the command line. Swapping either
// pair would change which server a user with both ends up on.
TEST(SettingsTest, FileWinsForProtocolAndQuicUrlButNotForWebSocketAndKey) {
  Args args;
  args.protocol = "quic";
  args.quic_url = "quic://cli:1";
  args.websocket_url = "wss://cli/p";
  args.api_key = "cli-key";
  Config config = minimal();
  config.connection.protocol = "ws";
  config.connection.quic_url = "quic://file:2";
  config.connection.websocket_url = "wss://file/p";
  config.connection.api_key = "file-key";
  Settings s = effective_settings(args, config);
  EXPECT_EQ(s.protocol, "ws");
  EXPECT_EQ(s.quic_url, "quic://file:2");
  // The winning key is appended to the winning URL, starting a query with '?' because the URL has
  // none.
  EXPECT_EQ(s.websocket_url, "wss://cli/p?api_key=cli-key");
  EXPECT_EQ(s.api_key, "cli-key");
  // The source follows the merged protocol, "ws" from the file, not the "quic" given on the
  // command line.
  EXPECT_EQ(s.source(), SourceKind::WebSocket);
}

TEST(SettingsTest, SymbolsAndTypesOptionsReplaceTheFilesFilter) {
  Config config;
  config.filter.symbols = {"FILE"};
  config.filter.types = {AlertType::LodBreak};
  config.filter.min_price = 2.0;
  Args args;
  // With neither option given, the filter must equal the file's in every key.
  Settings kept = effective_settings(args, config);
  EXPECT_EQ(kept.config.filter, config.filter);

  // The file lists FILE and LodBreak, and neither may remain: an option replaces its list and
  // doesn't add to it.
  args.symbols = std::vector<std::string>{"CLI"};
  args.types = std::vector<AlertType>{AlertType::Squeeze};
  Settings s = effective_settings(args, config);
  EXPECT_EQ(s.config.filter.symbols, (std::vector<std::string>{"CLI"}));
  EXPECT_EQ(s.config.filter.types, (std::vector<AlertType>{AlertType::Squeeze}));
  // The other keys stay the file's.
  EXPECT_EQ(s.config.filter.min_price, 2.0);
}

TEST(SettingsTest, LogFileOptionWinsOverTheFile) {
  Args args;
  Config config = minimal();
  // With no path on either side the result stays empty, so logging to a file isn't switched on by
  // default.
  EXPECT_FALSE(effective_settings(args, config).log_file);
  config.log.log_file = "/file.log";
  EXPECT_EQ(effective_settings(args, config).log_file, "/file.log");
  args.log_file = "/option.log";
  EXPECT_EQ(effective_settings(args, config).log_file, "/option.log");
}

struct SourceCase {
  const char* description;
  const char* protocol;
  // Empty means that the option wasn't given, which differs from a URL given as an empty string.
  std::optional<std::string> websocket_url;
  SourceKind expected;
};

class SourceChoice : public testing::TestWithParam<SourceCase> {};

// The protocol "quic" decides alone. With any other protocol a WebSocket URL selects WebSocket,
// and without one the broker is used. The match is exact: "QUIC" in capitals counts as another
// protocol, so its case ends at WebSocket because a URL is present.
TEST_P(SourceChoice, FollowsProtocolThenWebSocketUrl) {
  Args args;
  args.protocol = GetParam().protocol;
  args.websocket_url = GetParam().websocket_url;
  EXPECT_EQ(effective_settings(args, minimal()).source(), GetParam().expected);
}

// The last argument turns each description into a test name, so descriptions must be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceChoice,
    testing::Values(SourceCase{"QuicWinsOverWebSocketUrl", "quic", "wss://h/p", SourceKind::Quic},
                    SourceCase{"WsWithUrl", "ws", "wss://h/p", SourceKind::WebSocket},
                    SourceCase{"WsWithoutUrlIsBroker", "ws", std::nullopt, SourceKind::Broker},
                    SourceCase{"OtherProtocolWithUrl", "QUIC", "ws://h/p", SourceKind::WebSocket},
                    SourceCase{"OtherProtocolNoUrl", "tcp", std::nullopt, SourceKind::Broker}),
    [](const auto& info) { return info.param.description; });

TEST(SettingsTest, KeyJoinsAnExistingQueryAndIsNeverShown) {
  Args args;
  args.websocket_url = "wss://h/p?x=1";
  args.api_key = "k";
  Settings s = effective_settings(args, minimal());
  EXPECT_EQ(s.websocket_url, "wss://h/p?x=1&api_key=k");
  // With a key the line drops the whole query, x=1 included, and says only that there is
  // authentication. The second argument is the broker's URL, which plays no part for a WebSocket
  // source.
  EXPECT_EQ(connection_line(s, ""), "Connection: WebSocket (wss://h/p (with auth))");
}

TEST(SettingsTest, EmptyKeyIsNotAppendedButStillMarksAuth) {
  Args args;
  args.websocket_url = "wss://h/p";
  // A key that is present but empty: the URL gets no api_key parameter, while the line still
  // reports authentication because it asks whether a key was given, not what it holds.
  args.api_key = "";
  Settings s = effective_settings(args, minimal());
  EXPECT_EQ(s.websocket_url, "wss://h/p");
  EXPECT_EQ(connection_line(s, ""), "Connection: WebSocket (wss://h/p (with auth))");
}

TEST(SettingsTest, ConnectionLines) {
  Args args;
  // Without a key the query stays visible, unlike in the cases above.
  args.websocket_url = "ws://h/p?x=1";
  EXPECT_EQ(connection_line(effective_settings(args, minimal()), ""),
            "Connection: WebSocket (ws://h/p?x=1)");

  Args quic;
  quic.protocol = "quic";
  quic.quic_url = "quic://h:4433";
  EXPECT_EQ(connection_line(effective_settings(quic, minimal()), ""),
            "Connection: QUIC (quic://h:4433)");
  // For QUIC the note about authentication follows the closing bracket, while for WebSocket it
  // stands inside it. The key itself appears in neither.
  quic.api_key = "secret";
  EXPECT_EQ(connection_line(effective_settings(quic, minimal()), ""),
            "Connection: QUIC (quic://h:4433) (with auth)");

  // The broker's address is shown just as the caller passes it, so the caller has to mask the
  // password beforehand.
  EXPECT_EQ(connection_line(effective_settings(Args{}, minimal()), "amqp://u:****@h/"),
            "Connection: RabbitMQ (amqp://u:****@h/)");
}

struct SecretLineCase {
  std::string description;
  std::string protocol;
  std::string url;
  std::optional<std::string> api_key;
  std::string line;
};

class SecretLineTest : public testing::TestWithParam<SecretLineCase> {};

TEST_P(SecretLineTest, ShowsNoPasswordOrKey) {
  const SecretLineCase& c = GetParam();
  Args args;
  args.protocol = c.protocol;
  // The same url field feeds one of two options, since each protocol reads its own.
  if (c.protocol == "quic") {
    args.quic_url = c.url;
  } else {
    args.websocket_url = c.url;
  }
  args.api_key = c.api_key;
  EXPECT_EQ(connection_line(effective_settings(args, minimal()), ""), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SecretLineTest,
    testing::Values(SecretLineCase{"WsPassword", "ws", "ws://u:pw@h/p", std::nullopt,
                                   "Connection: WebSocket (ws://u:****@h/p)"},
                    // Cut before the first '?' only once the password is masked.
                    SecretLineCase{"WssQuestionMarkInPasswordWithKey", "ws", "wss://u:p?w@h/p?x=1",
                                   "k", "Connection: WebSocket (wss://u:****@h/p (with auth))"},
                    SecretLineCase{"WssKeyWrittenIntoTheUrl", "ws", "wss://h/p?x=1&api_key=k&y=2",
                                   std::nullopt,
                                   "Connection: WebSocket (wss://h/p?x=1&api_key=****&y=2)"},
                    SecretLineCase{"QuicPassword", "quic", "quic://u:p/w@h:4433", "k",
                                   "Connection: QUIC (quic://u:****@h:4433) (with auth)"}),
    [](const auto& info) { return info.param.description; });

struct FailoverLineCase {
  const char* description;
  std::vector<std::string> failover_urls;
  const char* expected;
};

class FailoverLine : public testing::TestWithParam<FailoverLineCase> {};

// The further nodes are counted, never shown: their passwords stay off the banner.
TEST_P(FailoverLine, CountsTheFurtherNodes) {
  Config config = minimal();
  config.rabbitmq.failover_urls = GetParam().failover_urls;
  EXPECT_EQ(connection_line(effective_settings(Args{}, config), "amqp://u:****@h/"),
            GetParam().expected);
}

// The number counts only the additional nodes, so three failover URLs give +3 and none gives no
// suffix at all. The single-node case has a password in its URL to show that nothing of it reaches
// the line.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailoverLine,
    testing::Values(FailoverLineCase{"None", {}, "Connection: RabbitMQ (amqp://u:****@h/)"},
                    FailoverLineCase{"One",
                                     {"amqp://u:secret@h2/"},
                                     "Connection: RabbitMQ (amqp://u:****@h/ (+1 failover))"},
                    FailoverLineCase{"Three",
                                     {"amqp://h2", "amqp://h3", "amqp://h4"},
                                     "Connection: RabbitMQ (amqp://u:****@h/ (+3 failover))"}),
    [](const auto& info) { return info.param.description; });

struct SearchCase {
  const char* description;
  std::optional<std::string> named;  // --config or VANTRELLE_CONFIG
  const char* xdg_config_home;       // nullptr: unset
  const char* home;
  std::set<std::string> present;  // the files that exist
  std::string expected;           // the file loaded
  // True only when no file was named and none of the places had one; the path then still holds the
  // first place.
  bool found_none = false;
};

class ConfigSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(ConfigSearch, LoadsTheNamedFileElseTheFirstFound) {
  const SearchCase& c = GetParam();
  Args args;
  if (c.named) {
    args.config = *c.named;
    // The flag, not the text, records that a file was named, so an empty name still counts as a
    // choice.
    args.config_named = true;
  }
  const auto search_path = config_search_path(c.xdg_config_home, c.home);
  std::vector<std::string> asked;
  // Records each path asked about and answers from the case's set. A named file has to be accepted
  // without a single question, which the check on asked below confirms.
  const ConfigChoice choice = choose_config(args, search_path, [&](const std::string& path) {
    asked.push_back(path);
    return c.present.contains(path);
  });
  EXPECT_EQ(choice.path, c.expected);
  EXPECT_EQ(choice.found_none, c.found_none);
  if (c.named) {
    EXPECT_TRUE(asked.empty());
  }
}

// These paths match the "/x" and "/home/u" directories used throughout the table.
const std::string kXdgFile = "/x/orvalen/orvalen.toml";
const std::string kHomeFile = "/home/u/.config/orvalen/orvalen.toml";
const std::string kEtcFile = "/etc/orvalen/orvalen.toml";

// The order is the current directory, the user's directory, then /etc. XDG_CONFIG_HOME replaces
// ~/.config instead of preceding it: with "/x" set and only the home and /etc files present, /etc
// is loaded. An empty or relative value counts as unset, so "x" falls back to ~/.config even
// though x/orvalen/orvalen.toml exists. When nothing is found, the first place is returned so that
// loading it reports the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigSearch,
    testing::Values(
        SearchCase{"CurrentDirectoryFirst",
                   std::nullopt,
                   "/x",
                   "/home/u",
                   {"orvalen.toml", kXdgFile, kEtcFile},
                   "orvalen.toml"},
        SearchCase{"ThenXdgConfigHome",
                   std::nullopt,
                   "/x",
                   "/home/u",
                   {kXdgFile, kHomeFile, kEtcFile},
                   kXdgFile},
        SearchCase{"XdgConfigHomeReplacesHomeConfig",
                   std::nullopt,
                   "/x",
                   "/home/u",
                   {kHomeFile, kEtcFile},
                   kEtcFile},
        SearchCase{
            "HomeConfigWithoutXdg", std::nullopt, nullptr, "/home/u", {kHomeFile}, kHomeFile},
        SearchCase{"EmptyXdgMeansHomeConfig", std::nullopt, "", "/home/u", {kHomeFile}, kHomeFile},
        SearchCase{"RelativeXdgIsIgnored",
                   std::nullopt,
                   "x",
                   "/home/u",
                   {"x/orvalen/orvalen.toml", kHomeFile},
                   kHomeFile},
        SearchCase{"ThenEtc", std::nullopt, nullptr, "/home/u", {kEtcFile}, kEtcFile},
        SearchCase{
            "NoHomeSkipsTheUsersDirectory", std::nullopt, nullptr, nullptr, {kEtcFile}, kEtcFile},
        SearchCase{"NoneFoundLoadsTheFirstPlaceToReportIt",
                   std::nullopt,
                   "/x",
                   "/home/u",
                   {},
                   "orvalen.toml",
                   true},
        SearchCase{"NamedFileIsNotSearchedFor",
                   "/srv/mine.toml",
                   "/x",
                   "/home/u",
                   {"orvalen.toml", kXdgFile},
                   "/srv/mine.toml"},
        SearchCase{"NamedButMissingIsStillTheOneLoaded",
                   "/srv/absent.toml",
                   "/x",
                   "/home/u",
                   {kEtcFile},
                   "/srv/absent.toml"},
        SearchCase{"NamedEmptyIsStillNamed", "", "/x", "/home/u", {"orvalen.toml"}, ""}),
    [](const auto& info) { return info.param.description; });

// The suggested destination is the user's own directory from the same search path, so a copied
// file will be found on the next start. The mkdir line is there because that directory may not
// exist yet.
TEST(ConfigSearchHelp, ListsWhereItLookedAndHowToStart) {
  EXPECT_EQ(config_not_found_help(config_search_path(nullptr, "/home/u")),
            "No configuration file found; looked for:\n"
            "    ./orvalen.toml\n"
            "    /home/u/.config/orvalen/orvalen.toml\n"
            "    /etc/orvalen/orvalen.toml\n"
            "To start, copy the example and fill in its connection:\n"
            "    mkdir -p /home/u/.config/orvalen\n"
            "    cp /usr/share/doc/orvalen/orvalen.toml /home/u/.config/orvalen/orvalen.toml\n"
            "or name a file with --config FILE (or VANTRELLE_CONFIG).\n");
}

// Without a home there are only two places to list, and the copy goes to the current directory,
// which needs no mkdir.
TEST(ConfigSearchHelp, WithoutAHomeSuggestsTheCurrentDirectory) {
  EXPECT_EQ(config_not_found_help(config_search_path(nullptr, nullptr)),
            "No configuration file found; looked for:\n"
            "    ./orvalen.toml\n"
            "    /etc/orvalen/orvalen.toml\n"
            "To start, copy the example and fill in its connection:\n"
            "    cp /usr/share/doc/orvalen/orvalen.toml orvalen.toml\n"
            "or name a file with --config FILE (or VANTRELLE_CONFIG).\n");
}

struct MissingCase {
  const char* description;
  const char* file;  // the configuration's text
  Args args;
  // Both fields hold the whole message expected, and nullopt where there is nothing to report.
  std::optional<std::string> missing;         // before the source starts
  std::optional<std::string> missing_broker;  // after a broker start failed
};

class MissingConnection : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingConnection, NamesTheSettingToFillIn) {
  const MissingCase& c = GetParam();
  auto config = parse_config(c.file);
  ASSERT_TRUE(config) << config.error();
  Args args = c.args;
  // The messages quote this path, so it is set on a copy of the case's arguments, whichever
  // options the case uses.
  args.config = "/etc/orvalen/orvalen.toml";
  Settings s = effective_settings(args, *config);
  // Both questions are put to the same settings, so each case also shows which of the two has to
  // stay silent.
  EXPECT_EQ(missing_connection(args, s), c.missing);
  EXPECT_EQ(missing_broker_url(args, s), c.missing_broker);
}

Args with_websocket_url(std::string url) {
  Args args;
  args.websocket_url = std::move(url);
  return args;
}
Args with_broker_url(std::string url) {
  Args args;
  args.rabbitmq_url = std::move(url);
  return args;
}
// Sets the protocol as well, because a QUIC URL alone doesn't select QUIC.
Args with_quic(std::string url) {
  Args args;
  args.protocol = "quic";
  args.quic_url = std::move(url);
  return args;
}

// Used both when nothing is configured and when the file's broker URL is empty: either way the
// user still has to choose a kind of connection, so the text offers both.
const std::string kNoConnection =
    "No connection is configured in /etc/orvalen/orvalen.toml: fill in websocket_url in "
    "[connection] (a WebSocket alert service) or url in [rabbitmq] (a RabbitMQ broker), or pass "
    "--websocket-url or --rabbitmq-url";
const std::string kEmptyWebSocketUrl =
    "websocket_url in [connection] of /etc/orvalen/orvalen.toml is empty: fill in the WebSocket "
    "alert service's URL (wss://host/api/ws/alerts), or pass --websocket-url";

// The wording depends on where the empty value came from. One from the file names the section and
// the path; one from an option names the option and its environment variable. A WebSocket URL that
// is present but empty still selects WebSocket, so it is reported before the start, even when an
// API key is set. With nothing configured only the broker check speaks, because the broker is the
// fallback source and is tried first.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingConnection,
    testing::Values(
        MissingCase{"WebSocketUrlInTheFile",
                    "[agent]\n[connection]\nwebsocket_url = \"wss://h/p\"\n[display]\n",
                    {},
                    std::nullopt,
                    std::nullopt},
        MissingCase{"EmptyWebSocketUrlInTheFile",
                    "[agent]\n[connection]\nwebsocket_url = \"\"\n[display]\n",
                    {},
                    kEmptyWebSocketUrl,
                    std::nullopt},
        MissingCase{"EmptyWebSocketUrlWithAKey",
                    "[agent]\n[connection]\nwebsocket_url = \"\"\napi_key = \"k\"\n[display]\n",
                    {},
                    kEmptyWebSocketUrl,
                    std::nullopt},
        MissingCase{"OptionFillsTheFilesEmptyWebSocketUrl",
                    "[agent]\n[connection]\nwebsocket_url = \"\"\n[display]\n",
                    with_websocket_url("ws://h/p"), std::nullopt, std::nullopt},
        MissingCase{"EmptyWebSocketOption", "[agent]\n[display]\n", with_websocket_url(""),
                    "the WebSocket URL given by --websocket-url or WEBSOCKET_URL is empty",
                    std::nullopt},
        MissingCase{"EmptyQuicUrlInTheFile",
                    "[agent]\n[connection]\nprotocol = \"quic\"\nquic_url = \"\"\n[display]\n",
                    {},
                    "quic_url in [connection] of /etc/orvalen/orvalen.toml is empty: fill in the "
                    "QUIC alert service's URL (quic://host:4433)",
                    std::nullopt},
        MissingCase{"EmptyQuicOption", "[agent]\n[display]\n", with_quic(""),
                    "the QUIC URL given by --quic-url or QUIC_URL is empty", std::nullopt},
        MissingCase{"DefaultQuicUrl", "[agent]\n[display]\n", with_quic(kDefaultQuicUrl),
                    std::nullopt, std::nullopt},
        MissingCase{"NothingConfigured", "[agent]\n[display]\n", {}, std::nullopt, kNoConnection},
        MissingCase{"EmptyBrokerUrlInTheFile",
                    "[agent]\n[rabbitmq]\nurl = \"\"\n[display]\n",
                    {},
                    std::nullopt,
                    kNoConnection},
        MissingCase{"EmptyBrokerOption", "[agent]\n[display]\n", with_broker_url(""), std::nullopt,
                    "the broker URL given by --rabbitmq-url or RABBITMQ_URL is empty"},
        MissingCase{"BrokerUrl",
                    "[agent]\n[rabbitmq]\nurl = \"amqp://h\"\n[display]\n",
                    {},
                    std::nullopt,
                    std::nullopt}),
    [](const auto& info) { return info.param.description; });

}  // namespace
}  // namespace orvalen::app

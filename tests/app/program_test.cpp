// The real binary, run as a user runs it: in a pseudo-terminal against a WebSocket
// alert service on loopback, or without a terminal for its start-up errors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quic_service/quic_alert_service.h"
#include "support/piped_process.h"
#include "support/pty_process.h"
#include "support/quic_test_support.h"
#include "support/scratch_dir.h"
#include "types/url_query.h"
#include "ws_service/ws_service.h"

namespace orvalen {
namespace {

using namespace std::chrono_literals;
using testing_support::PtyProcess;

const std::string kBinary = std::string(ORVALEN_BINARY_DIR) + "/orvalen";

// The figures agree with each other: 4.25 is 0.15 above the 4.10 level in the details, and 0.15 /
// 4.10 is 3.66 percent.
constexpr const char* kAlert = R"({"type":"Alert","data":{
  "timestamp":"2025-03-14T13:05:09Z","symbol":"ZVTK","alert_type":"hod_break",
  "alert_type_code":"H","alert_type_display":"HOD Break","price":4.25,"move_amount":0.15,
  "move_percent":3.66,"volume":1520000,"volume_display":"1.5M","volume_ratio":4.2,
  "tier":"B","tier_display":"B","details":"Lvl: $4.10","recommendation":"TAKE",
  "confidence_score":0.8,"reasoning":["fresh high"]}})";

// Carries the same symbol as kAlert so that it belongs to that row; its keyword is the text the
// compact test waits for.
constexpr const char* kNews = R"({"type":"NewsContext","data":{"symbol":"ZVTK",
  "timestamp":"2025-03-14T13:06:00Z","has_breaking_news":true,"articles":[{"provider":"wire",
  "article_id":"n1","headline":"Zvtk wins contract","article_time":"2025-03-14T13:05:30Z",
  "matched_keywords":["contract"]}],"lookback_minutes":60,"keywords":["contract"]}})";

// A status of -1 means the program did not exit normally, for example because a signal killed it.
struct Captured {
  int status = -1;
  std::string out, err;
};

// Runs the binary with no terminal at all (a new session, standard input from
// /dev/null) and collects what it prints.
Captured run_without_terminal(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  testing_support::PipedProcess program(argv, /*new_session=*/true);
  EXPECT_TRUE(program.started());
  Captured c;
  c.status = program.finish(0, 30s);
  c.out = program.out();
  c.err = program.err();
  return c;
}

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    config_ = (dir_ / "orvalen.toml").string();
    std::ofstream(config_)
        << "[agent]\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n";
  }
  void TearDown() override {
    work_.reset();
    ioc_.stop();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // A WebSocket alert service that sends |first_message| to each new connection.
  std::string start_service(std::string first_message) {
    feed::WsServiceConfig config;
    // Called on the io thread for each new connection. The message is captured by value because
    // start_service has returned by then.
    config.on_open = [this, first_message](feed::WsServiceConnection& connection) {
      connections_.fetch_add(1);
      if (!first_message.empty()) connection.send_text(first_message);
    };
    auto service = feed::WsService::start(ioc_.get_executor(), std::move(config));
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has one to
    // return.
    EXPECT_TRUE(service) << (service ? "" : service.error());
    service_ = std::move(service).value();
    io_thread_ = std::thread([this] { ioc_.run(); });
    return service_->url("/api/ws/alerts");
  }

  testing_support::ScratchDir scratch_ = testing_support::ScratchDir::for_test("program");
  std::filesystem::path dir_ = scratch_.path();
  std::string config_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(ioc_);
  std::thread io_thread_;
  std::unique_ptr<feed::WsService> service_;
  std::atomic<int> connections_{0};
};

TEST_F(ProgramTest, CompactModeDrawsRowsAndTheirNews) {
  feed::WsServiceConfig config;
  // The alert goes first, so the row is already there when its news arrives.
  config.on_open = [](feed::WsServiceConnection& connection) {
    connection.send_text(kAlert);
    connection.send_text(kNews);
  };
  auto service = feed::WsService::start(ioc_.get_executor(), std::move(config));
  ASSERT_TRUE(service) << service.error();
  service_ = std::move(service).value();
  io_thread_ = std::thread([this] { ioc_.run(); });
  // Opening the stream truncates the file from SetUp, so this text replaces it whole. It must
  // happen before the program starts.
  std::ofstream(config_) << "[agent]\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n"
                            "display_mode = \"compact\"\n";

  PtyProcess program(
      {kBinary, "--config", config_, "--websocket-url", service_->url("/api/ws/alerts")});
  // The compact line shows the news keywords.
  ASSERT_TRUE(program.wait_for("--------\x1b[0m contract ", 10s)) << program.output();
  EXPECT_TRUE(program.wait_for(" - 1 alerts (compact) - ", 5s)) << program.output();
  // Without show_status the footer goes straight on to the version.
  EXPECT_TRUE(program.wait_for(" - 1 alerts (compact) - v", 5s)) << program.output();
  // Leaving by the key and expecting status 0 also shows that the program was still responding
  // after the drawing checks.
  program.write("q");
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
}

TEST_F(ProgramTest, QuicServiceRowsAreDrawnAfterAuthentication) {
  // Certificates made for this test; the program is told to trust their authority through
  // tls_ca_file below.
  auto pki = test::make_test_pki();
  feed::QuicServiceConfig config;
  config.certificate_pem = pki->server_cert_pem;
  config.private_key_pem = pki->server_key_pem;
  // The same key is written to the config file below; a program that sent another one would not
  // get the alert.
  config.expected_api_key = "quic-k3y";
  auto started = feed::QuicAlertService::start(ioc_.get_executor(), config);
  ASSERT_TRUE(started) << started.error();
  std::shared_ptr<feed::QuicAlertService> service = *started;
  // Hands the alert to each accepted session. co_spawn keeps the lambda for as long as the
  // coroutine lives, and with it the captured pointer that keeps the service alive.
  boost::asio::co_spawn(
      ioc_,
      [service]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto session = co_await service->next_session();
          // A null session ends the loop.
          if (!session) co_return;
          // Only an accepted session is sent anything, so the symbol appearing on screen shows
          // that authentication succeeded.
          if (session->accepted()) session->send_message(kAlert);
        }
      },
      boost::asio::detached);
  io_thread_ = std::thread([this] { ioc_.run(); });

  std::ofstream(config_)
      << "[agent]\n[connection]\nprotocol = \"quic\"\nquic_url = \"quic://127.0.0.1:"
      << service->port() << "\"\napi_key = \"quic-k3y\"\ntls_ca_file = \"" << pki->ca_file.string()
      << "\"\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n";
  // No URL or key is given on the command line: protocol, address, key and authority all come from
  // the file.
  PtyProcess program({kBinary, "--config", config_});
  ASSERT_TRUE(program.wait_for("ZVTK", 15s)) << program.output();
  // The key must not turn up anywhere in the output, the start-up banner included.
  EXPECT_EQ(program.output().find("quic-k3y"), std::string::npos);
  program.write("q");
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
  EXPECT_NE(program.output().find("Orvalen stopped"), std::string::npos);
  // Posted so that stop() runs on the io thread, where the service does its work, and not on the
  // test's thread.
  boost::asio::post(ioc_, [service] { service->stop(); });
}

// The footer's connection state, as the program draws it with --status.
std::string state(const std::string& colour, const std::string& text) {
  // The codes on both sides make the match exact. The colour directly before the text keeps "down
  // 1s" from matching inside "down 11s", and the reset directly after it keeps "live" from
  // matching "live, quiet 1s".
  return "\x1b[0m" + colour + text + "\x1b[0m\x1b[2m - v";
}
// Codes 92, 93 and 91 are bright green, yellow and red.
const std::string kGreen = "\x1b[92m";
const std::string kYellow = "\x1b[93m";
const std::string kRed = "\x1b[91m";

TEST_F(ProgramTest, StatusGoesLiveDownCountingAndLiveAgainWithTheService) {
  std::string url = start_service("");
  PtyProcess program({kBinary, "--config", config_, "--websocket-url", url, "--status"});
  ASSERT_TRUE(program.wait_for(state(kGreen, "live"), 10s)) << program.output();

  std::uint16_t port = service_->port();
  service_.reset();  // stops listening and drops the connection
  std::size_t lost = program.output().size();
  ASSERT_TRUE(program.wait_for(state(kRed, "down 0s: connection ended"), 5s, lost))
      << program.output();
  EXPECT_TRUE(program.wait_for(state(kRed, "down 1s: connection ended"), 5s, lost))
      << program.output();
  EXPECT_TRUE(program.wait_for(state(kRed, "down 2s: connection ended"), 5s, lost))
      << program.output();

  // Back on the same port; the old listener closes on the service's own thread.
  feed::WsServiceConfig same_port;
  same_port.port = port;
  auto back = feed::WsService::start(ioc_.get_executor(), same_port);
  for (int i = 0; i < 50 && !back; ++i) {
    std::this_thread::sleep_for(100ms);
    back = feed::WsService::start(ioc_.get_executor(), same_port);
  }
  ASSERT_TRUE(back) << (back ? "" : back.error());
  service_ = std::move(back).value();
  std::size_t restarted = program.output().size();
  // The source retries 5 seconds after each failure.
  EXPECT_TRUE(program.wait_for(state(kGreen, "live"), 15s, restarted)) << program.output();
  program.write("q");
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
}

TEST_F(ProgramTest, StatusIsConnectingWhileTheServiceHasNotAnswered) {
  // Listening but never answering: the connection is made, the upgrade never is.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
  // below reads back the port it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  // The kernel completes incoming connections for a listening socket by itself, so the client
  // connects although accept is never called.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/ws/alerts";

  PtyProcess program({kBinary, "--config", config_, "--websocket-url", url, "--status"});
  EXPECT_TRUE(program.wait_for(state(kYellow, "connecting"), 10s)) << program.output();
  program.write("q");
  // Quitting has to work while the upgrade is still pending, so the listener is closed only after
  // the program has ended.
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
  ::close(listener);
}

TEST_F(ProgramTest, StatusTurnsQuietWhenNothingArrivesAndLiveOnAPing) {
  std::string url = start_service("");
  // Here the footer state is switched on by the file and not by --status, and one second of
  // silence is enough to count as quiet.
  std::ofstream(config_) << "[agent]\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n"
                            "show_status = true\nquiet_after_s = 1\n";
  PtyProcess program({kBinary, "--config", config_, "--websocket-url", url});
  // The green state comes first because the connection has only just opened; with no message sent,
  // it turns yellow a second later.
  ASSERT_TRUE(program.wait_for(state(kGreen, "live"), 10s)) << program.output();
  ASSERT_TRUE(program.wait_for(state(kYellow, "live, quiet 1s"), 5s)) << program.output();
  EXPECT_TRUE(program.wait_for(state(kYellow, "live, quiet 2s"), 5s)) << program.output();

  // A ping is not shown anywhere, but it is something heard.
  service_->broadcast_text(std::string(feed::kAppPing));
  // The search starts here because the green "live" from the start is still in the output.
  std::size_t pinged = program.output().size();
  EXPECT_TRUE(program.wait_for(state(kGreen, "live"), 5s, pinged)) << program.output();
  program.write("q");
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
}

TEST_F(ProgramTest, StatusFollowsTheQuicServiceDownAndBack) {
  auto pki = test::make_test_pki();
  feed::QuicServiceConfig config;
  config.certificate_pem = pki->server_cert_pem;
  config.private_key_pem = pki->server_key_pem;
  auto started = feed::QuicAlertService::start(ioc_.get_executor(), config);
  ASSERT_TRUE(started) << started.error();
  std::shared_ptr<feed::QuicAlertService> service = *started;
  io_thread_ = std::thread([this] { ioc_.run(); });

  std::ofstream(config_)
      << "[agent]\n[connection]\nprotocol = \"quic\"\nquic_url = \"quic://127.0.0.1:"
      << service->port() << "\"\ntls_ca_file = \"" << pki->ca_file.string()
      << "\"\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n";
  PtyProcess program({kBinary, "--config", config_, "--status"});
  ASSERT_TRUE(program.wait_for(state(kGreen, "live"), 15s)) << program.output();

  config.listen.port(service->port());
  boost::asio::post(ioc_, [service] { service->stop(); });
  std::size_t lost = program.output().size();
  ASSERT_TRUE(program.wait_for(state(kRed, "down 0s: closed by peer"), 10s, lost))
      << program.output();
  EXPECT_TRUE(program.wait_for(state(kRed, "down 1s: closed by peer"), 5s, lost))
      << program.output();

  auto back = feed::QuicAlertService::start(ioc_.get_executor(), config);
  for (int i = 0; i < 50 && !back; ++i) {
    std::this_thread::sleep_for(100ms);
    back = feed::QuicAlertService::start(ioc_.get_executor(), config);
  }
  ASSERT_TRUE(back) << (back ? "" : back.error());
  std::size_t restarted = program.output().size();
  EXPECT_TRUE(program.wait_for(state(kGreen, "live"), 15s, restarted)) << program.output();
  program.write("q");
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
  boost::asio::post(ioc_, [service = *back] { service->stop(); });
}

TEST_F(ProgramTest, MissingConfigReportsTheChainAndPrintsNothing) {
  // The path is inside the fresh test directory and nothing creates it, so reading it fails with
  // error 2, "No such file or directory".
  Captured c = run_without_terminal({"--config", (dir_ / "absent.toml").string()});
  EXPECT_EQ(c.status, 1);
  // Loading the config comes before the banner, so a failure there leaves standard output empty.
  EXPECT_EQ(c.out, "");
  std::string path = (dir_ / "absent.toml").string();
  EXPECT_EQ(c.err, "Error: Failed to load config from " + path +
                       "\n\nCaused by:\n    0: Failed to read config: " + path +
                       "\n    1: No such file or directory (os error 2)\n");
}

// The example as shipped: stops before connecting and says what to fill in, with no
// warning about its keys.
TEST_F(ProgramTest, TheExampleConfigurationNamesTheSettingToFillIn) {
  const std::string example = std::string(ORVALEN_SOURCE_DIR) + "/orvalen.toml";
  Captured c = run_without_terminal({"--config", example});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "Starting Orvalen\nConfig: " + example + "\nConnection: WebSocket ()\n\n");
  EXPECT_EQ(c.err, "Error: websocket_url in [connection] of " + example +
                       " is empty: fill in the WebSocket alert service's URL "
                       "(wss://host/api/ws/alerts), or pass --websocket-url\n");
}

TEST_F(ProgramTest, AnEmptyBrokerUrlIsNamedAfterTheBrokersError) {
  Captured c = run_without_terminal({"--config", config_});
  EXPECT_EQ(c.status, 1);
  const std::string hint = "\n\nNo connection is configured in " + config_ +
                           ": fill in websocket_url in [connection] (a WebSocket alert service) "
                           "or url in [rabbitmq] (a RabbitMQ broker), or pass --websocket-url or "
                           "--rabbitmq-url\n";
  ASSERT_GE(c.err.size(), hint.size());
  EXPECT_EQ(c.err.substr(c.err.size() - hint.size()), hint) << c.err;
}

TEST_F(ProgramTest, UnknownKeysAreNamedOnStandardErrorAndInTheLog) {
  const std::string key = "colour_scheme";
  const std::string log_file = (dir_ / "orvalen.log").string();
  std::ofstream(config_) << "[agent]\n[dispaly]\n[display]\naudio_alerts = false\n"
                            "display_line = 10\n"
                         << key << " = 1\n";
  Captured c = run_without_terminal(
      {"--config", config_, "--websocket-url", "ws://127.0.0.1:9/x", "--log-file", log_file});
  EXPECT_EQ(c.status, 1);  // no terminal
  const std::string warnings =
      "warning: unknown section [dispaly] (ignored; did you mean [display]?)\n"
      "warning: unknown key display_line in [display] (ignored; did you mean display_lines?)\n"
      "warning: unknown key " +
      key + " in [display] (ignored)\n";
  EXPECT_EQ(c.err.rfind(warnings + "Error: Failed to enable raw mode", 0), 0u) << c.err;
  EXPECT_EQ(c.out.rfind("Starting Orvalen\n", 0), 0u) << c.out;

  std::ifstream log(log_file);
  std::vector<std::string> found;
  for (std::string line; std::getline(log, line);) {
    if (line.find("Config: unknown") != std::string::npos) found.push_back(line);
  }
  ASSERT_EQ(found.size(), 3u);
  for (const std::string& line : found) EXPECT_NE(line.find("WARN"), std::string::npos) << line;
  EXPECT_NE(found[2].find("Config: unknown key colour_scheme in [display] (ignored)"),
            std::string::npos)
      << found[2];
}

struct SearchRunCase {
  const char* description;
  std::vector<std::string> files;  // under the test's directory: cwd/, xdg/, home/
  bool with_xdg;                   // XDG_CONFIG_HOME set to xdg/
  std::string expected_config;     // the banner's Config line, {dir} for the directory
};

class ConfigSearchRun : public ProgramTest, public testing::WithParamInterface<SearchRunCase> {};

// The real binary started in a directory of its own, with its own HOME and
// XDG_CONFIG_HOME and no VANTRELLE_CONFIG.
TEST_P(ConfigSearchRun, BannerNamesTheFileFound) {
  const SearchRunCase& c = GetParam();
  std::filesystem::create_directories(dir_ / "cwd");
  std::filesystem::create_directories(dir_ / "home");
  for (const std::string& file : c.files) {
    std::filesystem::create_directories((dir_ / file).parent_path());
    std::ofstream(dir_ / file) << "[agent]\n[display]\naudio_alerts = false\n";
  }
  std::vector<std::string> argv{
      "/usr/bin/env",     "-C", (dir_ / "cwd").string(), "-u",
      "VANTRELLE_CONFIG", "-u", "XDG_CONFIG_HOME",       "HOME=" + (dir_ / "home").string()};
  if (c.with_xdg) argv.push_back("XDG_CONFIG_HOME=" + (dir_ / "xdg").string());
  argv.insert(argv.end(), {kBinary, "--websocket-url", start_service("")});
  PtyProcess program(argv);
  std::string expected = c.expected_config;
  if (auto at = expected.find("{dir}"); at != std::string::npos) {
    expected.replace(at, 5, dir_.string());
  }
  ASSERT_TRUE(program.wait_for("Config: " + expected + "\r\n", 10s)) << program.output();
  ASSERT_TRUE(program.wait_for("alerts (standard)", 10s)) << program.output();
  program.write("q");
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigSearchRun,
    testing::Values(SearchRunCase{"CurrentDirectory",
                                  {"cwd/orvalen.toml", "xdg/orvalen/orvalen.toml"},
                                  true,
                                  "orvalen.toml"},
                    SearchRunCase{"XdgConfigHome",
                                  {"xdg/orvalen/orvalen.toml", "home/.config/orvalen/orvalen.toml"},
                                  true,
                                  "{dir}/xdg/orvalen/orvalen.toml"},
                    SearchRunCase{"HomeConfig",
                                  {"home/.config/orvalen/orvalen.toml"},
                                  false,
                                  "{dir}/home/.config/orvalen/orvalen.toml"}),
    [](const auto& info) { return info.param.description; });

TEST_F(ProgramTest, NoConfigurationAnywhereListsWhereItLookedAndHowToStart) {
  if (std::filesystem::exists("/etc/orvalen/orvalen.toml")) {
    GTEST_SKIP() << "this machine has /etc/orvalen/orvalen.toml";
  }
  std::filesystem::create_directories(dir_ / "cwd");
  const std::string home = (dir_ / "home").string();
  PtyProcess program({"/usr/bin/env", "-C", (dir_ / "cwd").string(), "-u", "VANTRELLE_CONFIG", "-u",
                      "XDG_CONFIG_HOME", "HOME=" + home, kBinary});
  EXPECT_EQ(program.wait_exit(10s), 1) << program.output();
  std::string text = program.output();
  for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
    text.erase(at, 1);
  }
  EXPECT_EQ(text,
            "Error: Failed to load config from orvalen.toml\n\nCaused by:\n"
            "    0: Failed to read config: orvalen.toml\n"
            "    1: No such file or directory (os error 2)\n\n"
            "No configuration file found; looked for:\n"
            "    ./orvalen.toml\n"
            "    " +
                home +
                "/.config/orvalen/orvalen.toml\n"
                "    /etc/orvalen/orvalen.toml\n"
                "To start, copy the example and fill in its connection:\n"
                "    mkdir -p " +
                home +
                "/.config/orvalen\n"
                "    cp /usr/share/doc/orvalen/orvalen.toml " +
                home +
                "/.config/orvalen/orvalen.toml\n"
                "or name a file with --config FILE (or VANTRELLE_CONFIG).\n");
}

TEST_F(ProgramTest, WithoutATerminalRawModeFailsAfterTheLegend) {
  // Nothing is started for this URL. The program fails on the terminal before a connection could
  // matter, and the banner shows the URL just as given.
  Captured c = run_without_terminal({"--config", config_, "--websocket-url", "ws://127.0.0.1:9/x"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out.rfind("Starting Orvalen\nConfig: " + config_ +
                            "\nConnection: WebSocket (ws://127.0.0.1:9/x)\n\n",
                        0),
            0u)
      << c.out;
  EXPECT_NE(c.out.find("Quality Tiers:"), std::string::npos);
  // Only the start is compared, which leaves the system's own wording of the cause open.
  EXPECT_EQ(c.err.rfind("Error: Failed to enable raw mode\n\nCaused by:\n    ", 0), 0u) << c.err;
}

TEST_F(ProgramTest, BrokerFallbackWithoutUrlFailsToCreateTheConsumer) {
  // With no protocol and no WebSocket URL configured, the program falls back to RabbitMQ. Its URL
  // is empty too, hence the empty brackets in the banner.
  Captured c = run_without_terminal({"--config", config_});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("Connection: RabbitMQ ()\n"), std::string::npos) << c.out;
  EXPECT_EQ(c.err.rfind("Error: Failed to create alert consumer\n\nCaused by:\n    0: Failed to "
                        "create RabbitMQ pool\n    1: RabbitMQ error: Failed to connect: ",
                        0),
            0u)
      << c.err;
}

TEST_F(ProgramTest, DrawsAlertsAndQuitsOnQRestoringTheTerminal) {
  std::string url = start_service(kAlert);
  PtyProcess program({kBinary, "--config", config_, "--websocket-url", url, "--api-key", "k3y"});
  ASSERT_TRUE(program.started());
  // The settings are read through the master end of the pseudo-terminal, which shares them with
  // the program's end. This copy must predate raw mode to be worth comparing with at the end.
  termios before{};
  ASSERT_EQ(::tcgetattr(program.master(), &before), 0);
  ASSERT_TRUE(program.wait_for("ZVTK", 10s)) << program.output();
  EXPECT_NE(program.output().find("Connection: WebSocket (" + url + " (with auth))"),
            std::string::npos);
  // The key was given on the command line, yet neither the banner nor the display may repeat it.
  EXPECT_EQ(program.output().find("k3y"), std::string::npos);
  EXPECT_TRUE(program.wait_for(" - 1 alerts (standard) - ", 5s));

  program.write("q");
  ASSERT_EQ(program.wait_exit(10s), 0) << program.output();
  EXPECT_NE(program.output().find("Orvalen stopped"), std::string::npos);
  termios after{};
  ASSERT_EQ(::tcgetattr(program.master(), &after), 0);
  // Line editing and echo are checked by name as well: comparing with the earlier copy alone would
  // also pass if both had been taken in raw mode.
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

struct SecretUrlCase {
  const char* description;
  std::vector<std::string> args;
  const char* line;
  std::vector<std::string> secrets;
};

class SecretUrls : public ProgramTest, public testing::WithParamInterface<SecretUrlCase> {};

// The banner and the error report, as another user of a shared screen would see them.
TEST_P(SecretUrls, BannerAndErrorShowNoSecret) {
  std::vector<std::string> args{"--config", config_};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  Captured c = run_without_terminal(args);
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find(std::string("\n") + GetParam().line + "\n"), std::string::npos) << c.out;
  for (const auto& secret : GetParam().secrets) {
    EXPECT_EQ(c.out.find(secret), std::string::npos) << c.out;
    EXPECT_EQ(c.err.find(secret), std::string::npos) << c.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SecretUrls,
    testing::Values(SecretUrlCase{"BrokerPasswordWithSlash",
                                  {"--rabbitmq-url", "amqp://u:se/cr?et@127.0.0.1:9/vh"},
                                  "Connection: RabbitMQ (amqp://u:****@127.0.0.1:9/vh)",
                                  {"se/cr", "cr?et"}},
                    SecretUrlCase{"BrokerPasswordWithAtSign",
                                  {"--rabbitmq-url", "amqps://u:se@cr#et@127.0.0.1:9/"},
                                  "Connection: RabbitMQ (amqps://u:****@127.0.0.1:9/)",
                                  {"se@cr", "cr#et"}},
                    SecretUrlCase{"WebSocketPasswordAndKeyInTheUrl",
                                  {"--websocket-url", "ws://u:se/cr@127.0.0.1:9/x?api_key=k3y"},
                                  "Connection: WebSocket (ws://u:****@127.0.0.1:9/x?api_key=****)",
                                  {"se/cr", "k3y"}},
                    SecretUrlCase{
                        "QuicPassword",
                        {"--protocol", "quic", "--quic-url", "quic://u:se?cr@127.0.0.1:9"},
                        "Connection: QUIC (quic://u:****@127.0.0.1:9)",
                        {"se?cr"}}),
    [](const auto& info) { return std::string(info.param.description); });

// One key sequence to pass over and one that must quit; the description becomes part of the test's
// name.
struct KeyCase {
  const char* description;
  const char* ignored;  // sent first; must not quit
  const char* quit;
};

class QuitKeys : public ProgramTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(QuitKeys, QuitOnlyOnQuitKeys) {
  std::string url = start_service("");
  PtyProcess program({kBinary, "--config", config_, "--websocket-url", url});
  ASSERT_TRUE(program.wait_for("alerts (standard)", 10s)) << program.output();
  program.write(GetParam().ignored);
  // Marked after the write, so the footers already on screen don't count as a sign of life.
  std::size_t mark = program.output().size();
  // Still drawing after the ignored keys: a later footer appears.
  ASSERT_TRUE(program.wait_for("alerts (standard)", 5s, mark));
  program.write(GetParam().quit);
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
  EXPECT_NE(program.output().find("Orvalen stopped"), std::string::npos);
}

// In raw mode Ctrl+C arrives as the byte 3 and not as a signal. The ignored arrow keys and Alt+X
// begin with the same escape byte as a lone Esc, so the program has to look at what follows it
// before it decides to quit.
INSTANTIATE_TEST_SUITE_P(Keys, QuitKeys,
                         testing::Values(KeyCase{"CtrlC", "x", "\x03"},
                                         KeyCase{"UpperQ", "\x1b[A", "Q"},
                                         KeyCase{"LoneEsc", "\x1b[B", "\x1b"},
                                         KeyCase{"AltQ",
                                                 "\x1b"
                                                 "x",
                                                 "\x1bq"}),
                         [](const auto& info) { return info.param.description; });

TEST_F(ProgramTest, InterruptFromOutsideStopsThroughTheSource) {
  std::string url = start_service("");
  PtyProcess program({kBinary, "--config", config_, "--websocket-url", url});
  // The signal comes from outside the terminal, so this stop does not pass through the key reader
  // at all.
  ASSERT_TRUE(program.wait_for("alerts (standard)", 10s)) << program.output();
  ::kill(program.pid(), SIGINT);
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
  EXPECT_NE(program.output().find("Orvalen stopped"), std::string::npos);
}

// The terminal's reader stops (a hung ssh session): it takes nothing more, and every
// write to it would wait. The program still stops on SIGTERM, within a deadline, and
// leaves the terminal's mode as it found it; the bytes it could not write are dropped,
// and what puts the screen right still reaches the reader once it reads again.
TEST_F(ProgramTest, AStoppedReaderHoldsNeitherTheProgramNorItsStop) {
  std::string url = start_service("");
  PtyProcess program({kBinary, "--config", config_, "--websocket-url", url});
  termios before{};
  ASSERT_EQ(::tcgetattr(program.master(), &before), 0);
  ASSERT_TRUE(program.wait_for("alerts (standard)", 10s)) << program.output();

  // From here on nobody reads the terminal, and alerts keep coming.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    while (feeding.load()) {
      service_->broadcast_text(kAlert);
      std::this_thread::sleep_for(2ms);
    }
  });
  // The terminal is full once its other end would block a writer.
  int probe = ::open(::ptsname(program.master()), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  auto full_by = std::chrono::steady_clock::now() + 10s;
  bool full = false;
  while (!full && std::chrono::steady_clock::now() < full_by) {
    pollfd p{probe, POLLOUT, 0};
    full = ::poll(&p, 1, 0) == 0;
    if (!full) std::this_thread::sleep_for(10ms);
  }
  ::close(probe);
  ASSERT_TRUE(full) << "the terminal never filled up";

  ::kill(program.pid(), SIGTERM);
  // Waited for without reading a byte: the terminal stays full throughout.
  auto stop_by = std::chrono::steady_clock::now() + 3s;
  siginfo_t info{};
  bool exited = false;
  while (!exited && std::chrono::steady_clock::now() < stop_by) {
    info.si_pid = 0;
    exited = ::waitid(P_PID, static_cast<id_t>(program.pid()), &info,
                      WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == program.pid();
    if (!exited) std::this_thread::sleep_for(10ms);
  }
  feeding = false;
  feeder.join();
  ASSERT_TRUE(exited) << "still running 3 s after SIGTERM with its terminal full";
  termios after{};
  ASSERT_EQ(::tcgetattr(program.master(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_TRUE(after.c_lflag & ICANON);

  std::size_t mark = program.output().size();
  EXPECT_EQ(program.wait_exit(5s), 0);
  EXPECT_TRUE(program.wait_for("Orvalen stopped", 5s, mark)) << program.output().substr(mark);
}

// Pairs a signal with the kind of ending expected of it.
struct SignalCase {
  const char* description;
  int signal;
  bool farewell;  // an orderly stop (status 0), else a crash (a sanitizer may report it first)
};

class Signals : public ProgramTest, public testing::WithParamInterface<SignalCase> {};

// Every way a signal can end the program leaves the terminal as it found it: a stop
// request ends it in order, a crash restores the settings before it dies.
TEST_P(Signals, EndTheProgramWithTheTerminalRestored) {
  std::string url = start_service("");
  PtyProcess program({kBinary, "--config", config_, "--websocket-url", url});
  termios before{};
  ASSERT_EQ(::tcgetattr(program.master(), &before), 0);
  ASSERT_TRUE(program.wait_for("alerts (standard)", 10s)) << program.output();
  termios raw{};
  ASSERT_EQ(::tcgetattr(program.master(), &raw), 0);
  ASSERT_FALSE(raw.c_lflag & ICANON);

  ::kill(program.pid(), GetParam().signal);
  auto status = program.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << program.output();
  if (GetParam().farewell) {
    EXPECT_EQ(*status, 0) << program.output();
  } else {
    EXPECT_NE(*status, 0) << program.output();
  }
  EXPECT_EQ(program.output().find("Orvalen stopped") != std::string::npos, GetParam().farewell);
  termios after{};
  ASSERT_EQ(::tcgetattr(program.master(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  // Cooked again: lines and echo, as a shell needs them.
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
}

// SIGQUIT and SIGHUP count as requests to stop, like SIGTERM; the other five are what a crash
// raises, sent here from outside.
INSTANTIATE_TEST_SUITE_P(
    Stops, Signals,
    testing::Values(SignalCase{"Terminate", SIGTERM, true}, SignalCase{"HangUp", SIGHUP, true},
                    SignalCase{"Quit", SIGQUIT, true}, SignalCase{"Segfault", SIGSEGV, false},
                    SignalCase{"BusError", SIGBUS, false},
                    SignalCase{"FloatingPoint", SIGFPE, false},
                    SignalCase{"Illegal", SIGILL, false}, SignalCase{"Abort", SIGABRT, false}),
    [](const auto& info) { return info.param.description; });

// A loopback port nothing listens on: bound to find a free one, then closed.
std::uint16_t closed_port(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// What fails, and the reason the footer gives for it.
enum class Failure { WrongKey, WrongPath, RefusedPort, QuicRefusedPort, QuicUntrustedCertificate };

struct ReasonCase {
  const char* name;
  Failure failure;
  const char* reason;
};

void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class FooterReason : public ProgramTest, public testing::WithParamInterface<ReasonCase> {};

TEST_P(FooterReason, ComesWithTheFirstDownState) {
  const ReasonCase& c = GetParam();
  std::vector<std::string> argv{kBinary, "--config", config_, "--status"};
  std::shared_ptr<feed::QuicAlertService> quic;
  std::unique_ptr<test::TestPki> pki;
  switch (c.failure) {
    case Failure::WrongKey:
    case Failure::WrongPath: {
      feed::WsServiceConfig config;
      config.path = "/api/ws/alerts";
      config.api_key = "right";
      auto service = feed::WsService::start(ioc_.get_executor(), std::move(config));
      ASSERT_TRUE(service) << service.error();
      service_ = std::move(service).value();
      io_thread_ = std::thread([this] { ioc_.run(); });
      const bool wrong_key = c.failure == Failure::WrongKey;
      argv.insert(argv.end(), {"--websocket-url",
                               service_->url(wrong_key ? "/api/ws/alerts" : "/api/ws/elsewhere"),
                               "--api-key", wrong_key ? "wrong" : "right"});
      break;
    }
    case Failure::RefusedPort:
      argv.insert(argv.end(),
                  {"--websocket-url", "ws://127.0.0.1:" + std::to_string(closed_port(SOCK_STREAM)) +
                                          "/api/ws/alerts"});
      break;
    case Failure::QuicRefusedPort:
    case Failure::QuicUntrustedCertificate: {
      std::uint16_t port = 0;
      if (c.failure == Failure::QuicRefusedPort) {
        port = closed_port(SOCK_DGRAM);
      } else {
        pki = test::make_test_pki();
        feed::QuicServiceConfig config;
        config.certificate_pem = pki->server_cert_pem;
        config.private_key_pem = pki->server_key_pem;
        auto started = feed::QuicAlertService::start(ioc_.get_executor(), config);
        ASSERT_TRUE(started) << started.error();
        quic = *started;
        port = quic->port();
        io_thread_ = std::thread([this] { ioc_.run(); });
      }
      // No tls_ca_file: the test CA is not trusted.
      std::ofstream(config_) << "[agent]\n[connection]\nprotocol = \"quic\"\n"
                                "quic_url = \"quic://127.0.0.1:"
                             << port
                             << "\"\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n";
      break;
    }
  }

  PtyProcess program(argv);
  // The state and its reason change together, on the tick after the failure.
  ASSERT_TRUE(program.wait_for(state(kRed, std::string("down 0s: ") + c.reason), 10s))
      << program.output();
  EXPECT_EQ(program.output().find(state(kRed, "down 0s")), std::string::npos) << program.output();
  program.write("q");
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
  if (quic) boost::asio::post(ioc_, [quic] { quic->stop(); });
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FooterReason,
    testing::Values(ReasonCase{"WrongKey", Failure::WrongKey, "HTTP 401 Unauthorized"},
                    ReasonCase{"WrongPath", Failure::WrongPath, "HTTP 404 Not Found"},
                    ReasonCase{"RefusedPort", Failure::RefusedPort, "connection refused"},
                    ReasonCase{"QuicRefusedPort", Failure::QuicRefusedPort, "connection refused"},
                    ReasonCase{"QuicUntrustedCertificate", Failure::QuicUntrustedCertificate,
                               "certificate not trusted"}),
    [](const auto& info) { return std::string(info.param.name); });

// An API key with characters that mean something in a URL, and the URL it is added to.
struct ReservedKeyCase {
  const char* name;
  std::string key;
  std::string path;
};

void PrintTo(const ReservedKeyCase& c, std::ostream* os) { *os << c.name; }

class ApiKeys : public ProgramTest, public testing::WithParamInterface<ReservedKeyCase> {};

TEST_P(ApiKeys, ReachTheServiceIntact) {
  const ReservedKeyCase& c = GetParam();
  feed::WsServiceConfig config;
  config.path = "/api/ws/alerts";
  config.api_key = c.key;  // anything else gets HTTP 401
  auto service = feed::WsService::start(ioc_.get_executor(), std::move(config));
  ASSERT_TRUE(service) << service.error();
  service_ = std::move(service).value();
  io_thread_ = std::thread([this] { ioc_.run(); });

  PtyProcess program(
      {kBinary, "--config", config_, "--status", "--websocket-url", service_->url(c.path)},
      {"API_KEY=" + c.key});
  ASSERT_TRUE(program.wait_for(state(kGreen, "live"), 10s)) << program.output();
  auto connection = service_->wait_for_connection(5s);
  ASSERT_TRUE(connection);
  EXPECT_EQ(query_parameter(connection->request().target, "api_key"), c.key);
  program.write("q");
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ApiKeys,
    testing::Values(ReservedKeyCase{"Ampersand", "k&admin=1", "/api/ws/alerts"},
                    ReservedKeyCase{"Hash", "k#1", "/api/ws/alerts"},
                    ReservedKeyCase{"Percent", "k%41%", "/api/ws/alerts"},
                    ReservedKeyCase{"Plus", "k+1", "/api/ws/alerts"},
                    ReservedKeyCase{"Space", "k 1", "/api/ws/alerts"},
                    ReservedKeyCase{"AllOfThem", "&#%+ =?/", "/api/ws/alerts?x=1"},
                    ReservedKeyCase{"UrlWithAFragment", "k3y", "/api/ws/alerts#top"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvalen

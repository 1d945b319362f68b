/*
 * Drives the WebSocket service over plain TCP sockets, so that the raw status line and headers can
 * be compared. Running keeps the service on its own thread while the test thread makes blocking
 * connects and reads through response_head. The tests cover the checks made before an upgrade, the
 * refusal of connections after a stop, and the error for an unusable certificate.
 */
#include "ws_service/ws_service.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <thread>

namespace orvalen::feed {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The service on a thread of its own.
class Running {
 public:
  // The work guard keeps run() from returning while there is nothing to do, so the thread can
  // start before the service exists.
  explicit Running(WsServiceConfig config)
      : guard_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {
    auto started = WsService::start(ioc_.get_executor(), std::move(config));
    if (!started) throw std::runtime_error(started.error());
    service_ = std::move(started).value();
  }
  // The service goes first, while its loop still runs. stop() then makes run() return even with
  // handlers pending, and the join must come before the io_context is destroyed.
  ~Running() {
    service_.reset();
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }
  WsService* operator->() { return service_.get(); }

 private:
  // Declared first because the guard and the thread use it, and members are initialised in this
  // order. It is also destroyed last.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::unique_ptr<WsService> service_;
};

// The RFC 6455 example key; its accept value is s3pPLMBiTxaQ9kYGzzhZRbK+xOo=.
std::string upgrade_request(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Sends an upgrade request and returns the response head.
std::string response_head(tcp::socket& socket, std::uint16_t port, const std::string& target) {
  // These calls block and throw on an error. read_until may read past the blank line, so the
  // result can hold bytes that follow the head.
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(upgrade_request(target)));
  std::string response;
  asio::read_until(socket, asio::dynamic_buffer(response), "\r\n\r\n");
  return response;
}

struct HandshakeCase {
  std::string description;
  std::string target;
  // The HTTP status to refuse with, or nullopt to leave the decision to the path and key checks.
  std::optional<unsigned> refuse;
  std::string status;
};

class Handshakes : public testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshakes, AreCheckedBeforeTheUpgrade) {
  const HandshakeCase& c = GetParam();
  WsServiceConfig config;
  config.path = "/api/ws/alerts";
  config.api_key = "k";
  Running service(config);
  // Set before the client connects, so that it applies to this handshake.
  service->refuse_handshakes(c.refuse);
  asio::io_context ioc;
  tcp::socket socket(ioc);
  const std::string head = response_head(socket, service->port(), c.target);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status);
  if (c.status.starts_with("HTTP/1.1 101")) {
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    // The service runs on another thread, so the test waits up to 10 s for the connection to show
    // up.
    auto connection = service->wait_for_connection(10s);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->request().target, c.target);
  } else {
    EXPECT_TRUE(service->connections().empty());
  }
}

// The key may follow other query parameters. "kk" starts with the right key "k" and is still
// refused, so the whole value counts. WrongPath and Refused carry the right key, which shows that
// it does not override a 404 or the forced 503.
INSTANTIATE_TEST_SUITE_P(Requests, Handshakes,
                         testing::Values(HandshakeCase{"Accepted", "/api/ws/alerts?x=1&api_key=k",
                                                       std::nullopt,
                                                       "HTTP/1.1 101 Switching Protocols"},
                                         HandshakeCase{"WrongKey", "/api/ws/alerts?api_key=kk",
                                                       std::nullopt, "HTTP/1.1 401 Unauthorized"},
                                         HandshakeCase{"NoKey", "/api/ws/alerts", std::nullopt,
                                                       "HTTP/1.1 401 Unauthorized"},
                                         HandshakeCase{"WrongPath", "/api/ws?api_key=k",
                                                       std::nullopt, "HTTP/1.1 404 Not Found"},
                                         HandshakeCase{"Refused", "/api/ws/alerts?api_key=k", 503,
                                                       "HTTP/1.1 503 Service Unavailable"}),
                         [](const auto& info) { return info.param.description; });

TEST(WsServiceStop, RefusesLaterConnections) {
  Running service(WsServiceConfig{});
  const auto port = service->port();
  ASSERT_NE(port, 0);
  service->stop();
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  // The listener closes on the service's thread: retry until it is gone. A connect that
  // meets the listener while it closes is reset rather than refused.
  for (int i = 0; i < 1000; ++i) {
    // Each attempt needs a fresh socket; connect() opens a closed one again.
    socket.close();
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec == asio::error::connection_refused) break;
    std::this_thread::sleep_for(1ms);
  }
  // Also fails when all 1000 attempts ended some other way, since ec keeps the last result.
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(WsServiceStart, ReportsABadKey) {
  WsServiceConfig config;
  config.tls = TlsIdentity{"not a certificate", "not a key"};
  asio::io_context ioc;
  // The io_context is never run, so the identity has to be checked inside start() itself.
  auto started = WsService::start(ioc.get_executor(), config);
  ASSERT_FALSE(started);
  // Only the prefix is compared; the text after it may vary.
  EXPECT_TRUE(started.error().starts_with("Failed to load the service certificate: "))
      << started.error();
}

}  // namespace
}  // namespace orvalen::feed

// The QUIC alert source against an independent QUIC implementation: the
// alert_service.mjs peer on @matrixai/quic (quiche), run by node.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "messages/server_message.h"
#include "quic_consumer/quic_consumer.h"
#include "support/quic_test_support.h"
#include "types/log_target.h"

extern char** environ;

namespace orvalen::core {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const std::filesystem::path kPeerDir =
    std::filesystem::path(ORVALEN_SOURCE_DIR) / "tools/orvalen-core/tests/quic_interop";

// The node peer, its stdout read one JSON report at a time.
class NodePeer {
 public:
  // Starts node with its stdout on a pipe. The actions run in the child in the order added: the
  // write end becomes stdout, the child's copy of the read end is closed, and stdin reads
  // /dev/null.
  NodePeer(asio::io_context& ioc, const test::TestPki& pki) : out_(ioc) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string script = (kPeerDir / "alert_service.mjs").string();
    const std::string cert = pki.server_cert_file.string();
    const std::string key = pki.server_key_file.string();
    // Holds pointers into script, cert and key, which must live until the spawn call returns; the
    // closing nullptr ends the list.
    std::vector<char*> argv{const_cast<char*>("node"),      const_cast<char*>(script.c_str()),
                            const_cast<char*>("0"),         const_cast<char*>(cert.c_str()),
                            const_cast<char*>(key.c_str()), nullptr};
    // The error number is the return value, not errno, hence strerror(rv) below.
    int rv = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or the pipe would never report EOF when node
    // exits.
    close(fds[1]);
    if (rv != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start node: " + std::string(strerror(rv)));
    }
    out_.assign(fds[0]);
  }

  ~NodePeer() {
    // Reached only after a successful spawn, since a throwing constructor runs no destructor, so
    // pid_ is a real child; waitpid() then reaps it.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // The next report whose "event" is |event|; fields as text. Empty on EOF or after 20 s.
  asio::awaitable<std::map<std::string, std::string>> next(std::string event) {
    // One deadline for the whole call: skipped lines do not extend it.
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(20));
    for (;;) {
      // The first operation to finish cancels the other. as_tuple turns errors into values, so EOF
      // ends in the empty map instead of an exception.
      auto got = co_await (
          asio::async_read_until(out_, buffer_, '\n', asio::as_tuple(asio::use_awaitable)) ||
          limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (got.index() == 1) co_return std::map<std::string, std::string>{};
      auto [ec, n] = std::get<0>(got);
      if (ec) co_return std::map<std::string, std::string>{};
      // n counts up to and including the newline, which the -1 drops. The buffer may already hold
      // later lines, so only n bytes are consumed and the rest serve the next read.
      std::string line(asio::buffers_begin(buffer_.data()),
                       asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(n) - 1);
      buffer_.consume(n);
      if (!line.starts_with("{")) continue;  // the library's own log lines
      auto fields = parse(line);
      // Reports with another event name are dropped for good, so callers must ask for events in
      // the order the peer writes them.
      if (fields["event"] == event) co_return fields;
    }
  }

 private:
  static std::map<std::string, std::string> parse(const std::string& line) {
    std::map<std::string, std::string> fields;
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    // A line that does not parse as an object gives an empty map, which next() then skips because
    // its event is empty.
    if (parser.parse(line).get(object) != simdjson::SUCCESS) return fields;
    for (auto [key, value] : object) {
      std::string_view text;
      if (value.get(text) == simdjson::SUCCESS) {
        fields[std::string(key)] = std::string(text);
      } else {
        // Numbers and booleans keep their JSON spelling, so a true can be compared with the text
        // "true".
        fields[std::string(key)] = simdjson::minify(value);
      }
    }
    return fields;
  }

  pid_t pid_ = -1;
  asio::posix::stream_descriptor out_;
  asio::streambuf buffer_;
};

std::string kind(const std::optional<ConsumerEvent>& event) {
  if (!event) return "<none>";
  if (auto* row = std::get_if<event::Row>(&*event)) return "Row:" + row->row.symbol;
  if (auto* news = std::get_if<event::News>(&*event)) return "News:" + news->news.symbol;
  if (std::holds_alternative<event::Connected>(*event)) return "Connected";
  if (std::holds_alternative<event::Disconnected>(*event)) return "Disconnected";
  return "other";
}

TEST(QuicInteropTest, SourceTalksToAnIndependentQuicService) {
  ASSERT_TRUE(std::filesystem::exists(kPeerDir / "node_modules/@matrixai/quic"))
      << "The peer's npm packages are missing: run `npm ci` in " << kPeerDir.string();
  // The source's log goes to stderr, to explain a failure.
  install_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr)});
  auto pki = test::make_test_pki();
  asio::io_context ioc;
  NodePeer peer(ioc, *pki);
  ShutdownSender shutdown;
  auto [sender, receiver] = make_alert_channel();
  bool source_done = false;

  test::run_coroutine(ioc, [&]() -> asio::awaitable<void> {
    auto listening = co_await peer.next("listening");
    EXPECT_FALSE(listening.empty()) << "node peer did not start";
    // ASSERT_* would expand to a plain return, which a coroutine does not allow; hence EXPECT and
    // co_return.
    if (listening.empty()) co_return;

    QuicSourceSettings settings;
    settings.url = "quic://127.0.0.1:" + listening["port"];
    settings.api_key = "interop-key";
    settings.tls_ca_file = pki->ca_file.string();
    asio::co_spawn(asio::make_strand(ioc),
                   run_quic_consumer(settings, std::move(sender), ShutdownReceiver(shutdown)),
                   [&](std::exception_ptr) { source_done = true; });

    auto auth = co_await peer.next("auth");
    // The peer reports the line without its newline, so it is added back before comparing.
    EXPECT_EQ(auth["line"] + "\n", quic_auth_message("interop-key"));
    std::vector<std::string> events;
    for (int i = 0; i < 4; ++i) {
      // A fresh limit for each event: a missing one becomes a <timeout> entry and a readable
      // mismatch rather than a hang.
      asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(20));
      auto got =
          co_await (receiver.receive() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      events.push_back(got.index() == 0 ? kind(std::get<0>(got)) : "<timeout>");
    }
    EXPECT_EQ(events,
              (std::vector<std::string>{"Connected", "Row:ABCD", "News:WXYZ", "Disconnected"}));
    auto pong = co_await peer.next("pong");
    EXPECT_EQ(pong["line"], "{\"action\":\"pong\"}");

    // Sent only after the pong report, so the peer has seen the whole exchange before the
    // connection closes.
    shutdown.send(true);
    auto closed = co_await peer.next("closed");
    EXPECT_EQ(closed["isApp"], "true");
    EXPECT_EQ(closed["code"], "0");
    EXPECT_EQ(closed["reason"], "shutdown");
    // The channel must end with no further event, and the source's completion handler must have
    // run by then.
    auto end = co_await receiver.receive();
    EXPECT_FALSE(end.has_value());
    EXPECT_TRUE(source_done);
  }());
  install_log_sinks({});
}

}  // namespace
}  // namespace orvalen::core

// Baseline WebSocket reader: connects to URL with the program's own WebSocket client,
// takes COUNT text messages and only decodes each one with the program's decoder (the
// display row included), on one thread, with nothing handed on, logged or drawn.
//
// Usage: ws_decode_reader [--read-only] URL COUNT
//
// With --read-only it decodes nothing: what is left is the client's and the kernel's
// share, and how fast the feed sends.
//
// Prints "ready" once connected, then "count=<n> first_ns=<t> last_ns=<t> cpu_ns=<t>
// sys_ns=<t> failed=<n>": the messages decoded, the CLOCK_MONOTONIC times (nanoseconds)
// of the first and the last decode, the process's CPU time from "ready" to the last
// decode and how much of it in the kernel, and the messages that did not decode.
#include <sys/resource.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "messages/server_message.h"
#include "ws_consumer/ws_client.h"
#include "ws_consumer/ws_url.h"

namespace {

namespace asio = boost::asio;
using namespace orvalen::core;

std::int64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t kernel_ns() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::int64_t>(usage.ru_stime.tv_sec) * 1'000'000'000 +
         static_cast<std::int64_t>(usage.ru_stime.tv_usec) * 1000;
}

asio::awaitable<int> read_all(std::string_view address, long expected, bool decode) {
  auto url = parse_ws_url(std::string(address));
  if (!url) {
    std::fprintf(stderr, "ws_decode_reader: %s\n", url.error().c_str());
    co_return 2;
  }
  WsClient client(WsClientOptions{});
  auto opened = co_await client.connect(*url);
  if (!opened) {
    std::fprintf(stderr, "ws_decode_reader: %s\n", opened.error().c_str());
    co_return 1;
  }
  WsConnection connection = std::move(opened).value();
  connection.set_tcp_options();
  std::printf("ready\n");
  std::fflush(stdout);
  const std::int64_t cpu_start = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  const std::int64_t kernel_start = kernel_ns();
  ServerMessageDecoder decoder;
  long count = 0;
  long failed = 0;
  std::int64_t first = 0;
  while (count < expected) {
    const WsReceived received = co_await connection.read();
    if (received.kind == WsReceived::Kind::Binary) continue;
    if (received.kind != WsReceived::Kind::Text) break;
    if (decode && !decoder.decode(received.payload)) ++failed;
    if (++count == 1) first = clock_ns(CLOCK_MONOTONIC);
  }
  const std::int64_t last = clock_ns(CLOCK_MONOTONIC);
  const std::int64_t cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
  const std::int64_t kernel = kernel_ns() - kernel_start;
  std::printf("count=%ld first_ns=%lld last_ns=%lld cpu_ns=%lld sys_ns=%lld failed=%ld\n", count,
              static_cast<long long>(first), static_cast<long long>(last),
              static_cast<long long>(cpu), static_cast<long long>(kernel), failed);
  std::fflush(stdout);
  (void)co_await connection.send_close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool decode = !(argc == 4 && std::string_view(argv[1]) == "--read-only");
  char** args = argv + (decode ? 1 : 2);
  long expected = 0;
  if (argc != (decode ? 3 : 4) ||
      std::from_chars(args[1], args[1] + std::string_view(args[1]).size(), expected).ec !=
          std::errc{}) {
    std::fprintf(stderr, "usage: ws_decode_reader [--read-only] URL COUNT\n");
    return 2;
  }
  asio::io_context ioc(1);
  int status = 1;
  asio::co_spawn(ioc, read_all(args[0], expected, decode),
                 [&](std::exception_ptr failure, int code) { status = failure ? 1 : code; });
  ioc.run();
  return status;
}

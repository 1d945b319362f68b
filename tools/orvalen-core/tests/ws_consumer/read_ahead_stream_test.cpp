#include "ws_consumer/read_ahead_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

namespace orvalen::core {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Pair {
  asio::io_context ioc;
  tcp::socket writer{ioc};
  ReadAheadStream<tcp::socket> reader{ioc};

  Pair() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    reader.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(writer);
  }
};

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  return text;
}

// Reads of every size, smaller and larger than what one read of the socket takes in,
// see the bytes in order, none twice; the end of the stream comes after the last.
TEST(ReadAheadStreamTest, HandsOutEveryByteInOrderThenTheEnd) {
  Pair pair;
  const std::string sent = pattern(3 * ReadAheadStream<tcp::socket>::kCapacity + 123);
  std::thread writer([&] {
    asio::write(pair.writer, asio::buffer(sent));
    pair.writer.shutdown(tcp::socket::shutdown_send);
  });
  auto task = [&]() -> asio::awaitable<std::pair<std::string, boost::system::error_code>> {
    std::string got;
    const std::size_t sizes[] = {1, 7, 1536, 100000};
    for (std::size_t i = 0;; ++i) {
      std::string chunk(sizes[i % 4], '\0');
      auto [ec, n] = co_await pair.reader.async_read_some(asio::buffer(chunk), kTuple);
      if (ec) co_return std::pair{got, ec};
      EXPECT_GT(n, 0u);
      got.append(chunk, 0, n);
    }
  };
  auto done = asio::co_spawn(pair.ioc, task(), asio::use_future);
  pair.ioc.run();
  writer.join();
  auto [got, ec] = done.get();
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

// A burst already waiting is taken in with one read of the socket, whatever the
// size of the reads above.
TEST(ReadAheadStreamTest, TakesInAWaitingBurstWithOneRead) {
  Pair pair;
  const std::string sent = pattern(20000);
  asio::write(pair.writer, asio::buffer(sent));
  auto task = [&]() -> asio::awaitable<std::size_t> {
    std::size_t got = 0;
    std::string chunk(1536, '\0');
    auto [ec, n] = co_await pair.reader.async_read_some(asio::buffer(chunk), kTuple);
    EXPECT_FALSE(ec);
    got += n;
    co_return got + pair.reader.buffered();
  };
  auto done = asio::co_spawn(pair.ioc, task(), asio::use_future);
  pair.ioc.run();
  EXPECT_EQ(done.get(), sent.size());
}

}  // namespace
}  // namespace orvalen::core

// What a stream's send buffer hands to ngtcp2 after writes, acknowledgements and FIN.

#include "quic/stream_buffers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvalen::core::quic {
namespace {

// Drives a SendBuffer through the steps a stream takes and checks which bytes it would offer
// ngtcp2 next. A row queues chunks, may finish, reports bytes as written and acknowledged, queues
// more, and then asks for the unsent pieces with limited room. Order matters: bytes are
// acknowledged only after they were written, and the later chunks show whether offsets survive the
// dropping of acknowledged ones.
struct SendCase {
  std::string description;
  std::vector<std::string> queued;
  bool finish = false;
  std::uint64_t written = 0;  // bytes ngtcp2 already took
  std::optional<std::pair<std::uint64_t, std::uint64_t>> acked;
  std::vector<std::string> queued_later;
  std::size_t room = 16;  // vectors offered
  std::vector<std::string> expected;
  bool expected_fin = false;
};

class SendBufferTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendBufferTest, HandsOverTheUnsentBytes) {
  const auto& c = GetParam();
  SendBuffer buffer;
  for (const auto& bytes : c.queued) buffer.append(bytes);
  if (c.finish) buffer.finish();
  // Moves the send position without the FIN: 3 bytes of "abcd" and "ef" leave "d" and "ef" to
  // send.
  buffer.on_written(c.written, false);
  // The range 0, 3 covers "ab" and half of "cd", so one chunk is only partly acknowledged when
  // "ef" is appended.
  if (c.acked) buffer.on_acked(c.acked->first, c.acked->second);
  for (const auto& bytes : c.queued_later) buffer.append(bytes);

  std::array<ngtcp2_vec, 16> vecs{};
  // With room for 2 of 3 chunks the FIN must be held back, or the stream would end before "ef".
  const auto unsent = buffer.unsent(std::span(vecs).first(c.room));
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < unsent.count; ++i) {
    pieces.emplace_back(reinterpret_cast<const char*>(vecs[i].base), vecs[i].len);
  }
  EXPECT_THAT(pieces, ::testing::ElementsAreArray(c.expected));
  EXPECT_EQ(unsent.fin, c.expected_fin);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendBufferTest,
    ::testing::Values(
        SendCase{"FinGoesWithTheLastPiece", {"ab", "cd"}, true, 0, {}, {}, 16, {"ab", "cd"}, true},
        SendCase{"FinWaitsForPiecesLeftOut",
                 {"ab", "cd", "ef"},
                 true,
                 0,
                 {},
                 {},
                 2,
                 {"ab", "cd"},
                 false},
        SendCase{"FinAloneOnAnEmptyStream", {}, true, 0, {}, {}, 16, {}, true},
        SendCase{"APartlyWrittenChunkResumesWhereItStopped",
                 {"abcd", "ef"},
                 false,
                 3,
                 {},
                 {},
                 16,
                 {"d", "ef"},
                 false},
        SendCase{"AckedChunksGoAndOffsetsStayRight",
                 {"ab", "cd"},
                 false,
                 4,
                 std::pair<std::uint64_t, std::uint64_t>{0, 3},
                 {"ef"},
                 16,
                 {"ef"},
                 false}),
    [](const auto& info) { return info.param.description; });

TEST(SendBufferTest, WrittenOnceEveryByteAndTheFinHaveGone) {
  SendBuffer buffer;
  buffer.append("abc");
  buffer.finish();
  buffer.on_written(3, false);  // the bytes went, the FIN did not fit
  EXPECT_FALSE(buffer.written());
  // No bytes are left, so this call reports the FIN alone; written() needs both.
  buffer.on_written(0, true);
  EXPECT_TRUE(buffer.written());
}

}  // namespace
}  // namespace orvalen::core::quic

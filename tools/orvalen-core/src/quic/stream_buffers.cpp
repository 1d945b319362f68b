/*
 * Holds a stream's bytes between the application and ngtcp2. Received bytes are read from a moving
 * position, while outgoing chunks are found by their stream offsets. For sending, unsent() lends
 * pointers without advancing anything, on_written() then moves the sent mark, and on_acked() frees
 * whole chunks.
 */
#include "quic/stream_buffers.h"

#include <algorithm>
#include <cstring>

namespace orvalen::core::quic {

std::size_t ReceiveBuffer::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(unread_size(), out.size());
  if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
  consume(n);
  return n;
}

void ReceiveBuffer::consume(std::size_t n) {
  // n must not exceed unread_size(), or pos_ passes the end and the unread size wraps around.
  pos_ += n;
  // Rewinding once drained keeps a stream that is read as it arrives from growing.
  if (pos_ == bytes_.size()) {
    bytes_.clear();
    pos_ = 0;
  }
}

void ReceiveBuffer::discard() {
  bytes_ = {};
  pos_ = 0;
}

void SendBuffer::append(std::string bytes) {
  if (bytes.empty()) return;
  queued_ += bytes.size();
  chunks_.push_back(std::move(bytes));
}

SendBuffer::Unsent SendBuffer::unsent(std::span<ngtcp2_vec> vecs) {
  Unsent out;
  std::uint64_t offset = base_;
  for (auto& chunk : chunks_) {
    if (out.count == vecs.size()) break;
    const std::uint64_t end = offset + chunk.size();
    if (end > sent_) {
      // With base_ 100, chunks of 10 and 20 bytes and sent_ 104, the pieces are 6 and 20 bytes.
      const std::uint64_t skip = sent_ > offset ? sent_ - offset : 0;
      vecs[out.count++] =
          ngtcp2_vec{reinterpret_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
    }
    offset = end;
  }
  // FIN rides on the last piece, so only when every unsent byte fits.
  out.fin = fin_ && !fin_sent_ && offset == queued_;
  return out;
}

void SendBuffer::on_written(std::uint64_t accepted, bool fin) {
  sent_ += accepted;
  if (fin && sent_ == queued_) fin_sent_ = true;
}

void SendBuffer::on_acked(std::uint64_t offset, std::uint64_t len) {
  const std::uint64_t acked_end = offset + len;
  // A partly acknowledged chunk stays whole: from base_ 0 with two chunks of 10, an end of 15
  // frees only the first.
  while (!chunks_.empty() && base_ + chunks_.front().size() <= acked_end) {
    base_ += chunks_.front().size();
    chunks_.pop_front();
  }
}

}  // namespace orvalen::core::quic

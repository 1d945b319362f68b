#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What one QUIC stream holds between the application and ngtcp2, either way.
namespace orvalen::core::quic {

// Bytes received on a stream and not yet read.
class ReceiveBuffer {
 public:
  void append(const std::uint8_t* data, std::size_t len) {
    bytes_.insert(bytes_.end(), data, data + len);
  }

  std::string_view unread() const {
    return {reinterpret_cast<const char*>(bytes_.data()) + pos_, bytes_.size() - pos_};
  }
  std::size_t unread_size() const { return bytes_.size() - pos_; }

  // Copies up to out.size() bytes into |out|; returns how many.
  std::size_t read(std::span<std::uint8_t> out);
  void consume(std::size_t n);
  // Forgets everything and gives the memory back.
  void discard();

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Bytes queued on a stream, kept until the peer acknowledges them: ngtcp2 keeps
// pointers into sent data for retransmission, so a chunk never moves once queued.
class SendBuffer {
 public:
  void append(std::string bytes);
  // The stream ends after what is queued.
  void finish() { fin_ = true; }

  struct Unsent {
    std::size_t count = 0;  // vectors filled
    bool fin = false;       // FIN can go with them
  };
  // The bytes not yet handed to ngtcp2, in at most vecs.size() pieces.
  Unsent unsent(std::span<ngtcp2_vec> vecs);
  // ngtcp2 took |accepted| bytes, and the FIN when |fin| was asked and every byte went.
  void on_written(std::uint64_t accepted, bool fin);
  void on_acked(std::uint64_t offset, std::uint64_t len);

  // Nothing left to hand to ngtcp2.
  bool written() const { return sent_ == queued_ && (!fin_ || fin_sent_); }
  std::uint64_t queued() const { return queued_; }
  std::uint64_t sent() const { return sent_; }

 private:
  std::deque<std::string> chunks_;
  std::uint64_t base_ = 0;  // stream offset of chunks_.front()
  std::uint64_t queued_ = 0;
  std::uint64_t sent_ = 0;
  bool fin_ = false;
  bool fin_sent_ = false;
};

}  // namespace orvalen::core::quic

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace orvalen::display {

// Where the display's bytes go.
class Output {
 public:
  virtual ~Output() = default;
  // Writes all of |bytes|; false when the sink failed part-way.
  virtual bool write(std::string_view bytes) = 0;
  // Ends one frame: everything written since the last flush.
  virtual void flush() {}
  // The terminal bell, a frame of its own that a sink which drops frames still sends.
  virtual void bell() {
    write("\a");
    flush();
  }
};

// Writes straight to a file descriptor with write(2), standard output by default.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd = 1) : fd_(fd) {}
  bool write(std::string_view bytes) override;

 private:
  int fd_;
};

// Collects the bytes in memory.
class StringOutput final : public Output {
 public:
  bool write(std::string_view bytes) override {
    text_.append(bytes);
    ++writes_;
    return true;
  }
  void flush() override { ++flushes_; }

  const std::string& text() const { return text_; }
  // Returns the bytes so far and starts afresh.
  std::string take() { return std::exchange(text_, {}); }
  std::size_t writes() const { return writes_; }
  std::size_t flushes() const { return flushes_; }

 private:
  std::string text_;
  std::size_t writes_ = 0;
  std::size_t flushes_ = 0;
};

}  // namespace orvalen::display

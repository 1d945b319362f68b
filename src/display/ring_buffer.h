#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace orvalen::display {

// A double-ended list of fixed capacity over storage allocated once. Adding at the
// front and dropping at the back are constant-time; stored elements never move.
template <class T>
class RingBuffer {
 public:
  // Allocates room for |capacity| elements; throws std::bad_alloc (or
  // std::bad_array_new_length) when that room cannot be had.
  explicit RingBuffer(std::size_t capacity)
      : slots_(capacity == 0 ? nullptr : std::allocator<T>{}.allocate(capacity)),
        capacity_(capacity) {}

  RingBuffer(RingBuffer&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}

  RingBuffer& operator=(RingBuffer&& other) noexcept {
    if (this != &other) {
      release();
      slots_ = std::exchange(other.slots_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  ~RingBuffer() { release(); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // Element |i| counted from the front.
  T& operator[](std::size_t i) { return slots_[slot(i)]; }
  const T& operator[](std::size_t i) const { return slots_[slot(i)]; }

  // Puts |value| at the front. When full the back element goes first, so the list
  // ends up as if it had grown by one and been trimmed; with capacity 0 nothing stays.
  void push_front(T&& value) {
    if (capacity_ == 0) return;
    if (size_ == capacity_) pop_back();
    head_ = head_ == 0 ? capacity_ - 1 : head_ - 1;
    std::construct_at(slots_ + head_, std::move(value));
    ++size_;
  }

  void pop_back() {
    std::destroy_at(slots_ + slot(size_ - 1));
    --size_;
  }

  void clear() {
    while (size_ > 0) pop_back();
  }

 private:
  std::size_t slot(std::size_t i) const {
    std::size_t s = head_ + i;
    return s >= capacity_ ? s - capacity_ : s;
  }

  void release() {
    clear();
    if (slots_ != nullptr) std::allocator<T>{}.deallocate(slots_, capacity_);
    slots_ = nullptr;
  }

  T* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace orvalen::display

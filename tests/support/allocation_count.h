#pragma once

// Counts every allocation of the test program that includes it, so a test can see
// whether a path allocates once warmed up. It replaces the global operator new, so
// include it from exactly one file of a test program, and only where the count is
// wanted: it takes the place of the sanitizer's own checks of new and delete.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace testing_support {

inline std::atomic<std::size_t> allocations{0};
inline std::atomic<std::size_t> allocated_bytes{0};

// Allocations made so far by the whole program.
inline std::size_t allocation_count() { return allocations.load(std::memory_order_relaxed); }

// Bytes asked for by those allocations, freed or not.
inline std::size_t allocated_byte_count() {
  return allocated_bytes.load(std::memory_order_relaxed);
}

}  // namespace testing_support

void* operator new(std::size_t size) {
  testing_support::allocations.fetch_add(1, std::memory_order_relaxed);
  testing_support::allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

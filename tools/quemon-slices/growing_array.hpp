// An array of plain values that only grows, for the delay matcher's rings
// of stores, which a queue of a million packets grows to megabytes. Small
// arrays live on the heap. Large ones have pages of their own, which
// mremap enlarges: the kernel moves the page tables instead of the bytes
// being copied, and the new part takes memory only once written. Copying
// on each doubling had touched twice the memory the ring ended with, and
// fresh memory is much of what a long queue costs.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <new>
#include <type_traits>

template <class T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T>, "values are moved as bytes");

 public:
  GrowingArray() = default;
  GrowingArray(const GrowingArray &) = delete;
  GrowingArray &operator=(const GrowingArray &) = delete;
  GrowingArray(GrowingArray &&other) noexcept : values_(other.values_), bytes_(other.bytes_) {
    other.values_ = nullptr;
    other.bytes_ = 0;
  }
  GrowingArray &operator=(GrowingArray &&other) noexcept {
    if (this != &other) {
      release();
      values_ = other.values_;
      bytes_ = other.bytes_;
      other.values_ = nullptr;
      other.bytes_ = 0;
    }
    return *this;
  }
  ~GrowingArray() { release(); }

  T &operator[](size_t i) { return values_[i]; }
  const T &operator[](size_t i) const { return values_[i]; }
  T *get() const { return values_; }

  /// Room for n values, the present ones kept; n at least the present size.
  void grow(size_t n) {
    const size_t bytes = round_up(n * sizeof(T));
    if (bytes <= bytes_) return;
    void *p;
    if (bytes < kMappedBytes) {
      p = realloc(values_, bytes);
      if (p == nullptr) throw std::bad_alloc();
    } else if (bytes_ >= kMappedBytes) {
      p = mremap(values_, bytes_, bytes, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
    } else {
      p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      if (bytes_ != 0) memcpy(p, values_, bytes_);
      free(values_);
    }
    values_ = static_cast<T *>(p);
    bytes_ = bytes;
  }

 private:
  // From here on pages of its own: a multiple of the page size.
  static constexpr size_t kMappedBytes = size_t{256} << 10;
  static constexpr size_t kPage = 4096;

  static size_t round_up(size_t bytes) {
    return bytes < kMappedBytes ? bytes : (bytes + kPage - 1) & ~(kPage - 1);
  }
  void release() {
    if (bytes_ >= kMappedBytes) {
      munmap(values_, bytes_);
    } else {
      free(values_);
    }
  }

  T *values_ = nullptr;
  size_t bytes_ = 0;
};

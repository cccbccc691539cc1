// An allocator for byte buffers that are filled by read(2) right after
// they grow: resize() leaves the new bytes as the heap gave them instead
// of writing zeros that the read overwrites at once. A megabyte stretch of
// a capture read this way cost a megabyte of memset on the reading thread.
//
// A buffer of a megabyte or more lies on transparent huge pages where the
// kernel has them to give: read(2) copies into it and the walk reads it
// with a 2 MiB page where 512 small ones took a fault and a TLB entry each.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <memory>
#include <new>

/// Buffers of at least this many bytes go on huge pages.
constexpr size_t kHugeBufferBytes = size_t{1} << 20;
constexpr size_t kHugePageBytes = size_t{2} << 20;

template <class T>
struct Unzeroed : std::allocator<T> {
  using value_type = T;  // NOLINT(readability-identifier-naming): the standard allocator name
  Unzeroed() = default;
  template <class U>
  Unzeroed(const Unzeroed<U> &) {}
  template <class U>
  struct rebind {  // NOLINT(readability-identifier-naming): the standard allocator name
    using other = Unzeroed<U>;  // NOLINT(readability-identifier-naming): as above
  };

  T *allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugeBufferBytes) return std::allocator<T>::allocate(n);
    if (n > (SIZE_MAX - kHugePageBytes) / sizeof(T)) throw std::bad_alloc();
    const size_t rounded = (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    void *p = aligned_alloc(kHugePageBytes, rounded);
    if (p == nullptr) throw std::bad_alloc();
    // Only advice: without huge pages the buffer works as any other.
    madvise(p, rounded, MADV_HUGEPAGE);
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t n) {
    if (n * sizeof(T) < kHugeBufferBytes) return std::allocator<T>::deallocate(p, n);
    free(p);
  }

  // An element made without a value is left as it is.
  template <class U>
  void construct(U *p) noexcept {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(static_cast<Args &&>(args)...);
  }
};

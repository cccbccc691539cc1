// An allocator for byte buffers that are filled by read(2) right after
// they grow: resize() leaves the new bytes as the heap gave them instead
// of writing zeros that the read overwrites at once. A megabyte stretch of
// a capture read this way cost a megabyte of memset on the reading thread.
//
// A buffer of a megabyte or more is rounded up to whole huge pages and
// asked to be backed by them: its first read then takes a fault per 2 MiB
// rather than per 4 KiB. Those faults were a tenth of a short capture's
// time on two cores, and on every core, where the threads' faults contend
// in the kernel, the reader took 1 ms for a fresh megabyte instead of 0.2.
#pragma once

#include <stdlib.h>
#include <sys/mman.h>

#include <memory>
#include <new>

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

  static constexpr size_t kHugePage = size_t{2} << 20;

  static constexpr size_t kHugeFrom = size_t{1} << 20;

  T *allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugeFrom) return std::allocator<T>::allocate(n);
    const size_t whole = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void *p = nullptr;
    if (posix_memalign(&p, kHugePage, whole) != 0) throw std::bad_alloc();
    // Only a hint: without transparent huge pages the buffer is as before.
    madvise(p, whole, MADV_HUGEPAGE);
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t n) {
    if (n * sizeof(T) < kHugeFrom) {
      std::allocator<T>::deallocate(p, n);
    } else {
      free(p);
    }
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

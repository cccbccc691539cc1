// Storage for large tables of records whose all-zero bytes are their empty
// state (the slicer's cells): fresh anonymous pages from mmap, which the
// kernel hands out as zeros and backs with memory only once written
// (small tables come zeroed from calloc). A
// stretch of a capture touches a few slices of thousands, so its slicer
// takes memory for those alone. Elements are not constructed one by one:
// resize() leaves the zero bytes as they are, so T must be a record whose
// value-initialised state is all zero bytes.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

template <class T>
struct ZeroPages {
  using value_type = T;  // NOLINT(readability-identifier-naming): the standard allocator name
  ZeroPages() = default;
  template <class U>
  ZeroPages(const ZeroPages<U> &) {}

  // Below this a table comes from calloc: a mapping of its own costs a
  // cross-CPU interrupt when it goes, for every thread of the process.
  static constexpr size_t kMappedBytes = size_t{64} << 10;

  T *allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) {
      void *p = calloc(n, sizeof(T));
      if (p == nullptr) throw std::bad_alloc();
      return static_cast<T *>(p);
    }
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker does not look into pages from mmap: what the
    // elements point to is reachable through them.
    __lsan_register_root_region(p, bytes);
#endif
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) {
      free(p);
      return;
    }
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(p, bytes);
#endif
    munmap(p, bytes);
  }

  // Value-initialising an element writes the zeros it already holds.
  template <class U>
  void construct(U *) noexcept {}
  template <class U, class... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(static_cast<Args &&>(args)...);
  }

  friend bool operator==(const ZeroPages &, const ZeroPages &) {
    return true;
  }
};

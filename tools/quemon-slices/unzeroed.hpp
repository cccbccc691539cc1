// An allocator for byte buffers that are filled by read(2) right after
// they grow: resize() leaves the new bytes as the heap gave them instead
// of writing zeros that the read overwrites at once. A megabyte stretch of
// a capture read this way cost a megabyte of memset on the reading thread.
#pragma once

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

#pragma once
// Memory for long-lived indexes: huge pages for the arrays searches read at
// random, and the return of a build's freed working memory to the system.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velnor {

// The construction of the allocators below: new elements are
// default-initialised, so a resize leaves numbers unset for the caller to
// fill (and the workers filling a large array first touch its pages, instead
// of one thread zeroing them all). Given values are set.
struct LeavesNewNumbersUnset {
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// An allocator for large arrays read at random (search rows, graph lists,
// visited marks): blocks of 2 MiB or more are aligned to 2 MiB and the kernel
// is asked to back them with huge pages, so a random read rarely misses the
// TLB. Smaller blocks, and systems without the advice, get plain memory.
template <class T>
struct HugePageAllocator : LeavesNewNumbersUnset {
  using value_type = T;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure leaves small pages
#endif
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t count) noexcept {
    if (count * sizeof(T) < kHugePage) {
      ::operator delete(p);
    } else {
      std::free(p);
    }
  }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

// An allocator whose blocks start on a cache line: the tile unit loads and
// stores whole 64-byte rows, and one that straddles two lines costs twice
// (a product on misaligned rows runs at a third of the speed).
template <class T>
struct CacheLineAllocator : LeavesNewNumbersUnset {
  using value_type = T;
  static constexpr std::align_val_t kLine{64};

  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(::operator new(count * sizeof(T), kLine));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kLine); }

  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using CacheLineVector = std::vector<T, CacheLineAllocator<T>>;

// Hands memory the process has freed but the allocator still holds back to
// the system (glibc keeps a build's many small blocks otherwise, about as
// much again as the index itself). Does nothing elsewhere.
void release_free_memory();

}  // namespace velnor

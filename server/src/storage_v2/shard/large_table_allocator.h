// LargeTableAllocator: an allocator for flat tables that are filled whole as
// soon as they are made (the store's node map).
//
// A table of tens of MiB is written over its full length when it is built,
// so every one of its pages faults in at once. Each fault of a 4 KiB page
// costs several microseconds, and more in a virtual machine (about 11 us on
// the machines the benchmarks run on): rebuilding the node map of a store of
// 200,000 nodes (16 MiB) took 40 ms, nearly all of it faults. Blocks of at
// least kLargeBytes are therefore mapped on their own and marked for
// transparent huge pages (madvise MADV_HUGEPAGE), which fault 2 MiB at a
// time; where the kernel refuses the advice the block is used with normal
// pages. Since such a table is written whole, huge pages add no resident
// memory. Smaller blocks come from operator new. Stateless: any two
// allocators of one type compare equal.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace quor::storage {

template <class T>
class LargeTableAllocator {
 public:
  using value_type = T;

  static constexpr size_t kLargeBytes = size_t{2} << 20;

  LargeTableAllocator() = default;
  template <class U>
  LargeTableAllocator(const LargeTableAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargeBytes) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
    void* block = ::mmap(nullptr, mapped_bytes(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(block, mapped_bytes(bytes), MADV_HUGEPAGE);
    return static_cast<T*>(block);
  }

  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargeBytes) {
      ::operator delete(p, std::align_val_t{alignof(T)});
      return;
    }
    ::munmap(p, mapped_bytes(bytes));
  }

  template <class U>
  bool operator==(const LargeTableAllocator<U>&) const noexcept {
    return true;
  }

 private:
  // Whole huge pages, so that the block's last part is not left to 4 KiB pages.
  static size_t mapped_bytes(size_t bytes) { return (bytes + kLargeBytes - 1) / kLargeBytes * kLargeBytes; }
};

}  // namespace quor::storage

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
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace quor::storage {

// A private anonymous block of bytes marked for transparent huge pages
// (where the kernel refuses the advice it keeps normal pages); null when it
// cannot be mapped.
inline void* map_large_block(size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  (void)::madvise(block, bytes, MADV_HUGEPAGE);
  return block;
}

// At most one large block mapped and faulted in ahead of the allocation that
// takes it (LargeTableAllocator::prepare): a table that doubles knows its
// next size long before it needs it, and faulting 16 MiB in (or compacting
// memory for its huge pages) costs tens of milliseconds that would otherwise
// fall on the change that makes it grow.
class PreparedLargeBlock {
 public:
  // Maps a block of bytes (a multiple of the huge-page size), marks it for
  // huge pages and writes every page, replacing a block of another size that
  // nobody took. Does nothing when a block of that size is ready already.
  static void prepare(size_t bytes) {
    {
      std::lock_guard lock(mu());
      if (slot().block && slot().bytes == bytes) return;
    }
    void* block = map_large_block(bytes);
    if (!block) return;
    std::memset(block, 0, bytes);
    Slot replaced;
    {
      std::lock_guard lock(mu());
      replaced = slot();
      slot() = Slot{block, bytes};
    }
    if (replaced.block) ::munmap(replaced.block, replaced.bytes);
  }

  // The prepared block when it has exactly bytes, else null.
  static void* take(size_t bytes) {
    std::lock_guard lock(mu());
    if (!slot().block || slot().bytes != bytes) return nullptr;
    return std::exchange(slot().block, nullptr);
  }

 private:
  struct Slot {
    void* block = nullptr;
    size_t bytes = 0;
  };
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static Slot& slot() {
    static Slot s;
    return s;
  }
};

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
    if (void* ready = PreparedLargeBlock::take(mapped_bytes(bytes))) return static_cast<T*>(ready);
    void* block = map_large_block(mapped_bytes(bytes));
    if (!block) throw std::bad_alloc();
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

  // Maps and faults in, ahead, the block that allocate(n) will then take.
  // For a background thread: it takes as long as the faults do.
  static void prepare(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes >= kLargeBytes) PreparedLargeBlock::prepare(mapped_bytes(bytes));
  }

 private:
  // Whole huge pages, so that the block's last part is not left to 4 KiB pages.
  static size_t mapped_bytes(size_t bytes) { return (bytes + kLargeBytes - 1) / kLargeBytes * kLargeBytes; }
};

}  // namespace quor::storage

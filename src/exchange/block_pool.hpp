#pragma once
// BlockPoolAllocator: an allocator for objects made and dropped at a high rate in blocks of one size
// (the chunks of chunked sequences, shared tile encodings, the first slots of hazard lists).
//
// Each thread keeps the blocks of exactly kPooledCount elements it freed on a free list of its own and
// hands them out again; the list is threaded through the free blocks themselves, so keeping and
// reusing a block never allocates. At most kPoolLimit blocks are kept per allocator type, which bounds
// the memory held idle; the rest, and every request of another size, go to the heap.

#include <cstddef>
#include <memory>

namespace kelvo_exchange {

template <typename U, std::size_t kPooledCount = 1, std::size_t kPoolLimit = 4096>
class BlockPoolAllocator {
 public:
  using value_type = U;
  template <typename V>
  struct rebind {
    using other = BlockPoolAllocator<V, kPooledCount, kPoolLimit>;
  };

  BlockPoolAllocator() = default;
  template <typename V>
  BlockPoolAllocator(const BlockPoolAllocator<V, kPooledCount, kPoolLimit>&) {}  // NOLINT: rebinding

  U* allocate(std::size_t n) {
    if (n == kPooledCount && free_.head != nullptr) {
      FreeBlock* block = free_.head;
      free_.head = block->next;
      --free_.count;
      return reinterpret_cast<U*>(block);
    }
    return std::allocator<U>().allocate(n);
  }
  void deallocate(U* p, std::size_t n) {
    if (n == kPooledCount && free_.count < kPoolLimit) {
      auto* block = reinterpret_cast<FreeBlock*>(p);
      block->next = free_.head;
      free_.head = block;
      ++free_.count;
      return;
    }
    std::allocator<U>().deallocate(p, n);
  }

  friend bool operator==(const BlockPoolAllocator&, const BlockPoolAllocator&) { return true; }

 private:
  // Every pooled block came from std::allocator, so it is aligned for the link it holds while free.
  static_assert(kPooledCount >= 1 && sizeof(U) * kPooledCount >= sizeof(void*), "a free block holds a link");
  struct FreeBlock {
    FreeBlock* next;
  };
  // A thread that ends hands its idle blocks back to the heap (the what-if workers come and go; their
  // blocks would otherwise be lost with the thread). The list is then left full and empty, so that a
  // block freed later on this thread, by an object destroyed after the list, goes straight to the
  // heap too.
  struct FreeList {
    FreeBlock* head = nullptr;
    std::size_t count = 0;
    ~FreeList() {
      while (head != nullptr) {
        FreeBlock* block = head;
        head = block->next;
        std::allocator<U>().deallocate(reinterpret_cast<U*>(block), kPooledCount);
      }
      count = kPoolLimit;
    }
  };
  static inline thread_local FreeList free_;
};

}  // namespace kelvo_exchange

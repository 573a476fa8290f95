// Arena: a bump allocator whose memory is released all at once when the
// arena is destroyed.
//
// The memtable carves its skip-list nodes and entry bytes out of one arena.
// Small requests come from the current 4096-byte block; a request over a
// quarter block gets a block of its own so that the current block's tail
// stays usable. Allocate and AllocateAligned are not thread-safe (the
// memtable has one writer at a time); MemoryUsage may be called from any
// thread. Memory handed out lives until the arena is destroyed.

#ifndef ORVANE_UTIL_ARENA_H_
#define ORVANE_UTIL_ARENA_H_

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

class Arena {
 public:
  static constexpr size_t kArenaBlockSize = 4096;

  Arena();

  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  ~Arena();

  // A pointer to bytes (> 0) new bytes, with no particular alignment.
  char* Allocate(size_t bytes);

  // Like Allocate, but the result is aligned to 8 bytes.
  char* AllocateAligned(size_t bytes);

  // Total bytes reserved from the heap: for each block its size plus the
  // size of one block pointer. Safe to call from any thread without a lock.
  size_t MemoryUsage() const {
    return memory_usage_.load(std::memory_order_relaxed);
  }

 private:
  char* AllocateFallback(size_t bytes);
  char* AllocateNewBlock(size_t block_bytes);

  // Next free byte of the current block, and how many bytes are left in it.
  char* alloc_ptr_;
  size_t alloc_bytes_remaining_;

  // Every block allocated, released by the destructor.
  std::vector<char*> blocks_;

  std::atomic<size_t> memory_usage_;
};

inline char* Arena::Allocate(size_t bytes) {
  // A zero-byte request would hand out a pointer that may equal the next
  // allocation; callers never need one.
  assert(bytes > 0);
  if (bytes <= alloc_bytes_remaining_) {
    char* result = alloc_ptr_;
    alloc_ptr_ += bytes;
    alloc_bytes_remaining_ -= bytes;
    return result;
  }
  return AllocateFallback(bytes);
}

}  // namespace orvane

#endif  // ORVANE_UTIL_ARENA_H_

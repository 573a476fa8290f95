#include "util/arena.h"

#include <memory>

namespace orvane {

Arena::Arena()
    : alloc_ptr_(nullptr), alloc_bytes_remaining_(0), memory_usage_(0) {}

Arena::~Arena() {
  for (char* block : blocks_) {
    delete[] block;
  }
}

char* Arena::AllocateFallback(size_t bytes) {
  if (bytes > kArenaBlockSize / 4) {
    // Large requests get a block of their own; the current block keeps its
    // remaining space for later small requests.
    return AllocateNewBlock(bytes);
  }

  // Whatever was left in the current block is abandoned.
  alloc_ptr_ = AllocateNewBlock(kArenaBlockSize);
  alloc_bytes_remaining_ = kArenaBlockSize;

  char* result = alloc_ptr_;
  alloc_ptr_ += bytes;
  alloc_bytes_remaining_ -= bytes;
  return result;
}

char* Arena::AllocateAligned(size_t bytes) {
  constexpr size_t align = (sizeof(void*) > 8) ? sizeof(void*) : 8;
  static_assert((align & (align - 1)) == 0,
                "the alignment must be a power of two");
  const size_t current_mod =
      reinterpret_cast<uintptr_t>(alloc_ptr_) & (align - 1);
  const size_t slop = (current_mod == 0 ? 0 : align - current_mod);
  const size_t needed = bytes + slop;
  char* result;
  if (needed <= alloc_bytes_remaining_) {
    result = alloc_ptr_ + slop;
    alloc_ptr_ += needed;
    alloc_bytes_remaining_ -= needed;
  } else {
    // A fresh block from new[] is aligned for any fundamental type.
    result = AllocateFallback(bytes);
  }
  assert((reinterpret_cast<uintptr_t>(result) & (align - 1)) == 0);
  return result;
}

char* Arena::AllocateNewBlock(size_t block_bytes) {
  // Held until the list has taken it: growing the list may throw.
  std::unique_ptr<char[]> block(new char[block_bytes]);
  blocks_.push_back(block.get());
  char* result = block.release();
  memory_usage_.fetch_add(block_bytes + sizeof(char*),
                          std::memory_order_relaxed);
  return result;
}

}  // namespace orvane

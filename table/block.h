// Block: the parsed bytes of one table block, and iterators over it.
//
// A Block owns its bytes when they were heap-allocated by the reader and
// frees them on destruction; otherwise they belong to the file. Iterators
// borrow the bytes, so the Block must outlive them. A Block is immutable:
// any number of threads may iterate it at once, each with its own iterator.
// Damaged contents never cause a read outside the block: iterators report
// Corruption instead.

#ifndef ORVANE_TABLE_BLOCK_H_
#define ORVANE_TABLE_BLOCK_H_

#include <cstddef>
#include <cstdint>

#include "orvane/iterator.h"

namespace orvane {

class Comparator;
struct BlockContents;

class Block {
 public:
  // Takes the bytes of contents (and their ownership when heap-allocated).
  explicit Block(const BlockContents& contents);

  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  ~Block();

  // Bytes held; 0 for a malformed block.
  size_t size() const { return size_; }

  // A new iterator ordered by comparator, owned by the caller.
  Iterator* NewIterator(const Comparator* comparator);

 private:
  class Iter;

  uint32_t NumRestarts() const;

  const char* data_;
  size_t size_;
  uint32_t restart_offset_;  // Offset in data_ of the restart array.
  bool owned_;               // data_ is freed with delete[].
};

}  // namespace orvane

#endif  // ORVANE_TABLE_BLOCK_H_

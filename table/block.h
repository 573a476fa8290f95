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
#include "orvane/slice.h"
#include "orvane/status.h"

namespace orvane {

class Comparator;
struct BlockContents;

class Block {
 public:
  // Takes the bytes of contents (and their ownership when heap-allocated).
  // checksum_verified records that the bytes were read with their checksum
  // verified.
  explicit Block(const BlockContents& contents, bool checksum_verified = false);

  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  ~Block();

  // Bytes held; 0 for a malformed block.
  size_t size() const { return size_; }

  bool checksum_verified() const { return checksum_verified_; }

  // A new iterator ordered by comparator, owned by the caller.
  Iterator* NewIterator(const Comparator* comparator);

  // A single lookup without allocating an iterator: calls
  // handle(arg, key, value) with the first entry at or after target, if
  // any (key and value are valid only during the call). Returns the
  // error met, as an iterator's status would report it.
  Status Find(const Comparator* comparator, const Slice& target, void* arg,
              void (*handle)(void*, const Slice&, const Slice&));

 private:
  class Iter;

  uint32_t NumRestarts() const;

  const char* data_;
  size_t size_;
  uint32_t restart_offset_;  // Offset in data_ of the restart array.
  bool owned_;               // data_ is freed with delete[].
  bool checksum_verified_;
};

}  // namespace orvane

#endif  // ORVANE_TABLE_BLOCK_H_

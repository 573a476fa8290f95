// Table file layout: block handles, the footer, and reading one block.
//
// A table file is a run of blocks, each followed by a 5-byte trailer (type
// byte and masked CRC-32C), and ends in a 48-byte Footer that locates the
// metaindex and index blocks. ReadBlock fetches one block, verifies it on
// request and undoes its compression. All types here are plain values;
// ReadBlock keeps no state and may run on many threads at once.

#ifndef ORVANE_TABLE_FORMAT_H_
#define ORVANE_TABLE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvane/slice.h"
#include "orvane/status.h"

namespace orvane {

class RandomAccessFile;
struct Options;
struct ReadOptions;

// Position of a block's stored bytes (without the trailer) in a file.
class BlockHandle {
 public:
  // Longest encoding: two varint64s.
  enum { kMaxEncodedLength = 10 + 10 };

  BlockHandle();

  uint64_t offset() const { return offset_; }
  void set_offset(uint64_t offset) { offset_ = offset; }

  uint64_t size() const { return size_; }
  void set_size(uint64_t size) { size_ = size; }

  void EncodeTo(std::string* dst) const;
  // Decodes from the front of *input and advances it; "bad block handle"
  // when either varint is missing or malformed.
  Status DecodeFrom(Slice* input);

 private:
  uint64_t offset_;
  uint64_t size_;
};

// The fixed-size record at the end of every table file.
class Footer {
 public:
  // Two padded handles (40 bytes) and the 8-byte magic number.
  enum { kEncodedLength = 2 * BlockHandle::kMaxEncodedLength + 8 };

  Footer() = default;

  const BlockHandle& metaindex_handle() const { return metaindex_handle_; }
  void set_metaindex_handle(const BlockHandle& h) { metaindex_handle_ = h; }

  const BlockHandle& index_handle() const { return index_handle_; }
  void set_index_handle(const BlockHandle& h) { index_handle_ = h; }

  // *dst must be empty; afterwards it holds kEncodedLength bytes.
  void EncodeTo(std::string* dst) const;
  // *input must hold the kEncodedLength footer bytes.
  Status DecodeFrom(Slice* input);

 private:
  BlockHandle metaindex_handle_;
  BlockHandle index_handle_;
};

static const uint64_t kTableFileMagic = 0xdb4775248b80fb57ull;

// Type byte and CRC behind every block.
static const size_t kBlockTrailerSize = 5;

// Largest uncompressed size a read accepts for a block stored compressed in
// stored_size bytes: 64 MiB, or more when the stored block is so large that
// deflate (at most 1032:1) could legitimately yield more. The builder cuts
// blocks at block_size (at most 4 MiB) plus one entry, so only a block
// holding a huge entry goes past 64 MiB; anything inflating beyond the bound
// is damaged and is rejected before it can exhaust memory.
size_t MaxUncompressedBlockSize(size_t stored_size);

// "bad block handle" unless the block and its trailer lie within the first
// data_limit bytes of the file (for a table, everything before the footer).
Status CheckBlockHandle(const BlockHandle& handle, uint64_t data_limit);

struct BlockContents {
  Slice data;           // Uncompressed block bytes, without the trailer.
  bool cacheable;       // May be inserted into the block cache.
  bool heap_allocated;  // data was allocated with new[]; free with delete[].
};

// Reads the block at handle from file into *result. On failure result->data
// is empty and both flags are false.
Status ReadBlock(RandomAccessFile* file, const Options& options,
                 const ReadOptions& read_options, const BlockHandle& handle,
                 BlockContents* result);

}  // namespace orvane

#endif  // ORVANE_TABLE_FORMAT_H_

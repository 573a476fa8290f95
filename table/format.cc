#include "table/format.h"

#include <cassert>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "orvane/compressor.h"
#include "orvane/env.h"
#include "orvane/options.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace orvane {

BlockHandle::BlockHandle()
    : offset_(~static_cast<uint64_t>(0)), size_(~static_cast<uint64_t>(0)) {}

void BlockHandle::EncodeTo(std::string* dst) const {
  assert(offset_ != ~static_cast<uint64_t>(0));
  assert(size_ != ~static_cast<uint64_t>(0));
  PutVarint64(dst, offset_);
  PutVarint64(dst, size_);
}

Status BlockHandle::DecodeFrom(Slice* input) {
  if (GetVarint64(input, &offset_) && GetVarint64(input, &size_)) {
    return Status::OK();
  }
  return Status::Corruption("bad block handle");
}

void Footer::EncodeTo(std::string* dst) const {
  assert(dst->empty());
  const size_t original_size = dst->size();
  metaindex_handle_.EncodeTo(dst);
  index_handle_.EncodeTo(dst);
  dst->resize(original_size + 2 * BlockHandle::kMaxEncodedLength);
  PutFixed32(dst, static_cast<uint32_t>(kTableFileMagic & 0xffffffffu));
  PutFixed32(dst, static_cast<uint32_t>(kTableFileMagic >> 32));
  assert(dst->size() == original_size + kEncodedLength);
  (void)original_size;
}

Status Footer::DecodeFrom(Slice* input) {
  if (input->size() < kEncodedLength) {
    return Status::Corruption("truncated footer read");
  }
  const char* magic_ptr = input->data() + kEncodedLength - 8;
  const uint32_t magic_lo = DecodeFixed32(magic_ptr);
  const uint32_t magic_hi = DecodeFixed32(magic_ptr + 4);
  const uint64_t magic = (static_cast<uint64_t>(magic_hi) << 32) | magic_lo;
  if (magic != kTableFileMagic) {
    return Status::Corruption("not an sstable (bad magic number)");
  }
  // Both handles must lie within the 40 bytes before the magic number.
  Slice handles(input->data(), kEncodedLength - 8);
  Status result = metaindex_handle_.DecodeFrom(&handles);
  if (result.ok()) {
    result = index_handle_.DecodeFrom(&handles);
  }
  if (result.ok()) {
    const char* end = input->data() + kEncodedLength;
    *input = Slice(end, input->data() + input->size() - end);
  }
  return result;
}

Status CheckBlockHandle(const BlockHandle& handle, uint64_t data_limit) {
  // Written so that no sum can overflow.
  if (data_limit < kBlockTrailerSize ||
      handle.offset() > data_limit - kBlockTrailerSize ||
      handle.size() > data_limit - kBlockTrailerSize - handle.offset()) {
    return Status::Corruption("bad block handle");
  }
  return Status::OK();
}

size_t MaxUncompressedBlockSize(size_t stored_size) {
  static const size_t kFloor = static_cast<size_t>(64) << 20;
  static const size_t kMaxRatio = 1032;
  // Offsets inside a block are 32-bit: no block is larger.
  static const size_t kCeiling = Compressor::kMaxDecompressedBlockSize;
  if (stored_size >= kCeiling / kMaxRatio) return kCeiling;
  const size_t by_ratio = stored_size * kMaxRatio + 65536;
  return by_ratio > kFloor ? (by_ratio < kCeiling ? by_ratio : kCeiling)
                           : kFloor;
}

namespace {

// The decompressor for type byte t: slots are searched from 0 up to the
// first empty one.
const Compressor* FindCompressor(const Options& options, unsigned char t) {
  for (const Compressor* c : options.compressors) {
    if (c == nullptr) return nullptr;
    if (c->compression_id_ == t) return c;
  }
  return nullptr;
}

// Blocks up to this size, trailer included, are read into a stack buffer.
constexpr size_t kStackReadBytes = 8192 + kBlockTrailerSize;

}  // namespace

Status ReadBlock(RandomAccessFile* file, const Options& options,
                 const ReadOptions& read_options, const BlockHandle& handle,
                 BlockContents* result) {
  result->data = Slice();
  result->cacheable = false;
  result->heap_allocated = false;

  // A size that cannot be allocated together with its trailer can only come
  // from a damaged handle.
  if (handle.size() >
      std::numeric_limits<size_t>::max() - kBlockTrailerSize) {
    return Status::Corruption("bad block handle");
  }
  const size_t n = static_cast<size_t>(handle.size());
  // Usual blocks are read into a buffer on the stack: a mapped file serves
  // them without a copy, and a compressed block is needed only until it is
  // inflated. Only an uncompressed block that was copied into the buffer is
  // moved to the heap.
  char stack_buf[kStackReadBytes];
  std::unique_ptr<char[]> heap_buf;
  char* buf = stack_buf;
  if (n + kBlockTrailerSize > sizeof(stack_buf)) {
    heap_buf.reset(new char[n + kBlockTrailerSize]);
    buf = heap_buf.get();
  }
  Slice contents;
  Status s = file->Read(handle.offset(), n + kBlockTrailerSize, &contents, buf);
  if (!s.ok()) {
    return s;
  }
  if (contents.size() != n + kBlockTrailerSize) {
    return Status::Corruption("truncated block read");
  }

  const char* data = contents.data();
  if (read_options.verify_block_checksums) {
    const uint32_t crc = crc32c::Unmask(DecodeFixed32(data + n + 1));
    const uint32_t actual = crc32c::Value(data, n + 1);
    if (actual != crc) {
      return Status::Corruption("block checksum mismatch");
    }
  }

  const unsigned char type = static_cast<unsigned char>(data[n]);
  if (type == 0) {
    if (data == buf) {
      if (heap_buf == nullptr) {
        heap_buf.reset(new char[n]);
        std::memcpy(heap_buf.get(), data, n);
      }
      result->data = Slice(heap_buf.release(), n);
      result->heap_allocated = true;
      result->cacheable = true;
    } else {
      result->data = Slice(data, n);
    }
    return Status::OK();
  }

  const Compressor* compressor = FindCompressor(options, type);
  if (compressor == nullptr) {
    return Status::NotSupported(
        "encountered a block compressed with an unknown decompressor");
  }

  DecompressAllocator* allocator = read_options.decompress_allocator;
  std::string output = allocator != nullptr ? allocator->get() : std::string();
  bool ok = compressor->DecompressBounded(data, n, MaxUncompressedBlockSize(n),
                                          output);
  // The block is handed out only once the string is back in the pool, which
  // may run out of memory too.
  std::unique_ptr<char[]> ubuf;
  const size_t size = output.size();
  if (ok) {
    ubuf.reset(new char[size]);
    memcpy(ubuf.get(), output.data(), size);
  }
  if (allocator != nullptr) {
    if (!ok) {
      // A failed inflate may have grown the string far beyond any real
      // block; the pool gets a small string instead of keeping that memory.
      std::string().swap(output);
    }
    allocator->release(std::move(output));
  }
  if (!ok) {
    return Status::Corruption("corrupted compressed block contents");
  }
  result->data = Slice(ubuf.release(), size);
  result->heap_allocated = true;
  result->cacheable = true;
  return Status::OK();
}

}  // namespace orvane

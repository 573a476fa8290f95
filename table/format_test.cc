/*
 * Checks the table file layout byte by byte: footer encoding, handle bounds, the cap on inflated
 * size, and block reads through an in-memory file. Handle and WithTrailer build the inputs by
 * hand, so a test can damage one part of a block while the rest stays consistent. Read failures
 * are compared by their full status text, which shows which check in ReadBlock fired. Blocks
 * returned as heap_allocated belong to the test, which frees them with delete[].
 */
#include "table/format.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "db/zlib_compressor.h"
#include "orvane/compressor.h"
#include "orvane/options.h"
#include "table/testutil_files.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace orvane {
namespace {

BlockHandle Handle(uint64_t offset, uint64_t size) {
  BlockHandle h;
  h.set_offset(offset);
  h.set_size(size);
  return h;
}

// Stored bytes followed by a trailer with the given type and a correct CRC.
std::string WithTrailer(const std::string& stored, unsigned char type) {
  std::string r = stored;
  r.push_back(static_cast<char>(type));
  // The checksum covers the type byte as well as the stored bytes, matching the n + 1 bytes that
  // ReadBlock verifies, so the type must be appended first.
  PutFixed32(&r, crc32c::Mask(crc32c::Value(r.data(), r.size())));
  return r;
}

TEST(FormatTest, FooterEncoding) {
  Footer footer;
  footer.set_metaindex_handle(Handle(1, 2));
  footer.set_index_handle(Handle(300, 4));
  std::string enc;
  footer.EncodeTo(&enc);
  ASSERT_EQ(48u, enc.size());
  // 300 needs two varint bytes: its low seven bits are 0x2c, which become 0xac with the
  // continuation bit, followed by 300 >> 7 = 2. The four numbers therefore take five bytes, and 35
  // zero bytes pad the handles to 40.
  EXPECT_EQ(std::string("\1\2\xac\2\4", 5), enc.substr(0, 5));
  EXPECT_EQ(std::string(35, '\0'), enc.substr(5, 35));
  EXPECT_EQ(kTableFileMagic, DecodeFixed64(enc.data() + 40));

  Slice in(enc);
  Footer decoded;
  ASSERT_TRUE(decoded.DecodeFrom(&in).ok());
  EXPECT_EQ(300u, decoded.index_handle().offset());
  EXPECT_EQ(4u, decoded.index_handle().size());
  EXPECT_EQ(1u, decoded.metaindex_handle().offset());
  EXPECT_TRUE(in.empty());

  // Any damaged bit of the magic number.
  for (int bit = 0; bit < 64; bit++) {
    std::string bad = enc;
    bad[40 + bit / 8] ^= static_cast<char>(1 << (bit % 8));
    Slice bad_in(bad);
    EXPECT_EQ("Corruption: not an sstable (bad magic number)",
              decoded.DecodeFrom(&bad_in).ToString());
  }
  // Handles that never end within the 40 bytes.
  std::string endless(40, '\x80');
  // A valid magic number gets the input past the first check, so the failure comes from the
  // handles: 0x80 keeps the continuation bit set in every byte.
  PutFixed64(&endless, kTableFileMagic);
  Slice endless_in(endless);
  EXPECT_EQ("Corruption: bad block handle", decoded.DecodeFrom(&endless_in).ToString());
  // Too short.
  Slice short_in(enc.data() + 1, 47);
  // These 47 bytes still end in the intact magic number, so it is the length check that must
  // reject them.
  EXPECT_TRUE(decoded.DecodeFrom(&short_in).IsCorruption());
}

TEST(FormatTest, CheckBlockHandle) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t offset, size, limit;
    bool ok;
  };
  // The trailer's 5 bytes count towards the limit: at offset 0 with limit 100, size 95 just fits
  // and 96 does not. The cases near kMax would fool a plain sum: kMax - 2 + 1 + 5 wraps round to
  // 3, which looks well inside the limit.
  const Case cases[] = {
      {0, 0, 5, true},          {0, 0, 4, false},        {0, 95, 100, true},
      {0, 96, 100, false},      {95, 0, 100, true},      {96, 0, 100, false},
      {kMax, 1, 100, false},    {1, kMax, 100, false},   {kMax - 2, 1, kMax, false},
      {10, kMax - 20, kMax, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ok, CheckBlockHandle(Handle(c.offset, c.size), c.limit).ok())
        << c.offset << " " << c.size << " " << c.limit;
  }
}

TEST(FormatTest, MaxUncompressedBlockSize) {
  EXPECT_EQ(64u << 20, MaxUncompressedBlockSize(0));
  // 4096 * 1032 + 65536 is about 4 MiB, so the 64 MiB floor applies; a stored size of 1 MiB
  // exceeds the floor and gets the ratio-based value.
  EXPECT_EQ(64u << 20, MaxUncompressedBlockSize(4096));
  EXPECT_EQ((1u << 20) * 1032 + 65536, MaxUncompressedBlockSize(1 << 20));
  EXPECT_EQ(Compressor::kMaxDecompressedBlockSize,
            MaxUncompressedBlockSize(std::numeric_limits<size_t>::max()));
}

// Inflates every input to a fixed number of bytes (honouring the bound).
class BombCompressor : public Compressor {
 public:
  // The id 7 has to equal the type byte given to WithTrailer in DecompressionBound, since
  // ReadBlock picks the decompressor by that match.
  explicit BombCompressor(size_t out) : Compressor(7), out_(out) {}
  void compressImpl(const char*, size_t, std::string&) const override {}
  // Ignores the bound, so rejecting limit + 1 bytes is left to the inherited DecompressBounded.
  bool decompress(const char*, size_t, std::string& output) const override {
    output.append(out_, 'x');
    return true;
  }

 private:
  size_t out_;
};

TEST(FormatTest, ReadBlock) {
  ZlibCompressorRaw raw;
  ZlibCompressor zlib;
  std::string block = "some block bytes, some block bytes, some block bytes";
  std::string deflated;
  ASSERT_TRUE(raw.TryCompress(block.data(), block.size(), deflated));
  // The three bytes of padding put the block at offset 3, so a read that ignored the handle's
  // offset would return wrong bytes.
  const std::string stored_file = "pad" + WithTrailer(block, 0);
  const std::string raw_file = "pad" + WithTrailer(deflated, 4);
  std::string bad_crc_file = stored_file;
  // Flips a bit in the stored CRC itself; block and type byte stay intact, which is why the
  // unverified read still returns the right contents.
  bad_crc_file[bad_crc_file.size() - 1] ^= 1;
  // The CRC is computed over the already shortened stream, so verification passes and the error
  // has to come from the decompressor.
  std::string bad_stream_file = "pad" + WithTrailer(deflated.substr(0, deflated.size() / 2), 4);

  struct Case {
    const char* name;
    std::string file;
    BlockHandle handle;
    bool mapped;
    bool verify;
    // Empty braces leave all three slots null. The search stops at the first null, so a matching
    // decompressor behind one is not found.
    Compressor* slots[3];
    const char* result;  // "OK" or the status text
  };
  const BlockHandle h_stored = Handle(3, block.size());
  const BlockHandle h_raw = Handle(3, deflated.size());
  const Case cases[] = {
      {"stored", stored_file, h_stored, false, true, {}, "OK"},
      {"stored mapped", stored_file, h_stored, true, true, {}, "OK"},
      {"past end", stored_file, Handle(3, block.size() + 1), false, false, {}, "Corruption: truncated block read"},
      {"crc damaged, not verified", bad_crc_file, h_stored, false, false, {}, "OK"},
      {"crc damaged, verified", bad_crc_file, h_stored, false, true, {}, "Corruption: block checksum mismatch"},
      {"no decompressor", raw_file, h_raw, false, true, {},
       "Not implemented: encountered a block compressed with an unknown decompressor"},
      {"decompressor after a null slot", raw_file, h_raw, false, true, {&zlib, nullptr, &raw},
       "Not implemented: encountered a block compressed with an unknown decompressor"},
      {"decompressor in slot 1", raw_file, h_raw, true, true, {&zlib, &raw, nullptr}, "OK"},
      {"damaged stream", bad_stream_file, Handle(3, deflated.size() / 2), false, true, {&raw},
       "Corruption: corrupted compressed block contents"},
      {"huge size", stored_file, Handle(3, std::numeric_limits<uint64_t>::max()), false, true, {},
       "Corruption: bad block handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::StringSource source(c.file, c.mapped);
    Options options;
    for (int i = 0; i < 3; i++) options.compressors[i] = c.slots[i];
    ReadOptions ro;
    ro.verify_block_checksums = c.verify;
    DecompressAllocator pool;
    ro.decompress_allocator = &pool;
    BlockContents contents;
    Status s = ReadBlock(&source, options, ro, c.handle, &contents);
    EXPECT_EQ(std::string(c.result), s.ToString());
    if (s.ok()) {
      EXPECT_EQ(block, contents.data.ToString());
      // Among the successful cases, a filled slot 0 marks the compressed one. Inflated or copied
      // bytes land on the heap, while a mapped uncompressed block points straight into the source
      // and must not be freed.
      EXPECT_EQ(!c.mapped || c.slots[0] != nullptr, contents.heap_allocated);
      EXPECT_EQ(contents.heap_allocated, contents.cacheable);
      if (contents.heap_allocated) delete[] contents.data.data();
    } else {
      EXPECT_TRUE(contents.data.empty());
      EXPECT_FALSE(contents.heap_allocated);
      EXPECT_FALSE(contents.cacheable);
    }
  }
}

// A block that inflates past the bound is damaged; the pool gets a small
// string back rather than the oversized one.
TEST(FormatTest, DecompressionBound) {
  // Four stored bytes give 4 * 1032 + 65536 = 69664, below the floor, so the limit is 64 MiB.
  const size_t limit = MaxUncompressedBlockSize(4);
  for (size_t out : {limit, limit + 1}) {
    BombCompressor bomb(out);
    const std::string file = WithTrailer("tiny", 7);
    test::StringSource source(file);
    Options options;
    options.compressors[0] = &bomb;
    DecompressAllocator pool;
    ReadOptions ro;
    ro.decompress_allocator = &pool;
    BlockContents contents;
    Status s = ReadBlock(&source, options, ro, Handle(0, 4), &contents);
    if (out == limit) {
      ASSERT_TRUE(s.ok()) << s.ToString();
      EXPECT_EQ(limit, contents.data.size());
      delete[] contents.data.data();
    } else {
      EXPECT_EQ("Corruption: corrupted compressed block contents", s.ToString());
      // Holds because ReadBlock swaps the failed output for an empty string before releasing it to
      // the pool.
      EXPECT_LT(pool.get().capacity(), 1u << 20);
    }
  }
}

}  // namespace
}  // namespace orvane

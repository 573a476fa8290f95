// Block compressors and the pool of decompression buffers.
//
// A Compressor turns a block into its stored form and back; its one-byte id
// (never 0, which marks a stored block) is written into every block trailer.
// Compressors are immutable and may be used by any number of threads at once.
// DecompressAllocator is a thread-safe, last-in-first-out pool of strings
// that block reads decompress into; one pool is shared by all reads of a
// database. Strings handed out by the pool belong to the caller until they
// are released back.
//
// Entry points for table code:
// - The table builder compresses with TryCompress, which reports a failure
//   of the compression library; on false the block is stored uncompressed.
// - The block reader decompresses with DecompressBounded and a bound on the
//   output size; past the bound, or for a damaged stream, the result is false
//   ("corrupted compressed block contents") and `output` is left as it was.
// compressImpl and decompress are the plain forms of the same operations.
//
// Choosing the bound: a data block may exceed the block size by one entry of
// any size, so a bound derived from the block size alone would make a table
// that holds one large value unreadable. Deflate output is at most about
// 1032 times the stored size, so memory is already bounded by the stored
// block's size; the bound rejects output that no valid block can have.

#ifndef ORVANE_INCLUDE_COMPRESSOR_H_
#define ORVANE_INCLUDE_COMPRESSOR_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace orvane {

class Compressor {
 public:
  // The largest decompressed block there can be: entry and restart offsets
  // inside a block are 32-bit. decompress never produces more than this.
  static constexpr size_t kMaxDecompressedBlockSize = 0xffffffffu;

  explicit Compressor(unsigned char compression_id)
      : compression_id_(compression_id) {}
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  virtual ~Compressor();

  // Appends the compressed form of input[0, length - 1] to output. If the
  // compression library fails, output is left unchanged (use TryCompress to
  // learn of it).
  virtual void compressImpl(const char* input, size_t length,
                            std::string& output) const = 0;

  // Appends the decompressed bytes to output; false if input is damaged or
  // would decompress to more than kMaxDecompressedBlockSize bytes. On false,
  // output is left as it was.
  virtual bool decompress(const char* input, size_t length,
                          std::string& output) const = 0;

  // Like compressImpl, but reports success. On false output is unchanged and
  // the caller stores the data uncompressed. The default calls compressImpl
  // and reports success.
  virtual bool TryCompress(const char* input, size_t length,
                           std::string& output) const;

  // Like decompress, but fails (returning false, output unchanged) as soon as
  // the decompressed bytes would exceed max_output. The default calls
  // decompress and checks the size afterwards.
  virtual bool DecompressBounded(const char* input, size_t length,
                                 size_t max_output,
                                 std::string& output) const;

  const unsigned char compression_id_;
};

class DecompressAllocator {
 public:
  DecompressAllocator() = default;
  DecompressAllocator(const DecompressAllocator&) = delete;
  DecompressAllocator& operator=(const DecompressAllocator&) = delete;
  virtual ~DecompressAllocator();

  // The most recently released string, cleared (its capacity kept), or a
  // new empty one.
  virtual std::string get();
  // Gives a string back to the pool, contents and capacity as they are.
  virtual void release(std::string&& string);
  // Frees every pooled string.
  virtual void prune();

 protected:
  std::mutex mutex_;
  std::vector<std::string> buffers_;
};

}  // namespace orvane

#endif  // ORVANE_INCLUDE_COMPRESSOR_H_

// Block compressors and the pool of decompression buffers.
//
// A Compressor turns a block into its stored form and back; its one-byte id
// (never 0, which marks a stored block) is written into every block trailer.
// Compressors are immutable and may be used by any number of threads at once.
// DecompressAllocator is a thread-safe, last-in-first-out pool of strings
// that block reads decompress into; one pool is shared by all reads of a
// database.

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
  explicit Compressor(unsigned char compression_id)
      : compression_id_(compression_id) {}
  virtual ~Compressor();

  // Appends the compressed form of input[0, length - 1] to output.
  virtual void compressImpl(const char* input, size_t length,
                            std::string& output) const = 0;

  // Appends the decompressed bytes to output; false if input is damaged.
  virtual bool decompress(const char* input, size_t length,
                          std::string& output) const = 0;

  const unsigned char compression_id_;
};

class DecompressAllocator {
 public:
  DecompressAllocator() = default;
  DecompressAllocator(const DecompressAllocator&) = delete;
  DecompressAllocator& operator=(const DecompressAllocator&) = delete;
  virtual ~DecompressAllocator();

  // The most recently released string, cleared, or a new empty one.
  virtual std::string get();
  // Gives a string back to the pool.
  virtual void release(std::string&& string);
  // Frees every pooled string.
  virtual void prune();

 protected:
  std::mutex mutex_;
  std::vector<std::string> buffers_;
};

}  // namespace orvane

#endif  // ORVANE_INCLUDE_COMPRESSOR_H_

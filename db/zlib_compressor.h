// Deflate compressors on zlib: ZlibCompressor writes zlib-wrapped streams
// (header and Adler-32 trailer, id 2), ZlibCompressorRaw writes raw deflate
// streams (id 4). A stored block of either kind is exactly one stream with no
// further framing.
//
// The objects are immutable and may be shared by any number of threads. Each
// thread keeps one deflate and one inflate stream per stream kind, created on
// first use and reset for every block; they are freed when the thread exits.
// The bytes produced are the same as with a stream initialised afresh.

#ifndef ORVANE_DB_ZLIB_COMPRESSOR_H_
#define ORVANE_DB_ZLIB_COMPRESSOR_H_

#include <cstddef>
#include <string>

#include "orvane/compressor.h"

namespace orvane {

class ZlibCompressorBase : public Compressor {
 public:
  ZlibCompressorBase(unsigned char compression_id, int compression_level,
                     bool raw)
      : Compressor(compression_id),
        compression_level_(compression_level),
        raw_(raw) {}
  ~ZlibCompressorBase() override;

  void compressImpl(const char* input, size_t length,
                    std::string& output) const override;
  bool decompress(const char* input, size_t length,
                  std::string& output) const override;
  bool TryCompress(const char* input, size_t length,
                   std::string& output) const override;
  bool DecompressBounded(const char* input, size_t length, size_t max_output,
                         std::string& output) const override;

  // The zlib window-bits argument: -15 for raw deflate, 15 for the zlib
  // wrapper (a 32 KiB window either way).
  int _window() const { return raw_ ? -15 : 15; }

  // Decompresses input, appending to output; returns a zlib result code, 0
  // (Z_OK) on success. Output beyond max_output bytes is Z_DATA_ERROR. On
  // failure output is restored to its former length.
  int inflate(const char* input, size_t length, std::string& output,
              size_t max_output = kMaxDecompressedBlockSize) const;

  const int compression_level_;
  const bool raw_;
};

// Zlib-wrapped deflate streams, id 2, zlib's default level.
class ZlibCompressor : public ZlibCompressorBase {
 public:
  ZlibCompressor() : ZlibCompressorBase(2, -1, false) {}
};

// Raw deflate streams, id 4, zlib's default level.
class ZlibCompressorRaw : public ZlibCompressorBase {
 public:
  ZlibCompressorRaw() : ZlibCompressorBase(4, -1, true) {}
};

}  // namespace orvane

#endif  // ORVANE_DB_ZLIB_COMPRESSOR_H_

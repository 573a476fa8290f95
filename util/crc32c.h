// CRC-32C (Castagnoli) checksums. Every checksum stored in a file is masked.

#ifndef ORVANE_UTIL_CRC32C_H_
#define ORVANE_UTIL_CRC32C_H_

#include <cstddef>
#include <cstdint>

namespace orvane {
namespace crc32c {

// The CRC-32C of the bytes that produced init_crc followed by data[0, n-1].
uint32_t Extend(uint32_t init_crc, const char* data, size_t n);

// The CRC-32C of data[0, n-1].
inline uint32_t Value(const char* data, size_t n) { return Extend(0, data, n); }

// The portable table-driven version; Extend uses the CPU's instruction when
// it has one. Exposed so tests can check both give the same values.
uint32_t ExtendPortable(uint32_t init_crc, const char* data, size_t n);
// True when Extend uses the CPU's CRC-32C instruction.
bool HardwareAccelerated();

static const uint32_t kMaskDelta = 0xa282ead8ul;

// A CRC stored next to the data it covers is masked, so that the CRC of a
// string that itself holds CRCs does not degenerate.
inline uint32_t Mask(uint32_t crc) {
  return ((crc >> 15) | (crc << 17)) + kMaskDelta;
}

inline uint32_t Unmask(uint32_t masked_crc) {
  uint32_t rot = masked_crc - kMaskDelta;
  return ((rot >> 17) | (rot << 15));
}

}  // namespace crc32c
}  // namespace orvane

#endif  // ORVANE_UTIL_CRC32C_H_

/*
 * Computes CRC-32C either with the SSE4.2 instruction or with lookup tables built at compile time.
 * Extend chooses between them by a CPU check made once. Both paths take single bytes up to an
 * aligned address, then whole words, then the remaining bytes. They invert the running value on
 * entry and on exit, so the result of one call can be passed as init_crc to the next.
 */
#include "util/crc32c.h"

#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <nmmintrin.h>
#define ORVANE_CRC32C_X86 1
#endif

namespace orvane {
namespace crc32c {
namespace {

constexpr uint32_t kPolynomial = 0x82f63b78u;

struct Tables {
  uint32_t t[4][256];
};

constexpr Tables MakeTables() {
  Tables tables{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t crc = i;
    for (int j = 0; j < 8; j++) {
      // Works from the lowest bit up, so the register shifts right and the polynomial constant is
      // in bit-reversed form.
      crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
    }
    tables.t[0][i] = crc;
  }
  for (uint32_t i = 0; i < 256; i++) {
    for (int k = 1; k < 4; k++) {
      uint32_t prev = tables.t[k - 1][i];
      // Table k gives the effect of a byte followed by k zero bytes. StepWord therefore looks up
      // the first byte of a word in t[3], as three more follow it, and the last in t[0].
      tables.t[k][i] = (prev >> 8) ^ tables.t[0][prev & 0xff];
    }
  }
  return tables;
}

constexpr Tables kTables = MakeTables();

// Puts the first byte lowest on any host, as StepWord expects.
inline uint32_t ReadWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// One 32-bit lane step: folds four bytes of input into the running value.
inline uint32_t StepWord(uint32_t crc, uint32_t word) {
  uint32_t x = crc ^ word;
  return kTables.t[3][x & 0xff] ^ kTables.t[2][(x >> 8) & 0xff] ^
         kTables.t[1][(x >> 16) & 0xff] ^ kTables.t[0][x >> 24];
}

#if ORVANE_CRC32C_X86
// The attribute allows SSE4.2 in this function alone, so it may be called only after the CPU check
// has succeeded.
__attribute__((target("sse4.2"))) uint32_t ExtendHardware(uint32_t init_crc,
                                                           const char* data,
                                                           size_t n) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
  const uint8_t* e = p + n;
  uint64_t l = init_crc ^ 0xffffffffu;
  while (p != e && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    l = _mm_crc32_u8(static_cast<uint32_t>(l), *p++);
  }
  while (e - p >= 8) {
    uint64_t word;
    // Copying avoids reading the chars through a pointer of another type.
    memcpy(&word, p, 8);
    l = _mm_crc32_u64(l, word);
    p += 8;
  }
  while (p != e) {
    l = _mm_crc32_u8(static_cast<uint32_t>(l), *p++);
  }
  return static_cast<uint32_t>(l) ^ 0xffffffffu;
}

bool DetectHardware() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}
#endif

}  // namespace

uint32_t ExtendPortable(uint32_t init_crc, const char* data, size_t n) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
  const uint8_t* e = p + n;
  // Undoes the final inversion of the previous call; an init_crc of 0 starts from all ones.
  uint32_t l = init_crc ^ 0xffffffffu;

  // Single bytes until the pointer is 4-byte aligned.
  while (p != e && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
    l = kTables.t[0][(l ^ *p++) & 0xff] ^ (l >> 8);
  }
  // Whole words (slicing by four), then single bytes.
  while (e - p >= 4) {
    l = StepWord(l, ReadWord(p));
    p += 4;
  }
  while (p != e) {
    l = kTables.t[0][(l ^ *p++) & 0xff] ^ (l >> 8);
  }
  return l ^ 0xffffffffu;
}

bool HardwareAccelerated() {
#if ORVANE_CRC32C_X86
  static const bool has = DetectHardware();
  return has;
#else
  return false;
#endif
}

uint32_t Extend(uint32_t init_crc, const char* data, size_t n) {
#if ORVANE_CRC32C_X86
  if (HardwareAccelerated()) return ExtendHardware(init_crc, data, n);
#endif
  return ExtendPortable(init_crc, data, n);
}

}  // namespace crc32c
}  // namespace orvane

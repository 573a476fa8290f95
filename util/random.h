// Random: the Park-Miller "minimal standard" pseudo-random generator,
// (seed * 16807) mod (2^31 - 1).
//
// Cheap and deterministic for a given seed; not for anything that needs
// statistical quality or secrecy. Drives skip-list node heights and the
// database iterator's read sampling. Not thread-safe: each user holds its
// own generator.

#ifndef ORVANE_UTIL_RANDOM_H_
#define ORVANE_UTIL_RANDOM_H_

#include <cstdint>

namespace orvane {

class Random {
 public:
  // Only the low 31 bits of s are used; seeds 0 and 2^31 - 1, which would
  // make the sequence constant, behave as seed 1.
  explicit Random(uint32_t s) : seed_(s & 0x7fffffffu) {
    if (seed_ == 0 || seed_ == 2147483647u) {
      seed_ = 1;
    }
  }

  // The next value, in [1, 2^31 - 2].
  uint32_t Next() {
    static const uint32_t M = 2147483647u;  // 2^31 - 1
    static const uint64_t A = 16807;        // bits 14, 8, 7, 5, 2, 1, 0
    // seed_ = (seed_ * A) % M computed without a division: since
    // 2^31 = 1 (mod M), the high bits of the product fold onto the low ones.
    uint64_t product = seed_ * A;
    seed_ = static_cast<uint32_t>((product >> 31) + (product & M));
    if (seed_ > M) {
      seed_ -= M;
    }
    return seed_;
  }

  // A value in [0, n - 1]; n must be > 0.
  uint32_t Uniform(int n) { return Next() % n; }

 private:
  uint32_t seed_;
};

}  // namespace orvane

#endif  // ORVANE_UTIL_RANDOM_H_

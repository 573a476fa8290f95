// A 32-bit seeded hash used by the block cache and the bloom filter.

#ifndef ORVANE_UTIL_HASH_H_
#define ORVANE_UTIL_HASH_H_

#include <cstddef>
#include <cstdint>

namespace orvane {

uint32_t Hash(const char* data, size_t n, uint32_t seed);

}  // namespace orvane

#endif  // ORVANE_UTIL_HASH_H_

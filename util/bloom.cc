#include "orvane/filter_policy.h"

#include "orvane/slice.h"
#include "util/hash.h"

namespace orvane {

FilterPolicy::~FilterPolicy() = default;

namespace {

uint32_t BloomHash(const Slice& key) {
  return Hash(key.data(), key.size(), 0xbc9f1d34);
}

// A bloom filter with double hashing: one hash per key, then k_ probes a
// rotated copy of the hash apart. The probe count is stored as the last byte
// of every filter so that a reader needs no parameters.
class BloomFilterPolicy : public FilterPolicy {
 public:
  explicit BloomFilterPolicy(int bits_per_key)
      : bits_per_key_(bits_per_key > 0 ? static_cast<size_t>(bits_per_key)
                                       : 0) {
    // 0.69 is about ln(2), the probe count that minimises false positives.
    k_ = static_cast<size_t>(static_cast<double>(bits_per_key_) * 0.69);
    if (k_ < 1) k_ = 1;
    if (k_ > 30) k_ = 30;
  }

  const char* Name() const override { return "orvane.BuiltinBloomFilter2"; }

  void CreateFilter(const Slice* keys, int n,
                    std::string* dst) const override {
    size_t bits = static_cast<size_t>(n > 0 ? n : 0) * bits_per_key_;
    // Few keys would give a poor false-positive rate; 64 bits at least.
    if (bits < 64) bits = 64;
    const size_t bytes = (bits + 7) / 8;
    bits = bytes * 8;

    const size_t init_size = dst->size();
    dst->resize(init_size + bytes, 0);
    dst->push_back(static_cast<char>(k_));
    char* array = &(*dst)[init_size];
    for (int i = 0; i < n; i++) {
      uint32_t h = BloomHash(keys[i]);
      const uint32_t delta = (h >> 17) | (h << 15);
      for (size_t j = 0; j < k_; j++) {
        const size_t bitpos = h % bits;
        array[bitpos / 8] |= static_cast<char>(1 << (bitpos % 8));
        h += delta;
      }
    }
  }

  bool KeyMayMatch(const Slice& key, const Slice& filter) const override {
    const size_t len = filter.size();
    if (len < 2) return false;
    const char* array = filter.data();
    const size_t bits = (len - 1) * 8;
    const size_t k = static_cast<unsigned char>(array[len - 1]);
    // Larger probe counts are reserved for other filter encodings.
    if (k > 30) return true;
    uint32_t h = BloomHash(key);
    const uint32_t delta = (h >> 17) | (h << 15);
    for (size_t j = 0; j < k; j++) {
      const size_t bitpos = h % bits;
      if ((array[bitpos / 8] & (1 << (bitpos % 8))) == 0) return false;
      h += delta;
    }
    return true;
  }

 private:
  size_t bits_per_key_;
  size_t k_;
};

}  // namespace

const FilterPolicy* NewBloomFilterPolicy(int bits_per_key) {
  return new BloomFilterPolicy(bits_per_key);
}

}  // namespace orvane

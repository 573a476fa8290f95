/*
 * Tests the string pool, alone and under several threads, and the entry points that a compressor
 * inherits. The pool tests recognise a recycled buffer by its address and capacity. The compressor
 * tests start from a non-empty output, to show that results are appended and that failures restore
 * it.
 */
#include "orvane/compressor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

TEST(DecompressAllocator, PoolIsLastInFirstOut) {
  DecompressAllocator pool;
  std::string s = pool.get();
  EXPECT_TRUE(s.empty());

  // Large enough to live on the heap, where a move hands over the buffer and its address stays the
  // same.
  std::string big(100000, 'a');
  const size_t cap = big.capacity();
  const char* big_data = big.data();
  pool.release(std::move(big));
  std::string again = pool.get();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(cap, again.capacity());
  EXPECT_EQ(big_data, again.data());  // the same buffer, not a copy

  std::string first(50000, '1');
  std::string second(60000, '2');
  const char* first_data = first.data();
  const char* second_data = second.data();
  pool.release(std::move(first));
  pool.release(std::move(second));
  // The string returned here is a temporary that dies with the statement, so its buffer does not
  // go back to the pool and the next call gets the older one.
  EXPECT_EQ(second_data, pool.get().data());
  EXPECT_EQ(first_data, pool.get().data());
  EXPECT_EQ(0u, pool.get().capacity() > 1000 ? 1u : 0u);  // pool empty

  pool.prune();  // harmless when empty
  pool.release(std::string(70000, 'x'));
  pool.prune();
  // A small capacity shows that the 70000-byte buffer was dropped and a fresh string came back.
  EXPECT_LT(pool.get().capacity(), 1000u);
}

TEST(DecompressAllocator, ConcurrentUse) {
  DecompressAllocator pool;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 1000; i++) {
        std::string s = pool.get();
        EXPECT_TRUE(s.empty());
        s.assign(100 + t, 'z');
        pool.release(std::move(s));
        // Empties the pool now and then while other threads take and return strings.
        if (i % 100 == 99) pool.prune();
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

// A compressor that only implements the two plain operations: the bounded
// and reporting forms fall back on them.
class Doubler : public Compressor {
 public:
  Doubler() : Compressor(7) {}
  void compressImpl(const char* in, size_t n, std::string& out) const override {
    out.append(in, n);
  }
  bool decompress(const char* in, size_t n, std::string& out) const override {
    // Gives the tests an input on which decompression itself fails.
    if (n == 0) return false;
    out.append(in, n);
    out.append(in, n);
    return true;
  }
};

TEST(Compressor, DefaultEntryPoints) {
  Doubler d;
  std::string out = "p";
  EXPECT_TRUE(d.TryCompress("abc", 3, out));
  EXPECT_EQ("pabc", out);

  struct Case {
    size_t max_output;
    bool ok;
    // "abc" doubles to 6 bytes, so a limit of 6 just passes and 5 fails. The leading "p" does not
    // count.
    const char* result;
  } cases[] = {{6, true, "pabcabc"}, {5, false, "p"}, {0, false, "p"}};
  for (const Case& c : cases) {
    std::string o = "p";
    EXPECT_EQ(c.ok, d.DecompressBounded("abc", 3, c.max_output, o))
        << c.max_output;
    EXPECT_EQ(c.result, o);
  }
  std::string o = "p";
  EXPECT_FALSE(d.DecompressBounded("", 0, 100, o));
  EXPECT_EQ("p", o);
}

}  // namespace
}  // namespace orvane

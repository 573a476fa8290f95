#include "util/arena.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "util/random.h"
#include "util/testutil.h"
#include "util/testutil_alloc.h"

namespace orvane {
namespace {

TEST(ArenaTest, Empty) {
  Arena arena;
  EXPECT_EQ(0u, arena.MemoryUsage());
}

TEST(ArenaTest, BlockAccounting) {
  Arena arena;
  char* a = arena.Allocate(1);
  EXPECT_EQ(4104u, arena.MemoryUsage());  // 4096 + one block pointer
  char* b = arena.Allocate(4000);
  EXPECT_EQ(a + 1, b);
  // 95 bytes are left. Over a quarter block: a block of exactly that size,
  // kept apart from the current one.
  char* big = arena.Allocate(1025);
  EXPECT_EQ(4104u + 1033u, arena.MemoryUsage());
  EXPECT_TRUE(big < a || big >= a + 4096);
  // Small requests still come from the first block.
  char* c = arena.Allocate(10);
  EXPECT_EQ(b + 4000, c);
  EXPECT_EQ(4104u + 1033u, arena.MemoryUsage());
  // 85 left: a request of 86 to 1024 bytes (a quarter block is still small)
  // starts a new standard block and abandons the tail of the old one.
  char* d = arena.Allocate(1024);
  EXPECT_EQ(4104u + 1033u + 4104u, arena.MemoryUsage());
  char* e = arena.Allocate(85);
  EXPECT_EQ(d + 1024, e);
  EXPECT_EQ(4104u + 1033u + 4104u, arena.MemoryUsage());
  // A request that fits is never moved to a new block, whatever its size.
  Arena fresh;
  fresh.Allocate(1);
  char* f = fresh.Allocate(2000);
  char* g = fresh.Allocate(2000);
  EXPECT_EQ(f + 2000, g);
  EXPECT_EQ(4104u, fresh.MemoryUsage());
}

TEST(ArenaTest, AlignedAllocation) {
  Arena arena;
  char* p = arena.Allocate(3);
  char* q = arena.AllocateAligned(16);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(q) & 7);
  // The block starts aligned, so 5 bytes are skipped after the first 3.
  EXPECT_EQ(p + 8, q);
  char* r = arena.AllocateAligned(1);
  EXPECT_EQ(q + 16, r);
  char* s = arena.AllocateAligned(8);
  EXPECT_EQ(r + 8, s);
  // An aligned request that does not fit the current block comes aligned
  // from a new one, small or large.
  arena.Allocate(4096 - 32 - 1);
  char* t = arena.AllocateAligned(100);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(t) & 7);
  char* u = arena.AllocateAligned(5000);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(u) & 7);
}

// Random sizes, written and read back: blocks never overlap and usage stays
// close to what was requested.
TEST(ArenaTest, RandomAllocations) {
  const uint32_t seed = test::RandomSeed();
  std::printf("seed %u (TEST_RANDOM_SEED)\n", seed);
  std::mt19937 rnd(seed);
  std::vector<std::pair<size_t, char*>> allocated;
  Arena arena;
  const int N = 100000;
  size_t bytes = 0;
  for (int i = 0; i < N; i++) {
    size_t s;
    if (i % (N / 10) == 0) {
      s = i;
    } else {
      s = (rnd() % 4000 == 0) ? rnd() % 6000
                              : (rnd() % 10 == 0 ? rnd() % 100 : rnd() % 20);
    }
    if (s == 0) s = 1;
    char* r = (rnd() % 10 == 0) ? arena.AllocateAligned(s) : arena.Allocate(s);
    for (size_t b = 0; b < s; b++) {
      r[b] = static_cast<char>(i % 256);
    }
    bytes += s;
    allocated.emplace_back(s, r);
    ASSERT_GE(arena.MemoryUsage(), bytes);
    if (i > N / 10) {
      ASSERT_LE(arena.MemoryUsage(), bytes * 1.10);
    }
  }
  for (size_t i = 0; i < allocated.size(); i++) {
    const char* p = allocated[i].second;
    for (size_t b = 0; b < allocated[i].first; b++) {
      ASSERT_EQ(static_cast<int>(i % 256), p[b] & 0xff) << i;
    }
  }
}

// Out of memory while the list of blocks grows: the block just allocated
// is not lost, the usage counts only blocks the arena holds, and the arena
// keeps working.
TEST(ArenaTest, NoBlockLostWhenTheBlockListCannotGrow) {
  const long live_before = test::LiveAllocations();
  {
    Arena arena;
    // Blocks of 1025 bytes get through; the list's own storage fails once
    // it needs 2048 bytes or more.
    test::FailAllocationsOfAtLeast(2048);
    size_t usage = 0;
    bool threw = false;
    for (int i = 0; i < 2000 && !threw; i++) {
      try {
        arena.Allocate(1025);
        usage += 1025 + sizeof(char*);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    ASSERT_TRUE(test::AllocationFailed());
    ASSERT_TRUE(threw);
    EXPECT_EQ(usage, arena.MemoryUsage());
    arena.Allocate(1025);
    EXPECT_EQ(usage + 1025 + sizeof(char*), arena.MemoryUsage());
  }
  EXPECT_EQ(live_before, test::LiveAllocations());
}

uint32_t ParkMiller(uint64_t seed) { return (seed * 16807) % 2147483647u; }

TEST(RandomTest, ParkMillerSequence) {
  Random r(0x5eadbeef);
  uint64_t x = 0x5eadbeef & 0x7fffffff;
  for (int i = 0; i < 10000; i++) {
    x = ParkMiller(x);
    ASSERT_EQ(x, r.Next()) << i;
  }
  EXPECT_EQ(ParkMiller(0x5eadbeef), Random(0x5eadbeef).Next());
}

TEST(RandomTest, DegenerateSeedsBehaveAsOne) {
  for (uint32_t s : {0u, 2147483647u, 0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(s);
    Random r(s), one(1);
    for (int i = 0; i < 100; i++) {
      uint32_t v = r.Next();
      ASSERT_EQ(one.Next(), v);
      ASSERT_GE(v, 1u);
      ASSERT_LE(v, 2147483646u);
    }
  }
  EXPECT_EQ(16807u, Random(1).Next());
  // Only the low 31 bits of the seed matter.
  EXPECT_EQ(Random(5).Next(), Random(0x80000005u).Next());
}

TEST(RandomTest, Uniform) {
  Random r(301);
  std::vector<int> counts(10);
  for (int i = 0; i < 100000; i++) {
    uint32_t v = r.Uniform(10);
    ASSERT_LT(v, 10u);
    counts[v]++;
  }
  for (int c : counts) {
    EXPECT_GT(c, 9000);
    EXPECT_LT(c, 11000);
  }
  EXPECT_EQ(0u, Random(7).Uniform(1));
}

}  // namespace
}  // namespace orvane

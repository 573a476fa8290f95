#include "db/skiplist.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "util/arena.h"
#include "util/testutil.h"

namespace orvane {
namespace {

typedef uint64_t Key;

struct KeyComparator {
  int operator()(const Key& a, const Key& b) const {
    if (a < b) return -1;
    if (a > b) return +1;
    return 0;
  }
};

typedef SkipList<Key, KeyComparator> List;

TEST(SkipListTest, Empty) {
  Arena arena;
  List list(KeyComparator(), &arena);
  EXPECT_FALSE(list.Contains(10));
  // The head node: 8 + 8 * 12 bytes from the first block.
  EXPECT_EQ(4104u, arena.MemoryUsage());

  List::Iterator iter(&list);
  EXPECT_FALSE(iter.Valid());
  iter.SeekToFirst();
  EXPECT_FALSE(iter.Valid());
  iter.Seek(100);
  EXPECT_FALSE(iter.Valid());
  iter.Seek(0);
  EXPECT_FALSE(iter.Valid());
  iter.SeekToLast();
  EXPECT_FALSE(iter.Valid());
}

// Random inserts checked against std::set: membership, forward and
// backward iteration and seeks.
// From the first entry to the end, the iterator yields exactly keys.
void ExpectForwardScan(List::Iterator* iter, const std::set<Key>& keys) {
  iter->SeekToFirst();
  for (Key k : keys) {
    ASSERT_TRUE(iter->Valid());
    ASSERT_EQ(k, iter->key());
    iter->Next();
  }
  ASSERT_FALSE(iter->Valid());
}

TEST(SkipListTest, InsertAndLookup) {
  const uint32_t seed = test::RandomSeed();
  std::printf("seed %u (TEST_RANDOM_SEED)\n", seed);
  std::mt19937 rnd(seed);
  const int N = 2000;
  const Key R = 5000;
  std::set<Key> keys;
  Arena arena;
  List list(KeyComparator(), &arena);
  for (int i = 0; i < N; i++) {
    Key key = rnd() % R;
    if (keys.insert(key).second) {
      list.Insert(key);
    }
  }

  for (Key i = 0; i < R; i++) {
    ASSERT_EQ(keys.count(i) == 1, list.Contains(i)) << i;
  }

  // Seeks, each followed by a few steps forward.
  for (Key i = 0; i < R + 1; i++) {
    List::Iterator iter(&list);
    iter.Seek(i);
    auto model = keys.lower_bound(i);
    for (int j = 0; j < 3; j++) {
      if (model == keys.end()) {
        ASSERT_FALSE(iter.Valid());
        break;
      }
      ASSERT_TRUE(iter.Valid());
      ASSERT_EQ(*model, iter.key());
      ++model;
      iter.Next();
    }
  }

  // Whole list forward, then backward.
  {
    List::Iterator iter(&list);
    ExpectForwardScan(&iter, keys);

    iter.SeekToLast();
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      ASSERT_TRUE(iter.Valid());
      ASSERT_EQ(*it, iter.key());
      iter.Prev();
    }
    // Prev from the first key leaves the list.
    ASSERT_FALSE(iter.Valid());
  }
}

// Inserts that follow the previous key take a shortcut past the search;
// every order must still link each level in key order, which Seek (it
// descends through all levels) and a full scan check.
TEST(SkipListTest, InsertOrdersAroundTheLastKey) {
  const Key n = 3000;
  struct Order {
    const char* name;
    std::function<Key(Key)> key;  // the i-th key inserted, i < n
  };
  const Order orders[] = {
      {"ascending", [](Key i) { return 2 * i; }},
      {"descending", [n](Key i) { return 2 * (n - i); }},
      {"ascending runs", [n](Key i) { return (i % 10) * 2 * n + 2 * (i / 10); }},
      {"interleaved runs", [n](Key i) { return 2 * ((i % 3) + 3 * (i / 3)) + (i % 3 == 1 ? 2 * n * 3 : 0); }},
      {"zigzag", [](Key i) { return i % 2 == 0 ? 2 * i + 100000 : 100000 - 2 * i; }},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    std::set<Key> keys;
    Arena arena;
    List list(KeyComparator(), &arena);
    for (Key i = 0; i < n; i++) {
      const Key key = order.key(i);
      if (keys.insert(key).second) list.Insert(key);
    }
    List::Iterator iter(&list);
    ExpectForwardScan(&iter, keys);
    // Between and at every key.
    for (Key key : keys) {
      for (Key target : {key == 0 ? key : key - 1, key}) {
        iter.Seek(target);
        ASSERT_TRUE(iter.Valid()) << target;
        ASSERT_EQ(*keys.lower_bound(target), iter.key()) << target;
      }
      ASSERT_TRUE(list.Contains(key));
      ASSERT_FALSE(list.Contains(key + 1) && keys.count(key + 1) == 0);
    }
  }
}

TEST(SkipListTest, PrevFromFirstAndSeekPastLast) {
  Arena arena;
  List list(KeyComparator(), &arena);
  list.Insert(5);
  list.Insert(7);
  List::Iterator iter(&list);
  iter.Seek(3);
  ASSERT_TRUE(iter.Valid());
  EXPECT_EQ(5u, iter.key());
  iter.Prev();
  EXPECT_FALSE(iter.Valid());
  iter.Seek(6);
  ASSERT_TRUE(iter.Valid());
  EXPECT_EQ(7u, iter.key());
  iter.Prev();
  ASSERT_TRUE(iter.Valid());
  EXPECT_EQ(5u, iter.key());
  iter.Seek(8);
  EXPECT_FALSE(iter.Valid());
  iter.SeekToLast();
  ASSERT_TRUE(iter.Valid());
  EXPECT_EQ(7u, iter.key());
}

// Keys that point into the bytes allocated with their node: each payload
// starts with its number (8 bytes, big-endian, so that memcmp orders them)
// and is filled to its own length with a byte derived from the number. Later
// inserts relink existing nodes; none of that may touch a payload.
TEST(SkipListTest, InsertWithPayload) {
  struct PayloadComparator {
    int operator()(const char* a, const char* b) const {
      return std::memcmp(a, b, 8);
    }
  };
  typedef SkipList<const char*, PayloadComparator> PayloadList;
  auto fill = [](uint64_t number) {
    return static_cast<char>(number * 7 + 1);
  };
  auto length = [](uint64_t number) {
    return 8 + static_cast<size_t>(number % 300);
  };

  Arena arena;
  PayloadList list(PayloadComparator(), &arena);
  std::vector<uint64_t> numbers(2000);
  for (size_t i = 0; i < numbers.size(); i++) numbers[i] = 3 * i + 1;
  std::mt19937 rnd(301);
  std::shuffle(numbers.begin(), numbers.end(), rnd);
  for (uint64_t number : numbers) {
    list.Insert(length(number), [&](char* payload) -> const char* {
      for (int b = 0; b < 8; b++) {
        payload[b] = static_cast<char>(number >> (56 - 8 * b));
      }
      std::memset(payload + 8, fill(number), length(number) - 8);
      return payload;
    });
  }

  auto number_of = [](const char* key) {
    uint64_t n = 0;
    for (int b = 0; b < 8; b++) {
      n = (n << 8) | static_cast<unsigned char>(key[b]);
    }
    return n;
  };
  PayloadList::Iterator iter(&list);
  uint64_t expected = 1;
  for (iter.SeekToFirst(); iter.Valid(); iter.Next(), expected += 3) {
    const uint64_t number = number_of(iter.key());
    ASSERT_EQ(expected, number);
    const std::string rest(length(number) - 8, fill(number));
    ASSERT_EQ(rest, std::string(iter.key() + 8, length(number) - 8)) << number;
  }
  EXPECT_EQ(1 + 3 * numbers.size(), expected);

  char probe[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  probe[7] = 5;  // between 4 and 7
  iter.Seek(probe);
  ASSERT_TRUE(iter.Valid());
  EXPECT_EQ(7u, number_of(iter.key()));
  probe[7] = 7;
  EXPECT_TRUE(list.Contains(probe));
  probe[7] = 8;
  EXPECT_FALSE(list.Contains(probe));
}

// Nodes take 8 + 8 * height bytes and heights grow by one with probability
// 1/4: the arena holds about 8 + 8 * 4/3 bytes per node on average and never
// more than the largest possible node.
TEST(SkipListTest, NodeSizes) {
  Arena arena;
  List list(KeyComparator(), &arena);
  const int N = 100000;
  const size_t before = arena.MemoryUsage();
  for (int i = 0; i < N; i++) {
    list.Insert(static_cast<Key>(i));
  }
  const double per_node =
      static_cast<double>(arena.MemoryUsage() - before) / N;
  // Expected 8 + 8 * 4/3 = 18.67 bytes, plus a little block waste.
  EXPECT_GT(per_node, 17.5);
  EXPECT_LT(per_node, 20.5);
}

// One writer and several readers at once. Keys are (slot, generation,
// check): the writer inserts generation g of a slot only after every earlier
// generation of that slot, then publishes g for the slot. A reader first
// notes the published generations, then walks the list; it must see keys in
// strictly ascending order, every key must be intact, and it must see every
// key published before its walk began.
class ConcurrentChecker {
 public:
  static constexpr int kSlots = 16;

  static Key MakeKey(uint64_t slot, uint64_t gen) {
    return (slot << 40) | (gen << 16) | Check(slot, gen);
  }
  static uint64_t SlotOf(Key k) { return k >> 40; }
  static uint64_t GenOf(Key k) { return (k >> 16) & 0xffffff; }
  static uint64_t Check(uint64_t slot, uint64_t gen) {
    return ((slot * 0x9e3779b1u) ^ (gen * 0x85ebca6bu) ^ (gen >> 7)) & 0xffff;
  }
  static bool Intact(Key k) {
    return (k & 0xffff) == Check(SlotOf(k), GenOf(k));
  }

  ConcurrentChecker() : list_(KeyComparator(), &arena_) {
    for (auto& g : published_) g.store(0, std::memory_order_relaxed);
  }

  // Writer only.
  void WriteStep(std::mt19937* rnd) {
    const uint64_t slot = (*rnd)() % kSlots;
    const uint64_t gen = published_[slot].load(std::memory_order_relaxed) + 1;
    list_.Insert(MakeKey(slot, gen));
    published_[slot].store(gen, std::memory_order_release);
  }

  // The smallest key of the snapshot after (slot, gen), for gen at most the
  // slot's snapshot generation; 0 when there is none (key 0 is never stored:
  // generations start at 1).
  static Key MustSeeAfter(const uint64_t* snapshot, uint64_t slot,
                          uint64_t gen) {
    if (gen < snapshot[slot]) return MakeKey(slot, gen + 1);
    for (uint64_t s = slot + 1; s < kSlots; s++) {
      if (snapshot[s] > 0) return MakeKey(s, 1);
    }
    return 0;
  }

  // Reader: one walk from a random point. Returns false on a violation.
  bool ReadStep(std::mt19937* rnd, std::string* error) {
    uint64_t snapshot[kSlots];
    for (int s = 0; s < kSlots; s++) {
      snapshot[s] = published_[s].load(std::memory_order_acquire);
    }
    const uint64_t start_slot = (*rnd)() % kSlots;
    const uint64_t start_gen = (*rnd)() % 64;
    List::Iterator iter(&list_);
    iter.Seek(MakeKey(start_slot, start_gen));
    // Expected first key >= the seek target.
    Key must = (start_gen >= 1 && start_gen <= snapshot[start_slot])
                   ? MakeKey(start_slot, start_gen)
                   : MustSeeAfter(snapshot, start_slot, start_gen);
    Key last = 0;
    bool have_last = false;
    for (int steps = 0; steps < 200; steps++) {
      if (!iter.Valid()) {
        if (must != 0) {
          *error = "iteration ended before a published key";
          return false;
        }
        return true;
      }
      const Key k = iter.key();
      if (!Intact(k)) {
        *error = "damaged key";
        return false;
      }
      if (have_last && k <= last) {
        *error = "keys went backwards";
        return false;
      }
      if (must != 0 && k > must) {
        *error = "a published key was skipped";
        return false;
      }
      // A key newer than the snapshot may come first; it leaves the next
      // published key to see unchanged.
      if (k == must) {
        must = MustSeeAfter(snapshot, SlotOf(k), GenOf(k));
      }
      last = k;
      have_last = true;
      iter.Next();
    }
    // Stepping back from where the walk stopped lands on the last key seen
    // or on one inserted after it, never further back.
    if (iter.Valid()) {
      const Key cur = iter.key();
      iter.Prev();
      if (!iter.Valid() || iter.key() < last || iter.key() >= cur) {
        *error = "Prev left the walked range";
        return false;
      }
    }
    return true;
  }

  const List& list() const { return list_; }

 private:
  Arena arena_;
  List list_;
  std::atomic<uint64_t> published_[kSlots];
};

TEST(SkipListTest, ConcurrentReadersSeeSortedPublishedKeys) {
  const uint32_t seed = test::RandomSeed();
  std::printf("seed %u (TEST_RANDOM_SEED)\n", seed);
  ConcurrentChecker checker;
  const int kReaders = 4;
  const int kWrites = 100000;
  std::atomic<bool> done(false);
  std::atomic<int> failures(0);
  std::vector<std::string> errors(kReaders);
  std::vector<long> walks(kReaders, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&, r] {
      std::mt19937 rnd(seed + 1 + r);
      // Keep reading until the writer is done, and at least a few walks.
      while (!done.load(std::memory_order_acquire) || walks[r] < 100) {
        walks[r]++;
        if (!checker.ReadStep(&rnd, &errors[r])) {
          failures.fetch_add(1);
          return;
        }
      }
    });
  }
  std::mt19937 rnd(seed);
  for (int i = 0; i < kWrites; i++) {
    checker.WriteStep(&rnd);
    if (i % 256 == 0) std::this_thread::yield();
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  for (int r = 0; r < kReaders; r++) {
    EXPECT_EQ("", errors[r]) << "reader " << r;
    std::printf("reader %d: %ld walks\n", r, walks[r]);
  }
  EXPECT_EQ(0, failures.load());

  // Afterwards the whole list holds every key exactly once, in order.
  List::Iterator iter(&checker.list());
  iter.SeekToFirst();
  int n = 0;
  Key last = 0;
  for (; iter.Valid(); iter.Next(), n++) {
    ASSERT_TRUE(n == 0 || iter.key() > last);
    last = iter.key();
  }
  EXPECT_EQ(kWrites, n);
}

}  // namespace
}  // namespace orvane

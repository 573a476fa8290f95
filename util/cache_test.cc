#include "orvane/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/coding.h"
#include "util/hash.h"
#include "util/testutil_alloc.h"

namespace orvane {
namespace {

// Values are small integers cast to pointers; the deleter records them.
std::string EncodeKey(int k) {
  std::string result;
  PutFixed32(&result, static_cast<uint32_t>(k));
  return result;
}
int DecodeKey(const Slice& k) {
  EXPECT_EQ(4u, k.size());
  return static_cast<int>(DecodeFixed32(k.data()));
}
void* EncodeValue(uintptr_t v) { return reinterpret_cast<void*>(v); }
int DecodeValue(void* v) { return static_cast<int>(reinterpret_cast<uintptr_t>(v)); }

int ShardOf(int key) {
  const std::string k = EncodeKey(key);
  return static_cast<int>(Hash(k.data(), k.size(), 0) >> 28);
}

// The first n keys >= 0 that fall into the same shard as key 0.
std::vector<int> KeysInOneShard(int n) {
  std::vector<int> keys;
  const int shard = ShardOf(0);
  for (int k = 0; static_cast<int>(keys.size()) < n; k++) {
    if (ShardOf(k) == shard) keys.push_back(k);
  }
  return keys;
}

class CacheTest : public ::testing::Test {
 protected:
  static CacheTest* current_;

  static void Deleter(const Slice& key, void* v) {
    current_->deleted_keys_.push_back(DecodeKey(key));
    current_->deleted_values_.push_back(DecodeValue(v));
  }

  // Each shard holds (capacity + 15) / 16 units.
  explicit CacheTest(size_t capacity = 16 * 10)
      : cache_(NewLRUCache(capacity)) {
    current_ = this;
  }

  int Lookup(int key) {
    Cache::Handle* handle = cache_->Lookup(EncodeKey(key));
    const int r = (handle == nullptr) ? -1 : DecodeValue(cache_->Value(handle));
    if (handle != nullptr) cache_->Release(handle);
    return r;
  }

  void Insert(int key, int value, int charge = 1) {
    cache_->Release(InsertAndReturnHandle(key, value, charge));
  }

  Cache::Handle* InsertAndReturnHandle(int key, int value, int charge = 1) {
    return cache_->Insert(EncodeKey(key), EncodeValue(value), charge,
                          &CacheTest::Deleter);
  }

  void Erase(int key) { cache_->Erase(EncodeKey(key)); }

  std::vector<int> deleted_keys_;
  std::vector<int> deleted_values_;
  std::unique_ptr<Cache> cache_;
};
CacheTest* CacheTest::current_;

TEST_F(CacheTest, HitAndMiss) {
  EXPECT_EQ(-1, Lookup(100));
  Insert(100, 101);
  EXPECT_EQ(101, Lookup(100));
  EXPECT_EQ(-1, Lookup(200));
  Insert(200, 201);
  EXPECT_EQ(101, Lookup(100));
  EXPECT_EQ(201, Lookup(200));

  Insert(100, 102);  // replaces; the old value dies at once (no handle)
  EXPECT_EQ(102, Lookup(100));
  ASSERT_EQ(1u, deleted_keys_.size());
  EXPECT_EQ(100, deleted_keys_[0]);
  EXPECT_EQ(101, deleted_values_[0]);
  EXPECT_EQ(2u, cache_->TotalCharge());
}

TEST_F(CacheTest, EraseAndReplaceWithHeldHandles) {
  Erase(200);  // absent: nothing happens
  EXPECT_TRUE(deleted_keys_.empty());

  Cache::Handle* h1 = InsertAndReturnHandle(100, 101);
  Cache::Handle* h2 = InsertAndReturnHandle(100, 102);  // replaces 101
  EXPECT_TRUE(deleted_keys_.empty());  // 101 is still held
  EXPECT_EQ(102, Lookup(100));
  EXPECT_EQ(101, DecodeValue(cache_->Value(h1)));
  cache_->Release(h1);
  ASSERT_EQ(1u, deleted_values_.size());
  EXPECT_EQ(101, deleted_values_[0]);

  Erase(100);
  EXPECT_EQ(-1, Lookup(100));
  EXPECT_EQ(1u, deleted_values_.size());  // 102 is still held
  EXPECT_EQ(102, DecodeValue(cache_->Value(h2)));
  EXPECT_EQ(0u, cache_->TotalCharge());  // erased entries no longer count
  cache_->Release(h2);
  ASSERT_EQ(2u, deleted_values_.size());
  EXPECT_EQ(102, deleted_values_[1]);
}

TEST_F(CacheTest, EvictsLeastRecentlyUsedFirst) {
  // Shard capacity is 10; twelve keys of one shard.
  std::vector<int> k = KeysInOneShard(12);
  for (int i = 0; i < 10; i++) Insert(k[i], 1000 + i);
  // Touch k[0] so that k[1] becomes the oldest.
  EXPECT_EQ(1000, Lookup(k[0]));
  Insert(k[10], 1010);
  EXPECT_EQ(-1, Lookup(k[1]));
  EXPECT_EQ(1000, Lookup(k[0]));
  Insert(k[11], 1011);
  EXPECT_EQ(-1, Lookup(k[2]));
  EXPECT_EQ((std::vector<int>{k[1], k[2]}), deleted_keys_);

  // A charge of 3 evicts the three oldest until usage fits.
  deleted_keys_.clear();
  Insert(k[1], 2000, 3);
  EXPECT_EQ((std::vector<int>{k[3], k[4], k[5]}), deleted_keys_);
  EXPECT_EQ(2000, Lookup(k[1]));
  EXPECT_EQ(1000, Lookup(k[0]));
}

TEST_F(CacheTest, PinnedEntriesAreNotEvicted) {
  std::vector<int> k = KeysInOneShard(30);
  std::vector<Cache::Handle*> held;
  for (int i = 0; i < 15; i++) held.push_back(InsertAndReturnHandle(k[i], i));
  // Over capacity, but every entry is pinned.
  EXPECT_TRUE(deleted_keys_.empty());
  EXPECT_EQ(15u, cache_->TotalCharge());
  for (int i = 0; i < 15; i++) EXPECT_EQ(i, Lookup(k[i]));

  // Releasing leaves usage above capacity until the next insert.
  for (Cache::Handle* h : held) cache_->Release(h);
  EXPECT_EQ(15u, cache_->TotalCharge());
  EXPECT_TRUE(deleted_keys_.empty());
  Insert(k[20], 20);
  EXPECT_EQ(10u, cache_->TotalCharge());
  // The least recently looked up go first.
  EXPECT_EQ((std::vector<int>{k[0], k[1], k[2], k[3], k[4], k[5]}),
            deleted_keys_);
}

TEST_F(CacheTest, EvictionPassesOverHeldEntries) {
  // Shard capacity is 10. The three oldest entries keep their handles.
  std::vector<int> k = KeysInOneShard(20);
  std::vector<Cache::Handle*> held;
  for (int i = 0; i < 3; i++) held.push_back(InsertAndReturnHandle(k[i], i));
  for (int i = 3; i < 10; i++) Insert(k[i], i);
  // Eviction takes the oldest unreferenced entry behind them, and moves
  // each held one it passes to the newest end: it is in use.
  Insert(k[10], 10);
  EXPECT_EQ((std::vector<int>{k[3]}), deleted_keys_);
  Insert(k[11], 11);
  EXPECT_EQ((std::vector<int>{k[3], k[4]}), deleted_keys_);
  for (int i = 0; i < 3; i++) EXPECT_EQ(i, DecodeValue(cache_->Value(held[i])));

  // A release does not make an entry newer: released, the three come
  // after k[10], which was inserted before eviction passed them, and
  // before k[11].
  for (Cache::Handle* h : held) cache_->Release(h);
  deleted_keys_.clear();
  for (int i = 12; i < 19; i++) Insert(k[i], i);
  EXPECT_EQ((std::vector<int>{k[5], k[6], k[7], k[8], k[9], k[10], k[0]}),
            deleted_keys_);
  Insert(k[19], 19);
  EXPECT_EQ(k[1], deleted_keys_.back());
  EXPECT_EQ(10u, cache_->TotalCharge());
}

TEST_F(CacheTest, HeavyEntry) {
  std::vector<int> k = KeysInOneShard(3);
  Insert(k[0], 1, 1);
  Cache::Handle* heavy = InsertAndReturnHandle(k[1], 2, 100);
  // The light entry is evicted to make room; the heavy one stays pinned.
  EXPECT_EQ((std::vector<int>{k[0]}), deleted_keys_);
  EXPECT_EQ(2, Lookup(k[1]));
  cache_->Release(heavy);
  EXPECT_EQ(2, Lookup(k[1]));  // still cached until the next insert
  Insert(k[2], 3, 1);
  EXPECT_EQ(-1, Lookup(k[1]));
  EXPECT_EQ(3, Lookup(k[2]));
}

TEST_F(CacheTest, Prune) {
  Insert(1, 100);
  Insert(2, 200);
  Cache::Handle* h = cache_->Lookup(EncodeKey(1));
  ASSERT_NE(nullptr, h);
  cache_->Prune();
  EXPECT_EQ(100, Lookup(1));
  EXPECT_EQ(-1, Lookup(2));
  EXPECT_EQ((std::vector<int>{2}), deleted_keys_);
  cache_->Release(h);
  EXPECT_EQ(100, Lookup(1));  // survives until evicted or erased
  cache_->Prune();
  EXPECT_EQ(-1, Lookup(1));
  EXPECT_EQ(0u, cache_->TotalCharge());
}

TEST_F(CacheTest, NewIdCountsFromOne) {
  EXPECT_EQ(1u, cache_->NewId());
  EXPECT_EQ(2u, cache_->NewId());
  EXPECT_EQ(3u, cache_->NewId());
}

TEST_F(CacheTest, DestructorDeletesRemainingEntries) {
  for (int i = 0; i < 50; i++) Insert(i, i + 1000);
  const size_t before = deleted_keys_.size();
  cache_.reset();
  EXPECT_EQ(50u, deleted_keys_.size());
  EXPECT_EQ(0u, before);
}

TEST_F(CacheTest, ZeroCapacityCachesNothing) {
  cache_.reset(NewLRUCache(0));
  Cache::Handle* h = InsertAndReturnHandle(1, 100);
  EXPECT_EQ(100, DecodeValue(cache_->Value(h)));
  EXPECT_EQ(-1, Lookup(1));
  EXPECT_EQ(0u, cache_->TotalCharge());
  EXPECT_TRUE(deleted_keys_.empty());
  cache_->Release(h);
  EXPECT_EQ((std::vector<int>{1}), deleted_keys_);
}

TEST_F(CacheTest, CapacityIsRoundedUpPerShard) {
  cache_.reset(NewLRUCache(100));  // 7 per shard, 112 in all
  for (int i = 0; i < 5000; i++) Insert(i, i);
  EXPECT_EQ(112u, cache_->TotalCharge());
  std::vector<int> k = KeysInOneShard(8);
  cache_.reset(NewLRUCache(100));
  deleted_keys_.clear();
  for (int i = 0; i < 7; i++) Insert(k[i], i);
  EXPECT_TRUE(deleted_keys_.empty());
  Insert(k[7], 7);
  EXPECT_EQ((std::vector<int>{k[0]}), deleted_keys_);
}

// Rounding up must not wrap around: the largest capacities keep entries
// like any other large one.
TEST_F(CacheTest, LargestCapacitiesKeepEntries) {
  const size_t kMax = std::numeric_limits<size_t>::max();
  for (size_t capacity : {kMax, kMax - 1, kMax - 14, kMax - 15}) {
    cache_.reset(NewLRUCache(capacity));
    Insert(1, 101, 1000);
    Insert(2, 102, 1000);
    EXPECT_EQ(101, Lookup(1)) << capacity;
    EXPECT_EQ(102, Lookup(2)) << capacity;
    EXPECT_EQ(2000u, cache_->TotalCharge()) << capacity;
  }
}

TEST_F(CacheTest, ManyEntriesGrowTheTable) {
  cache_.reset(NewLRUCache(100000));
  for (int i = 0; i < 20000; i++) Insert(i, i + 7);
  for (int i = 0; i < 20000; i++) ASSERT_EQ(i + 7, Lookup(i)) << i;
  for (int i = 0; i < 20000; i += 2) Erase(i);
  for (int i = 0; i < 20000; i++) {
    ASSERT_EQ(i % 2 == 0 ? -1 : i + 7, Lookup(i)) << i;
  }
  EXPECT_EQ(10000u, cache_->TotalCharge());
}

std::atomic<int> concurrent_deletes{0};
void CountingDeleter(const Slice&, void* v) {
  delete static_cast<int*>(v);
  concurrent_deletes++;
}

TEST(CacheConcurrency, ThreadsShareOneCache) {
  concurrent_deletes = 0;
  std::unique_ptr<Cache> cache(NewLRUCache(200));
  std::atomic<int> inserted{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; i++) {
        const int key = (i * 7 + t) % 500;
        const std::string k = EncodeKey(key);
        switch (i % 4) {
          case 0:
          case 1: {
            Cache::Handle* h = cache->Insert(k, new int(key), 1,
                                             &CountingDeleter);
            inserted++;
            if (*static_cast<int*>(cache->Value(h)) != key) wrong++;
            cache->Release(h);
            break;
          }
          case 2: {
            Cache::Handle* h = cache->Lookup(k);
            if (h != nullptr) {
              if (*static_cast<int*>(cache->Value(h)) != key) wrong++;
              cache->Release(h);
            }
            break;
          }
          default:
            if (i % 40 == 3) {
              cache->Prune();
            } else {
              cache->Erase(k);
            }
            cache->NewId();
            cache->TotalCharge();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
  // Each shard may stay above its 13 units by the entries that other
  // threads had pinned at its last insert.
  EXPECT_LE(cache->TotalCharge(), 16u * (13 + 3));
  EXPECT_EQ(4u * 5000 / 4 + 1, cache->NewId());
  cache.reset();
  EXPECT_EQ(inserted.load(), concurrent_deletes.load());
}

// Handles kept while other threads look up, insert, erase and evict the
// same few keys. A release takes no lock, so the last reference to an entry
// may go with a reader's release, an eviction or an erase; the entry must
// die exactly once, and never while a handle on it is out.
TEST(CacheConcurrency, HeldHandlesOutliveEvictionAndErase) {
  concurrent_deletes = 0;
  std::unique_ptr<Cache> cache(NewLRUCache(16 * 3));
  std::atomic<int> inserted{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      struct Held {
        Cache::Handle* handle;
        int key;
      };
      std::vector<Held> held;  // the oldest first, at most four
      uint32_t rnd = 17 + t;
      for (int i = 0; i < 20000; i++) {
        rnd = rnd * 1103515245 + 12345;
        const int key = static_cast<int>((rnd >> 8) % 40);
        const std::string k = EncodeKey(key);
        Cache::Handle* h = nullptr;
        switch ((rnd >> 20) % 8) {
          case 0:
          case 1:
          case 2:
            h = cache->Insert(k, new int(key), 1, &CountingDeleter);
            inserted++;
            break;
          case 3:
          case 4:
          case 5:
            h = cache->Lookup(k);
            break;
          case 6:
            cache->Erase(k);
            break;
          default:
            if (i % 50 == 0) cache->Prune();
        }
        if (h != nullptr) {
          if (*static_cast<int*>(cache->Value(h)) != key) wrong++;
          held.push_back({h, key});
        }
        if (held.size() > 4 || (h == nullptr && !held.empty())) {
          const Held& oldest = held.front();
          if (*static_cast<int*>(cache->Value(oldest.handle)) != oldest.key) {
            wrong++;
          }
          cache->Release(oldest.handle);
          held.erase(held.begin());
        }
      }
      for (const Held& x : held) cache->Release(x.handle);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
  cache.reset();
  EXPECT_EQ(inserted.load(), concurrent_deletes.load());
}

// Out of memory for a larger hash table, an insert still takes its entry:
// the chains grow longer instead. (An insert that threw after linking the
// entry would leave the cache pointing at a value its caller then frees.)
TEST_F(CacheTest, InsertWithoutMemoryToGrowTheTable) {
  cache_.reset(NewLRUCache(16 * 1000));
  for (int k = 0; k < 500; k++) {
    const std::string key = EncodeKey(k);
    test::FailNextAllocation();
    Cache::Handle* h = nullptr;
    EXPECT_NO_THROW(
        h = cache_->Insert(key, EncodeValue(k + 1000), 1, &CacheTest::Deleter))
        << "key " << k;
    test::AllocationFailed();
    if (h != nullptr) cache_->Release(h);
  }
  for (int k = 0; k < 500; k++) EXPECT_EQ(k + 1000, Lookup(k)) << k;
  EXPECT_TRUE(deleted_keys_.empty());
  cache_.reset();
  EXPECT_EQ(500u, deleted_keys_.size());
}

}  // namespace
}  // namespace orvane

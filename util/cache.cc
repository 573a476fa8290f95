#include "orvane/cache.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "port/port.h"
#include "util/hash.h"

namespace orvane {

Cache::~Cache() = default;

namespace {

// One cached entry, allocated as a single block with its key at the end.
//
// An entry with in_cache set is in its shard's table and in exactly one of
// the shard's lists: lru_ when only the cache references it (refs == 1),
// in_use_ when handles are outstanding (refs >= 2). An entry without in_cache
// is in no list and no table and lives only while handles to it exist.
struct CacheEntry {
  void* value;
  void (*deleter)(const Slice&, void* value);
  CacheEntry* next_hash;
  CacheEntry* next;
  CacheEntry* prev;
  size_t charge;
  size_t key_length;
  bool in_cache;
  uint32_t refs;
  uint32_t hash;
  char key_data[1];  // first byte of the key; the rest follows

  Slice key() const {
    // A list head has no key.
    assert(next != this);
    return Slice(key_data, key_length);
  }
};

// A chained hash table of entries keyed by (key, hash). It grows by doubling
// so that the average chain holds at most one entry.
class CacheEntryTable {
 public:
  CacheEntryTable() : length_(0), elems_(0), list_(nullptr) {
    if (!Resize()) throw std::bad_alloc();
  }
  ~CacheEntryTable() { delete[] list_; }
  CacheEntryTable(const CacheEntryTable&) = delete;
  CacheEntryTable& operator=(const CacheEntryTable&) = delete;

  CacheEntry* Lookup(const Slice& key, uint32_t hash) {
    return *FindPointer(key, hash);
  }

  // Inserts e, replacing an entry of the same key, which is returned.
  CacheEntry* Insert(CacheEntry* e) {
    CacheEntry** ptr = FindPointer(e->key(), e->hash);
    CacheEntry* old = *ptr;
    e->next_hash = (old == nullptr ? nullptr : old->next_hash);
    *ptr = e;
    if (old == nullptr) {
      ++elems_;
      // Without memory for a larger array the chains just grow longer.
      if (elems_ > length_) Resize();
    }
    return old;
  }

  CacheEntry* Remove(const Slice& key, uint32_t hash) {
    CacheEntry** ptr = FindPointer(key, hash);
    CacheEntry* result = *ptr;
    if (result != nullptr) {
      *ptr = result->next_hash;
      --elems_;
    }
    return result;
  }

 private:
  // The link that points to the entry of (key, hash), or to the null at the
  // end of its bucket's chain.
  CacheEntry** FindPointer(const Slice& key, uint32_t hash) {
    CacheEntry** ptr = &list_[hash & (length_ - 1)];
    while (*ptr != nullptr &&
           ((*ptr)->hash != hash || key != (*ptr)->key())) {
      ptr = &(*ptr)->next_hash;
    }
    return ptr;
  }

  // False, with the table as it was, when there is no memory for it.
  bool Resize() {
    uint32_t new_length = 4;
    while (new_length < elems_) new_length *= 2;
    CacheEntry** new_list = new (std::nothrow) CacheEntry*[new_length];
    if (new_list == nullptr) return false;
    std::memset(new_list, 0, sizeof(new_list[0]) * new_length);
    uint32_t count = 0;
    for (uint32_t i = 0; i < length_; i++) {
      CacheEntry* e = list_[i];
      while (e != nullptr) {
        CacheEntry* next = e->next_hash;
        CacheEntry** ptr = &new_list[e->hash & (new_length - 1)];
        e->next_hash = *ptr;
        *ptr = e;
        e = next;
        count++;
      }
    }
    assert(elems_ == count);
    (void)count;
    delete[] list_;
    list_ = new_list;
    length_ = new_length;
    return true;
  }

  uint32_t length_;
  uint32_t elems_;
  CacheEntry** list_;
};

// One of the 16 independently locked parts of the cache. Each starts a cache
// line of its own: readers on other cores lock and relink neighbouring
// shards all the time, and would otherwise pull this shard's lock and list
// heads away with theirs.
class alignas(64) LRUCacheShard {
 public:
  LRUCacheShard() : capacity_(0), usage_(0) {
    lru_.next = &lru_;
    lru_.prev = &lru_;
    in_use_.next = &in_use_;
    in_use_.prev = &in_use_;
  }

  ~LRUCacheShard() {
    assert(in_use_.next == &in_use_);  // no handle outstanding
    for (CacheEntry* e = lru_.next; e != &lru_;) {
      CacheEntry* next = e->next;
      assert(e->in_cache);
      e->in_cache = false;
      assert(e->refs == 1);
      Unref(e);
      e = next;
    }
  }

  LRUCacheShard(const LRUCacheShard&) = delete;
  LRUCacheShard& operator=(const LRUCacheShard&) = delete;

  void SetCapacity(size_t capacity) { capacity_ = capacity; }

  Cache::Handle* Insert(const Slice& key, uint32_t hash, void* value,
                        size_t charge,
                        void (*deleter)(const Slice& key, void* value)) {
    // Out of memory, nothing has changed yet when this throws: the caller
    // still owns value.
    CacheEntry* e = static_cast<CacheEntry*>(
        std::malloc(sizeof(CacheEntry) - 1 + key.size()));
    if (e == nullptr) throw std::bad_alloc();
    std::lock_guard<port::SpinningMutex> lock(mutex_);
    e->value = value;
    e->deleter = deleter;
    e->charge = charge;
    e->key_length = key.size();
    e->hash = hash;
    e->in_cache = false;
    e->refs = 1;  // the returned handle
    e->next_hash = nullptr;
    e->next = nullptr;
    e->prev = nullptr;
    if (key.size() > 0) std::memcpy(e->key_data, key.data(), key.size());

    if (capacity_ > 0) {
      e->refs++;  // the cache's reference
      e->in_cache = true;
      Append(&in_use_, e);
      usage_ += charge;
      FinishErase(table_.Insert(e));
    }
    // With capacity 0 the entry is not cached and dies at its Release.

    while (usage_ > capacity_ && lru_.next != &lru_) {
      CacheEntry* old = lru_.next;
      assert(old->refs == 1);
      bool erased = FinishErase(table_.Remove(old->key(), old->hash));
      assert(erased);
      (void)erased;
    }
    return reinterpret_cast<Cache::Handle*>(e);
  }

  Cache::Handle* Lookup(const Slice& key, uint32_t hash) {
    std::lock_guard<port::SpinningMutex> lock(mutex_);
    CacheEntry* e = table_.Lookup(key, hash);
    if (e != nullptr) Ref(e);
    return reinterpret_cast<Cache::Handle*>(e);
  }

  void Release(Cache::Handle* handle) {
    std::lock_guard<port::SpinningMutex> lock(mutex_);
    Unref(reinterpret_cast<CacheEntry*>(handle));
  }

  void Erase(const Slice& key, uint32_t hash) {
    std::lock_guard<port::SpinningMutex> lock(mutex_);
    FinishErase(table_.Remove(key, hash));
  }

  void Prune() {
    std::lock_guard<port::SpinningMutex> lock(mutex_);
    while (lru_.next != &lru_) {
      CacheEntry* e = lru_.next;
      assert(e->refs == 1);
      bool erased = FinishErase(table_.Remove(e->key(), e->hash));
      assert(erased);
      (void)erased;
    }
  }

  size_t TotalCharge() const {
    std::lock_guard<port::SpinningMutex> lock(mutex_);
    return usage_;
  }

 private:
  static void Remove(CacheEntry* e) {
    e->next->prev = e->prev;
    e->prev->next = e->next;
  }

  // Makes e the newest entry of the list whose head is `list`.
  static void Append(CacheEntry* list, CacheEntry* e) {
    e->next = list;
    e->prev = list->prev;
    e->prev->next = e;
    e->next->prev = e;
  }

  void Ref(CacheEntry* e) {
    if (e->refs == 1 && e->in_cache) {  // leaves lru_ for in_use_
      Remove(e);
      Append(&in_use_, e);
    }
    e->refs++;
  }

  void Unref(CacheEntry* e) {
    assert(e->refs > 0);
    e->refs--;
    if (e->refs == 0) {
      assert(!e->in_cache);
      (*e->deleter)(e->key(), e->value);
      std::free(e);
    } else if (e->in_cache && e->refs == 1) {
      // No handle left: the entry becomes the newest eviction candidate.
      Remove(e);
      Append(&lru_, e);
    }
  }

  // Completes the removal of an entry just taken out of the table (or does
  // nothing for null). Reports whether there was one.
  bool FinishErase(CacheEntry* e) {
    if (e == nullptr) return false;
    assert(e->in_cache);
    Remove(e);
    e->in_cache = false;
    usage_ -= e->charge;
    Unref(e);
    return true;
  }

  size_t capacity_;
  mutable port::SpinningMutex mutex_;
  size_t usage_;
  CacheEntry lru_;     // unpinned entries, oldest first
  CacheEntry in_use_;  // pinned entries
  CacheEntryTable table_;
};

constexpr int kNumShardBits = 4;
constexpr int kNumShards = 1 << kNumShardBits;

class ShardedLRUCache : public Cache {
 public:
  explicit ShardedLRUCache(size_t capacity) : last_id_(0) {
    // Rounded up, without the sum that would wrap around near the top.
    const size_t per_shard = (capacity >> kNumShardBits) +
                             ((capacity & (kNumShards - 1)) != 0 ? 1 : 0);
    for (LRUCacheShard& s : shard_) s.SetCapacity(per_shard);
  }

  Handle* Insert(const Slice& key, void* value, size_t charge,
                 void (*deleter)(const Slice& key, void* value)) override {
    const uint32_t hash = HashSlice(key);
    return shard_[Shard(hash)].Insert(key, hash, value, charge, deleter);
  }

  Handle* Lookup(const Slice& key) override {
    const uint32_t hash = HashSlice(key);
    return shard_[Shard(hash)].Lookup(key, hash);
  }

  void Release(Handle* handle) override {
    CacheEntry* e = reinterpret_cast<CacheEntry*>(handle);
    shard_[Shard(e->hash)].Release(handle);
  }

  void* Value(Handle* handle) override {
    return reinterpret_cast<CacheEntry*>(handle)->value;
  }

  void Erase(const Slice& key) override {
    const uint32_t hash = HashSlice(key);
    shard_[Shard(hash)].Erase(key, hash);
  }

  uint64_t NewId() override {
    std::lock_guard<std::mutex> lock(id_mutex_);
    return ++last_id_;
  }

  void Prune() override {
    for (LRUCacheShard& s : shard_) s.Prune();
  }

  size_t TotalCharge() const override {
    size_t total = 0;
    for (const LRUCacheShard& s : shard_) total += s.TotalCharge();
    return total;
  }

 private:
  static uint32_t HashSlice(const Slice& s) {
    return Hash(s.data(), s.size(), 0);
  }
  static uint32_t Shard(uint32_t hash) { return hash >> (32 - kNumShardBits); }

  // Members are destroyed in reverse order: the id mutex, then the shards
  // from the last to the first.
  LRUCacheShard shard_[kNumShards];
  std::mutex id_mutex_;
  uint64_t last_id_;
};

}  // namespace

Cache* NewLRUCache(size_t capacity) { return new ShardedLRUCache(capacity); }

}  // namespace orvane

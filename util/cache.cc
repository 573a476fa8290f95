#include "orvane/cache.h"

#include <atomic>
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
// An entry with in_cache set is in its shard's table and its shard's list,
// and the cache holds one of its references. An entry without in_cache is in
// no list and no table and lives only while handles to it exist.
//
// refs only grows under the shard's lock (a lookup or an insert); a release
// lowers it without the lock. So under the lock, refs == 1 on a cached entry
// means no handle is out and none can appear, and whoever brings refs to 0
// frees the entry.
struct CacheEntry {
  void* value;
  void (*deleter)(const Slice&, void* value);
  CacheEntry* next_hash;
  CacheEntry* next;
  CacheEntry* prev;
  size_t charge;
  size_t key_length;
  bool in_cache;  // under the shard's lock
  std::atomic<uint32_t> refs;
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

  uint32_t size() const { return elems_; }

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
// head away with theirs.
//
// Every cached entry is in one list, oldest use first. A lookup makes its
// entry the newest; a release takes no lock and moves nothing, so that a
// cached read locks its shard once. Eviction passes over entries that
// handles still pin, moving each to the newest end (it is in use), and
// frees the oldest of the others.
class alignas(64) LRUCacheShard {
 public:
  LRUCacheShard() : capacity_(0), usage_(0) {
    lru_.next = &lru_;
    lru_.prev = &lru_;
  }

  ~LRUCacheShard() {
    for (CacheEntry* e = lru_.next; e != &lru_;) {
      CacheEntry* next = e->next;
      assert(e->in_cache);
      e->in_cache = false;
      assert(e->refs.load(std::memory_order_relaxed) == 1);  // no handle out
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
    void* mem = std::malloc(sizeof(CacheEntry) - 1 + key.size());
    if (mem == nullptr) throw std::bad_alloc();
    CacheEntry* e = new (mem) CacheEntry;
    e->value = value;
    e->deleter = deleter;
    e->charge = charge;
    e->key_length = key.size();
    e->hash = hash;
    e->in_cache = false;
    e->refs.store(1, std::memory_order_relaxed);  // the returned handle
    e->next_hash = nullptr;
    e->next = nullptr;
    e->prev = nullptr;
    if (key.size() > 0) std::memcpy(e->key_data, key.data(), key.size());

    std::lock_guard<port::SpinningMutex> lock(mutex_);
    if (capacity_ > 0) {
      e->refs.fetch_add(1, std::memory_order_relaxed);  // the cache's
      e->in_cache = true;
      Append(e);
      usage_ += charge;
      FinishErase(table_.Insert(e));
    }
    // With capacity 0 the entry is not cached and dies at its Release.

    // At most one pass over the list: pinned entries go to the newest end
    // and are not looked at again.
    size_t left = table_.size();
    CacheEntry* old = lru_.next;
    while (usage_ > capacity_ && left > 0 && old != &lru_) {
      CacheEntry* next = old->next;
      left--;
      if (!EraseUnpinned(old) && old != e) {
        Remove(old);
        Append(old);
      }
      old = next;
    }
    return reinterpret_cast<Cache::Handle*>(e);
  }

  Cache::Handle* Lookup(const Slice& key, uint32_t hash) {
    std::lock_guard<port::SpinningMutex> lock(mutex_);
    CacheEntry* e = table_.Lookup(key, hash);
    if (e != nullptr) {
      e->refs.fetch_add(1, std::memory_order_relaxed);
      if (e->next != &lru_) {  // not the newest already
        Remove(e);
        Append(e);
      }
    }
    return reinterpret_cast<Cache::Handle*>(e);
  }

  // Needs no lock: an entry still cached keeps the cache's reference, so
  // this frees only entries already taken out of the cache.
  static void Release(Cache::Handle* handle) {
    Unref(reinterpret_cast<CacheEntry*>(handle));
  }

  void Erase(const Slice& key, uint32_t hash) {
    std::lock_guard<port::SpinningMutex> lock(mutex_);
    FinishErase(table_.Remove(key, hash));
  }

  void Prune() {
    std::lock_guard<port::SpinningMutex> lock(mutex_);
    for (CacheEntry* e = lru_.next; e != &lru_;) {
      CacheEntry* next = e->next;
      EraseUnpinned(e);
      e = next;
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

  // Makes e the newest entry of the list.
  void Append(CacheEntry* e) {
    e->next = &lru_;
    e->prev = lru_.prev;
    e->prev->next = e;
    e->next->prev = e;
  }

  static void Unref(CacheEntry* e) {
    // The thread that drops the last reference must see every use of the
    // value made under the others before it deletes it.
    const uint32_t before = e->refs.fetch_sub(1, std::memory_order_acq_rel);
    assert(before > 0);
    if (before == 1) {
      assert(!e->in_cache);
      (*e->deleter)(e->key(), e->value);
      e->~CacheEntry();
      std::free(e);
    }
  }

  // Erases a cached entry that no handle pins; false, doing nothing, for
  // one that a handle pins.
  bool EraseUnpinned(CacheEntry* e) {
    if (e->refs.load(std::memory_order_acquire) != 1) return false;
    bool erased = FinishErase(table_.Remove(e->key(), e->hash));
    assert(erased);
    (void)erased;
    return true;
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
  CacheEntry lru_;  // every cached entry, oldest use first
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

  void Release(Handle* handle) override { LRUCacheShard::Release(handle); }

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

// Cache: a thread-safe, reference-counted key/value cache with LRU eviction
// and a capacity counted in caller-defined charge units.
//
// Insert and Lookup return a Handle that pins the entry: its value stays
// alive, even after eviction or replacement, until the handle is released.
// Eviction frees unpinned entries, the least recently used first: an entry
// counts as used when it is inserted or looked up, and when eviction finds
// it pinned.
// When the last reference is gone the entry's deleter runs, in the thread
// that dropped it: in Release, or in an Insert, Erase or Prune while it holds
// a shard lock (so a deleter must not call back into the same cache).

#ifndef ORVANE_INCLUDE_CACHE_H_
#define ORVANE_INCLUDE_CACHE_H_

#include <cstddef>
#include <cstdint>

#include "orvane/slice.h"

namespace orvane {

class Cache;

// A new cache of the given capacity, split over 16 shards. The caller owns
// it.
Cache* NewLRUCache(size_t capacity);

class Cache {
 public:
  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Every handle must have been released. Deleters of the remaining entries
  // run.
  virtual ~Cache();

  struct Handle {};

  // Inserts key -> value with the given charge and returns a handle on it;
  // the caller must Release it. A previous entry of the same key is replaced.
  // Out of memory, throws std::bad_alloc and takes nothing: value stays the
  // caller's.
  virtual Handle* Insert(const Slice& key, void* value, size_t charge,
                         void (*deleter)(const Slice& key, void* value)) = 0;

  // A handle on the entry of key, or null.
  virtual Handle* Lookup(const Slice& key) = 0;

  // Releases a handle returned by Insert or Lookup.
  virtual void Release(Handle* handle) = 0;

  // The value of a handle that has not been released.
  virtual void* Value(Handle* handle) = 0;

  // Removes the entry of key; it dies when its last handle is released.
  virtual void Erase(const Slice& key) = 0;

  // A new number, unique for this cache, to partition a shared key space.
  virtual uint64_t NewId() = 0;

  // Drops every entry that no handle pins.
  virtual void Prune() {}

  // Sum of the charges of the cached entries.
  virtual size_t TotalCharge() const = 0;
};

}  // namespace orvane

#endif  // ORVANE_INCLUDE_CACHE_H_

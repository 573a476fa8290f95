/*
 * Opens table files on demand and reads through handles into an LRU cache, so a table stays open
 * while someone holds its handle. Both kinds of read start in FindTable, which returns a held
 * handle on success, and they differ in who gives it back. An iterator releases it when destroyed,
 * and a lookup by file number releases it on return. A lookup through a FileMetaData may leave it
 * in the record until ReleasePin. pinned_ counts the slots taken for such records and stays within
 * pin_limit_.
 */
#include "db/table_cache.h"

#include <cassert>

#include "db/filename.h"
#include "db/version_edit.h"
#include "orvane/env.h"
#include "orvane/iterator.h"
#include "util/coding.h"

namespace orvane {

namespace {

// What a cache entry owns: the open file and the table read from it.
struct CachedTable {
  RandomAccessFile* file;
  Table* table;
};

// The table goes before the file because it was opened on that file and reads through it.
void DeleteCachedTable(const Slice& key, void* value) {
  CachedTable* cached = reinterpret_cast<CachedTable*>(value);
  delete cached->table;
  delete cached->file;
  delete cached;
}

// Runs when the iterator it was registered on is destroyed, which keeps the table open for the
// iterator's whole life.
void ReleaseHandle(void* arg1, void* arg2) {
  Cache* cache = reinterpret_cast<Cache*>(arg1);
  Cache::Handle* h = reinterpret_cast<Cache::Handle*>(arg2);
  cache->Release(h);
}

}  // namespace

namespace {

// Integer division rounds the cap down: entries 5 with pin_entries 4 gives 2, and entries 1 gives
// 0, which turns pinning off.
int ClampPins(int entries, int pin_entries) {
  if (pin_entries < 0 || entries <= 0) return 0;
  return pin_entries > entries / 2 ? entries / 2 : pin_entries;
}

}  // namespace

TableCache::TableCache(const std::string& dbname, const Options& options,
                       int entries, int pin_entries)
    : env_(options.env),
      dbname_(dbname),
      options_(options),
      // Pinned tables stay in the cache and count against its capacity.
      cache_(NewLRUCache(entries > 0 ? static_cast<size_t>(entries) : 0)),
      pin_limit_(ClampPins(entries, pin_entries)),
      pinned_(0) {}

// Iterators and pins must be gone by now, since giving up either one calls Release on cache_.
TableCache::~TableCache() { delete cache_; }

Status TableCache::FindTable(uint64_t file_number, uint64_t file_size,
                             Cache::Handle** handle) {
  Status s;
  char buf[sizeof(file_number)];
  // Evict must build its key the same way, or it would miss the entry.
  EncodeFixed64(buf, file_number);
  Slice key(buf, sizeof(buf));
  *handle = cache_->Lookup(key);
  // No lock spans this lookup and the insert below, so two threads that miss together may each
  // open the file.
  if (*handle != nullptr) return s;

  std::string fname = TableFileName(dbname_, file_number);
  RandomAccessFile* file = nullptr;
  Table* table = nullptr;
  s = env_->NewRandomAccessFile(fname, &file);
  if (!s.ok()) {
    // The status of this second attempt is dropped: if both names fail, the caller sees the error
    // for the first.
    std::string old_fname = SSTTableFileName(dbname_, file_number);
    if (env_->NewRandomAccessFile(old_fname, &file).ok()) {
      s = Status::OK();
    }
  }
  if (!s.ok() && s.IsNotFound()) {
    // The table is listed by a version, so its absence is damage to the
    // database; a NotFound here would read as "no such key".
    s = Status::Corruption(fname, "table file is missing");
  }
  if (s.ok()) {
    try {
      // Until the insert succeeds nothing else owns the file or the table, so each step that can
      // throw frees them itself.
      s = Table::Open(options_, file, file_size, &table);
    } catch (...) {
      delete file;
      throw;
    }
    if (s.IsNotFound()) {
      s = Status::Corruption(fname, s.ToString());
    }
  }

  if (!s.ok()) {
    assert(table == nullptr);
    delete file;
    // Errors are not cached: the next request tries again.
    return s;
  }

  CachedTable* cached;
  try {
    cached = new CachedTable;
  } catch (...) {
    delete table;
    delete file;
    throw;
  }
  cached->file = file;
  cached->table = table;
  try {
    *handle = cache_->Insert(key, cached, 1, &DeleteCachedTable);
  } catch (...) {
    DeleteCachedTable(key, cached);  // the cache did not take it
    throw;
  }
  return s;
}

Iterator* TableCache::NewIterator(const ReadOptions& options,
                                  uint64_t file_number, uint64_t file_size,
                                  Table** tableptr) {
  if (tableptr != nullptr) *tableptr = nullptr;

  Cache::Handle* handle = nullptr;
  Status s = FindTable(file_number, file_size, &handle);
  if (!s.ok()) return NewErrorIterator(s);

  Table* table = reinterpret_cast<CachedTable*>(cache_->Value(handle))->table;
  Iterator* result = nullptr;
  try {
    result = table->NewIterator(options);
    // Once this returns, the iterator owns the handle and no other path may release it.
    result->RegisterCleanup(&ReleaseHandle, cache_, handle);
  } catch (...) {
    // Out of memory: neither the iterator nor the handle may stay behind.
    delete result;
    cache_->Release(handle);
    throw;
  }
  if (tableptr != nullptr) *tableptr = table;
  return result;
}

// Leaves the handle held, so it serves both a handle the caller will release and one borrowed from
// a pin.
Status TableCache::LookupIn(Cache::Handle* handle, const ReadOptions& options,
                            uint64_t file_number, const Slice& k, void* arg,
                            void (*handle_result)(void*, const Slice&,
                                                  const Slice&)) {
  Table* t = reinterpret_cast<CachedTable*>(cache_->Value(handle))->table;
  Status s = t->InternalGet(options, k, arg, handle_result);
  if (s.IsNotFound()) {
    // A NotFound from inside the table (for instance a block the file
    // no longer holds) must not read as an absent key.
    s = Status::Corruption(TableFileName(dbname_, file_number), s.ToString());
  }
  return s;
}

Status TableCache::Get(const ReadOptions& options, uint64_t file_number,
                       uint64_t file_size, const Slice& k, void* arg,
                       void (*handle_result)(void*, const Slice&,
                                             const Slice&)) {
  Cache::Handle* handle = nullptr;
  Status s = FindTable(file_number, file_size, &handle);
  if (s.ok()) {
    s = LookupIn(handle, options, file_number, k, arg, handle_result);
    cache_->Release(handle);
  }
  return s;
}

bool TableCache::TakePinSlot() {
  int n = pinned_.load(std::memory_order_relaxed);
  while (n < pin_limit_) {
    // A failed exchange reloads n, so the limit is tested again. With a limit of 2 and one slot
    // taken, two racing threads both try 1 to 2; the loser then reads 2 and gets false.
    if (pinned_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

Status TableCache::Get(const ReadOptions& options, FileMetaData* f,
                       const Slice& k, void* arg,
                       void (*handle_result)(void*, const Slice&,
                                             const Slice&)) {
  Cache::Handle* pinned =
      static_cast<Cache::Handle*>(f->pin.handle.load(std::memory_order_acquire));
  if (pinned == nullptr) {
    Cache::Handle* handle = nullptr;
    Status s = FindTable(f->file_number, f->file_size, &handle);
    if (!s.ok()) return s;
    // The slot is reserved before the handle is published, so the pins can't exceed the limit.
    // Without a slot, this call uses its handle once and releases it.
    if (!TakePinSlot()) {
      s = LookupIn(handle, options, f->file_number, k, arg, handle_result);
      cache_->Release(handle);
      return s;
    }
    void* expected = nullptr;
    // On success the record takes over the handle, so it is not released here. On failure expected
    // receives the winner's handle.
    if (f->pin.handle.compare_exchange_strong(expected, handle,
                                              std::memory_order_acq_rel)) {
      pinned = handle;
    } else {
      // Another lookup pinned the table first: use its pin.
      cache_->Release(handle);
      pinned_.fetch_sub(1, std::memory_order_relaxed);
      pinned = static_cast<Cache::Handle*>(expected);
    }
  }
  return LookupIn(pinned, options, f->file_number, k, arg, handle_result);
}

void TableCache::ReleasePin(FileMetaData* f) {
  // The exchange lets just one caller obtain the handle, so a repeated call neither releases it
  // twice nor lowers the count again.
  void* h = f->pin.handle.exchange(nullptr, std::memory_order_acq_rel);
  if (h != nullptr) {
    cache_->Release(static_cast<Cache::Handle*>(h));
    pinned_.fetch_sub(1, std::memory_order_relaxed);
  }
}

// Leaves any pin alone: a record that holds this table keeps answering from it until ReleasePin.
void TableCache::Evict(uint64_t file_number) {
  char buf[sizeof(file_number)];
  EncodeFixed64(buf, file_number);
  cache_->Erase(Slice(buf, sizeof(buf)));
}

}  // namespace orvane

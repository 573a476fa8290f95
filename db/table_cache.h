// TableCache: the open table files of one database, keyed by file number.
//
// Tables are opened lazily (under their ".ovn" name, or the older ".sst"
// name) and kept open in an LRU cache whose capacity counts open tables.
// Failures to open are not remembered: the next request tries again. A table
// file the caller names but that cannot be found is reported as Corruption
// naming the file, never as NotFound, so that a lookup cannot mistake a
// vanished table for an absent key.
//
// A version's files may pin their open table (TableCache::Get with a
// FileMetaData): a pinned table stays open until the record leaves the last
// version, and lookups through it take no cache lock. At most pin_entries
// tables are pinned; a pinned table stays in the cache and counts against
// its capacity of entries, so the other tables keep room for at least
// entries - pin_entries and the number of open tables stays within entries
// (plus those briefly held by running iterators, as without pins).
//
// The cache does not own the options, which must outlive it. All methods
// are thread-safe (the underlying Cache synchronises itself); none takes
// the database mutex.

#ifndef ORVANE_DB_TABLE_CACHE_H_
#define ORVANE_DB_TABLE_CACHE_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "orvane/cache.h"
#include "orvane/options.h"
#include "orvane/status.h"
#include "orvane/table.h"

namespace orvane {

class Env;
class Iterator;
struct FileMetaData;

class TableCache {
 public:
  // entries: the number of tables kept open; pin_entries (at most half of
  // entries) of them may be pinned by files of versions.
  TableCache(const std::string& dbname, const Options& options, int entries,
             int pin_entries = 0);
  TableCache(const TableCache&) = delete;
  TableCache& operator=(const TableCache&) = delete;
  ~TableCache();

  // An iterator over the internal-key entries of the table file_number
  // (file_size bytes long). Never null: on failure it is an error iterator
  // carrying the status. If tableptr is given it is set to the Table (valid
  // while the iterator lives), or to null on failure.
  Iterator* NewIterator(const ReadOptions& options, uint64_t file_number,
                        uint64_t file_size, Table** tableptr = nullptr);

  // Calls handle_result(arg, found key, found value) with the first entry
  // at or after internal key k in the block of the table that may hold k.
  Status Get(const ReadOptions& options, uint64_t file_number,
             uint64_t file_size, const Slice& k, void* arg,
             void (*handle_result)(void*, const Slice&, const Slice&));

  // As above for the file f of a live version. The first lookup pins the
  // open table in f while the pin budget allows; later lookups use it
  // without touching the cache. The caller keeps f alive during the call
  // and calls ReleasePin(f) before f is destroyed.
  Status Get(const ReadOptions& options, FileMetaData* f, const Slice& k,
             void* arg,
             void (*handle_result)(void*, const Slice&, const Slice&));

  // Releases the table pinned by f, if any. Thread-safe, but no Get on f
  // may run at the same time.
  void ReleasePin(FileMetaData* f);

  // The number of tables pinned by files (for tests).
  int PinnedTables() const { return pinned_.load(std::memory_order_relaxed); }

  // Drops the table from the cache; it is closed once no iterator or
  // lookup uses it. Call before deleting the file.
  void Evict(uint64_t file_number);

 private:
  // On success *handle pins the open table; the caller releases it.
  Status FindTable(uint64_t file_number, uint64_t file_size,
                   Cache::Handle** handle);
  // Reserves one pin slot; false when the budget is spent.
  bool TakePinSlot();
  Status LookupIn(Cache::Handle* handle, const ReadOptions& options,
                  uint64_t file_number, const Slice& k, void* arg,
                  void (*handle_result)(void*, const Slice&, const Slice&));

  Env* const env_;
  const std::string dbname_;
  const Options& options_;
  Cache* cache_;
  const int pin_limit_;
  std::atomic<int> pinned_;
};

}  // namespace orvane

#endif  // ORVANE_DB_TABLE_CACHE_H_

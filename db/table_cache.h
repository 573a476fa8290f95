// TableCache: the open table files of one database, keyed by file number.
//
// Tables are opened lazily (under their ".ovn" name, or the older ".sst"
// name) and kept open in an LRU cache whose capacity counts open tables.
// Failures to open are not remembered: the next request tries again. A table
// file the caller names but that cannot be found is reported as Corruption
// naming the file, never as NotFound, so that a lookup cannot mistake a
// vanished table for an absent key.
//
// The cache does not own the options, which must outlive it. All methods
// are thread-safe (the underlying Cache synchronises itself); none takes
// the database mutex.

#ifndef ORVANE_DB_TABLE_CACHE_H_
#define ORVANE_DB_TABLE_CACHE_H_

#include <cstdint>
#include <string>

#include "orvane/cache.h"
#include "orvane/options.h"
#include "orvane/status.h"
#include "orvane/table.h"

namespace orvane {

class Env;
class Iterator;

class TableCache {
 public:
  // entries: the number of tables kept open.
  TableCache(const std::string& dbname, const Options& options, int entries);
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

  // Drops the table from the cache; it is closed once no iterator or
  // lookup uses it. Call before deleting the file.
  void Evict(uint64_t file_number);

 private:
  // On success *handle pins the open table; the caller releases it.
  Status FindTable(uint64_t file_number, uint64_t file_size,
                   Cache::Handle** handle);

  Env* const env_;
  const std::string dbname_;
  const Options& options_;
  Cache* cache_;
};

}  // namespace orvane

#endif  // ORVANE_DB_TABLE_CACHE_H_

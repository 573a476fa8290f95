// DB: an open database, a persistent ordered map from byte keys to bytes.
//
// A DB is safe for concurrent use by any number of threads without outside
// synchronisation; it must not be deleted while other threads use it, and
// every iterator and snapshot must be released before it is. Open locks the
// directory for the life of the object.

#ifndef ORVANE_INCLUDE_DB_H_
#define ORVANE_INCLUDE_DB_H_

#include <cstdint>
#include <string>

#include "orvane/iterator.h"
#include "orvane/options.h"

namespace orvane {

class WriteBatch;

// A read-only view of the database at one moment. Obtained from
// DB::GetSnapshot and given back with DB::ReleaseSnapshot.
class Snapshot {
 protected:
  virtual ~Snapshot();
};

// The keys from start (inclusive) to limit (exclusive).
struct Range {
  Range() = default;
  Range(const Slice& s, const Slice& l) : start(s), limit(l) {}

  Slice start;
  Slice limit;
};

class DB {
 public:
  // Opens the database in directory name. On success *dbptr is a new
  // database the caller deletes; on failure it is null. The directory is
  // created, locked and given a fresh info log (unless options.info_log is
  // set) before it is known to hold a database, so a failed open may leave
  // it behind with a LOCK and a LOG file.
  static Status Open(const Options& options, const std::string& name,
                     DB** dbptr);

  DB() = default;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  virtual ~DB();

  virtual Status Put(const WriteOptions& options, const Slice& key,
                     const Slice& value);
  virtual Status Delete(const WriteOptions& options, const Slice& key);
  virtual Status Write(const WriteOptions& options, WriteBatch* updates) = 0;
  // NotFound (with an empty *value) when there is no entry for key.
  virtual Status Get(const ReadOptions& options, const Slice& key,
                     std::string* value) = 0;
  // An iterator over the database (or the snapshot in options); the caller
  // deletes it before the database.
  virtual Iterator* NewIterator(const ReadOptions& options) = 0;
  virtual const Snapshot* GetSnapshot() = 0;
  virtual void ReleaseSnapshot(const Snapshot* snapshot) = 0;
  // True and the answer in *value for a known property ("orvane.stats",
  // "orvane.num-files-at-level<N>", ...); false otherwise.
  virtual bool GetProperty(const Slice& property, std::string* value) = 0;
  // For each of the n ranges, the approximate bytes of table files it spans.
  virtual void GetApproximateSizes(const Range* range, int n,
                                   uint64_t* sizes) = 0;
  // Compacts the keys from *begin to *end (null: unbounded on that side).
  virtual void CompactRange(const Slice* begin, const Slice* end) = 0;
};

// Removes the database in directory name: every file named as the database
// names its files (logs, tables, manifests, CURRENT, LOCK, LOG, LOG.old,
// temporary files), then the directory if that left it empty. Other files,
// and the "lost" subdirectory that RepairDB fills, stay, and so does the
// directory then. OK when there is no such directory; fails, deleting
// nothing, while the database is open.
Status DestroyDB(const std::string& name, const Options& options);

// Rebuilds as much of a damaged database as can be read: a new manifest
// lists every table that can be read (logs become tables, damaged tables
// are copied as far as they can be read), and the logs, the old manifests
// and what could not be used are moved into the "lost" subdirectory;
// nothing is deleted. A repair that fails leaves the database as it was.
// Fails while the database is open, and for a missing or empty directory.
Status RepairDB(const std::string& dbname, const Options& options);

}  // namespace orvane

#endif  // ORVANE_INCLUDE_DB_H_

// Options, ReadOptions, WriteOptions: plain settings records.
//
// Every pointer is non-owning: the caller keeps the pointee alive while any
// database, table or repair uses it. The records themselves are values and
// carry no locking. A database and a repair bring the sizes marked
// "clamped" into their range silently; Table and TableBuilder take them as
// given.

#ifndef ORVANE_INCLUDE_OPTIONS_H_
#define ORVANE_INCLUDE_OPTIONS_H_

#include <cstddef>
#include <cstdint>

namespace orvane {

class Cache;
class Comparator;
class Compressor;
class DecompressAllocator;
class Env;
class FilterPolicy;
class Logger;
class Snapshot;

// Settings given when a database is opened (and to DestroyDB, RepairDB).
struct Options {
  Options();

  // Order of user keys; its name is recorded in the manifest.
  const Comparator* comparator;
  // Create the database if the directory has none.
  bool create_if_missing = false;
  // Fail the open if a database already exists.
  bool error_if_exists = false;
  // Treat detected corruption as an error instead of skipping it.
  bool strict_checks = false;
  // File, lock, thread and clock access.
  Env* env;
  // Info-log sink; null: the database writes "LOG" in its directory.
  Logger* info_log = nullptr;
  // Memtable size at which it is frozen and flushed; clamped to
  // [64 KiB, 1 GiB].
  uint64_t memtable_budget = 4 * 1024 * 1024;
  // Open-file budget; the table cache holds open_file_limit - 10 tables.
  // Clamped to [74, 50000].
  int open_file_limit = 1000;
  // Cache of uncompressed blocks; null: the database makes an 8 MiB one.
  Cache* block_cache = nullptr;
  // Target uncompressed size of a data block; clamped to [1 KiB, 4 MiB].
  uint64_t block_size = 4096;
  // Keys between restart points in a block; clamped to at least 1.
  int block_restart_interval = 16;
  // Size at which a compaction starts a new output table; clamped to
  // [1 MiB, 1 GiB].
  uint64_t table_file_size_target = 2 * 1024 * 1024;
  // Slot 0 compresses new blocks; slots from 0 up to the first null are
  // searched by id when reading.
  Compressor* compressors[256] = {};
  // At open, keep appending to the last log and manifest.
  bool reuse_log_files = false;
  // Filters written into tables and probed on reads; null: none.
  const FilterPolicy* filter_policy = nullptr;
};

// Settings of one read.
struct ReadOptions {
  // Check the checksum of every block read.
  bool verify_block_checksums = false;
  // Insert blocks read from files into the block cache.
  bool cache_filled_blocks = true;
  // Read as of this snapshot; null reads the latest state.
  const Snapshot* snapshot = nullptr;
  // Pool of decompression buffers; null: plain allocation.
  DecompressAllocator* decompress_allocator = nullptr;
};

// Settings of one write.
struct WriteOptions {
  // Force the log to stable storage before the write returns.
  bool sync = false;
};

}  // namespace orvane

#endif  // ORVANE_INCLUDE_OPTIONS_H_

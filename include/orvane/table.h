// Table: an open, immutable sorted table file.
//
// A Table is safe for concurrent use by several threads without outside
// synchronisation. It does not own its file, which must outlive it.

#ifndef ORVANE_INCLUDE_TABLE_H_
#define ORVANE_INCLUDE_TABLE_H_

#include <cstdint>

#include "orvane/iterator.h"

namespace orvane {

class Block;
class BlockHandle;
class Footer;
struct Options;
class RandomAccessFile;
struct ReadOptions;

class Table {
 public:
  // Opens the table stored in file[0, file_size - 1]. On success *table is a
  // new Table owned by the caller; on failure it is null.
  static Status Open(const Options& options, RandomAccessFile* file,
                     uint64_t file_size, Table** table);

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table();

  // An iterator over the table's entries in key order.
  Iterator* NewIterator(const ReadOptions& options) const;

  // Approximate file offset at which the data for key begins.
  uint64_t ApproximateOffsetOf(const Slice& key) const;

 private:
  friend class TableCache;
  friend class TableTest;  // Reaches InternalGet in tests.
  struct Rep;

  static Iterator* BlockReader(void* arg, const ReadOptions& options,
                               const Slice& index_value);

  explicit Table(Rep* rep) : rep_(rep) {}

  // Calls handle_result with the first entry at or after key in the one
  // data block that may hold key (skipped when the filter rules it out).
  Status InternalGet(const ReadOptions& options, const Slice& key, void* arg,
                     void (*handle_result)(void* arg, const Slice& k,
                                           const Slice& v));

  void ReadMeta(const Footer& footer);
  void ReadFilter(const Slice& filter_handle_value);

  Rep* const rep_;
};

}  // namespace orvane

#endif  // ORVANE_INCLUDE_TABLE_H_

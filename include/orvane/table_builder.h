// TableBuilder: writes a sorted table file.
//
// Keys must be added in strictly increasing order; a key that is not after
// the previous one (damaged input) records a Corruption status and nothing
// more is written. The first error is kept: afterwards Add and Flush do
// nothing and Finish returns it. A builder is used by one thread at a time.
// The caller must call Finish or Abandon before deleting it, and owns the
// file, which it closes afterwards.

#ifndef ORVANE_INCLUDE_TABLE_BUILDER_H_
#define ORVANE_INCLUDE_TABLE_BUILDER_H_

#include <cstdint>

#include "orvane/options.h"
#include "orvane/status.h"

namespace orvane {

class BlockBuilder;
class BlockHandle;
class CompressionWorker;
class WritableFile;

class TableBuilder {
 public:
  TableBuilder(const Options& options, WritableFile* file);
  // With a worker (the database's, which outlives the builder), full data
  // blocks are compressed on its threads while the next ones fill; the file
  // written is the same byte for byte. FileSize() then lags behind by the
  // blocks in flight until they are written (at the latest by Finish).
  TableBuilder(const Options& options, WritableFile* file,
               CompressionWorker* worker);

  TableBuilder(const TableBuilder&) = delete;
  TableBuilder& operator=(const TableBuilder&) = delete;
  ~TableBuilder();

  // Only settings other than the comparator may change.
  Status ChangeOptions(const Options& options);

  // Adds an entry; key must be after every key added before, else the
  // builder records Corruption.
  void Add(const Slice& key, const Slice& value);

  // Writes the current data block now.
  void Flush();

  // The first error, or OK.
  Status status() const;

  // Writes the rest of the table.
  Status Finish();

  // Stops without writing anything more.
  void Abandon();

  // Number of entries added.
  uint64_t NumEntries() const;

  // Bytes written so far; the file size after Finish.
  uint64_t FileSize() const;

  // Whether the table has reached limit bytes, counting the blocks in
  // flight at their real sizes: the answer FileSize() >= limit gives
  // without a worker. Waits for them only when their sizes can matter.
  bool FileSizeReached(uint64_t limit);

 private:
  bool ok() const { return status().ok(); }
  void WriteBlock(BlockBuilder* block, BlockHandle* handle);
  void WriteRawBlock(const Slice& data, const class Compressor* compressor,
                     BlockHandle* handle);
  // Writes the oldest block in flight once the worker is done with it.
  void WriteOldestInFlight();
  // Waits for the blocks in flight and drops them (after an error).
  void DropInFlight();

  struct Rep;
  Rep* rep_;
};

}  // namespace orvane

#endif  // ORVANE_INCLUDE_TABLE_BUILDER_H_

// DBImpl: the database engine behind the DB interface.
//
// One DBImpl serves one database directory, locked for the object's life.
// It owns its log writer, memtables (reference-counted), version set, table
// cache and snapshot list, and the info log and block cache when it created
// them itself. All public methods are thread-safe; mutex_ guards the state
// marked "under the lock" below. Background work (memtable flushes and
// compactions) runs on the environment's background thread, one job at a
// time per database. The destructor must not run while other threads use
// the database, and every iterator and snapshot must be released first.

#ifndef ORVANE_DB_DB_IMPL_H_
#define ORVANE_DB_DB_IMPL_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "db/dbformat.h"
#include "db/file_syncer.h"
#include "db/log_writer.h"
#include "db/snapshot.h"
#include "orvane/db.h"
#include "orvane/env.h"
#include "port/port.h"
#include "table/compression_worker.h"

namespace orvane {

class MemTable;
class TableCache;
class Version;
class VersionEdit;
class VersionSet;
class Compaction;

// Compaction statistics of one level.
struct LevelStats {
  int64_t micros = 0;         // time spent producing the level's files
  int64_t bytes_read = 0;     // input bytes of compactions into the level
  int64_t bytes_written = 0;  // bytes of files written into the level

  void Add(const LevelStats& c) {
    micros += c.micros;
    bytes_read += c.bytes_read;
    bytes_written += c.bytes_written;
  }
};

class DBImpl : public DB {
 public:
  // Touches no file except the info log that option sanitizing may create.
  DBImpl(const Options& options, const std::string& dbname);

  DBImpl(const DBImpl&) = delete;
  DBImpl& operator=(const DBImpl&) = delete;

  ~DBImpl() override;

  // DB interface.
  Status Put(const WriteOptions&, const Slice& key,
             const Slice& value) override;
  Status Delete(const WriteOptions&, const Slice& key) override;
  Status Write(const WriteOptions& options, WriteBatch* updates) override;
  Status Get(const ReadOptions& options, const Slice& key,
             std::string* value) override;
  Iterator* NewIterator(const ReadOptions&) override;
  const Snapshot* GetSnapshot() override;
  void ReleaseSnapshot(const Snapshot* snapshot) override;
  bool GetProperty(const Slice& property, std::string* value) override;
  void GetApproximateSizes(const Range* range, int n,
                           uint64_t* sizes) override;
  void CompactRange(const Slice* begin, const Slice* end) override;

  // Test hooks.

  // Compacts the files of level that overlap [*begin, *end] (null:
  // unbounded) into level + 1.
  void TEST_CompactRange(int level, const Slice* begin, const Slice* end);

  // Freezes the current memtable and waits until it has been flushed.
  Status TEST_CompactMemTable();

  // An iterator over the internal keys of everything the database holds.
  Iterator* TEST_NewInternalIterator();

  // The most bytes of level + 1 that one file of level 1 and above overlaps.
  int64_t TEST_MaxNextLevelOverlappingBytes();

  // Merges are split into at most max_ranges key ranges that read at
  // least min_range_bytes each (0: whenever the inputs allow).
  void TEST_SetMergeRanges(int max_ranges, uint64_t min_range_bytes);

  // Called by user iterators with an internal key they examined; may
  // schedule a compaction of a file read over and over.
  void RecordReadSample(Slice key);

 private:
  friend class DB;
  struct CompactionState;
  struct MergeRange;
  struct MergeHelper;
  struct Writer;

  // What a Get reads: the memtables and the current version, pinned
  // together. The record is replaced (never changed) under mutex_ whenever
  // mem_, imm_ or the current version changes. refs counts the database's
  // own reference (while it is the current record), one per reader slot
  // holding it and one per Get using it outside a slot. The last Unref
  // takes mutex_ (or requires it, for UnrefLocked) and releases the
  // memtables and the version.
  struct ReadState {
    MemTable* mem;
    MemTable* imm;  // may be null
    Version* current;
    std::atomic<int> refs;
  };

  // A per-thread cache of the current ReadState, so that a Get pins it with
  // one atomic exchange instead of taking mutex_. A slot holds a ReadState
  // (and one reference to it), null, or kReadStateInUse while a Get has
  // borrowed its record. Threads are spread over the slots; a Get that
  // finds its slot in use falls back to mutex_.
  struct alignas(64) ReadSlot {
    std::atomic<ReadState*> state{nullptr};
  };
  static constexpr int kNumReadSlots = 32;
  // The marker a slot holds while a Get has borrowed its record.
  static ReadState in_use_marker_;

  // Pins the current ReadState for a Get; *slot_owned tells ReleaseReadState
  // whether the Get borrowed its thread's slot. When latest is not null,
  // sets it to the last sequence while the record was current, the
  // snapshot that the record can answer.
  ReadState* AcquireReadState(bool* slot_owned, SequenceNumber* latest);
  void ReleaseReadState(ReadState* state, bool slot_owned);
  void UnrefReadState(ReadState* state);  // takes mutex_ for the last one
  void UnrefReadStateLocked(ReadState* state);  // requires mutex_
  // Makes a new ReadState of mem_, imm_ and the current version current
  // and empties the slots. Requires mutex_; call after every change of them.
  void InstallReadState();
  // The same with a record allocated beforehand, by a caller that must not
  // fail halfway through a change; does not allocate.
  void InstallReadState(std::unique_ptr<ReadState> state);
  ReadSlot* ThisThreadReadSlot();

  // A posted range compaction (TEST_CompactRange).
  struct ManualRequest {
    int level;
    bool done;
    const InternalKey* begin;  // null means from the first key
    const InternalKey* end;    // null means to the last key
    InternalKey resume_key;    // storage for begin after a partial step
  };

  Iterator* NewInternalIterator(const ReadOptions&,
                                SequenceNumber* latest_snapshot,
                                uint32_t* seed);

  Status NewDB();

  // Recovers the persistent state; may set *save_manifest when the manifest
  // must be rewritten. Requires mutex_ and db_lock_.
  Status Recover(VersionEdit* edit, bool* save_manifest);

  void MaybeIgnoreError(Status* s) const;

  // Deletes every file that is no longer needed. Requires mutex_.
  void DeleteObsoleteFiles();

  // Writes imm_ out as a table and installs it. Requires mutex_.
  void CompactMemTable();
  // Closes the retired log, with the mutex released while it closes.
  // Requires: mutex_.
  void CloseRetiredLog();

  Status RecoverLogFile(uint64_t log_number, bool last_log, bool* save_manifest,
                        VersionEdit* edit, SequenceNumber* max_sequence);

  Status WriteLevel0Table(MemTable* mem, VersionEdit* edit, Version* base);
  // The deepest level a table of memtable entries from smallest to largest
  // (user keys) may go to while running_merge_ writes its outputs.
  int FlushLevelLimit(const Slice& smallest, const Slice& largest);

  Status MakeRoomForWrite(bool force);
  WriteBatch* BuildBatchGroup(Writer** last_writer);
  // Takes the writers from self, the front one, to last_writer out of the
  // queue, hands the others status and wakes the next front writer.
  void FinishWriters(Writer* self, Writer* last_writer, const Status& status);

  void RecordBackgroundError(const Status& s);

  void MaybeScheduleCompaction();
  // Called by MaybeScheduleCompaction when the environment could not take
  // the background work.
  void CannotSchedule(const char* why);
  static void BGWork(void* db);
  void BackgroundCall();
  void BackgroundCompaction();
  void CleanupCompaction(CompactionState* compact);
  Status DoCompactionWork(CompactionState* compact);
  // Merges the entries of one key range of a merge into tables of its own.
  // Only the background thread itself (with_flushes) flushes frozen
  // memtables meanwhile, adding the time to *flush_micros.
  void MergeKeyRange(CompactionState* compact, MergeRange* range,
                     bool with_flushes, int64_t* flush_micros);
  // A merge thread: merges the ranges of merge_queue_ until told to quit.
  static void MergeRangeThread(void* arg);
  // Starts merge threads up to wanted in all, unless starting one failed
  // before; returns how many there are. Requires mutex_.
  int StartMergeThreads(int wanted);
  // Flushes imm_ if there is one and no background error; requires mutex_.
  void FlushFrozenMemTable(int64_t* flush_micros);

  Status OpenCompactionOutputFile(MergeRange* range);
  Status FinishCompactionOutputFile(MergeRange* range, Iterator* input);
  // Opens every output of a merge once all are synced and closed.
  Status VerifyCompactionOutputs(CompactionState* compact);
  Status InstallCompactionResults(CompactionState* compact);

  const Comparator* user_comparator() const {
    return icmp_.user_comparator();
  }

  // Constant after construction.
  Env* const env_;
  const InternalKeyComparator icmp_;
  const InternalFilterPolicy ipolicy_;
  const Options options_;  // options_.comparator == &icmp_
  // The info log and block cache of options_ when sanitizing made them
  // (they belong to the database then); null when they are the caller's.
  std::unique_ptr<Logger> owned_info_log_;
  std::unique_ptr<Cache> owned_block_cache_;
  const std::string dbname_;

  // Internally synchronised.
  std::unique_ptr<TableCache> table_cache_;
  // Syncs and closes the outputs of a merge while it goes on.
  FileSyncer output_syncer_;
  // Compresses the blocks of flushes and merges while they build the next.
  CompressionWorker compression_worker_;

  // The lock on the directory's LOCK file, taken by Open before the object
  // is made; null until Open hands it over.
  FileLock* db_lock_;

  port::Mutex mutex_;
  std::atomic<bool> closing_;
  port::CondVar background_done_;
  // Signalled when a merge thread finishes a range or exits, and when a
  // memtable is frozen (the background thread may be waiting for the merge
  // threads and then flushes it).
  port::CondVar merge_ranges_cv_;
  // Signalled when ranges are queued for the merge threads or they are to
  // quit.
  port::CondVar merge_work_cv_;
  // Ranges waiting for a merge thread, the threads started and exited, and
  // whether they are to quit; all under the lock.
  std::deque<MergeHelper*> merge_queue_;
  int merge_threads_started_ = 0;
  int merge_threads_exited_ = 0;
  bool merge_threads_failed_ = false;  // a start failed: no more tries
  bool merge_threads_quit_ = false;
  // How many key ranges one merge may be split into (threads at once), and
  // the fewest input bytes per range. Under the lock.
  int max_merge_ranges_;
  uint64_t merge_range_bytes_;
  MemTable* mem_;
  MemTable* imm_;  // frozen memtable being flushed; under the lock
  std::atomic<bool> imm_present_;
  WritableFile* logfile_;
  uint64_t current_log_number_;
  log::Writer* log_;
  // The log of imm_ once the writer has moved on to a new one, or null.
  // Closing a log cuts its reserved tail off, which can take milliseconds;
  // the flush of imm_ closes it, off the write path. Under the lock.
  WritableFile* retired_logfile_ = nullptr;
  log::Writer* retired_log_ = nullptr;
  uint32_t read_sample_seed_;  // under the lock

  // The current ReadState; written under the lock, read without it.
  std::atomic<ReadState*> read_state_;
  ReadSlot read_slots_[kNumReadSlots];

  std::deque<Writer*> writers_;  // under the lock
  std::unique_ptr<WriteBatch> group_batch_;

  SnapshotList snapshot_list_;  // under the lock

  // Table files being written that no version lists yet; spared by file
  // deletion. Under the lock.
  std::set<uint64_t> files_being_written_;

  bool background_compaction_scheduled_;  // under the lock

  ManualRequest* manual_request_;  // under the lock

  std::unique_ptr<VersionSet> versions_;  // under the lock

  // First error of background work or of the log; once set, writes fail
  // with it. Under the lock.
  Status background_error_;

  // The merge whose outputs are being written and are in no version yet,
  // or null. Under the lock.
  Compaction* running_merge_ = nullptr;

  LevelStats level_stats_[config::kNumLevels];  // under the lock
};


}  // namespace orvane

#endif  // ORVANE_DB_DB_IMPL_H_

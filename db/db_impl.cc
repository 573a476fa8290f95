#include "db/db_impl.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/builder.h"
#include "db/db_iter.h"
#include "db/dbformat.h"
#include "db/exception_status.h"
#include "db/filename.h"
#include "db/log_reader.h"
#include "db/log_writer.h"
#include "db/memtable.h"
#include "db/sanitize_options.h"
#include "db/table_cache.h"
#include "db/version_set.h"
#include "db/write_batch_internal.h"
#include "orvane/cache.h"
#include "orvane/db.h"
#include "orvane/env.h"
#include "orvane/status.h"
#include "orvane/table.h"
#include "orvane/table_builder.h"
#include "table/merger.h"
#include "util/coding.h"
#include "util/logging.h"

namespace orvane {

namespace {

// Most bytes of batch encodings that one write group may carry.
const size_t kMaxGroupBytes = 1 << 20;
// A small front batch lets the group grow by at most this much, so that a
// small write is not slowed down by a large group.
const size_t kSmallFirstBytes = 128 << 10;

// Room the table cache leaves for files other than tables.
const int kNumNonTableCacheFiles = 10;

// Finished merge outputs that may wait for their sync at a time; the merge
// stops before a further one until the oldest is done. One being synced
// while the next is built is what overlaps the two.
const int kMaxOutputsBeingSynced = 2;

// Two fewer than the machine's cores, at least one and at most `most`.
int SpareCores(int most) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, std::min(most, cores - 2));
}

// Threads that deflate the blocks of flushes and merges: with compression,
// deflate is most of the background work, and one thread cannot keep up
// with a writer. Blocks that hardly compress cost the most (zlib takes
// random bytes at about 60 MB/s a thread here), and a flush that cannot
// keep up makes the writer wait for it. Leave a core to the writer and to
// the background thread.
int CompressionThreads() { return SpareCores(6); }

// Key ranges one merge may be split into, and the database's merge threads
// that merge them. Merges are what holds level 0 back under a steady stream
// of writes, and one thread cannot keep up with the writer; five ranges
// made merges no faster than three.
int MergeRangeThreads() { return SpareCores(3); }

// The fewest input bytes per key range: smaller merges are not split, as
// handing ranges over and cutting their tables would cost more than it
// saves.
const uint64_t kMinMergeRangeBytes = uint64_t{2} << 20;

// Where the log record that starts at offset and carries length payload
// bytes ends in the file, following the writer's block framing.
uint64_t LogRecordEnd(uint64_t offset, uint64_t length) {
  const uint64_t kBlock = log::kBlockSize;
  const uint64_t kHeader = log::kHeaderSize;
  uint64_t pos = offset;
  uint64_t left = length;
  do {
    uint64_t leftover = kBlock - (pos % kBlock);
    if (leftover < kHeader) pos += leftover;
    uint64_t avail = kBlock - (pos % kBlock) - kHeader;
    uint64_t fragment = std::min(left, avail);
    pos += kHeader + fragment;
    left -= fragment;
  } while (left > 0);
  return pos;
}

}  // namespace

// One caller of Write, waiting in writers_.
struct DBImpl::Writer {
  Writer(port::Mutex* mu, WriteBatch* b, bool s)
      : batch(b), sync(s), done(false), wakeup(mu) {}

  Status status;
  WriteBatch* batch;  // null: a forced memtable switch
  bool sync;
  bool done;
  port::CondVar wakeup;
};

// A table produced by a merge.
struct MergeOutput {
  uint64_t number;
  uint64_t file_size;
  uint64_t num_entries;
  InternalKey smallest, largest;
};

// One key range of a merge: the user keys after lower (or from the start)
// up to and including upper (or to the end), merged by one thread into
// tables of its own.
struct DBImpl::MergeRange {
  std::string lower, upper;
  bool has_lower = false;
  bool has_upper = false;
  Compaction::Cursor cursor;
  Iterator* input = nullptr;  // over all the merge's inputs; owned

  std::vector<MergeOutput> outputs;
  // The output being written, or null.
  WritableFile* outfile = nullptr;
  TableBuilder* builder = nullptr;
  uint64_t total_bytes = 0;
  uint64_t dropped_bad_keys = 0;
  Status status;

  MergeOutput* current_output() { return &outputs.back(); }
};

// A range handed to the merge threads, and whether it has been merged
// (under the database mutex).
struct DBImpl::MergeHelper {
  CompactionState* compact;
  MergeRange* range;
  bool queued = false;  // in merge_queue_, or taken from it
  bool done = false;
};

// The state of one merge.
struct DBImpl::CompactionState {
  using Output = MergeOutput;

  explicit CompactionState(Compaction* c)
      : compaction(c), oldest_snapshot(0), total_bytes(0) {}

  Compaction* const compaction;

  // Entries at or below this sequence are visible to every reader.
  SequenceNumber oldest_snapshot;

  // In key order.
  std::vector<MergeRange> ranges;
  // The ranges handed to the merge threads.
  std::deque<MergeHelper> helpers;

  // Every range's outputs in key order, gathered once all ranges are done.
  std::vector<Output> outputs;
  uint64_t total_bytes;
};

Snapshot::~Snapshot() = default;

DB::~DB() = default;

Status DB::Put(const WriteOptions& opt, const Slice& key, const Slice& value) {
  WriteBatch batch;
  try {
    batch.Put(key, value);
  } catch (const std::length_error& e) {
    return Status::InvalidArgument("write failed", e.what());
  } catch (...) {
    return CurrentExceptionStatus("write failed");
  }
  return Write(opt, &batch);
}

Status DB::Delete(const WriteOptions& opt, const Slice& key) {
  WriteBatch batch;
  try {
    batch.Delete(key);
  } catch (const std::length_error& e) {
    return Status::InvalidArgument("write failed", e.what());
  } catch (...) {
    return CurrentExceptionStatus("write failed");
  }
  return Write(opt, &batch);
}

DBImpl::DBImpl(const Options& raw_options, const std::string& dbname)
    : env_(raw_options.env),
      icmp_(raw_options.comparator),
      ipolicy_(raw_options.filter_policy),
      options_(SanitizeOptions(dbname, &icmp_, &ipolicy_, raw_options)),
      owned_info_log_(options_.info_log != raw_options.info_log
                          ? options_.info_log
                          : nullptr),
      owned_block_cache_(options_.block_cache != raw_options.block_cache
                             ? options_.block_cache
                             : nullptr),
      dbname_(dbname),
      table_cache_(new TableCache(
          dbname_, options_,
          options_.open_file_limit - kNumNonTableCacheFiles,
          // Half of the table budget may be pinned by current files.
          (options_.open_file_limit - kNumNonTableCacheFiles) / 2)),
      output_syncer_(env_, kMaxOutputsBeingSynced),
      compression_worker_(env_, CompressionThreads()),
      db_lock_(nullptr),
      closing_(false),
      background_done_(&mutex_),
      merge_ranges_cv_(&mutex_),
      merge_work_cv_(&mutex_),
      max_merge_ranges_(MergeRangeThreads()),
      merge_range_bytes_(kMinMergeRangeBytes),
      mem_(nullptr),
      imm_(nullptr),
      imm_present_(false),
      logfile_(nullptr),
      current_log_number_(0),
      log_(nullptr),
      read_sample_seed_(0),
      read_state_(nullptr),
      group_batch_(new WriteBatch),
      background_compaction_scheduled_(false),
      manual_request_(nullptr),
      versions_(
          new VersionSet(dbname_, &options_, table_cache_.get(), &icmp_)) {}

DBImpl::~DBImpl() {
  // Wait for the background job to end.
  mutex_.Lock();
  closing_.store(true, std::memory_order_release);
  while (background_compaction_scheduled_) {
    background_done_.Wait();
  }
  // No merge is running: let the merge threads go.
  merge_threads_quit_ = true;
  merge_work_cv_.SignalAll();
  while (merge_threads_exited_ < merge_threads_started_) {
    merge_ranges_cv_.Wait();
  }
  // No Get runs any more: drop the slots' and the database's read states.
  for (ReadSlot& slot : read_slots_) {
    ReadState* p = slot.state.exchange(nullptr, std::memory_order_acq_rel);
    assert(p != &in_use_marker_);
    if (p != nullptr) UnrefReadStateLocked(p);
  }
  ReadState* last = read_state_.exchange(nullptr, std::memory_order_acq_rel);
  if (last != nullptr) UnrefReadStateLocked(last);
  mutex_.Unlock();

  versions_.reset();
  if (mem_ != nullptr) mem_->Unref();
  if (imm_ != nullptr) imm_->Unref();
  group_batch_.reset();
  delete retired_log_;
  delete retired_logfile_;
  delete log_;
  delete logfile_;
  table_cache_.reset();

  owned_info_log_.reset();
  // Only now that every file of the database is closed may another opener
  // take the directory.
  if (db_lock_ != nullptr) {
    env_->UnlockFile(db_lock_);
  }
  owned_block_cache_.reset();
}

Status DBImpl::NewDB() {
  VersionEdit new_db;
  new_db.SetComparatorName(user_comparator()->Name());
  new_db.SetLogNumber(0);
  new_db.SetNextFileNumber(2);
  new_db.SetLastSequenceNumber(0);

  const std::string manifest = DescriptorFileName(dbname_, 1);
  WritableFile* file;
  Status s = env_->NewWritableFile(manifest, &file);
  if (!s.ok()) {
    return s;
  }
  {
    log::Writer log(file);
    std::string record;
    new_db.EncodeTo(&record);
    s = log.AddRecord(record);
  }
  // The manifest must be durable before CURRENT names it.
  s = FinishDurableFile(s, &file);
  if (s.ok()) {
    s = SetCurrentFile(env_, dbname_, 1);
  } else {
    env_->DeleteFile(manifest);
  }
  return s;
}

void DBImpl::MaybeIgnoreError(Status* s) const {
  // Only damage may be skipped: an I/O error says nothing about the data
  // and skipping it would lose acknowledged writes.
  if (s->ok() || options_.strict_checks || !s->IsCorruption()) {
    // Use the status as it is.
  } else {
    Log(options_.info_log, "Ignoring error %s", s->ToString().c_str());
    *s = Status::OK();
  }
}

void DBImpl::DeleteObsoleteFiles() {
  if (!background_error_.ok()) {
    // After a background error we cannot know whether a new version was
    // committed, so nothing is deleted.
    return;
  }

  std::set<uint64_t> live = files_being_written_;
  versions_->AddLiveFiles(&live);

  std::vector<std::string> filenames;
  env_->GetChildren(dbname_, &filenames);  // A failure leaves it empty.
  uint64_t number;
  FileType type;
  std::vector<std::string> files_to_delete;
  for (const std::string& filename : filenames) {
    if (!ParseFileName(filename, &number, &type)) continue;
    bool keep = true;
    switch (type) {
      case kLogFile:
        keep = ((number >= versions_->log_number()) ||
                (number == versions_->PrevLogNumber()));
        break;
      case kDescriptorFile:
        // Keep the current manifest and any newer one.
        keep = (number >= versions_->manifest_file_number());
        break;
      case kTableFile:
      case kTempFile:
        keep = (live.find(number) != live.end());
        break;
      case kCurrentFile:
      case kLockFile:
      case kInfoLogFile:
        keep = true;
        break;
    }
    if (!keep) {
      files_to_delete.push_back(filename);
      if (type == kTableFile) {
        table_cache_->Evict(number);
      }
      Log(options_.info_log, "Delete type=%d #%lld\n", static_cast<int>(type),
          static_cast<long long>(number));
    }
  }

  // Other threads may go on while the files are removed; every file listed
  // here is unreachable from any live version.
  MutexUnlock unlock(&mutex_);
  for (const std::string& filename : files_to_delete) {
    env_->DeleteFile(dbname_ + "/" + filename);
  }
}

Status DBImpl::Recover(VersionEdit* edit, bool* save_manifest) {
  assert(db_lock_ != nullptr);
  Status s;
  if (!env_->FileExists(CurrentFileName(dbname_))) {
    // Tables or logs without CURRENT are a damaged database, never an
    // empty one: writing a fresh database over them would lose them.
    std::vector<std::string> children;
    s = env_->GetChildren(dbname_, &children);
    if (!s.ok()) {
      // A directory that cannot be listed is not known to be empty.
      return s;
    }
    for (const std::string& child : children) {
      uint64_t number;
      FileType type;
      if (ParseFileName(child, &number, &type) &&
          (type == kTableFile || type == kLogFile)) {
        return Status::Corruption(
            dbname_, "holds database files but no CURRENT (repair it)");
      }
    }
    if (options_.create_if_missing) {
      s = NewDB();
      if (!s.ok()) {
        return s;
      }
    } else {
      return Status::InvalidArgument(
          dbname_, "does not exist (create_if_missing is false)");
    }
  } else if (options_.error_if_exists) {
    return Status::InvalidArgument(dbname_,
                                   "exists (error_if_exists is true)");
  }

  s = versions_->Recover(save_manifest);
  if (!s.ok()) {
    return s;
  }

  SequenceNumber max_sequence(0);

  // Replay every log that is newer than the manifest, and the previous log
  // it may still need.
  const uint64_t min_log = versions_->log_number();
  const uint64_t prev_log = versions_->PrevLogNumber();
  std::vector<std::string> filenames;
  s = env_->GetChildren(dbname_, &filenames);
  if (!s.ok()) {
    return s;
  }
  std::set<uint64_t> expected;
  versions_->AddLiveFiles(&expected);
  uint64_t number;
  FileType type;
  std::vector<uint64_t> logs;
  for (const std::string& filename : filenames) {
    if (ParseFileName(filename, &number, &type)) {
      // Only a table file proves that a table is present.
      if (type == kTableFile) {
        expected.erase(number);
        // A stray table (one that could not be deleted, say) must not share
        // its number with a new one: deleting it as obsolete while a merge
        // writes the new table would remove that table.
        if (number < kMaxFileNumber) {
          versions_->MarkFileNumberUsed(number);
        }
      }
      if (type == kLogFile && ((number >= min_log) || (number == prev_log))) {
        if (!FileNumberInRange(number)) {
          // Counting it as used would wrap the file counter around; 0 is
          // the number of no log at all.
          return Status::Corruption(dbname_ + "/" + filename,
                                    "file number out of range");
        }
        logs.push_back(number);
      }
    }
  }
  if (!expected.empty()) {
    char buf[50];
    std::snprintf(buf, sizeof(buf), "%d missing files; e.g.",
                  static_cast<int>(expected.size()));
    return Status::Corruption(buf, TableFileName(dbname_, *(expected.begin())));
  }

  std::sort(logs.begin(), logs.end());
  for (size_t i = 0; i < logs.size(); i++) {
    s = RecoverLogFile(logs[i], (i == logs.size() - 1), save_manifest, edit,
                       &max_sequence);
    if (!s.ok()) {
      return s;
    }
    // The log's number must not be handed out again.
    versions_->MarkFileNumberUsed(logs[i]);
  }

  if (versions_->last_sequence() < max_sequence) {
    versions_->set_last_sequence(max_sequence);
  }

  return Status::OK();
}

Status DBImpl::RecoverLogFile(uint64_t log_number, bool last_log,
                              bool* save_manifest, VersionEdit* edit,
                              SequenceNumber* max_sequence) {
  struct LogReporter : public log::Reader::Reporter {
    Logger* info_log;
    const char* fname;
    Status* status;  // null unless strict_checks
    int drops = 0;
    Status io_error;  // the first failure that is not damage
    void Corruption(size_t bytes, const Status& s) override {
      const bool ignored = (status == nullptr && s.IsCorruption());
      Log(info_log, "%s%s: dropping %d bytes; %s",
          (ignored ? "(ignoring error) " : ""), fname,
          static_cast<int>(bytes), s.ToString().c_str());
      drops++;
      if (status != nullptr) {
        if (status->ok()) *status = s;
      } else if (!s.IsCorruption() && io_error.ok()) {
        io_error = s;
      }
    }
  };

  const std::string fname = LogFileName(dbname_, log_number);
  SequentialFile* raw_file;
  Status status = env_->NewSequentialFile(fname, &raw_file);
  if (!status.ok()) {
    MaybeIgnoreError(&status);
    return status;
  }
  std::unique_ptr<SequentialFile> file(raw_file);

  LogReporter reporter;
  reporter.info_log = options_.info_log;
  reporter.fname = fname.c_str();
  reporter.status = (options_.strict_checks ? &status : nullptr);
  // Checksums are always verified; the reader starts at the beginning.
  log::Reader reader(file.get(), &reporter, true, 0);
  Log(options_.info_log, "Recovering log #%llu",
      static_cast<unsigned long long>(log_number));

  std::string scratch;
  Slice record;
  WriteBatch batch;
  int compactions = 0;
  // The replay memtable, unreferenced also when an exception leaves.
  auto unref = [](MemTable* m) { m->Unref(); };
  std::unique_ptr<MemTable, decltype(unref)> mem(nullptr, unref);
  bool have_record = false;
  uint64_t last_record_end = 0;
  while (reader.ReadRecord(&record, &scratch) && status.ok()) {
    have_record = true;
    last_record_end = LogRecordEnd(reader.LastRecordOffset(), record.size());
    if (record.size() < 12) {
      reporter.Corruption(record.size(),
                          Status::Corruption("log record too small"));
      continue;
    }
    WriteBatchInternal::SetContents(&batch, record);

    // A record whose sequence range leaves the valid numbers, or that
    // holds more entries than its count, is damage: a write with a number
    // already used can be hidden by the older entry. It is dropped whole.
    Status bad = WriteBatchInternal::CheckLogRecord(&batch);
    if (!bad.ok()) {
      reporter.Corruption(record.size(), bad);
      continue;
    }
    const SequenceNumber first = WriteBatchInternal::Sequence(&batch);
    const int count = WriteBatchInternal::Count(&batch);

    if (mem == nullptr) {
      mem.reset(new MemTable(icmp_));
      mem->Ref();
    }
    // Out of memory for an entry fails the open (an I/O error is never
    // ignored); it must not leave by an exception, which would keep the
    // half-opened database, its mutex and the lock for good.
    try {
      status = WriteBatchInternal::InsertInto(&batch, mem.get());
    } catch (const std::bad_alloc&) {
      status = Status::IOError("out of memory for a memtable entry");
    }
    MaybeIgnoreError(&status);
    if (!status.ok()) {
      break;
    }
    if (count > 0) {
      const SequenceNumber last_seq = first + count - 1;
      if (last_seq > *max_sequence) {
        *max_sequence = last_seq;
      }
    }

    if (mem->ApproximateMemoryUsage() > options_.memtable_budget) {
      compactions++;
      *save_manifest = true;
      status = WriteLevel0Table(mem.get(), edit, nullptr);
      mem.reset();
      if (!status.ok()) {
        // A table that cannot be written (a full disk, say) fails the open.
        break;
      }
    }
  }

  file.reset();

  if (status.ok() && !reporter.io_error.ok()) {
    status = reporter.io_error;
  }

  // Keep appending to the last log only when its tail is clean: nothing
  // was dropped and its last record ends exactly at the end of the file.
  // Otherwise new records would follow damaged or partial bytes.
  if (status.ok() && options_.reuse_log_files && last_log &&
      compactions == 0 && reporter.drops == 0) {
    assert(logfile_ == nullptr);
    assert(log_ == nullptr);
    assert(mem_ == nullptr);
    uint64_t lfile_size;
    if (env_->GetFileSize(fname, &lfile_size).ok() &&
        lfile_size == (have_record ? last_record_end : 0) &&
        env_->NewAppendableFile(fname, &logfile_).ok()) {
      Log(options_.info_log, "Reusing old log %s \n", fname.c_str());
      log_ = new log::Writer(logfile_, lfile_size);
      current_log_number_ = log_number;
      if (mem != nullptr) {
        mem_ = mem.release();
      } else {
        // An empty log leaves no replay memtable.
        mem_ = new MemTable(icmp_);
        mem_->Ref();
      }
    } else {
      logfile_ = nullptr;
    }
  }

  if (mem != nullptr) {
    // The replayed writes were not kept in mem_: store them as a table.
    if (status.ok()) {
      *save_manifest = true;
      status = WriteLevel0Table(mem.get(), edit, nullptr);
    }
    mem.reset();
  }

  return status;
}

Status DBImpl::WriteLevel0Table(MemTable* mem, VersionEdit* edit,
                                Version* base) {
  const uint64_t start_micros = env_->NowMicros();
  FileMetaData meta;
  meta.file_number = versions_->AllocateFileNumber();
  files_being_written_.insert(meta.file_number);
  std::unique_ptr<Iterator> iter(mem->NewIterator());
  Log(options_.info_log, "Level-0 table #%llu: started",
      static_cast<unsigned long long>(meta.file_number));

  Status s;
  {
    MutexUnlock unlock(&mutex_);
    s = BuildTable(dbname_, env_, options_, table_cache_.get(), iter.get(),
                   &meta, &compression_worker_);
  }

  Log(options_.info_log, "Level-0 table #%llu: %lld bytes %s",
      static_cast<unsigned long long>(meta.file_number),
      static_cast<long long>(meta.file_size), s.ToString().c_str());
  iter.reset();
  files_being_written_.erase(meta.file_number);

  // A size of 0 means the memtable held nothing and no file remains.
  int level = 0;
  if (s.ok() && meta.file_size > 0) {
    const Slice min_user_key = meta.smallest.user_key();
    const Slice max_user_key = meta.largest.user_key();
    if (base != nullptr) {
      level = base->PickLevelForMemTableOutput(min_user_key, max_user_key);
      level = std::min(level, FlushLevelLimit(min_user_key, max_user_key));
    }
    edit->AddNewFile(level, meta.file_number, meta.file_size, meta.smallest,
                     meta.largest);
  }

  LevelStats stats;
  stats.micros = static_cast<int64_t>(env_->NowMicros() - start_micros);
  stats.bytes_written = static_cast<int64_t>(meta.file_size);
  level_stats_[level].Add(stats);
  return s;
}

// A merge's outputs reach no version before the merge is installed, so a
// table put meanwhile into the merge's output level could overlap them
// there, and the install would fail. Within the key range of the merge's
// inputs, which holds every output, the table goes no deeper than the
// merge's input level, where it sorts before the outputs as newer entries
// must.
int DBImpl::FlushLevelLimit(const Slice& smallest, const Slice& largest) {
  mutex_.AssertHeld();
  const Compaction* c = running_merge_;
  if (c == nullptr) return config::kNumLevels - 1;
  const Comparator* ucmp = user_comparator();
  bool any = false;
  Slice lo, hi;
  for (int which = 0; which < 2; which++) {
    for (int i = 0; i < c->num_input_files(which); i++) {
      const FileMetaData* f = c->input_file(which, i);
      const Slice f_lo = f->smallest.user_key();
      const Slice f_hi = f->largest.user_key();
      if (!any || ucmp->Compare(f_lo, lo) < 0) lo = f_lo;
      if (!any || ucmp->Compare(f_hi, hi) > 0) hi = f_hi;
      any = true;
    }
  }
  if (!any || ucmp->Compare(largest, lo) < 0 ||
      ucmp->Compare(smallest, hi) > 0) {
    return config::kNumLevels - 1;  // apart from everything the merge writes
  }
  return c->level();
}

void DBImpl::CloseRetiredLog() {
  mutex_.AssertHeld();
  log::Writer* log = retired_log_;
  WritableFile* file = retired_logfile_;
  if (file == nullptr) return;
  retired_log_ = nullptr;
  retired_logfile_ = nullptr;
  MutexUnlock unlock(&mutex_);
  delete log;
  delete file;
}

void DBImpl::CompactMemTable() {
  assert(imm_ != nullptr);
  CloseRetiredLog();

  // Save the contents of the memtable as a new table.
  VersionEdit edit;
  // Released also when the flush throws (out of memory, say).
  auto unref = [](Version* v) { v->Unref(); };
  std::unique_ptr<Version, decltype(unref)> base(versions_->current(), unref);
  base->Ref();
  Status s = WriteLevel0Table(imm_, &edit, base.get());
  base.reset();

  if (s.ok() && closing_.load(std::memory_order_acquire)) {
    s = Status::IOError("Deleting DB during memtable compaction");
  }

  // Logs before the current one are no longer needed.
  if (s.ok()) {
    edit.SetPreviousLogNumber(0);
    edit.SetLogNumber(current_log_number_);
    s = versions_->LogAndApply(&edit, &mutex_);
  }

  if (s.ok()) {
    imm_->Unref();
    imm_ = nullptr;
    imm_present_.store(false, std::memory_order_release);
    InstallReadState();
    DeleteObsoleteFiles();
  } else {
    RecordBackgroundError(s);
  }
}

void DBImpl::CompactRange(const Slice* begin, const Slice* end) {
  int max_level_with_files = 1;
  {
    MutexLock l(&mutex_);
    Version* base = versions_->current();
    for (int level = 1; level < config::kNumLevels; level++) {
      if (base->OverlapInLevel(level, begin, end)) {
        max_level_with_files = level;
      }
    }
  }
  TEST_CompactMemTable();  // Its status is ignored: the merges report.
  for (int level = 0; level < max_level_with_files; level++) {
    TEST_CompactRange(level, begin, end);
  }
}

void DBImpl::TEST_CompactRange(int level, const Slice* begin,
                               const Slice* end) {
  assert(level >= 0);
  assert(level + 1 < config::kNumLevels);

  InternalKey begin_storage, end_storage;

  ManualRequest manual;
  manual.level = level;
  manual.done = false;
  if (begin == nullptr) {
    manual.begin = nullptr;
  } else {
    begin_storage = InternalKey(*begin, kMaxSequenceNumber, kValueTypeForSeek);
    manual.begin = &begin_storage;
  }
  if (end == nullptr) {
    manual.end = nullptr;
  } else {
    end_storage = InternalKey(*end, 0, kTypeDeletion);
    manual.end = &end_storage;
  }

  mutex_.Lock();
  while (!manual.done && !closing_.load(std::memory_order_acquire) &&
         background_error_.ok()) {
    if (manual_request_ == nullptr) {  // none posted
      manual_request_ = &manual;
      MaybeScheduleCompaction();
    } else {  // This request or another one is being served.
      background_done_.Wait();
    }
  }
  if (manual_request_ == &manual) {
    // Withdrawn because of shutdown or an error.
    manual_request_ = nullptr;
  }
  mutex_.Unlock();
}

void DBImpl::TEST_SetMergeRanges(int max_ranges, uint64_t min_range_bytes) {
  MutexLock l(&mutex_);
  max_merge_ranges_ = max_ranges;
  merge_range_bytes_ = min_range_bytes;
}

Status DBImpl::TEST_CompactMemTable() {
  // A null batch forces a memtable switch.
  Status s = Write(WriteOptions(), nullptr);
  if (s.ok()) {
    // Wait until the frozen memtable has been flushed.
    MutexLock l(&mutex_);
    while (imm_ != nullptr && background_error_.ok()) {
      background_done_.Wait();
    }
    if (imm_ != nullptr) {
      s = background_error_;
    }
  }
  return s;
}

void DBImpl::RecordBackgroundError(const Status& s) {
  if (background_error_.ok()) {
    background_error_ = s;
    background_done_.SignalAll();
  }
}

void DBImpl::MaybeScheduleCompaction() {
  if (background_compaction_scheduled_) {
    // Already scheduled.
  } else if (closing_.load(std::memory_order_acquire)) {
    // The database is being closed: no more background work.
  } else if (!background_error_.ok()) {
    // Stopped by an error: no more changes.
  } else if (imm_ == nullptr && manual_request_ == nullptr &&
             !versions_->CompactionWanted()) {
    // No work to be done.
  } else {
    background_compaction_scheduled_ = true;
    try {
      env_->Schedule(&DBImpl::BGWork, this);
    } catch (const std::exception& e) {
      CannotSchedule(e.what());
    } catch (...) {
      CannotSchedule("unknown failure");
    }
  }
}

void DBImpl::CannotSchedule(const char* why) {
  // No background thread could be had (the process is out of threads or
  // memory). Nothing would flush the memtables, and writes and the close
  // would wait for good: later writes fail instead. Callers hold the mutex
  // and may be in the middle of a write, so the failure is not rethrown.
  background_compaction_scheduled_ = false;
  RecordBackgroundError(
      Status::IOError("cannot schedule background work", why));
}

void DBImpl::BGWork(void* db) {
  reinterpret_cast<DBImpl*>(db)->BackgroundCall();
}

void DBImpl::BackgroundCall() {
  MutexLock l(&mutex_);
  assert(background_compaction_scheduled_);
  if (closing_.load(std::memory_order_acquire)) {
    // No more background work when closing.
  } else if (!background_error_.ok()) {
    // No more background work after a background error.
  } else {
    try {
      BackgroundCompaction();
    } catch (...) {
      // Out of memory, say: the work stops as after an error it reports,
      // with the mutex held again and nothing half installed.
      RecordBackgroundError(CurrentExceptionStatus("background work failed"));
    }
  }

  background_compaction_scheduled_ = false;

  // This job may have left work behind, such as a level now too large.
  MaybeScheduleCompaction();
  background_done_.SignalAll();
}

void DBImpl::BackgroundCompaction() {
  if (imm_ != nullptr) {
    CompactMemTable();
    return;
  }

  std::unique_ptr<Compaction> c;
  // The request served; its poster withdraws it when it sees an error or
  // shutdown, which may happen while this job has the mutex released.
  ManualRequest* const manual = manual_request_;
  const bool is_manual = (manual != nullptr);
  InternalKey manual_end;
  if (is_manual) {
    ManualRequest* m = manual;
    c.reset(versions_->CompactRange(m->level, m->begin, m->end));
    m->done = (c == nullptr);
    if (c != nullptr) {
      manual_end = c->input_file(0, c->num_input_files(0) - 1)->largest;
    }
    Log(options_.info_log,
        "Manual compaction at level-%d from %s .. %s; will stop at %s\n",
        m->level, (m->begin ? m->begin->DebugString().c_str() : "(begin)"),
        (m->end ? m->end->DebugString().c_str() : "(end)"),
        (m->done ? "(end)" : manual_end.DebugString().c_str()));
  } else {
    c.reset(versions_->PickCompaction());
  }

  Status status;
  if (c == nullptr) {
    // Nothing to do.
  } else if (!is_manual && c->IsTrivialMove()) {
    // Move the file to the next level without rewriting it.
    assert(c->num_input_files(0) == 1);
    FileMetaData* f = c->input_file(0, 0);
    c->edit()->AddDeletedFile(c->level(), f->file_number);
    c->edit()->AddNewFile(c->level() + 1, f->file_number, f->file_size,
                          f->smallest, f->largest);
    status = versions_->LogAndApply(c->edit(), &mutex_);
    if (status.ok()) {
      InstallReadState();
    } else {
      RecordBackgroundError(status);
    }
    VersionSet::LevelSummaryStorage tmp;
    Log(options_.info_log, "Moved #%lld to level-%d %lld bytes %s: %s\n",
        static_cast<long long>(f->file_number), c->level() + 1,
        static_cast<long long>(f->file_size), status.ToString().c_str(),
        versions_->LevelSummary(&tmp));
  } else {
    auto cleanup = [this](CompactionState* s) { CleanupCompaction(s); };
    std::unique_ptr<CompactionState, decltype(cleanup)> compact(
        new CompactionState(c.get()), cleanup);
    status = DoCompactionWork(compact.get());
    if (!status.ok()) {
      RecordBackgroundError(status);
    }
    compact.reset();
    c->ReleaseInputs();
    DeleteObsoleteFiles();
  }
  c.reset();

  if (status.ok()) {
    // Done.
  } else if (closing_.load(std::memory_order_acquire)) {
    // Errors caused by closing are expected.
  } else {
    Log(options_.info_log, "Compaction error: %s", status.ToString().c_str());
  }

  if (is_manual && manual_request_ == manual) {
    ManualRequest* m = manual;
    if (!status.ok()) {
      m->done = true;
    }
    if (!m->done) {
      // Only part of the range was compacted; continue from its end.
      m->resume_key = manual_end;
      m->begin = &m->resume_key;
    }
    manual_request_ = nullptr;
  }
}

void DBImpl::CleanupCompaction(CompactionState* compact) {
  for (MergeRange& range : compact->ranges) {
    if (range.builder != nullptr) {
      // The merge failed: drop the partial table.
      range.builder->Abandon();
      delete range.builder;
    }
    // Also a file whose builder could not be made or was closed by a
    // Finish that threw.
    delete range.outfile;
    delete range.input;
    for (const CompactionState::Output& out : range.outputs) {
      files_being_written_.erase(out.number);
    }
  }
  delete compact;
}

Status DBImpl::OpenCompactionOutputFile(MergeRange* range) {
  assert(range != nullptr);
  assert(range->builder == nullptr);
  uint64_t file_number;
  {
    MutexLock l(&mutex_);
    file_number = versions_->AllocateFileNumber();
    files_being_written_.insert(file_number);
    CompactionState::Output out;
    out.number = file_number;
    out.file_size = 0;
    out.num_entries = 0;
    range->outputs.push_back(out);
  }

  const std::string fname = TableFileName(dbname_, file_number);
  Status s = env_->NewWritableFile(fname, &range->outfile);
  if (s.ok()) {
    range->builder =
        new TableBuilder(options_, range->outfile, &compression_worker_);
  } else {
    range->outfile = nullptr;
  }
  return s;
}

Status DBImpl::FinishCompactionOutputFile(MergeRange* range, Iterator* input) {
  assert(range != nullptr);
  assert(range->outfile != nullptr);
  assert(range->builder != nullptr);

  assert(range->current_output()->number != 0);

  Status s = input->status();
  // Finish and Abandon leave the builder closed, also when Finish throws
  // (out of memory, say).
  std::unique_ptr<TableBuilder> builder(range->builder);
  range->builder = nullptr;
  const uint64_t current_entries = builder->NumEntries();
  if (s.ok()) {
    s = builder->Finish();
  } else {
    builder->Abandon();
  }
  const uint64_t current_bytes = builder->FileSize();
  range->current_output()->file_size = current_bytes;
  range->current_output()->num_entries = current_entries;
  range->total_bytes += current_bytes;
  builder.reset();

  // The table reaches the disk while the merge goes on; the merge waits for
  // all its outputs before a manifest may list them.
  if (s.ok()) {
    output_syncer_.Submit(range->outfile);
  } else {
    delete range->outfile;
  }
  range->outfile = nullptr;
  return s;
}

Status DBImpl::VerifyCompactionOutputs(CompactionState* compact) {
  for (const CompactionState::Output& out : compact->outputs) {
    if (out.num_entries == 0) continue;
    // Verify that the table is usable.
    Iterator* iter =
        table_cache_->NewIterator(ReadOptions(), out.number, out.file_size);
    Status s = iter->status();
    delete iter;
    if (!s.ok()) return s;
    Log(options_.info_log, "Generated table #%llu@%d: %lld keys, %lld bytes",
        static_cast<unsigned long long>(out.number),
        compact->compaction->level(),
        static_cast<long long>(out.num_entries),
        static_cast<long long>(out.file_size));
  }
  return Status::OK();
}

Status DBImpl::InstallCompactionResults(CompactionState* compact) {
  Log(options_.info_log, "Compacted %d@%d + %d@%d files => %lld bytes",
      compact->compaction->num_input_files(0), compact->compaction->level(),
      compact->compaction->num_input_files(1),
      compact->compaction->level() + 1,
      static_cast<long long>(compact->total_bytes));

  compact->compaction->AddInputDeletions(compact->compaction->edit());
  const int level = compact->compaction->level();
  for (const CompactionState::Output& out : compact->outputs) {
    compact->compaction->edit()->AddNewFile(level + 1, out.number,
                                            out.file_size, out.smallest,
                                            out.largest);
  }
  Status s = versions_->LogAndApply(compact->compaction->edit(), &mutex_);
  if (s.ok()) InstallReadState();
  return s;
}

void DBImpl::FlushFrozenMemTable(int64_t* flush_micros) {
  if (imm_ == nullptr || !background_error_.ok()) return;
  const uint64_t start = env_->NowMicros();
  CompactMemTable();
  background_done_.SignalAll();
  *flush_micros += static_cast<int64_t>(env_->NowMicros() - start);
}

void DBImpl::MergeKeyRange(CompactionState* compact, MergeRange* range,
                           bool with_flushes, int64_t* flush_micros) {
  Compaction* const c = compact->compaction;
  Iterator* const input = range->input;
  ParsedInternalKey ikey;
  if (range->has_lower) {
    // After every entry of the lower key (the newest of a key sort first,
    // sequence 0 with the lowest type last). Damaged keys before the first
    // entry beyond it belong to the range before, which reads up to there.
    input->Seek(InternalKey(range->lower, 0, kTypeDeletion).Encode());
    while (input->Valid() &&
           (!ParseInternalKey(input->key(), &ikey) ||
            user_comparator()->Compare(ikey.user_key, range->lower) <= 0)) {
      input->Next();
    }
  } else {
    input->SeekToFirst();
  }

  Status status;
  std::string current_user_key;
  bool has_current_user_key = false;
  SequenceNumber last_sequence_for_key = kMaxSequenceNumber;
  while (input->Valid() && !closing_.load(std::memory_order_acquire)) {
    // A frozen memtable is flushed first: writers may be waiting on it.
    if (with_flushes && imm_present_.load(std::memory_order_relaxed)) {
      MutexLock l(&mutex_);
      FlushFrozenMemTable(flush_micros);
    }

    Slice key = input->key();
    if (!ParseInternalKey(key, &ikey)) {
      // A damaged key is never compared, used as a file bound or written
      // into a new table.
      if (options_.strict_checks) {
        status = Status::Corruption(
            "compaction input: corrupted internal key",
            EscapeString(key));
        break;
      }
      // The keys around it still sort as they should: the entries of the
      // user key before it keep their state, or a deletion dropped before
      // it would no longer hide the older values after it.
      range->dropped_bad_keys++;
      input->Next();
      continue;
    }
    if (range->has_upper &&
        user_comparator()->Compare(ikey.user_key, range->upper) > 0) {
      break;  // the next range's
    }

    if (c->ShouldStopBefore(key, &range->cursor) &&
        range->builder != nullptr) {
      status = FinishCompactionOutputFile(range, input);
      if (!status.ok()) {
        break;
      }
    }

    // Decide whether an older entry or a marker can go.
    bool drop = false;
    if (!has_current_user_key ||
        user_comparator()->Compare(ikey.user_key, Slice(current_user_key)) !=
            0) {
      // The newest entry of a new user key.
      current_user_key.assign(ikey.user_key.data(), ikey.user_key.size());
      has_current_user_key = true;
      last_sequence_for_key = kMaxSequenceNumber;
    }

    if (last_sequence_for_key <= compact->oldest_snapshot) {
      // Hidden by a newer entry for the same user key that every reader
      // can see.
      drop = true;
    } else if (ikey.type == kTypeDeletion &&
               ikey.sequence <= compact->oldest_snapshot &&
               c->IsBaseLevelForKey(ikey.user_key, &range->cursor)) {
      // The marker is visible to every reader, no deeper level holds the
      // key, and the older entries of this level are dropped by the rule
      // above in this very merge: the marker has nothing left to hide.
      drop = true;
    }

    last_sequence_for_key = ikey.sequence;

    if (!drop) {
      if (range->builder == nullptr) {
        status = OpenCompactionOutputFile(range);
        if (!status.ok()) {
          break;
        }
      }
      if (range->builder->NumEntries() == 0) {
        range->current_output()->smallest.DecodeFrom(key);
      }
      range->current_output()->largest.DecodeFrom(key);
      range->builder->Add(key, input->value());

      // An output that reached the size target ends here.
      if (range->builder->FileSizeReached(c->max_output_file_size())) {
        status = FinishCompactionOutputFile(range, input);
        if (!status.ok()) {
          break;
        }
      }
    }

    input->Next();
  }

  if (status.ok() && closing_.load(std::memory_order_acquire)) {
    status = Status::IOError("Deleting DB during compaction");
  }
  if (status.ok() && range->builder != nullptr) {
    status = FinishCompactionOutputFile(range, input);
  }
  if (status.ok()) {
    status = input->status();
  }
  delete range->input;
  range->input = nullptr;
  range->status = status;
}

void DBImpl::MergeRangeThread(void* arg) {
  DBImpl* db = static_cast<DBImpl*>(arg);
  MutexLock l(&db->mutex_);
  while (true) {
    while (db->merge_queue_.empty() && !db->merge_threads_quit_) {
      db->merge_work_cv_.Wait();
    }
    if (db->merge_queue_.empty()) break;  // quitting with nothing left
    MergeHelper* helper = db->merge_queue_.front();
    db->merge_queue_.pop_front();
    try {
      MutexUnlock unlock(&db->mutex_);
      int64_t unused = 0;
      db->MergeKeyRange(helper->compact, helper->range,
                        /*with_flushes=*/false, &unused);
    } catch (...) {
      // Out of memory, say: the range fails, and with it the merge.
      helper->range->status = CurrentExceptionStatus("merge failed");
      db->RecordBackgroundError(helper->range->status);
    }
    helper->done = true;
    db->merge_ranges_cv_.SignalAll();
  }
  // The destructor may free the database once the lock is released.
  db->merge_threads_exited_++;
  db->merge_ranges_cv_.SignalAll();
}

int DBImpl::StartMergeThreads(int wanted) {
  while (merge_threads_started_ < wanted && !merge_threads_failed_) {
    try {
      env_->StartThread(&DBImpl::MergeRangeThread, this);
      merge_threads_started_++;
    } catch (...) {
      merge_threads_failed_ = true;  // make do with those there are
    }
  }
  return merge_threads_started_;
}

Status DBImpl::DoCompactionWork(CompactionState* compact) {
  const uint64_t start_micros = env_->NowMicros();
  int64_t imm_micros = 0;  // Micros spent flushing memtables meanwhile.
  Compaction* const c = compact->compaction;

  Log(options_.info_log, "Compacting %d@%d + %d@%d files",
      c->num_input_files(0), c->level(), c->num_input_files(1),
      c->level() + 1);

  assert(versions_->NumLevelFiles(c->level()) > 0);
  assert(compact->ranges.empty());
  if (snapshot_list_.empty()) {
    compact->oldest_snapshot = versions_->last_sequence();
  } else {
    compact->oldest_snapshot = snapshot_list_.oldest()->sequence_number();
  }

  const int max_ranges = max_merge_ranges_;
  const uint64_t min_range_bytes = merge_range_bytes_;
  running_merge_ = c;  // until the outputs are installed or dropped
  // However the merge ends, also by an exception (out of memory, say) with
  // the mutex held again, no merge thread uses its state any more: ranges
  // not taken yet leave the queue, and the ones being merged are waited for.
  struct MergeEnd {
    DBImpl* db;
    CompactionState* compact;
    ~MergeEnd() {
      std::deque<MergeHelper*>& queue = db->merge_queue_;
      for (MergeHelper& helper : compact->helpers) {
        auto it = std::find(queue.begin(), queue.end(), &helper);
        if (it != queue.end()) {
          queue.erase(it);
          helper.done = true;
        }
      }
      for (const MergeHelper& helper : compact->helpers) {
        while (helper.queued && !helper.done) db->merge_ranges_cv_.Wait();
      }
      db->running_merge_ = nullptr;
    }
  } merge_end{this, compact};

  Status status;
  uint64_t dropped_bad_keys = 0;
  LevelStats stats;
  // Release the mutex while merging. Choosing the ranges and making their
  // iterators reads only the compaction's version and the tables.
  {
    MutexUnlock unlock(&mutex_);
    // Large merges are split into key ranges merged side by side; each range
    // reads all the inputs from its own start.
    const std::vector<std::string> split_keys =
        versions_->RangeSplitKeys(c, max_ranges, min_range_bytes);
    compact->ranges.resize(split_keys.size() + 1);
    for (size_t i = 0; i < compact->ranges.size(); i++) {
      MergeRange& range = compact->ranges[i];
      if (i > 0) {
        range.has_lower = true;
        range.lower = split_keys[i - 1];
      }
      if (i < split_keys.size()) {
        range.has_upper = true;
        range.upper = split_keys[i];
      }
      range.input = versions_->MakeInputIterator(c);
    }
    if (compact->ranges.size() > 1) {
      Log(options_.info_log, "Merging in %d key ranges",
          static_cast<int>(compact->ranges.size()));
    }

    // The merge threads merge the ranges from first_helped on. Without
    // compression the background thread leaves them all to helpers and only
    // flushes memtables meanwhile, so that no range waits for those flushes.
    // With compression it merges the first range itself: the compression
    // threads already keep the cores busy, and one more merging thread
    // slowed fills more than it helped.
    const bool compressing = options_.compressors[0] != nullptr;
    size_t first_helped = (compact->ranges.size() > 1 && !compressing) ? 0 : 1;
    if (first_helped < compact->ranges.size()) {
      // The database's merge threads (started with the first split merge)
      // take the helped ranges from a queue; without any, this thread merges
      // them all.
      MutexLock l(&mutex_);
      const int wanted =
          static_cast<int>(compact->ranges.size() - first_helped);
      if (StartMergeThreads(std::max(wanted, max_merge_ranges_)) == 0) {
        first_helped = compact->ranges.size();
      }
      for (size_t i = first_helped; i < compact->ranges.size(); i++) {
        compact->helpers.push_back({compact, &compact->ranges[i]});
        merge_queue_.push_back(&compact->helpers.back());
        compact->helpers.back().queued = true;
      }
      merge_work_cv_.SignalAll();
    }
    for (size_t i = 0; i < std::min(first_helped, compact->ranges.size());
         i++) {
      MergeKeyRange(compact, &compact->ranges[i], /*with_flushes=*/true,
                    &imm_micros);
    }
    {
      // Memtables frozen while the helpers finish are flushed meanwhile.
      MutexLock l(&mutex_);
      for (const MergeHelper& helper : compact->helpers) {
        while (!helper.done) {
          if (imm_ != nullptr && background_error_.ok()) {
            FlushFrozenMemTable(&imm_micros);
          } else {
            merge_ranges_cv_.Wait();
          }
        }
      }
    }

    for (const MergeRange& range : compact->ranges) {
      if (status.ok()) status = range.status;
      dropped_bad_keys += range.dropped_bad_keys;
      for (const CompactionState::Output& out : range.outputs) {
        compact->outputs.push_back(out);
      }
      compact->total_bytes += range.total_bytes;
    }
    // Whatever happened, no output may still be open when this returns.
    const Status synced = output_syncer_.Wait();
    if (status.ok()) status = synced;
    if (status.ok()) status = VerifyCompactionOutputs(compact);

    stats.micros =
        static_cast<int64_t>(env_->NowMicros() - start_micros) - imm_micros;
    for (int which = 0; which < 2; which++) {
      for (int i = 0; i < compact->compaction->num_input_files(which); i++) {
        stats.bytes_read += static_cast<int64_t>(
            compact->compaction->input_file(which, i)->file_size);
      }
    }
    for (const CompactionState::Output& out : compact->outputs) {
      stats.bytes_written += static_cast<int64_t>(out.file_size);
    }
  }
  level_stats_[compact->compaction->level() + 1].Add(stats);
  // No table is flushed from here on before the install: the flushes ran
  // on this thread, within the merge.
  running_merge_ = nullptr;

  if (dropped_bad_keys > 0) {
    Log(options_.info_log, "Compaction dropped %llu corrupted keys",
        static_cast<unsigned long long>(dropped_bad_keys));
  }

  if (status.ok()) {
    status = InstallCompactionResults(compact);
  }
  if (!status.ok()) {
    RecordBackgroundError(status);
  }
  VersionSet::LevelSummaryStorage tmp;
  Log(options_.info_log, "compacted to: %s", versions_->LevelSummary(&tmp));
  return status;
}

namespace {

// What an internal iterator pins, released by its cleanup.
struct IterState {
  port::Mutex* const mu;
  Version* const version;
  MemTable* const mem;
  MemTable* const imm;

  IterState(port::Mutex* mutex, MemTable* mem, MemTable* imm, Version* version)
      : mu(mutex), version(version), mem(mem), imm(imm) {}
};

void CleanupIteratorState(void* arg1, void* arg2) {
  IterState* state = reinterpret_cast<IterState*>(arg1);
  state->mu->Lock();
  state->mem->Unref();
  if (state->imm != nullptr) state->imm->Unref();
  state->version->Unref();
  state->mu->Unlock();
  delete state;
}

}  // namespace

Iterator* DBImpl::NewInternalIterator(const ReadOptions& options,
                                      SequenceNumber* latest_snapshot,
                                      uint32_t* seed) {
  MutexLock l(&mutex_);
  *latest_snapshot = versions_->last_sequence();

  // Newest data first: mem_, imm_, then the tables of the version. Out of
  // memory, whatever was made so far is freed and nothing stays pinned.
  std::vector<Iterator*> list;
  Iterator* internal_iter = nullptr;
  IterState* cleanup = nullptr;
  try {
    // Room for every child, so that no push_back can throw and lose one.
    list.reserve(2 + versions_->NumLevelFiles(0) + config::kNumLevels);
    list.push_back(mem_->NewIterator());
    if (imm_ != nullptr) list.push_back(imm_->NewIterator());
    versions_->current()->AddIterators(options, &list);
    cleanup = new IterState(&mutex_, mem_, imm_, versions_->current());
    internal_iter =
        NewMergingIterator(&icmp_, &list[0], static_cast<int>(list.size()));
  } catch (...) {
    delete cleanup;
    for (Iterator* child : list) delete child;
    throw;
  }
  try {
    internal_iter->RegisterCleanup(CleanupIteratorState, cleanup, nullptr);
  } catch (...) {
    delete internal_iter;
    delete cleanup;
    throw;
  }
  mem_->Ref();
  if (imm_ != nullptr) imm_->Ref();
  versions_->current()->Ref();

  *seed = ++read_sample_seed_;
  return internal_iter;
}

Iterator* DBImpl::TEST_NewInternalIterator() {
  SequenceNumber ignored;
  uint32_t ignored_seed;
  return NewInternalIterator(ReadOptions(), &ignored, &ignored_seed);
}

int64_t DBImpl::TEST_MaxNextLevelOverlappingBytes() {
  MutexLock l(&mutex_);
  return versions_->MaxNextLevelOverlappingBytes();
}

DBImpl::ReadState DBImpl::in_use_marker_;

DBImpl::ReadSlot* DBImpl::ThisThreadReadSlot() {
  static std::atomic<unsigned> next_thread_index{0};
  thread_local const unsigned thread_index =
      next_thread_index.fetch_add(1, std::memory_order_relaxed);
  return &read_slots_[thread_index % kNumReadSlots];
}

void DBImpl::InstallReadState() {
  InstallReadState(std::make_unique<ReadState>());
}

void DBImpl::InstallReadState(std::unique_ptr<ReadState> record) {
  mutex_.AssertHeld();
  ReadState* state = record.release();
  state->mem = mem_;
  state->imm = imm_;
  state->current = versions_->current();
  state->refs.store(1, std::memory_order_relaxed);  // the database's own
  state->mem->Ref();
  if (state->imm != nullptr) state->imm->Ref();
  state->current->Ref();
  ReadState* old = read_state_.exchange(state, std::memory_order_acq_rel);
  // Take back every cached record. A Get that has borrowed one finds its
  // slot emptied and drops its reference itself.
  for (ReadSlot& slot : read_slots_) {
    ReadState* p = slot.state.exchange(nullptr, std::memory_order_acq_rel);
    if (p != nullptr && p != &in_use_marker_) UnrefReadStateLocked(p);
  }
  if (old != nullptr) UnrefReadStateLocked(old);
}

void DBImpl::UnrefReadStateLocked(ReadState* state) {
  mutex_.AssertHeld();
  if (state->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    state->mem->Unref();
    if (state->imm != nullptr) state->imm->Unref();
    state->current->Unref();
    delete state;
  }
}

void DBImpl::UnrefReadState(ReadState* state) {
  // Only the last reference needs the lock (memtables and versions count
  // their references under it).
  if (state->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    MutexLock l(&mutex_);
    state->refs.store(1, std::memory_order_relaxed);
    UnrefReadStateLocked(state);
  }
}

DBImpl::ReadState* DBImpl::AcquireReadState(bool* slot_owned,
                                            SequenceNumber* latest) {
  ReadSlot* slot = ThisThreadReadSlot();
  ReadState* cached = slot->state.load(std::memory_order_acquire);
  *slot_owned = cached != &in_use_marker_ &&
                slot->state.compare_exchange_strong(
                    cached, &in_use_marker_, std::memory_order_acq_rel);
  if (*slot_owned && cached != nullptr) {
    // The record and the sequence must belong together: the sequence is
    // read while the record is still current (checked after reading it).
    // A record installed later may lack entries at or below an older
    // sequence that a compaction has since dropped as superseded.
    if (latest != nullptr) {
      *latest = versions_->last_sequence();
    }
    if (cached == read_state_.load(std::memory_order_acquire)) {
      return cached;  // the slot's reference is lent to this Get
    }
    UnrefReadState(cached);  // out of date
  }
  // No usable cached record: take a reference under the lock.
  MutexLock l(&mutex_);
  ReadState* state = read_state_.load(std::memory_order_relaxed);
  state->refs.fetch_add(1, std::memory_order_relaxed);
  if (latest != nullptr) {
    *latest = versions_->last_sequence();
  }
  return state;
}

void DBImpl::ReleaseReadState(ReadState* state, bool slot_owned) {
  if (slot_owned) {
    // Put the record back for this thread's next Get, unless the slot was
    // emptied meanwhile because a newer record was installed.
    ReadState* expected = &in_use_marker_;
    if (ThisThreadReadSlot()->state.compare_exchange_strong(
            expected, state, std::memory_order_acq_rel)) {
      return;
    }
  }
  UnrefReadState(state);
}

Status DBImpl::Get(const ReadOptions& options, const Slice& key,
                   std::string* value) {
  value->clear();
  Status s;
  SequenceNumber snapshot;
  bool slot_owned;
  ReadState* state;
  if (options.snapshot != nullptr) {
    snapshot =
        static_cast<const SnapshotImpl*>(options.snapshot)->sequence_number();
    state = AcquireReadState(&slot_owned, nullptr);
  } else {
    state = AcquireReadState(&slot_owned, &snapshot);
  }

  // Out of memory, the record goes back all the same: kept, it would pin
  // its memtables and version for good and leave the slot marked in use.
  try {
    Version::GetStats stats;
    stats.charged_file = nullptr;
    stats.charged_level = -1;
    {
      LookupKey lkey(key, snapshot);
      if (state->mem->Get(lkey, value, &s)) {
        // Done.
      } else if (state->imm != nullptr && state->imm->Get(lkey, value, &s)) {
        // Done.
      } else {
        s = state->current->Get(options, lkey, value, &stats);
      }
    }

    if (stats.charged_file != nullptr) {
      // A seek charge is due: file statistics are kept under the lock.
      MutexLock l(&mutex_);
      if (state->current->UpdateStats(stats)) {
        MaybeScheduleCompaction();
      }
    }
  } catch (...) {
    ReleaseReadState(state, slot_owned);
    throw;
  }
  ReleaseReadState(state, slot_owned);
  if (!s.ok()) value->clear();
  return s;
}

Iterator* DBImpl::NewIterator(const ReadOptions& options) {
  SequenceNumber latest_snapshot;
  uint32_t seed;
  Iterator* iter = NewInternalIterator(options, &latest_snapshot, &seed);
  try {
    return NewDBIterator(
        this, user_comparator(), iter,
        (options.snapshot != nullptr
             ? static_cast<const SnapshotImpl*>(options.snapshot)
                   ->sequence_number()
             : latest_snapshot),
        seed);
  } catch (...) {
    delete iter;  // releases what it pinned
    throw;
  }
}

void DBImpl::RecordReadSample(Slice key) {
  MutexLock l(&mutex_);
  if (versions_->current()->RecordReadSample(key)) {
    MaybeScheduleCompaction();
  }
}

const Snapshot* DBImpl::GetSnapshot() {
  MutexLock l(&mutex_);
  return snapshot_list_.New(versions_->last_sequence());
}

void DBImpl::ReleaseSnapshot(const Snapshot* snapshot) {
  MutexLock l(&mutex_);
  snapshot_list_.Delete(static_cast<const SnapshotImpl*>(snapshot));
}

Status DBImpl::Put(const WriteOptions& o, const Slice& key, const Slice& val) {
  return DB::Put(o, key, val);
}

Status DBImpl::Delete(const WriteOptions& options, const Slice& key) {
  return DB::Delete(options, key);
}

Status DBImpl::Write(const WriteOptions& options, WriteBatch* updates) {
  Writer w(&mutex_, updates, options.sync);

  MutexLock l(&mutex_);
  writers_.push_back(&w);
  while (!w.done && &w != writers_.front()) {
    w.wakeup.Wait();
  }
  if (w.done) {
    return w.status;
  }

  Writer* last_writer = &w;
  // Set once the log or the memtable may hold part of the group.
  bool applying = false;
  Status status;
  try {
    // May temporarily unlock and wait.
    status = MakeRoomForWrite(updates == nullptr);
    uint64_t last_sequence = versions_->last_sequence();
    if (status.ok() && updates != nullptr) {  // null batch: only the switch
      WriteBatch* write_batch = BuildBatchGroup(&last_writer);
      const uint64_t count = WriteBatchInternal::Count(write_batch);
      // Only a damaged last sequence (read back with a valid checksum)
      // comes this close to the end of the numbers. Nothing is written.
      const bool exhausted = count > kMaxSequenceNumber - last_sequence;
      if (exhausted) {
        status = Status::Corruption("sequence numbers exhausted");
      } else {
        WriteBatchInternal::SetSequence(write_batch, last_sequence + 1);
        last_sequence += count;
      }

      // Only this thread writes the log and inserts into mem_: the other
      // writers wait until they are at the front of writers_.
      bool log_error = false;
      bool insert_error = false;
      if (!exhausted) {
        MutexUnlock unlock(&mutex_);
        applying = true;
        status = log_->AddRecord(WriteBatchInternal::Contents(write_batch));
        log_error = !status.ok();
        if (status.ok() && options.sync) {
          status = logfile_->Sync();
          if (!status.ok()) {
            log_error = true;
          }
        }
        if (status.ok()) {
          status = WriteBatchInternal::InsertInto(write_batch, mem_);
          insert_error = !status.ok();
        }
      }
      applying = false;
      if (log_error) {
        // The log's state is unknown (a failed append may have left a
        // partial record): no later write may be acknowledged into it.
        RecordBackgroundError(status);
      } else if (insert_error) {
        // mem_ holds part of a batch that the log holds whole: nothing more
        // may be written until a reopen recovers the batch from the log.
        RecordBackgroundError(status);
      }
      if (write_batch == group_batch_.get()) group_batch_->Clear();

      // The part of a batch that failed to go in stays invisible.
      if (!insert_error) versions_->set_last_sequence(last_sequence);
    }
  } catch (...) {
    // Out of memory, most likely. The group's writers leave the queue with
    // the error, so that the writers behind them go on.
    status = CurrentExceptionStatus("write failed");
    if (applying) {
      // The log or the memtable may hold part of the group, which is not
      // acknowledged: no later write may build on that. The part in the
      // memtable stays invisible (the last sequence did not move on), and
      // a reopen replays what the log holds.
      RecordBackgroundError(status);
    }
    group_batch_->Clear();
  }
  FinishWriters(&w, last_writer, status);
  return status;
}

// Requires: mutex_; self is writers_.front() and last_writer at or after it.
void DBImpl::FinishWriters(Writer* self, Writer* last_writer,
                           const Status& status) {
  while (true) {
    Writer* ready = writers_.front();
    writers_.pop_front();
    if (ready != self) {
      ready->status = status;
      ready->done = true;
      ready->wakeup.Signal();
    }
    if (ready == last_writer) break;
  }

  // Notify the new head of the write queue.
  if (!writers_.empty()) {
    writers_.front()->wakeup.Signal();
  }
}

// Requires: writers_ is not empty, its front writer has a batch, mutex_.
WriteBatch* DBImpl::BuildBatchGroup(Writer** last_writer) {
  assert(!writers_.empty());
  Writer* first = writers_.front();
  WriteBatch* result = first->batch;
  assert(result != nullptr);

  size_t size = WriteBatchInternal::ByteSize(first->batch);

  // A small front write only takes a little company along, so that its
  // own latency stays low.
  size_t max_size = kMaxGroupBytes;
  if (size <= kSmallFirstBytes) {
    max_size = size + kSmallFirstBytes;
  }

  *last_writer = first;
  std::deque<Writer*>::iterator iter = writers_.begin();
  ++iter;  // past the front writer
  for (; iter != writers_.end(); ++iter) {
    Writer* w = *iter;
    if (w->sync && !first->sync) {
      // A non-sync group never carries a sync write.
      break;
    }
    if (w->batch == nullptr) {
      // A forced memtable switch must do its own switch: it ends the
      // group and becomes the next front writer.
      break;
    }
    size += WriteBatchInternal::ByteSize(w->batch);
    if (size > max_size) {
      // The group is full.
      break;
    }

    if (result == first->batch) {
      // Switch to the scratch batch instead of changing the caller's.
      result = group_batch_.get();
      assert(WriteBatchInternal::Count(result) == 0);
      WriteBatchInternal::Append(result, first->batch);
    }
    WriteBatchInternal::Append(result, w->batch);
    *last_writer = w;
  }
  return result;
}

// Requires: mutex_ held by the front writer.
Status DBImpl::MakeRoomForWrite(bool force) {
  assert(!writers_.empty());
  bool allow_delay = !force;
  Status s;
  while (true) {
    if (!background_error_.ok()) {
      s = background_error_;
      break;
    } else if (allow_delay && versions_->NumLevelFiles(0) >=
                                  config::kLevel0SlowdownTrigger) {
      // Level 0 is filling up: a short pause per write spreads the delay
      // over many writes instead of one long stop, and leaves the
      // background thread time to catch up.
      mutex_.Unlock();
      env_->SleepForMicroseconds(1000);
      allow_delay = false;  // at most once per write
      mutex_.Lock();
    } else if (!force &&
               (mem_->ApproximateMemoryUsage() <= options_.memtable_budget)) {
      // There is room in the current memtable.
      break;
    } else if (imm_ != nullptr) {
      // The previous memtable is still being flushed.
      Log(options_.info_log, "Current memtable full; waiting...\n");
      background_done_.Wait();
    } else if (versions_->NumLevelFiles(0) >= config::kLevel0StopTrigger) {
      // There are too many level-0 files.
      Log(options_.info_log, "Too many L0 files; waiting...\n");
      background_done_.Wait();
    } else {
      // Freeze mem_, start a new log and memtable, and have the frozen
      // one flushed.
      assert(versions_->PrevLogNumber() == 0);
      const uint64_t new_log_number = versions_->AllocateFileNumber();
      WritableFile* lfile = nullptr;
      s = env_->NewWritableFile(LogFileName(dbname_, new_log_number), &lfile);
      if (!s.ok()) {
        // The number was never used; give it back.
        versions_->ReturnFileNumber(new_log_number);
        break;
      }
      // Everything the switch needs is allocated before anything changes:
      // out of memory, the database stays as it was.
      log::Writer* new_log = nullptr;
      MemTable* new_mem = nullptr;
      std::unique_ptr<ReadState> new_state;
      try {
        new_log = new log::Writer(lfile);
        new_mem = new MemTable(icmp_);
        new_mem->Ref();
        new_state = std::make_unique<ReadState>();
      } catch (...) {
        if (new_mem != nullptr) new_mem->Unref();
        delete new_log;
        delete lfile;
        env_->DeleteFile(LogFileName(dbname_, new_log_number));
        versions_->ReturnFileNumber(new_log_number);
        throw;
      }
      if (retired_logfile_ != nullptr) {
        // Each flush closes the log it retires before it starts; should one
        // still be here, it goes now.
        delete retired_log_;
        delete retired_logfile_;
      }
      retired_log_ = log_;
      retired_logfile_ = logfile_;
      logfile_ = lfile;
      current_log_number_ = new_log_number;
      log_ = new_log;
      imm_ = mem_;
      imm_present_.store(true, std::memory_order_release);
      merge_ranges_cv_.SignalAll();  // a merge waiting for its helpers
      mem_ = new_mem;
      InstallReadState(std::move(new_state));
      force = false;  // a forced call switches once
      MaybeScheduleCompaction();
    }
  }
  return s;
}

bool DBImpl::GetProperty(const Slice& property, std::string* value) {
  value->clear();

  MutexLock l(&mutex_);
  Slice in = property;
  Slice prefix("orvane.");
  if (!in.starts_with(prefix)) return false;
  in.remove_prefix(prefix.size());

  if (in.starts_with("num-files-at-level")) {
    in.remove_prefix(strlen("num-files-at-level"));
    uint64_t level;
    bool ok = ConsumeDecimalNumber(&in, &level) && in.empty();
    if (!ok || level >= static_cast<uint64_t>(config::kNumLevels)) {
      return false;
    } else {
      char buf[100];
      std::snprintf(buf, sizeof(buf), "%d",
                    versions_->NumLevelFiles(static_cast<int>(level)));
      *value = buf;
      return true;
    }
  } else if (in == "stats") {
    char buf[200];
    std::snprintf(buf, sizeof(buf),
                  "                               Compactions\n"
                  "Level  Files Size(MB) Time(sec) Read(MB) Write(MB)\n"
                  "--------------------------------------------------\n");
    value->append(buf);
    for (int level = 0; level < config::kNumLevels; level++) {
      int files = versions_->NumLevelFiles(level);
      if (level_stats_[level].micros > 0 || files > 0) {
        std::snprintf(buf, sizeof(buf), "%3d %8d %8.0f %9.2f %8.2f %9.2f\n",
                      level, files,
                      versions_->NumLevelBytes(level) / 1048576.0,
                      level_stats_[level].micros / 1e6,
                      level_stats_[level].bytes_read / 1048576.0,
                      level_stats_[level].bytes_written / 1048576.0);
        value->append(buf);
      }
    }
    return true;
  } else if (in == "jsonstats") {
    char buf[200];
    value->append("{\n\"levels\": [\n");
    bool first = true;
    for (int level = 0; level < config::kNumLevels; level++) {
      int files = versions_->NumLevelFiles(level);
      if (level_stats_[level].micros > 0 || files > 0) {
        if (!first) value->append(",\n");
        first = false;
        value->append("{\n");
        std::snprintf(buf, sizeof(buf), "\"level\": %3d,\n", level);
        value->append(buf);
        std::snprintf(buf, sizeof(buf), "\"files\": %3d,\n", files);
        value->append(buf);
        std::snprintf(buf, sizeof(buf), "\"sizeMB\": %0.3f,\n",
                      versions_->NumLevelBytes(level) / 1048576.0);
        value->append(buf);
        std::snprintf(buf, sizeof(buf), "\"tsec\": %0.3f,\n",
                      level_stats_[level].micros / 1e6);
        value->append(buf);
        std::snprintf(buf, sizeof(buf), "\"readMB\": %0.3f,\n",
                      level_stats_[level].bytes_read / 1048576.0);
        value->append(buf);
        std::snprintf(buf, sizeof(buf), "\"writeMB\": %0.3f\n",
                      level_stats_[level].bytes_written / 1048576.0);
        value->append(buf);
        value->append("}");
      }
    }
    value->append("]\n}");
    return true;
  } else if (in == "sstables") {
    *value = versions_->current()->DebugString();
    return true;
  } else if (in == "approximate-memory-usage") {
    uint64_t total_usage = options_.block_cache->TotalCharge();
    if (mem_ != nullptr) {
      total_usage += mem_->ApproximateMemoryUsage();
    }
    if (imm_ != nullptr) {
      total_usage += imm_->ApproximateMemoryUsage();
    }
    char buf[50];
    std::snprintf(buf, sizeof(buf), "%llu",
                  static_cast<unsigned long long>(total_usage));
    value->append(buf);
    return true;
  }

  return false;
}

void DBImpl::GetApproximateSizes(const Range* range, int n, uint64_t* sizes) {
  MutexLock l(&mutex_);
  Version* v = versions_->current();
  v->Ref();

  for (int i = 0; i < n; i++) {
    // Internal keys that sort before every entry of the user keys.
    InternalKey k1(range[i].start, kMaxSequenceNumber, kValueTypeForSeek);
    InternalKey k2(range[i].limit, kMaxSequenceNumber, kValueTypeForSeek);
    uint64_t start = versions_->ApproximateOffsetOf(v, k1);
    uint64_t limit = versions_->ApproximateOffsetOf(v, k2);
    sizes[i] = (limit >= start ? limit - start : 0);
  }

  v->Unref();
}

Status DB::Open(const Options& options, const std::string& dbname,
                DB** dbptr) {
  *dbptr = nullptr;
  // Out of memory (or any other exception), the open fails; the half-opened
  // database is deleted on the way out, which releases the lock.
  try {
    // The lock comes first: the database object starts a new info log and
    // moves the old one aside, which must not happen to the logs of a
    // database that is open elsewhere.
    options.env->CreateDir(dbname);  // It may exist already.
    FileLock* lock = nullptr;
    Status lock_status = options.env->LockFile(LockFileName(dbname), &lock);
    if (!lock_status.ok()) {
      return lock_status;
    }
    std::unique_ptr<DBImpl> impl;
    try {
      impl.reset(new DBImpl(options, dbname));
    } catch (...) {
      options.env->UnlockFile(lock);
      throw;
    }
    impl->db_lock_ = lock;
    MutexLock l(&impl->mutex_);
    VersionEdit edit;
    bool save_manifest = false;
    Status s = impl->Recover(&edit, &save_manifest);
    if (s.ok() && impl->mem_ == nullptr) {
      // Start a fresh log and an empty memtable.
      uint64_t new_log_number = impl->versions_->AllocateFileNumber();
      WritableFile* lfile;
      s = options.env->NewWritableFile(LogFileName(dbname, new_log_number),
                                       &lfile);
      if (s.ok()) {
        edit.SetLogNumber(new_log_number);
        impl->logfile_ = lfile;
        impl->current_log_number_ = new_log_number;
        impl->log_ = new log::Writer(lfile);
        impl->mem_ = new MemTable(impl->icmp_);
        impl->mem_->Ref();
      }
    }
    if (s.ok() && save_manifest) {
      edit.SetPreviousLogNumber(0);  // No older logs needed after recovery.
      edit.SetLogNumber(impl->current_log_number_);
      s = impl->versions_->LogAndApply(&edit, &impl->mutex_);
    }
    if (s.ok()) {
      impl->InstallReadState();
      impl->DeleteObsoleteFiles();
      impl->MaybeScheduleCompaction();
      assert(impl->mem_ != nullptr);
      *dbptr = impl.release();
    }
    return s;
  } catch (...) {
    return CurrentExceptionStatus("open failed");
  }
}

Status DestroyDB(const std::string& dbname, const Options& options) {
  Env* env = options.env;
  FileLock* lock = nullptr;  // Held while not null.
  try {
    std::vector<std::string> filenames;
    Status result = env->GetChildren(dbname, &filenames);
    if (!result.ok()) {
      // Only a missing directory is nothing to destroy.
      if (result.IsNotFound() || !env->FileExists(dbname)) {
        return Status::OK();
      }
      return result;
    }

    const std::string lockname = LockFileName(dbname);
    result = env->LockFile(lockname, &lock);
    if (!result.ok()) {
      lock = nullptr;
      return result;
    }
    // List again under the lock: the first listing may predate a database
    // that was opened and closed again just before the lock was taken.
    filenames.clear();
    result = env->GetChildren(dbname, &filenames);
    if (!result.ok()) {
      env->UnlockFile(lock);  // Nothing was deleted.
      lock = nullptr;
      return result;
    }
    uint64_t number;
    FileType type;
    for (const std::string& filename : filenames) {
      if (ParseFileName(filename, &number, &type) &&
          type != kLockFile) {  // LOCK goes last, after unlocking
        Status del = env->DeleteFile(dbname + "/" + filename);
        if (result.ok() && !del.ok()) {
          result = del;
        }
      }
    }
    // The lock file goes while it is still locked where the environment
    // allows that: once unlocked, another opener may lock it, and deleting
    // it then would let a third lock a new one. Where a locked file cannot
    // be deleted, neither can the one another opener holds, so it is
    // deleted after unlocking.
    const bool lock_deleted = env->DeleteFile(lockname).ok();
    env->UnlockFile(lock);  // The files are gone; its result changes nothing.
    lock = nullptr;
    if (!lock_deleted) {
      env->DeleteFile(lockname);
    }
    env->DeleteDir(dbname);  // Fails, harmlessly, while foreign files remain.
    return result;
  } catch (...) {
    // Out of memory, say: the files not yet deleted stay, and the lock must
    // not outlive the call.
    if (lock != nullptr) {
      env->UnlockFile(lock);
    }
    return CurrentExceptionStatus("destroy failed");
  }
}

}  // namespace orvane

// RepairDB: rebuilds the manifest of a database from the files in its
// directory, keeping every entry that can still be read.
//
// The run holds the directory's LOCK from before its first change to the
// end, so it never races an open database. It
//   1. lists the directory,
//   2. turns every write-ahead log into a table,
//   3. scans every table for its key range and sequence numbers, rewriting
//      tables that cannot be read to the end (or that hold keys no reader
//      could parse) and archiving tables with nothing usable in them,
//   4. merges groups of overlapping tables whose file numbers would not
//      tell a point read which one is newer (a table made from a leftover
//      old log gets a higher number than the newer tables beside it), so
//      that reads and iteration agree,
//   5. writes a fresh, synced manifest listing every surviving table at
//      level 0, points CURRENT at it, and only then archives the logs, the
//      old manifests and the tables the merge replaced.
// A run that fails before CURRENT moves leaves the logs and old manifests
// in place, removes the tables it derived from them and puts back the
// damaged tables it rewrote or archived.
// Archiving moves a file into the "lost" subdirectory; nothing the run
// gives up on is deleted or left for the next open to delete.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/builder.h"
#include "db/dbformat.h"
#include "db/exception_status.h"
#include "db/filename.h"
#include "db/log_reader.h"
#include "db/log_writer.h"
#include "db/memtable.h"
#include "db/sanitize_options.h"
#include "db/table_cache.h"
#include "db/version_edit.h"
#include "db/write_batch_internal.h"
#include "orvane/cache.h"
#include "orvane/comparator.h"
#include "orvane/db.h"
#include "orvane/env.h"
#include "orvane/iterator.h"
#include "orvane/options.h"
#include "orvane/table_builder.h"
#include "orvane/write_batch.h"
#include "util/logging.h"

namespace orvane {

namespace {

// Tables the run keeps open while scanning and merging.
constexpr int kRepairTableCacheEntries = 10;

struct RecoveredTable {
  FileMetaData meta;
  SequenceNumber min_sequence = kMaxSequenceNumber;
  SequenceNumber max_sequence = 0;
};

// The entries of several tables in internal-key order. A table is opened
// only when the sweep reaches its smallest key and closed after its last
// entry, so only the tables that overlap the current key are open at once,
// however many tables are merged. Each table's first entry must be its
// recorded smallest key.
class TableSweep {
 public:
  TableSweep(TableCache* cache, const InternalKeyComparator* icmp,
             std::vector<RecoveredTable> tables)
      : cache_(cache), icmp_(icmp), pending_(std::move(tables)) {
    std::sort(pending_.begin(), pending_.end(),
              [icmp](const RecoveredTable& a, const RecoveredTable& b) {
                return icmp->Compare(a.meta.smallest.Encode(),
                                     b.meta.smallest.Encode()) < 0;
              });
  }

  TableSweep(const TableSweep&) = delete;
  TableSweep& operator=(const TableSweep&) = delete;

  ~TableSweep() {
    for (Iterator* it : active_) delete it;
  }

  void SeekToFirst() {
    Activate();
    Pick();
  }
  bool Valid() const { return status_.ok() && current_ != nullptr; }
  Slice key() const { return current_->key(); }
  Slice value() const { return current_->value(); }
  Status status() const { return status_; }

  void Next() {
    current_->Next();
    if (!current_->Valid()) {
      Retire(current_);
    }
    Activate();
    Pick();
  }

 private:
  // Opens every pending table whose smallest key does not sort after the
  // smallest current key of the open ones.
  void Activate() {
    while (status_.ok() && next_ < pending_.size()) {
      const RecoveredTable& t = pending_[next_];
      Iterator* min = MinActive();
      if (min != nullptr &&
          icmp_->Compare(t.meta.smallest.Encode(), min->key()) > 0) {
        break;
      }
      next_++;
      ReadOptions r;
      r.verify_block_checksums = true;
      std::unique_ptr<Iterator> it(
          cache_->NewIterator(r, t.meta.file_number, t.meta.file_size));
      it->SeekToFirst();
      if (it->Valid()) {
        active_.push_back(it.get());
        it.release();
      } else {
        Retire(it.get());
      }
    }
  }

  // Notes the error of an exhausted iterator and closes it if it is open.
  void Retire(Iterator* it) {
    if (status_.ok() && !it->status().ok()) status_ = it->status();
    auto pos = std::find(active_.begin(), active_.end(), it);
    if (pos != active_.end()) {
      active_.erase(pos);
      delete it;
    }
  }

  Iterator* MinActive() const {
    Iterator* min = nullptr;
    for (Iterator* it : active_) {
      if (min == nullptr || icmp_->Compare(it->key(), min->key()) < 0) {
        min = it;
      }
    }
    return min;
  }

  void Pick() { current_ = status_.ok() ? MinActive() : nullptr; }

  TableCache* const cache_;
  const InternalKeyComparator* const icmp_;
  std::vector<RecoveredTable> pending_;  // By smallest key.
  size_t next_ = 0;                      // First table not yet opened.
  std::vector<Iterator*> active_;        // Open, each at a valid entry.
  Iterator* current_ = nullptr;
  Status status_;
};

class Repairer {
 public:
  Repairer(const std::string& dbname, const Options& options)
      : dbname_(dbname),
        env_(options.env),
        icmp_(options.comparator),
        ipolicy_(options.filter_policy),
        user_options_(options) {}

  Repairer(const Repairer&) = delete;
  Repairer& operator=(const Repairer&) = delete;

  ~Repairer() {
    // The tables hold blocks of the cache: close them first.
    table_cache_.reset();
    if (options_.block_cache != nullptr &&
        options_.block_cache != user_options_.block_cache) {
      delete options_.block_cache;
    }
    if (options_.info_log != nullptr &&
        options_.info_log != user_options_.info_log) {
      delete options_.info_log;
    }
    if (lock_ != nullptr) {
      env_->UnlockFile(lock_);
    }
  }

  Status Run() {
    // Look before touching anything: a missing or empty directory is
    // reported without creating a LOCK, an info log or the directory.
    std::vector<std::string> filenames;
    Status status = ListDirectory(&filenames);
    if (!status.ok()) {
      return status;
    }
    status = env_->LockFile(LockFileName(dbname_), &lock_);
    if (!status.ok()) {
      lock_ = nullptr;
      return status;
    }
    options_ = SanitizeOptions(dbname_, &icmp_, &ipolicy_, user_options_);
    table_cache_.reset(
        new TableCache(dbname_, options_, kRepairTableCacheEntries));

    // List again under the lock: the first listing may predate a database
    // that closed just before the lock was taken.
    filenames.clear();
    try {
      status = ListDirectory(&filenames);
      if (status.ok()) {
        FindFiles(filenames);
        ConvertLogFilesToTables();
        ExtractMetaData();
        status = ResolveLevel0Order();
      }
      if (status.ok()) {
        status = WriteDescriptor();
      }
      if (status.ok()) {
        uint64_t bytes = 0;
        for (const RecoveredTable& t : tables_) {
          bytes += t.meta.file_size;
        }
        Log(options_.info_log,
            "**** Repaired orvane %s; recovered %d files; %" PRIu64
            " bytes. Some data may have been lost. ****",
            dbname_.c_str(), static_cast<int>(tables_.size()), bytes);
      }
    } catch (...) {
      // Out of memory, say. Once CURRENT names the new manifest the repair
      // is done: only archiving was left, which may fail anyway.
      status =
          installed_ ? Status::OK() : CurrentExceptionStatus("repair failed");
    }
    if (!status.ok()) {
      // The old manifest, if any, still names the old files and the logs
      // are still in place: drop the tables this run derived from them, so
      // that a later repair does not find their entries twice.
      for (uint64_t number : created_) {
        table_cache_->Evict(number);
        env_->DeleteFile(TableFileName(dbname_, number));
      }
      // It also still names the tables this run rewrote or gave up on:
      // put them back as they were.
      for (uint64_t number : rewritten_) {
        table_cache_->Evict(number);
        env_->DeleteFile(TableFileName(dbname_, number));
      }
      for (const std::string& fname : archived_tables_) {
        Status s = env_->RenameFile(LostFileName(fname), fname);
        Log(options_.info_log, "Restoring %s: %s\n", fname.c_str(),
            s.ToString().c_str());
      }
    }
    return status;
  }

 private:
  // What a scan of one table found.
  struct ScanResult {
    Status status;
    int parsed = 0;      // Entries with a well-formed internal key.
    // Entries whose key is not an internal key, or does not sort after the
    // entry before it; a reader could not find them, so the table is
    // rewritten without them.
    int unusable = 0;
    RecoveredTable table;
  };

  // The directory's entries, without "." and ".."; IOError when empty.
  Status ListDirectory(std::vector<std::string>* filenames) {
    Status status = env_->GetChildren(dbname_, filenames);
    if (!status.ok()) {
      return status;
    }
    filenames->erase(std::remove_if(filenames->begin(), filenames->end(),
                                    [](const std::string& name) {
                                      return name == "." || name == "..";
                                    }),
                     filenames->end());
    if (filenames->empty()) {
      return Status::IOError(dbname_, "repair found no files");
    }
    return Status::OK();
  }

  void FindFiles(const std::vector<std::string>& filenames) {
    std::set<uint64_t> seen_tables;  // A table may be there as .ovn and .sst.
    uint64_t number;
    FileType type;
    for (const std::string& name : filenames) {
      if (!ParseFileName(name, &number, &type)) {
        continue;
      }
      if (IsNumberedFileType(type) && !FileNumberInRange(number)) {
        // Not a file of this database (0 is never handed out), and
        // counting a large one would wrap the file counter around; it goes
        // aside with the old manifests.
        Log(options_.info_log, "%s: file number out of range", name.c_str());
        out_of_range_.push_back(name);
        continue;
      }
      if (type == kDescriptorFile) {
        manifests_.push_back(name);
        continue;
      }
      if (number + 1 > next_file_number_) {
        next_file_number_ = number + 1;
      }
      if (type == kLogFile) {
        logs_.push_back(number);
      } else if (type == kTableFile) {
        if (seen_tables.insert(number).second) {
          table_numbers_.push_back(number);
        }
      }
    }
  }

  // Every log, converted or not, is archived once CURRENT names the new
  // manifest (WriteDescriptor): until then the old manifest and its logs
  // still describe the database, should the repair fail.
  void ConvertLogFilesToTables() {
    for (uint64_t log : logs_) {
      Status status = ConvertLogToTable(log);
      if (!status.ok()) {
        Log(options_.info_log,
            "Log #%" PRIu64 ": ignoring conversion error: %s", log,
            status.ToString().c_str());
      }
    }
  }

  Status ConvertLogToTable(uint64_t log) {
    struct LogReporter : public log::Reader::Reporter {
      Logger* info_log;
      uint64_t lognum;
      void Corruption(size_t bytes, const Status& s) override {
        Log(info_log, "Log #%" PRIu64 ": dropping %d bytes; %s", lognum,
            static_cast<int>(bytes), s.ToString().c_str());
      }
    };

    std::string logname = LogFileName(dbname_, log);
    SequentialFile* lfile = nullptr;
    Status status = env_->NewSequentialFile(logname, &lfile);
    if (!status.ok()) {
      return status;
    }
    std::unique_ptr<SequentialFile> lfile_owner(lfile);

    LogReporter reporter;
    reporter.info_log = options_.info_log;
    reporter.lognum = log;
    // Checksums are verified: a record whose checksum fails could carry
    // damaged keys or values that would then pass for the newest data.
    log::Reader reader(lfile, &reporter, /*checksum=*/true,
                       /*initial_offset=*/0);

    std::string scratch;
    Slice record;
    WriteBatch batch;
    struct MemTableUnref {
      void operator()(MemTable* m) const { m->Unref(); }
    };
    std::unique_ptr<MemTable, MemTableUnref> mem(new MemTable(icmp_));
    mem->Ref();
    int counter = 0;
    while (reader.ReadRecord(&record, &scratch)) {
      if (record.size() < WriteBatchInternal::kHeader) {
        reporter.Corruption(record.size(),
                            Status::Corruption("log record too small"));
        continue;
      }
      WriteBatchInternal::SetContents(&batch, record);
      // Dropped as damaged, as when the database is opened.
      Status s = WriteBatchInternal::CheckLogRecord(&batch);
      if (!s.ok()) {
        reporter.Corruption(record.size(), s);
        continue;
      }
      s = WriteBatchInternal::InsertInto(&batch, mem.get());
      if (s.ok()) {
        counter += WriteBatchInternal::Count(&batch);
      } else {
        Log(options_.info_log, "Log #%" PRIu64 ": ignoring %s", log,
            s.ToString().c_str());
      }
    }
    lfile_owner.reset();

    FileMetaData meta;
    meta.file_number = next_file_number_++;
    std::unique_ptr<Iterator> iter(mem->NewIterator());
    // Noted first, so that a run that fails removes the table even when it
    // runs out of memory after writing it.
    created_.push_back(meta.file_number);
    status = BuildTable(dbname_, env_, options_, table_cache_.get(), iter.get(),
                        &meta);
    iter.reset();
    mem.reset();
    if (status.ok() && meta.file_size > 0) {
      table_numbers_.push_back(meta.file_number);
    } else {
      created_.pop_back();
    }
    Log(options_.info_log,
        "Log #%" PRIu64 ": %d ops saved to Table #%" PRIu64 " %s", log,
        counter, meta.file_number, status.ToString().c_str());
    return status;
  }

  // Read settings of the scans: every block's checksum is checked so that
  // damage is found here, not by a later reader.
  static ReadOptions ScanReadOptions() {
    ReadOptions r;
    r.verify_block_checksums = true;
    r.cache_filled_blocks = true;
    return r;
  }

  void ExtractMetaData() {
    for (uint64_t number : table_numbers_) {
      ScanAndRepairTable(number);
    }
  }

  // Walks the table, collecting its bounds and sequence range.
  ScanResult ScanTable(uint64_t number, uint64_t file_size) {
    ScanResult r;
    r.table.meta.file_number = number;
    r.table.meta.file_size = file_size;
    std::unique_ptr<Iterator> iter(
        table_cache_->NewIterator(ScanReadOptions(), number, file_size));
    ParsedInternalKey parsed;
    for (iter->SeekToFirst(); iter->Valid(); iter->Next()) {
      Slice key = iter->key();
      if (!ParseInternalKey(key, &parsed)) {
        Log(options_.info_log, "Table #%" PRIu64 ": unparsable key %s",
            number, EscapeString(key).c_str());
        r.unusable++;
        continue;
      }
      if (r.parsed > 0 &&
          icmp_.Compare(key, r.table.meta.largest.Encode()) <= 0) {
        Log(options_.info_log, "Table #%" PRIu64 ": key out of order %s",
            number, EscapeString(key).c_str());
        r.unusable++;
        continue;
      }
      if (r.parsed == 0) {
        r.table.meta.smallest.DecodeFrom(key);
      }
      r.table.meta.largest.DecodeFrom(key);
      r.parsed++;
      r.table.min_sequence = std::min(r.table.min_sequence, parsed.sequence);
      r.table.max_sequence = std::max(r.table.max_sequence, parsed.sequence);
    }
    r.status = iter->status();
    return r;
  }

  void ScanAndRepairTable(uint64_t number) {
    std::string fname = TableFileName(dbname_, number);
    uint64_t file_size = 0;
    Status status = env_->GetFileSize(fname, &file_size);
    if (!status.ok()) {
      std::string sst = SSTTableFileName(dbname_, number);
      Status s2 = env_->GetFileSize(sst, &file_size);
      if (s2.ok()) {
        fname = sst;
        status = Status::OK();
      }
    }
    if (!status.ok()) {
      ArchiveDamagedTable(TableFileName(dbname_, number));
      ArchiveDamagedTable(SSTTableFileName(dbname_, number));
      Log(options_.info_log, "Table #%" PRIu64 ": dropped: %s", number,
          status.ToString().c_str());
      return;
    }

    ScanResult scan = ScanTable(number, file_size);
    Log(options_.info_log, "Table #%" PRIu64 ": %d entries %s", number,
        scan.parsed, scan.status.ToString().c_str());

    if (scan.status.ok() && scan.unusable == 0) {
      if (scan.parsed > 0) {
        tables_.push_back(scan.table);
      } else {
        // An empty key range cannot be listed; the next open would delete
        // the file as unlisted.
        Log(options_.info_log, "Table #%" PRIu64 ": no entries", number);
        table_cache_->Evict(number);
        ArchiveDamagedTable(fname);
      }
      return;
    }
    RepairTable(fname, scan);
  }

  // Copies what can be read of a damaged table (or of one holding keys no
  // reader could find) into a fresh file that takes the table's number.
  // The damaged file always ends up in "lost", whatever happens to the copy.
  void RepairTable(const std::string& src, const ScanResult& scan) {
    const uint64_t number = scan.table.meta.file_number;
    table_cache_->Evict(number);

    if (scan.parsed == 0) {
      Log(options_.info_log, "Table #%" PRIu64 ": nothing readable", number);
      ArchiveDamagedTable(src);
      return;
    }

    const std::string copy = TableFileName(dbname_, next_file_number_++);
    WritableFile* file = nullptr;
    Status s = env_->NewWritableFile(copy, &file);
    if (!s.ok()) {
      Log(options_.info_log, "Table #%" PRIu64 ": cannot copy: %s", number,
          s.ToString().c_str());
      ArchiveDamagedTable(src);
      return;
    }

    TableBuilder* builder = nullptr;
    Iterator* iter = nullptr;
    try {
      builder = new TableBuilder(options_, file);
      iter = table_cache_->NewIterator(ScanReadOptions(), number,
                                       scan.table.meta.file_size);
      // The copy is described by what it holds: this reading may get further
      // than the scan did (a read error that does not recur), and a range or
      // last sequence short of the copy's would hide entries or let new
      // writes reuse their sequence numbers.
      RecoveredTable t;
      t.meta.file_number = number;
      int counter = 0;
      ParsedInternalKey parsed;
      std::string last;
      for (iter->SeekToFirst(); iter->Valid(); iter->Next()) {
        Slice key = iter->key();
        if (!ParseInternalKey(key, &parsed) ||
            (counter > 0 && icmp_.Compare(key, Slice(last)) <= 0)) {
          continue;  // Logged by the scan.
        }
        builder->Add(key, iter->value());
        last.assign(key.data(), key.size());
        if (counter == 0) {
          t.meta.smallest.DecodeFrom(key);
        }
        t.min_sequence = std::min(t.min_sequence, parsed.sequence);
        t.max_sequence = std::max(t.max_sequence, parsed.sequence);
        counter++;
      }
      if (counter > 0) {
        t.meta.largest.DecodeFrom(last);
      }
      delete iter;
      iter = nullptr;
      // Nothing may hold the damaged file open while it is moved.
      table_cache_->Evict(number);
      ArchiveDamagedTable(src);

      // Finish closes the builder also when it throws.
      std::unique_ptr<TableBuilder> closing(builder);
      builder = nullptr;
      if (counter == 0) {
        closing->Abandon();
        s = Status::Corruption(src, "no readable entry on second reading");
      } else {
        s = closing->Finish();
        if (s.ok()) {
          t.meta.file_size = closing->FileSize();
        }
      }
      closing.reset();

      // The copy must be durable before the manifest names it.
      s = FinishDurableFile(s, &file);

      if (s.ok()) {
        // Noted first, so that a run that fails removes the copy even when it
        // runs out of memory after the rename.
        rewritten_.push_back(number);
        s = env_->RenameFile(copy, TableFileName(dbname_, number));
        if (!s.ok()) {
          rewritten_.pop_back();
        }
      }
      if (s.ok()) {
        Log(options_.info_log, "Table #%" PRIu64 ": %d entries repaired",
            number, counter);
        tables_.push_back(t);
      } else {
        Log(options_.info_log, "Table #%" PRIu64 ": repair failed: %s", number,
            s.ToString().c_str());
        env_->DeleteFile(copy);
      }
    } catch (...) {
      // Out of memory, say: the copy goes, and the run fails.
      if (builder != nullptr) {
        builder->Abandon();
        delete builder;
      }
      delete iter;
      delete file;
      env_->DeleteFile(copy);
      throw;
    }
  }

  // True when a point read, which asks overlapping level-0 tables from the
  // highest file number down, could take an older entry of a user key for
  // the newest one: two tables overlap in user keys while the one with the
  // higher number does not hold only newer sequences.
  bool Misordered(const RecoveredTable& a, const RecoveredTable& b) const {
    const Comparator* ucmp = icmp_.user_comparator();
    if (ucmp->Compare(a.meta.largest.user_key(), b.meta.smallest.user_key()) <
            0 ||
        ucmp->Compare(b.meta.largest.user_key(), a.meta.smallest.user_key()) <
            0) {
      return false;
    }
    const RecoveredTable& newer =
        a.meta.file_number > b.meta.file_number ? a : b;
    const RecoveredTable& older =
        a.meta.file_number > b.meta.file_number ? b : a;
    return newer.min_sequence <= older.max_sequence;
  }

  // Groups the tables into clusters of transitively overlapping user-key
  // ranges and merges each cluster that holds a misordered pair into new
  // tables whose user-key ranges do not overlap. Tables of different
  // clusters never overlap, so after this every point read finds the
  // newest entry in the first table that holds the key.
  Status ResolveLevel0Order() {
    if (tables_.size() < 2) {
      return Status::OK();
    }
    const Comparator* ucmp = icmp_.user_comparator();
    std::vector<RecoveredTable> sorted = tables_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [ucmp](const RecoveredTable& a, const RecoveredTable& b) {
                       return ucmp->Compare(a.meta.smallest.user_key(),
                                            b.meta.smallest.user_key()) < 0;
                     });

    std::vector<RecoveredTable> result;
    size_t begin = 0;
    while (begin < sorted.size()) {
      size_t end = begin + 1;
      std::string limit = sorted[begin].meta.largest.user_key().ToString();
      while (end < sorted.size() &&
             ucmp->Compare(sorted[end].meta.smallest.user_key(), limit) <= 0) {
        if (ucmp->Compare(sorted[end].meta.largest.user_key(), limit) > 0) {
          limit = sorted[end].meta.largest.user_key().ToString();
        }
        end++;
      }

      bool misordered = false;
      for (size_t i = begin; i < end && !misordered; i++) {
        for (size_t j = i + 1; j < end && !misordered; j++) {
          misordered = Misordered(sorted[i], sorted[j]);
        }
      }
      std::vector<RecoveredTable> cluster(sorted.begin() + begin,
                                          sorted.begin() + end);
      if (!misordered) {
        result.insert(result.end(), cluster.begin(), cluster.end());
      } else {
        std::vector<RecoveredTable> merged;
        Status s = MergeTables(cluster, &merged);
        if (!s.ok()) {
          return s;
        }
        result.insert(result.end(), merged.begin(), merged.end());
        for (const RecoveredTable& t : cluster) {
          table_cache_->Evict(t.meta.file_number);
          replaced_.push_back(t.meta.file_number);
        }
      }
      begin = end;
    }

    // Keep the list in file-number order, as a manifest would hold it.
    std::sort(result.begin(), result.end(),
              [](const RecoveredTable& a, const RecoveredTable& b) {
                return a.meta.file_number < b.meta.file_number;
              });
    tables_.swap(result);
    return Status::OK();
  }

  // Writes the union of the inputs, in internal-key order and without exact
  // duplicates, into new synced tables. A new table is started only between
  // two user keys, so the outputs' user-key ranges are disjoint. On failure
  // every output written so far is deleted and the inputs stay as they are.
  Status MergeTables(const std::vector<RecoveredTable>& inputs,
                     std::vector<RecoveredTable>* outputs) {
    std::unique_ptr<TableSweep> iter(
        new TableSweep(table_cache_.get(), &icmp_, inputs));

    const Comparator* ucmp = icmp_.user_comparator();
    Status s;
    WritableFile* file = nullptr;
    TableBuilder* builder = nullptr;
    RecoveredTable current;
    std::string last_key;
    bool has_last = false;
    int entries = 0;

    auto finish_output = [&]() -> Status {
      // Finish closes the builder also when it throws.
      std::unique_ptr<TableBuilder> closing(builder);
      builder = nullptr;
      Status fs = closing->Finish();
      if (fs.ok()) {
        current.meta.file_size = closing->FileSize();
      }
      closing.reset();
      fs = FinishDurableFile(fs, &file);
      if (fs.ok()) {
        outputs->push_back(current);
      } else {
        env_->DeleteFile(TableFileName(dbname_, current.meta.file_number));
      }
      return fs;
    };

    ParsedInternalKey parsed;
    try {
      for (iter->SeekToFirst(); s.ok() && iter->Valid(); iter->Next()) {
        Slice key = iter->key();
        if (has_last) {
          const int order = icmp_.Compare(key, Slice(last_key));
          if (order == 0) {
            continue;  // The same entry in two tables (a log and its flush).
          }
          if (order < 0) {
            s = Status::Corruption(TableFileName(dbname_, next_file_number_),
                                   "merge of repaired tables out of order");
            break;
          }
        }
        if (!ParseInternalKey(key, &parsed)) {
          continue;  // Inputs were scanned clean; skip rather than trust.
        }
        bool new_user_key =
            !has_last ||
            ucmp->Compare(parsed.user_key, ExtractUserKey(last_key)) != 0;
        if (builder != nullptr && new_user_key &&
            builder->FileSize() >= options_.table_file_size_target) {
          s = finish_output();
          if (!s.ok()) break;
        }
        if (builder == nullptr) {
          current = RecoveredTable();
          current.meta.file_number = next_file_number_++;
          // Noted first, so that a run that fails removes the output even
          // when it runs out of memory after writing it.
          created_.push_back(current.meta.file_number);
          s = env_->NewWritableFile(
              TableFileName(dbname_, current.meta.file_number), &file);
          if (!s.ok()) {
            file = nullptr;
            break;
          }
          builder = new TableBuilder(options_, file);
          current.meta.smallest.DecodeFrom(key);
        }
        current.meta.largest.DecodeFrom(key);
        current.min_sequence = std::min(current.min_sequence, parsed.sequence);
        current.max_sequence = std::max(current.max_sequence, parsed.sequence);
        builder->Add(key, iter->value());
        entries++;
        last_key.assign(key.data(), key.size());
        has_last = true;
      }
      if (s.ok()) {
        s = iter->status();
      }
      iter.reset();
      if (s.ok() && builder != nullptr) {
        s = finish_output();
      }
    } catch (...) {
      s = CurrentExceptionStatus("repair failed");
    }
    iter.reset();
    if (builder != nullptr) {
      builder->Abandon();
      delete builder;
      builder = nullptr;
    }
    if (file != nullptr) {
      delete file;
      env_->DeleteFile(TableFileName(dbname_, current.meta.file_number));
    }
    if (!s.ok()) {
      for (const RecoveredTable& t : *outputs) {
        table_cache_->Evict(t.meta.file_number);
        env_->DeleteFile(TableFileName(dbname_, t.meta.file_number));
      }
      outputs->clear();
      Log(options_.info_log, "Merging %d overlapping tables failed: %s",
          static_cast<int>(inputs.size()), s.ToString().c_str());
      return s;
    }
    Log(options_.info_log,
        "Merged %d overlapping tables into %d (%d entries)",
        static_cast<int>(inputs.size()), static_cast<int>(outputs->size()),
        entries);
    return s;
  }

  Status WriteDescriptor() {
    // The new manifest must not share a name with an old one: the old ones
    // stay in place until CURRENT names the new one.
    // Old manifests do not count in the next file number, so a number
    // handed out here may be one of theirs too.
    std::set<uint64_t> taken;
    for (const std::string& name : manifests_) {
      uint64_t number;
      FileType type;
      if (ParseFileName(name, &number, &type)) {
        taken.insert(number);
      }
    }
    uint64_t manifest_number = 1;
    while (taken.count(manifest_number) != 0) {
      manifest_number = next_file_number_++;
    }

    const std::string tmp = TempFileName(dbname_, manifest_number);
    WritableFile* file = nullptr;
    Status status = env_->NewWritableFile(tmp, &file);
    if (!status.ok()) {
      return status;
    }
    bool setting_current = false;
    try {
      SequenceNumber max_sequence = 0;
      for (const RecoveredTable& t : tables_) {
        max_sequence = std::max(max_sequence, t.max_sequence);
      }
      VersionEdit edit;
      edit.SetComparatorName(icmp_.user_comparator()->Name());
      // Above every log found, so that a log that could not be archived is
      // never replayed over the tables made from it.
      uint64_t log_number = 0;
      for (uint64_t log : logs_) {
        log_number = std::max(log_number, log + 1);
      }
      edit.SetLogNumber(log_number);
      edit.SetNextFileNumber(next_file_number_);
      edit.SetLastSequenceNumber(max_sequence);
      for (const RecoveredTable& t : tables_) {
        edit.AddNewFile(0, t.meta.file_number, t.meta.file_size,
                        t.meta.smallest, t.meta.largest);
      }

      {
        log::Writer log(file, 0);
        std::string record;
        edit.EncodeTo(&record);
        status = log.AddRecord(record);
      }
      // Synced: CURRENT is about to name it.
      status = FinishDurableFile(status, &file);

      if (!status.ok()) {
        env_->DeleteFile(tmp);
        return status;
      }

      status =
          env_->RenameFile(tmp, DescriptorFileName(dbname_, manifest_number));
      if (!status.ok()) {
        env_->DeleteFile(tmp);
        return status;
      }
      setting_current = true;
      status = SetCurrentFile(env_, dbname_, manifest_number);
      if (!status.ok()) {
        // CURRENT still names the old manifest (or nothing).
        env_->DeleteFile(DescriptorFileName(dbname_, manifest_number));
        return status;
      }
    } catch (...) {
      // Out of memory, say, perhaps after CURRENT was replaced: only what
      // it names tells whether the new manifest is in effect.
      std::string current;
      if (setting_current &&
          ReadFileToString(env_, CurrentFileName(dbname_), &current).ok() &&
          current == DescriptorFileName(dbname_, manifest_number)
                             .substr(dbname_.size() + 1) +
                         "\n") {
        installed_ = true;
        throw;
      }
      delete file;
      env_->DeleteFile(tmp);
      env_->DeleteFile(DescriptorFileName(dbname_, manifest_number));
      throw;
    }
    installed_ = true;

    // CURRENT names the new manifest: what it replaced can go.
    for (const std::string& name : manifests_) {
      ArchiveFile(dbname_ + "/" + name);
    }
    for (const std::string& name : out_of_range_) {
      ArchiveFile(dbname_ + "/" + name);
    }
    for (uint64_t log : logs_) {
      ArchiveFile(LogFileName(dbname_, log));
    }
    for (uint64_t number : replaced_) {
      ArchiveTable(number);
    }
    return status;
  }

  // Archives a table found under either of its names.
  void ArchiveTable(uint64_t number) {
    std::string fname = TableFileName(dbname_, number);
    if (!env_->FileExists(fname)) {
      fname = SSTTableFileName(dbname_, number);
    }
    ArchiveFile(fname);
  }

  // Archives a table before CURRENT names the new manifest, remembering
  // it so that a failed run can put it back.
  void ArchiveDamagedTable(const std::string& fname) {
    // Noted first, so that a failed run puts the file back even when it
    // runs out of memory right after the move.
    archived_tables_.push_back(fname);
    bool moved = false;
    try {
      moved = ArchiveFile(fname);
    } catch (...) {
      moved = !env_->FileExists(fname);
      if (!moved) archived_tables_.pop_back();
      throw;
    }
    if (!moved) archived_tables_.pop_back();
  }

  // Where ArchiveFile moves fname.
  static std::string LostFileName(const std::string& fname) {
    const size_t slash = fname.rfind('/');
    if (slash == std::string::npos) {
      return "/lost/" + fname;
    }
    return fname.substr(0, slash) + "/lost" + fname.substr(slash);
  }

  // Moves fname into the "lost" directory beside it and tells whether it
  // was moved. Errors are logged, never returned.
  bool ArchiveFile(const std::string& fname) {
    const std::string new_file = LostFileName(fname);
    // Ignored: it may exist already.
    env_->CreateDir(new_file.substr(0, new_file.rfind('/')));
    Status s = env_->RenameFile(fname, new_file);
    Log(options_.info_log, "Archiving %s: %s\n", fname.c_str(),
        s.ToString().c_str());
    return s.ok();
  }

  const std::string dbname_;
  Env* const env_;
  const InternalKeyComparator icmp_;
  const InternalFilterPolicy ipolicy_;
  const Options user_options_;
  Options options_;  // Sanitized once the lock is held.
  FileLock* lock_ = nullptr;
  std::unique_ptr<TableCache> table_cache_;
  // CURRENT names the manifest this run wrote.
  bool installed_ = false;

  std::vector<std::string> manifests_;
  std::vector<uint64_t> table_numbers_;
  std::vector<uint64_t> logs_;
  std::vector<RecoveredTable> tables_;
  // Tables merged into new ones, archived once CURRENT names the manifest.
  std::vector<uint64_t> replaced_;
  // Tables this run made from logs or by merging.
  std::vector<uint64_t> created_;
  // Tables this run rewrote in place, and the damaged files it archived
  // before CURRENT names the new manifest.
  std::vector<uint64_t> rewritten_;
  std::vector<std::string> archived_tables_;
  // Numbered files whose numbers this database cannot have handed out.
  std::vector<std::string> out_of_range_;
  uint64_t next_file_number_ = 1;
};

}  // namespace

Status RepairDB(const std::string& dbname, const Options& options) {
  try {
    Repairer repairer(dbname, options);
    return repairer.Run();
  } catch (...) {
    // Out of memory, say, before the run changed anything or while it put
    // things back after a failure.
    return CurrentExceptionStatus("repair failed");
  }
}

}  // namespace orvane

// Versions, the version set and compaction picking.
//
// A Version is an immutable snapshot of the table files of the database,
// level by level. Readers reference the current version and search it
// without the database mutex; the background work installs new versions
// while old ones are still referenced. The VersionSet owns the list of live
// versions, the file-number and sequence counters, the numbers of the live
// write-ahead logs and the per-level compaction pointers, and persists every
// change in the manifest. A Compaction describes one picked compaction: its
// input files of two levels, the grandparent files that bound its outputs,
// and the edit that collects its result.
//
// Locking: Version::Ref/Unref/UpdateStats/RecordReadSample and every
// VersionSet operation except the plain accessors require the database
// mutex. Version::Get, AddIterators and the overlap queries only read
// immutable file lists and run without the mutex while the caller holds a
// reference. A Compaction's per-key queries (IsBaseLevelForKey,
// ShouldStopBefore) run without the mutex on the threads that execute it,
// each with a cursor of its own; releasing its inputs needs the mutex.

#ifndef ORVANE_DB_VERSION_SET_H_
#define ORVANE_DB_VERSION_SET_H_

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "db/dbformat.h"
#include "db/version_edit.h"
#include "orvane/options.h"
#include "port/port.h"

namespace orvane {

namespace log {
class Writer;
}

class Compaction;
class Env;
class Iterator;
class MemTable;
class TableCache;
class Version;
class VersionSet;
class WritableFile;

// The smallest index i with files[i]->largest >= key; files.size() when
// there is none. files must be sorted and disjoint.
int FindFile(const InternalKeyComparator& icmp,
             const std::vector<FileMetaData*>& files, const Slice& key);

// Whether some file of files overlaps the user-key range
// [*smallest_user_key, *largest_user_key]; a null bound is unbounded.
// disjoint_sorted_files: files are disjoint and sorted (levels above 0).
bool SomeFileOverlapsRange(const InternalKeyComparator& icmp,
                           bool disjoint_sorted_files,
                           const std::vector<FileMetaData*>& files,
                           const Slice* smallest_user_key,
                           const Slice* largest_user_key);

class Version {
 public:
  // Filled by Get, consumed by UpdateStats: the file to charge a seek to.
  struct GetStats {
    FileMetaData* charged_file;
    int charged_level;
  };

  void Ref();
  // Destroys the version when the last reference goes.
  void Unref();

  // Looks up key. OK with *val set (when val is not null) if found;
  // NotFound when absent or deleted; otherwise the error met.
  Status Get(const ReadOptions& options, const LookupKey& key, std::string* val,
             GetStats* stats);

  // Charges a seek; true when a compaction may now be due.
  bool UpdateStats(const GetStats& stats);

  // Charges a sampled read of internal_key if two or more files hold its
  // user key; true when a compaction may now be due.
  bool RecordReadSample(Slice internal_key);

  // Calls func(arg, level, file) for the files that may hold user_key, from
  // newest data to oldest, until it returns false.
  void ForEachOverlapping(Slice user_key, Slice internal_key, void* arg,
                          bool (*func)(void*, int, FileMetaData*));

  // Whether some file of level overlaps [*smallest, *largest] (user keys;
  // null is unbounded).
  bool OverlapInLevel(int level, const Slice* smallest_user_key,
                      const Slice* largest_user_key);

  // Level (0 to 2) for a new table from a memtable covering the range.
  int PickLevelForMemTableOutput(const Slice& smallest_user_key,
                                 const Slice& largest_user_key);

  // The files of level overlapping [begin, end] (null is unbounded); on
  // level 0 closed under overlap.
  void GetOverlappingInputs(int level, const InternalKey* begin,
                            const InternalKey* end,
                            std::vector<FileMetaData*>* inputs);

  // Appends iterators that together yield this version's entries.
  void AddIterators(const ReadOptions& options, std::vector<Iterator*>* iters);

  int NumFiles(int level) const {
    return static_cast<int>(level_files_[level].size());
  }
  const std::vector<FileMetaData*>& files(int level) const {
    return level_files_[level];
  }

  std::string DebugString() const;

  // Compaction state (set when the version is finalized or by seeks).
  double size_compaction_score() const { return size_compaction_score_; }
  int size_compaction_level() const { return size_compaction_level_; }
  FileMetaData* seek_compaction_file() const { return seek_compaction_file_; }
  int seek_compaction_level() const { return seek_compaction_level_; }

 private:
  friend class Compaction;
  friend class VersionSet;

  class LevelFileNumIterator;

  explicit Version(VersionSet* vset)
      : vset_(vset),
        next_(this),
        prev_(this),
        refs_(0),
        seek_compaction_file_(nullptr),
        seek_compaction_level_(-1),
        size_compaction_score_(-1),
        size_compaction_level_(-1) {}

  Version(const Version&) = delete;
  Version& operator=(const Version&) = delete;

  ~Version();

  Iterator* NewConcatenatingIterator(const ReadOptions& options,
                                     int level) const;

  VersionSet* vset_;
  Version* next_;
  Version* prev_;
  int refs_;

  std::vector<FileMetaData*> level_files_[config::kNumLevels];

  FileMetaData* seek_compaction_file_;
  int seek_compaction_level_;

  double size_compaction_score_;
  int size_compaction_level_;
};

class VersionSet {
 public:
  VersionSet(const std::string& dbname, const Options* options,
             TableCache* table_cache, const InternalKeyComparator* cmp);
  VersionSet(const VersionSet&) = delete;
  VersionSet& operator=(const VersionSet&) = delete;
  ~VersionSet();

  // Persists edit in the manifest (creating one, and pointing CURRENT at
  // it, when none is open) and installs the resulting version as current.
  // mu is held on entry and on return and released while writing. On
  // failure the in-memory state is unchanged; a manifest whose write failed
  // is closed, and the next call writes a new one.
  Status LogAndApply(VersionEdit* edit, port::Mutex* mu);

  // Rebuilds the state from the manifest CURRENT names. *save_manifest is
  // set when the caller must write a new manifest (with LogAndApply).
  Status Recover(bool* save_manifest);

  Version* current() const { return current_; }

  uint64_t manifest_file_number() const { return manifest_file_number_; }

  uint64_t AllocateFileNumber() { return next_file_number_++; }

  // Takes back the number just allocated, if nothing was allocated since.
  void ReturnFileNumber(uint64_t file_number) {
    if (next_file_number_ == file_number + 1) {
      next_file_number_ = file_number;
    }
  }

  // Makes sure number is never handed out.
  void MarkFileNumberUsed(uint64_t number);

  int NumLevelFiles(int level) const;
  int64_t NumLevelBytes(int level) const;

  // Safe to call without the lock (a Get reads it to pick its snapshot);
  // set only under the lock, after the writes it covers are in the memtable.
  uint64_t last_sequence() const {
    return last_sequence_.load(std::memory_order_acquire);
  }
  void set_last_sequence(uint64_t s);

  uint64_t log_number() const { return log_number_; }
  uint64_t PrevLogNumber() const { return prev_log_number_; }

  // A compaction picked by size or seeks, or null when none is due. The
  // caller owns the result.
  Compaction* PickCompaction();

  // A compaction of the files of level overlapping [begin, end] (null is
  // unbounded), or null when there are none. The caller owns the result.
  Compaction* CompactRange(int level, const InternalKey* begin,
                           const InternalKey* end);

  // Largest number of bytes of level L+1 overlapping one file of level L,
  // over levels 1 to 5.
  int64_t MaxNextLevelOverlappingBytes();

  // The merged input of compaction c; the caller deletes it.
  Iterator* MakeInputIterator(Compaction* c);

  // Up to max_ranges - 1 user keys, increasing, that split the merge c
  // into key ranges of about equal input bytes: each range ends at and
  // includes its split key, the last one is open. They are ends of files
  // of the output level or the one below it. Fewer, or none, when the
  // files give no such ends inside the inputs, or when a range would read
  // less than min_range_bytes. Reads only c's version and the tables (no
  // mutex needed while c holds its version).
  std::vector<std::string> RangeSplitKeys(const Compaction* c, int max_ranges,
                                          uint64_t min_range_bytes);

  bool CompactionWanted() const {
    Version* v = current_;
    return (v->size_compaction_score_ >= 1) ||
           (v->seek_compaction_file_ != nullptr);
  }

  // Inserts the number of every file of every live version.
  void AddLiveFiles(std::set<uint64_t>* live);

  // Approximate byte offset of key in the data of version v.
  uint64_t ApproximateOffsetOf(Version* v, const InternalKey& key);

  struct LevelSummaryStorage {
    char buffer[100];
  };
  // "files[ n0 n1 ... n6 ]" into *scratch.
  const char* LevelSummary(LevelSummaryStorage* scratch) const;

  const InternalKeyComparator& icmp() const { return icmp_; }
  const Options* options() const { return options_; }
  TableCache* table_cache() const { return table_cache_; }

 private:
  class Builder;

  friend class Compaction;
  friend class Version;

  bool ReuseManifest(const std::string& dscname, const std::string& dscbase);

  void Finalize(Version* v);

  void GetRange(const std::vector<FileMetaData*>& inputs, InternalKey* smallest,
                InternalKey* largest);

  void GetRange2(const std::vector<FileMetaData*>& inputs1,
                 const std::vector<FileMetaData*>& inputs2,
                 InternalKey* smallest, InternalKey* largest);

  void SetupOtherInputs(Compaction* c);
  // Gives the files after files[first] of a level far over its size to the
  // same size compaction c.
  void AddFilesOverSize(int level, const std::vector<FileMetaData*>& files,
                        size_t first, Compaction* c);

  // Writes the whole current state as one record.
  Status WriteSnapshot(log::Writer* log);

  void AppendVersion(Version* v);

  Env* const env_;
  const std::string dbname_;
  const Options* const options_;
  TableCache* const table_cache_;
  const InternalKeyComparator icmp_;
  uint64_t next_file_number_;
  uint64_t manifest_file_number_;
  std::atomic<uint64_t> last_sequence_;
  uint64_t log_number_;
  uint64_t prev_log_number_;  // 0 or the number of an older log still needed

  // Open manifest, or null.
  WritableFile* descriptor_file_;
  log::Writer* descriptor_log_;
  // A write to the open manifest failed and it was closed: the next
  // manifest needs a new number.
  bool manifest_write_failed_;
  Version dummy_versions_;  // Head of the circular list of live versions.
  Version* current_;        // == dummy_versions_.prev_

  // Per level: the encoded internal key after which the next size
  // compaction of the level starts; empty: at the first file.
  std::string compaction_pointer_keys_[config::kNumLevels];
};

// One compaction: inputs from level() and level() + 1, outputs to
// level() + 1.
class Compaction {
 public:
  ~Compaction();

  int level() const { return level_; }

  // The edit that collects the result of this compaction.
  VersionEdit* edit() { return &edit_; }

  // which is 0 (level()) or 1 (level() + 1).
  int num_input_files(int which) const {
    return static_cast<int>(inputs_[which].size());
  }
  FileMetaData* input_file(int which, int i) const { return inputs_[which][i]; }

  uint64_t max_output_file_size() const { return max_output_file_size_; }

  // A single input file that can move down a level without rewriting.
  bool IsTrivialMove() const;

  // Records every input file as deleted in *edit.
  void AddInputDeletions(VersionEdit* edit);

  // Where the per-key queries below are in the levels' file lists. A merge
  // split into key ranges keeps one cursor per range; the queries without
  // one use the compaction's own.
  struct Cursor {
    size_t grandparent_index = 0;
    bool has_seen_key = false;
    int64_t grandparent_overlap_bytes = 0;
    size_t level_index[config::kNumLevels] = {};
  };

  // True when no level below the output level can hold user_key. Must be
  // asked in increasing key order (per cursor).
  bool IsBaseLevelForKey(const Slice& user_key) {
    return IsBaseLevelForKey(user_key, &cursor_);
  }
  bool IsBaseLevelForKey(const Slice& user_key, Cursor* cursor) const;

  // True when the current output should end before internal_key. Must be
  // asked in increasing key order (per cursor).
  bool ShouldStopBefore(const Slice& internal_key) {
    return ShouldStopBefore(internal_key, &cursor_);
  }
  bool ShouldStopBefore(const Slice& internal_key, Cursor* cursor) const;

  // Releases the version the inputs came from (needs the database mutex).
  void ReleaseInputs();

 private:
  friend class Version;
  friend class VersionSet;

  Compaction(const Options* options, int level);

  int level_;
  uint64_t max_output_file_size_;
  Version* base_version_;
  VersionEdit edit_;

  std::vector<FileMetaData*> inputs_[2];

  // Files of level_ + 2 overlapping the whole compaction.
  std::vector<FileMetaData*> grandparent_files_;

  Cursor cursor_;
};

// Free helpers for the boundary rule: a compaction of some files of a level
// also takes the files that continue the user key of its largest key.
bool FindLargestKey(const InternalKeyComparator& icmp,
                    const std::vector<FileMetaData*>& files,
                    InternalKey* largest_key);
FileMetaData* FindSmallestBoundaryFile(
    const InternalKeyComparator& icmp,
    const std::vector<FileMetaData*>& level_files,
    const InternalKey& largest_key);
void AddBoundaryInputs(const InternalKeyComparator& icmp,
                       const std::vector<FileMetaData*>& level_files,
                       std::vector<FileMetaData*>* compaction_files);

}  // namespace orvane

#endif  // ORVANE_DB_VERSION_SET_H_

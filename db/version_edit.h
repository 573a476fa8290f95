// VersionEdit: the difference between two consecutive file sets of a
// database, and the payload of one manifest record.
//
// An edit lists the table files added to and removed from each level, new
// compaction pointers, and changed bookkeeping numbers. It is a plain value
// with no locking. FileMetaData records are shared by the versions that
// list them; the version set owns them and counts their references under
// the database mutex.

#ifndef ORVANE_DB_VERSION_EDIT_H_
#define ORVANE_DB_VERSION_EDIT_H_

#include <cassert>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/dbformat.h"
#include "orvane/status.h"

namespace orvane {

class VersionSet;

// The open table a record may hold while versions list its file, so that
// lookups need not go through the table cache (see TableCache::Get). The
// holder is the table cache's handle; it is never copied with the record:
// a copy starts without one.
struct TablePin {
  TablePin() = default;
  TablePin(const TablePin&) {}
  // Only records that hold no pin are assigned to (a pin belongs to the
  // file the record described before).
  TablePin& operator=(const TablePin&) {
    assert(handle.load(std::memory_order_relaxed) == nullptr);
    return *this;
  }

  std::atomic<void*> handle{nullptr};
};

struct FileMetaData {
  FileMetaData() : refs(0), seeks_left(1 << 30), file_number(0), file_size(0) {}

  int refs;             // Versions whose lists hold this record.
  int seeks_left;       // Charged seeks left before a seek compaction.
  uint64_t file_number;
  uint64_t file_size;   // In bytes.
  InternalKey smallest;  // Smallest internal key in the file.
  InternalKey largest;   // Largest internal key in the file.
  TablePin pin;          // Set by the first lookup, released with the record.
};

class VersionEdit {
 public:
  VersionEdit() { Clear(); }
  ~VersionEdit() = default;

  // Resets everything except the compaction pointers.
  void Clear();

  void SetComparatorName(const Slice& name) {
    has_comparator_name_ = true;
    comparator_name_ = name.ToString();
  }
  void SetLogNumber(uint64_t num) {
    has_log_number_ = true;
    log_number_ = num;
  }
  void SetPreviousLogNumber(uint64_t num) {
    has_previous_log_number_ = true;
    previous_log_number_ = num;
  }
  void SetNextFileNumber(uint64_t num) {
    has_next_file_number_ = true;
    next_file_number_ = num;
  }
  void SetLastSequenceNumber(SequenceNumber seq) {
    has_last_sequence_ = true;
    last_sequence_ = seq;
  }
  void SetCompactionPointer(int level, const InternalKey& key) {
    compaction_pointers_.push_back(std::make_pair(level, key));
  }

  // Adds the file with the given number to level. smallest and largest are
  // its smallest and largest internal keys.
  void AddNewFile(int level, uint64_t file, uint64_t file_size,
                  const InternalKey& smallest, const InternalKey& largest) {
    FileMetaData f;
    f.file_number = file;
    f.file_size = file_size;
    f.smallest = smallest;
    f.largest = largest;
    new_files_.push_back(std::make_pair(level, f));
  }

  // Removes the file with the given number from level.
  void AddDeletedFile(int level, uint64_t file) {
    deleted_files_.insert(std::make_pair(level, file));
  }

  void EncodeTo(std::string* dst) const;

  // Replaces the contents (except earlier compaction pointers, which stay
  // in front) by the decoded record. Corruption names the failing field.
  // Every key must be a whole internal key (at least 8 bytes), and each new
  // file's smallest key must not sort after its largest under the internal
  // key order over user_comparator, which must be the database's user
  // comparator (the version set passes its own).
  Status DecodeFrom(const Slice& src,
                    const Comparator* user_comparator = BytewiseComparator());

  std::string DebugString() const;

  // The members are read directly by the version set and by compaction.
  typedef std::set<std::pair<int, uint64_t>> DeletedFileSet;

  std::string comparator_name_;
  uint64_t log_number_;
  uint64_t previous_log_number_;
  uint64_t next_file_number_;
  SequenceNumber last_sequence_;
  bool has_comparator_name_;
  bool has_log_number_;
  bool has_previous_log_number_;
  bool has_next_file_number_;
  bool has_last_sequence_;

  std::vector<std::pair<int, InternalKey>> compaction_pointers_;
  DeletedFileSet deleted_files_;
  std::vector<std::pair<int, FileMetaData>> new_files_;
};

}  // namespace orvane

#endif  // ORVANE_DB_VERSION_EDIT_H_

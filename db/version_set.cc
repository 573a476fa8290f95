#include "db/version_set.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <map>
#include <memory>

#include "db/filename.h"
#include "db/log_format.h"
#include "db/log_reader.h"
#include "db/log_writer.h"
#include "db/table_cache.h"
#include "orvane/env.h"
#include "orvane/table.h"
#include "table/merger.h"
#include "table/two_level_iterator.h"
#include "util/coding.h"
#include "util/logging.h"

namespace orvane {

namespace {

// Grandparent overlap allowed for one output file (and for a trivial move).
int64_t MaxGrandParentOverlapBytes(const Options* options) {
  return static_cast<int64_t>(10 * options->table_file_size_target);
}

// Total input size up to which a compaction's level-L inputs may grow.
int64_t ExpandedCompactionByteSizeLimit(const Options* options) {
  return static_cast<int64_t>(25 * options->table_file_size_target);
}

double MaxBytesForLevel(int level) {
  // Level 0 is scored by file count instead.
  double result = 10. * 1048576.0;
  while (level > 1) {
    result *= 10;
    level--;
  }
  return result;
}

int64_t TotalFileSize(const std::vector<FileMetaData*>& files) {
  int64_t sum = 0;
  for (size_t i = 0; i < files.size(); i++) {
    sum += files[i]->file_size;
  }
  return sum;
}

// Drops one reference; the last one releases the file's pinned table.
void UnrefFile(FileMetaData* f, TableCache* table_cache) {
  assert(f->refs > 0);
  f->refs--;
  if (f->refs <= 0) {
    if (table_cache != nullptr) table_cache->ReleasePin(f);
    delete f;
  }
}

}  // namespace

Version::~Version() {
  assert(refs_ == 0);

  // Remove from the linked list.
  prev_->next_ = next_;
  next_->prev_ = prev_;

  for (int level = 0; level < config::kNumLevels; level++) {
    for (size_t i = 0; i < level_files_[level].size(); i++) {
      UnrefFile(level_files_[level][i], vset_->table_cache_);
    }
  }
}

int FindFile(const InternalKeyComparator& icmp,
             const std::vector<FileMetaData*>& files, const Slice& key) {
  uint32_t left = 0;
  uint32_t right = static_cast<uint32_t>(files.size());
  while (left < right) {
    uint32_t mid = left + (right - left) / 2;
    const FileMetaData* f = files[mid];
    if (icmp.Compare(f->largest.Encode(), key) < 0) {
      left = mid + 1;
    } else {
      right = mid;
    }
  }
  return static_cast<int>(right);
}

static bool AfterFile(const Comparator* ucmp, const Slice* user_key,
                      const FileMetaData* f) {
  // A null user_key is before every file.
  return (user_key != nullptr &&
          ucmp->Compare(*user_key, f->largest.user_key()) > 0);
}

static bool BeforeFile(const Comparator* ucmp, const Slice* user_key,
                       const FileMetaData* f) {
  // A null user_key is after every file.
  return (user_key != nullptr &&
          ucmp->Compare(*user_key, f->smallest.user_key()) < 0);
}

bool SomeFileOverlapsRange(const InternalKeyComparator& icmp,
                           bool disjoint_sorted_files,
                           const std::vector<FileMetaData*>& files,
                           const Slice* smallest_user_key,
                           const Slice* largest_user_key) {
  const Comparator* ucmp = icmp.user_comparator();
  if (!disjoint_sorted_files) {
    for (size_t i = 0; i < files.size(); i++) {
      const FileMetaData* f = files[i];
      if (AfterFile(ucmp, smallest_user_key, f) ||
          BeforeFile(ucmp, largest_user_key, f)) {
        // No overlap.
      } else {
        return true;
      }
    }
    return false;
  }

  uint32_t index = 0;
  if (smallest_user_key != nullptr) {
    InternalKey small_key(*smallest_user_key, kMaxSequenceNumber,
                          kValueTypeForSeek);
    index = FindFile(icmp, files, small_key.Encode());
  }
  if (index >= files.size()) {
    return false;
  }
  return !BeforeFile(ucmp, largest_user_key, files[index]);
}

// Yields the files of one level: key() is the file's largest key, value()
// its number and size, 16 bytes. The list must outlive the iterator.
class Version::LevelFileNumIterator : public Iterator {
 public:
  LevelFileNumIterator(const InternalKeyComparator& icmp,
                       const std::vector<FileMetaData*>* flist)
      : icmp_(icmp),
        flist_(flist),
        index_(static_cast<uint32_t>(flist->size())) {}

  bool Valid() const override { return index_ < flist_->size(); }
  void SeekToFirst() override { index_ = 0; }
  void SeekToLast() override {
    index_ = flist_->empty() ? 0 : static_cast<uint32_t>(flist_->size() - 1);
  }
  void Seek(const Slice& target) override {
    index_ = static_cast<uint32_t>(FindFile(icmp_, *flist_, target));
  }
  void Next() override {
    assert(Valid());
    index_++;
  }
  void Prev() override {
    assert(Valid());
    if (index_ == 0) {
      index_ = static_cast<uint32_t>(flist_->size());  // Marks as invalid.
    } else {
      index_--;
    }
  }
  Slice key() const override {
    assert(Valid());
    return (*flist_)[index_]->largest.Encode();
  }
  Slice value() const override {
    assert(Valid());
    EncodeFixed64(value_buf_, (*flist_)[index_]->file_number);
    EncodeFixed64(value_buf_ + 8, (*flist_)[index_]->file_size);
    return Slice(value_buf_, sizeof(value_buf_));
  }
  Status status() const override { return Status::OK(); }

 private:
  const InternalKeyComparator icmp_;
  const std::vector<FileMetaData*>* const flist_;
  uint32_t index_;

  // Backing store for value(): the file number and size.
  mutable char value_buf_[16];
};

static Iterator* OpenFileIterator(void* arg, const ReadOptions& options,
                                  const Slice& file_value) {
  TableCache* cache = reinterpret_cast<TableCache*>(arg);
  if (file_value.size() != 16) {
    return NewErrorIterator(
        Status::Corruption("FileReader invoked with unexpected value"));
  }
  return cache->NewIterator(options, DecodeFixed64(file_value.data()),
                            DecodeFixed64(file_value.data() + 8));
}

Iterator* Version::NewConcatenatingIterator(const ReadOptions& options,
                                            int level) const {
  // Out of memory, the new iterator does not take the file list's.
  std::unique_ptr<Iterator> files(
      new LevelFileNumIterator(vset_->icmp_, &level_files_[level]));
  Iterator* result = NewTwoLevelIterator(files.get(), &OpenFileIterator,
                                         vset_->table_cache_, options);
  files.release();  // the result's now
  return result;
}

void Version::AddIterators(const ReadOptions& options,
                           std::vector<Iterator*>* iters) {
  // Level-0 files may overlap each other: one iterator per file.
  for (size_t i = 0; i < level_files_[0].size(); i++) {
    iters->push_back(vset_->table_cache_->NewIterator(
        options, level_files_[0][i]->file_number,
        level_files_[0][i]->file_size));
  }

  // Deeper levels are disjoint: one lazily opening iterator per level.
  for (int level = 1; level < config::kNumLevels; level++) {
    if (!level_files_[level].empty()) {
      iters->push_back(NewConcatenatingIterator(options, level));
    }
  }
}

namespace {

enum LookupOutcome {
  kLookupNotFound = 0,
  kLookupFound = 1,
  kLookupDeleted = 2,
  kLookupCorrupt = 3,
};

struct ReadSaver {
  LookupOutcome state;
  const Comparator* ucmp;
  Slice user_key;
  std::string* value;
};

void SaveFoundValue(void* arg, const Slice& ikey, const Slice& v) {
  ReadSaver* s = reinterpret_cast<ReadSaver*>(arg);
  ParsedInternalKey parsed_key;
  if (!ParseInternalKey(ikey, &parsed_key)) {
    s->state = kLookupCorrupt;
  } else if (s->ucmp->Compare(parsed_key.user_key, s->user_key) == 0) {
    if (parsed_key.type == kTypeValue) {
      s->state = kLookupFound;
      if (s->value != nullptr) s->value->assign(v.data(), v.size());
    } else {
      s->state = kLookupDeleted;
    }
  }
}

bool NewerFileFirst(FileMetaData* a, FileMetaData* b) {
  return a->file_number > b->file_number;
}

}  // namespace

void Version::ForEachOverlapping(Slice user_key, Slice internal_key, void* arg,
                                 bool (*func)(void*, int, FileMetaData*)) {
  const Comparator* ucmp = vset_->icmp_.user_comparator();

  // Level 0, newest file first.
  std::vector<FileMetaData*> tmp;
  tmp.reserve(level_files_[0].size());
  for (size_t i = 0; i < level_files_[0].size(); i++) {
    FileMetaData* f = level_files_[0][i];
    if (ucmp->Compare(user_key, f->smallest.user_key()) >= 0 &&
        ucmp->Compare(user_key, f->largest.user_key()) <= 0) {
      tmp.push_back(f);
    }
  }
  if (!tmp.empty()) {
    std::sort(tmp.begin(), tmp.end(), NewerFileFirst);
    for (size_t i = 0; i < tmp.size(); i++) {
      if (!(*func)(arg, 0, tmp[i])) {
        return;
      }
    }
  }

  // Deeper levels: at most one file each.
  for (int level = 1; level < config::kNumLevels; level++) {
    size_t num_files = level_files_[level].size();
    if (num_files == 0) continue;

    uint32_t index = FindFile(vset_->icmp_, level_files_[level], internal_key);
    if (index < num_files) {
      FileMetaData* f = level_files_[level][index];
      if (ucmp->Compare(user_key, f->smallest.user_key()) >= 0) {
        if (!(*func)(arg, level, f)) {
          return;
        }
      }
    }
  }
}

Status Version::Get(const ReadOptions& options, const LookupKey& k,
                    std::string* value, GetStats* stats) {
  stats->charged_file = nullptr;
  stats->charged_level = -1;

  struct State {
    ReadSaver saver;
    GetStats* stats;
    const ReadOptions* options;
    Slice ikey;
    FileMetaData* last_file_read;
    int last_file_read_level;

    VersionSet* vset;
    Status s;
    bool found;

    static bool Match(void* arg, int level, FileMetaData* f) {
      State* state = reinterpret_cast<State*>(arg);

      if (state->stats->charged_file == nullptr &&
          state->last_file_read != nullptr) {
        // A second file is probed: charge the first.
        state->stats->charged_file = state->last_file_read;
        state->stats->charged_level = state->last_file_read_level;
      }

      state->last_file_read = f;
      state->last_file_read_level = level;

      state->s = state->vset->table_cache_->Get(
          *state->options, f, state->ikey, &state->saver, SaveFoundValue);
      if (!state->s.ok()) {
        state->found = true;
        return false;
      }
      switch (state->saver.state) {
        case kLookupNotFound:
          return true;  // Keep searching in other files.
        case kLookupFound:
          state->found = true;
          return false;
        case kLookupDeleted:
          return false;
        case kLookupCorrupt:
          state->s =
              Status::Corruption("corrupted key for ", state->saver.user_key);
          state->found = true;
          return false;
      }
      return false;  // Not reached.
    }
  };

  State state;
  state.found = false;
  state.stats = stats;
  state.last_file_read = nullptr;
  state.last_file_read_level = -1;

  state.options = &options;
  state.ikey = k.internal_key();
  state.vset = vset_;

  state.saver.state = kLookupNotFound;
  state.saver.ucmp = vset_->icmp_.user_comparator();
  state.saver.user_key = k.user_key();
  state.saver.value = value;

  ForEachOverlapping(state.saver.user_key, state.ikey, &state, &State::Match);

  return state.found ? state.s : Status::NotFound(Slice());
}

bool Version::UpdateStats(const GetStats& stats) {
  FileMetaData* f = stats.charged_file;
  if (f != nullptr) {
    f->seeks_left--;
    if (f->seeks_left <= 0 && seek_compaction_file_ == nullptr) {
      seek_compaction_file_ = f;
      seek_compaction_level_ = stats.charged_level;
      return true;
    }
  }
  return false;
}

bool Version::RecordReadSample(Slice internal_key) {
  ParsedInternalKey ikey;
  if (!ParseInternalKey(internal_key, &ikey)) {
    return false;
  }

  struct State {
    GetStats stats;  // Holds the first matching file.
    int matches;

    static bool Match(void* arg, int level, FileMetaData* f) {
      State* state = reinterpret_cast<State*>(arg);
      state->matches++;
      if (state->matches == 1) {
        state->stats.charged_file = f;
        state->stats.charged_level = level;
      }
      // Two matches are enough to know.
      return state->matches < 2;
    }
  };

  State state;
  state.matches = 0;
  state.stats.charged_file = nullptr;
  state.stats.charged_level = -1;
  ForEachOverlapping(ikey.user_key, internal_key, &state, &State::Match);

  if (state.matches >= 2) {
    return UpdateStats(state.stats);
  }
  return false;
}

void Version::Ref() { ++refs_; }

void Version::Unref() {
  assert(this != &vset_->dummy_versions_);
  assert(refs_ >= 1);
  --refs_;
  if (refs_ == 0) {
    delete this;
  }
}

bool Version::OverlapInLevel(int level, const Slice* smallest_user_key,
                             const Slice* largest_user_key) {
  return SomeFileOverlapsRange(vset_->icmp_, (level > 0), level_files_[level],
                               smallest_user_key, largest_user_key);
}

int Version::PickLevelForMemTableOutput(const Slice& smallest_user_key,
                                        const Slice& largest_user_key) {
  int level = 0;
  if (!OverlapInLevel(0, &smallest_user_key, &largest_user_key)) {
    // Push down while the next level does not overlap and the level after
    // it does not overlap too much.
    InternalKey start(smallest_user_key, kMaxSequenceNumber, kValueTypeForSeek);
    InternalKey limit(largest_user_key, 0, static_cast<ValueType>(0));
    std::vector<FileMetaData*> overlaps;
    while (level < config::kMaxMemtableOutputLevel) {
      if (OverlapInLevel(level + 1, &smallest_user_key, &largest_user_key)) {
        break;
      }
      if (level + 2 < config::kNumLevels) {
        GetOverlappingInputs(level + 2, &start, &limit, &overlaps);
        const int64_t sum = TotalFileSize(overlaps);
        if (sum > MaxGrandParentOverlapBytes(vset_->options_)) {
          break;
        }
      }
      level++;
    }
  }
  return level;
}

void Version::GetOverlappingInputs(int level, const InternalKey* begin,
                                   const InternalKey* end,
                                   std::vector<FileMetaData*>* inputs) {
  assert(level >= 0);
  assert(level < config::kNumLevels);
  inputs->clear();
  Slice user_begin, user_end;
  if (begin != nullptr) {
    user_begin = begin->user_key();
  }
  if (end != nullptr) {
    user_end = end->user_key();
  }
  const Comparator* user_cmp = vset_->icmp_.user_comparator();
  for (size_t i = 0; i < level_files_[level].size();) {
    FileMetaData* f = level_files_[level][i++];
    const Slice file_start = f->smallest.user_key();
    const Slice file_limit = f->largest.user_key();
    if (begin != nullptr && user_cmp->Compare(file_limit, user_begin) < 0) {
      // Wholly before the range.
    } else if (end != nullptr && user_cmp->Compare(file_start, user_end) > 0) {
      // Wholly after the range.
    } else {
      inputs->push_back(f);
      if (level == 0) {
        // Level-0 files may overlap each other: widen the range to the
        // new file and start over.
        if (begin != nullptr && user_cmp->Compare(file_start, user_begin) < 0) {
          user_begin = file_start;
          inputs->clear();
          i = 0;
        } else if (end != nullptr &&
                   user_cmp->Compare(file_limit, user_end) > 0) {
          user_end = file_limit;
          inputs->clear();
          i = 0;
        }
      }
    }
  }
}

std::string Version::DebugString() const {
  std::string r;
  for (int level = 0; level < config::kNumLevels; level++) {
    r.append("--- level ");
    AppendNumberTo(&r, level);
    r.append(" ---\n");
    const std::vector<FileMetaData*>& files = level_files_[level];
    for (size_t i = 0; i < files.size(); i++) {
      r.push_back(' ');
      AppendNumberTo(&r, files[i]->file_number);
      r.push_back(':');
      AppendNumberTo(&r, files[i]->file_size);
      r.append("[");
      r.append(files[i]->smallest.DebugString());
      r.append(" .. ");
      r.append(files[i]->largest.DebugString());
      r.append("]\n");
    }
  }
  return r;
}

// Applies a sequence of edits to a base version without creating the
// intermediate versions.
class VersionSet::Builder {
 private:
  // Orders by smallest key, then by file number.
  struct BySmallestKey {
    const InternalKeyComparator* internal_comparator;

    bool operator()(FileMetaData* f1, FileMetaData* f2) const {
      int r = internal_comparator->Compare(f1->smallest, f2->smallest);
      if (r != 0) {
        return (r < 0);
      } else {
        return (f1->file_number < f2->file_number);
      }
    }
  };

  typedef std::set<FileMetaData*, BySmallestKey> FileSet;
  struct LevelState {
    std::set<uint64_t> deleted_files;
    FileSet* added_files = nullptr;
    // The added files by number: a file added twice keeps its last record.
    std::map<uint64_t, FileMetaData*> added_by_number;
  };

  VersionSet* vset_;
  Version* base_;
  LevelState levels_[config::kNumLevels];

 public:
  Builder(VersionSet* vset, Version* base) : vset_(vset), base_(base) {
    base_->Ref();
    BySmallestKey cmp;
    cmp.internal_comparator = &vset_->icmp_;
    try {
      for (int level = 0; level < config::kNumLevels; level++) {
        levels_[level].added_files = new FileSet(cmp);
      }
    } catch (...) {
      for (int level = 0; level < config::kNumLevels; level++) {
        delete levels_[level].added_files;
      }
      base_->Unref();
      throw;
    }
  }

  ~Builder() {
    for (int level = 0; level < config::kNumLevels; level++) {
      // Nothing is copied: the destructor may run because memory ran out.
      // Taking the set apart reads none of the files it points to.
      const FileSet* added = levels_[level].added_files;
      for (FileMetaData* f : *added) {
        UnrefFile(f, vset_->table_cache_);
      }
      delete added;
    }
    base_->Unref();
  }

  void Apply(const VersionEdit* edit) {
    // Compaction pointers take effect on the version set at once.
    for (size_t i = 0; i < edit->compaction_pointers_.size(); i++) {
      const int level = edit->compaction_pointers_[i].first;
      vset_->compaction_pointer_keys_[level] =
          edit->compaction_pointers_[i].second.Encode().ToString();
    }

    for (const auto& deleted_file_set_kvp : edit->deleted_files_) {
      const int level = deleted_file_set_kvp.first;
      const uint64_t number = deleted_file_set_kvp.second;
      levels_[level].deleted_files.insert(number);
    }

    for (size_t i = 0; i < edit->new_files_.size(); i++) {
      const int level = edit->new_files_[i].first;
      std::unique_ptr<FileMetaData> owned(
          new FileMetaData(edit->new_files_[i].second));
      FileMetaData* f = owned.get();
      f->refs = 1;

      // One seek costs about as much as compacting 16 KiB, so a file may
      // absorb one seek per 16 KiB before it is compacted, at least 100.
      f->seeks_left = static_cast<int>(f->file_size / 16384U);
      if (f->seeks_left < 100) f->seeks_left = 100;

      LevelState& state = levels_[level];
      state.deleted_files.erase(f->file_number);

      // A record that adds the same file again replaces the earlier one.
      auto dup = state.added_by_number.find(f->file_number);
      if (dup != state.added_by_number.end()) {
        state.added_files->erase(dup->second);
        UnrefFile(dup->second, vset_->table_cache_);
        state.added_by_number.erase(dup);
      }
      state.added_files->insert(f);
      owned.release();  // the builder's now
      state.added_by_number[f->file_number] = f;
    }
  }

  // Saves the current state into v. Corruption when two files of a level
  // above 0 overlap (only a damaged manifest can cause it).
  Status SaveTo(Version* v) {
    BySmallestKey cmp;
    cmp.internal_comparator = &vset_->icmp_;
    Status s;
    for (int level = 0; level < config::kNumLevels; level++) {
      // Merge the base files with the added ones, in order.
      const std::vector<FileMetaData*>& base_files = base_->level_files_[level];
      std::vector<FileMetaData*>::const_iterator base_iter = base_files.begin();
      std::vector<FileMetaData*>::const_iterator base_end = base_files.end();
      const FileSet* added_files = levels_[level].added_files;
      v->level_files_[level].reserve(base_files.size() + added_files->size());
      for (const auto& added_file : *added_files) {
        for (std::vector<FileMetaData*>::const_iterator bpos =
                 std::upper_bound(base_iter, base_end, added_file, cmp);
             base_iter != bpos; ++base_iter) {
          MaybeAddFile(v, level, *base_iter, true, &s);
        }
        MaybeAddFile(v, level, added_file, false, &s);
      }
      for (; base_iter != base_end; ++base_iter) {
        MaybeAddFile(v, level, *base_iter, true, &s);
      }
    }
    return s;
  }

 private:
  void MaybeAddFile(Version* v, int level, FileMetaData* f, bool from_base,
                    Status* s) {
    const LevelState& state = levels_[level];
    if (state.deleted_files.count(f->file_number) > 0) {
      return;  // Deleted.
    }
    if (from_base && state.added_by_number.count(f->file_number) > 0) {
      return;  // Replaced by a record that adds it again.
    }
    std::vector<FileMetaData*>* files = &v->level_files_[level];
    if (level > 0 && !files->empty() &&
        vset_->icmp_.Compare((*files)[files->size() - 1]->largest,
                             f->smallest) >= 0) {
      if (s->ok()) {
        char msg[1000];
        std::snprintf(
            msg, sizeof(msg), "overlapping ranges in same level %s vs. %s\n",
            (*files)[files->size() - 1]->largest.DebugString().c_str(),
            f->smallest.DebugString().c_str());
        Log(vset_->options_->info_log, "%s", msg);
        std::string text(msg);
        text.pop_back();  // The line end belongs to the info log.
        *s = Status::Corruption(text);
      }
      return;
    }
    f->refs++;
    files->push_back(f);
  }
};

VersionSet::VersionSet(const std::string& dbname, const Options* options,
                       TableCache* table_cache,
                       const InternalKeyComparator* cmp)
    : env_(options->env),
      dbname_(dbname),
      options_(options),
      table_cache_(table_cache),
      icmp_(*cmp),
      next_file_number_(2),
      manifest_file_number_(0),
      last_sequence_(0),
      log_number_(0),
      prev_log_number_(0),
      descriptor_file_(nullptr),
      descriptor_log_(nullptr),
      manifest_write_failed_(false),
      dummy_versions_(this),
      current_(nullptr) {
  AppendVersion(new Version(this));
}

VersionSet::~VersionSet() {
  current_->Unref();
  assert(dummy_versions_.next_ == &dummy_versions_);  // List must be empty
  delete descriptor_log_;
  if (descriptor_file_ != nullptr) {
    // Every record was synced when it was written.
    descriptor_file_->Close();
    delete descriptor_file_;
  }
}

void VersionSet::AppendVersion(Version* v) {
  // Make v current.
  assert(v->refs_ == 0);
  assert(v != current_);
  if (current_ != nullptr) {
    current_->Unref();
  }
  current_ = v;
  v->Ref();

  // Link at the tail of the list.
  v->prev_ = dummy_versions_.prev_;
  v->next_ = &dummy_versions_;
  v->prev_->next_ = v;
  v->next_->prev_ = v;
}

void VersionSet::MarkFileNumberUsed(uint64_t number) {
  if (next_file_number_ <= number) {
    next_file_number_ = number + 1;
  }
}

void VersionSet::set_last_sequence(uint64_t s) {
  assert(s >= last_sequence());
  last_sequence_.store(s, std::memory_order_release);
}

Status VersionSet::LogAndApply(VersionEdit* edit, port::Mutex* mu) {
  mu->AssertHeld();
  if (edit->has_log_number_) {
    assert(edit->log_number_ >= log_number_);
    assert(edit->log_number_ < next_file_number_);
  } else {
    edit->SetLogNumber(log_number_);
  }

  if (!edit->has_previous_log_number_) {
    edit->SetPreviousLogNumber(prev_log_number_);
  }

  edit->SetNextFileNumber(next_file_number_);
  edit->SetLastSequenceNumber(last_sequence());

  // The new version, dropped unless it is installed, also when an exception
  // (out of memory, say) leaves with mu held again.
  auto drop = [](Version* version) { delete version; };
  std::unique_ptr<Version, decltype(drop)> v(new Version(this), drop);
  Status s;
  {
    Builder builder(this, current_);
    builder.Apply(edit);
    s = builder.SaveTo(v.get());
  }
  if (!s.ok()) {
    // The edit does not apply (two files of one level would overlap);
    // nothing is written.
    return s;
  }
  Finalize(v.get());

  // Without an open manifest, start a new one whose first record is a
  // snapshot of the current state. After a failed write the old manifest
  // stays the one CURRENT names until a new one is complete, so the new
  // one takes a fresh number.
  std::string new_manifest_file;
  uint64_t new_manifest_number = manifest_file_number_;
  if (descriptor_log_ == nullptr) {
    assert(descriptor_file_ == nullptr);
    if (manifest_write_failed_) {
      new_manifest_number = next_file_number_++;
    }
    new_manifest_file = DescriptorFileName(dbname_, new_manifest_number);
    edit->SetNextFileNumber(next_file_number_);
    s = env_->NewWritableFile(new_manifest_file, &descriptor_file_);
    if (s.ok()) {
      descriptor_log_ = new log::Writer(descriptor_file_);
      s = WriteSnapshot(descriptor_log_);
    }
  }

  // Write without the mutex: the work is costly and only this thread
  // changes the version set.
  {
    MutexUnlock unlock(mu);

    if (s.ok()) {
      std::string record;
      edit->EncodeTo(&record);
      s = descriptor_log_->AddRecord(record);
      if (s.ok()) {
        s = descriptor_file_->Sync();
      }
      if (!s.ok()) {
        Log(options_->info_log, "MANIFEST write: %s\n", s.ToString().c_str());
      }
    }

    // The new manifest becomes the database's only once CURRENT names it;
    // failing that, the old manifest stays the one that counts.
    if (s.ok() && !new_manifest_file.empty()) {
      s = SetCurrentFile(env_, dbname_, new_manifest_number);
      if (!s.ok()) {
        Log(options_->info_log, "MANIFEST write: %s\n", s.ToString().c_str());
      }
    }
  }

  if (s.ok()) {
    AppendVersion(v.release());
    log_number_ = edit->log_number_;
    prev_log_number_ = edit->previous_log_number_;
    if (!new_manifest_file.empty()) {
      manifest_file_number_ = new_manifest_number;
      manifest_write_failed_ = false;
    }
  } else {
    v.reset();
    if (descriptor_log_ != nullptr) {
      // A manifest whose write failed may end in a partial record, and its
      // writer refuses further records: never append to it again. The next
      // edit starts a new manifest.
      delete descriptor_log_;
      descriptor_file_->Close();
      delete descriptor_file_;
      descriptor_log_ = nullptr;
      descriptor_file_ = nullptr;
      if (!new_manifest_file.empty()) {
        env_->DeleteFile(new_manifest_file);
      } else {
        manifest_write_failed_ = true;
      }
    }
  }

  return s;
}

namespace {

// Keeps the first damage the log reader reports.
struct ManifestReporter : public log::Reader::Reporter {
  Status* status;
  void Corruption(size_t bytes, const Status& s) override {
    if (this->status->ok()) *this->status = s;
  }
};

// The file offset just past a record of length bytes whose first fragment
// starts at offset, as the log writer lays it out.
uint64_t RecordEnd(uint64_t offset, uint64_t length) {
  uint64_t pos = offset;
  uint64_t left = length;
  do {
    const uint64_t leftover = log::kBlockSize - (pos % log::kBlockSize);
    if (leftover < static_cast<uint64_t>(log::kHeaderSize)) {
      pos += leftover;  // Trailer; the next fragment starts a block.
      continue;
    }
    const uint64_t avail = leftover - log::kHeaderSize;
    const uint64_t fragment = left < avail ? left : avail;
    pos += log::kHeaderSize + fragment;
    left -= fragment;
  } while (left > 0);
  return pos;
}

// True when nothing but the zero trailer of the last record's block follows
// records_end.
bool ManifestTailIsClean(Env* env, const std::string& fname,
                         uint64_t records_end, uint64_t file_size) {
  if (file_size == records_end) return true;
  if (file_size < records_end) return false;
  const uint64_t rest = file_size - records_end;
  const uint64_t to_block_end =
      log::kBlockSize - (records_end % log::kBlockSize);
  if (to_block_end >= static_cast<uint64_t>(log::kHeaderSize) ||
      rest > to_block_end) {
    return false;
  }
  SequentialFile* file;
  if (!env->NewSequentialFile(fname, &file).ok()) return false;
  char scratch[log::kHeaderSize];
  Slice tail;
  bool zeros = file->Skip(records_end).ok() &&
               file->Read(rest, &tail, scratch).ok() && tail.size() == rest;
  for (size_t i = 0; zeros && i < tail.size(); i++) {
    zeros = (tail[i] == 0);
  }
  delete file;
  return zeros;
}

}  // namespace

Status VersionSet::Recover(bool* save_manifest) {
  // Read "CURRENT", which names the current manifest.
  std::string current;
  Status s = ReadFileToString(env_, CurrentFileName(dbname_), &current);
  if (!s.ok()) {
    return s;
  }
  if (current.empty() || (current[current.size() - 1] != '\n' &&
                          current[current.size() - 1] != '\r')) {
    return Status::Corruption("CURRENT file does not end with newline");
  }
  current.resize(current.size() - 1);
  if (!current.empty() && current[current.size() - 1] == '\r') {
    current.resize(current.size() - 1);
  }

  // Only a manifest of this directory may be named: no path, no other
  // kind of file.
  uint64_t named_number;
  FileType named_type;
  if (!ParseFileName(current, &named_number, &named_type) ||
      named_type != kDescriptorFile) {
    return Status::Corruption("CURRENT names no manifest of this database",
                              EscapeString(current));
  }

  std::string dscname = dbname_ + "/" + current;
  SequentialFile* raw_file;
  s = env_->NewSequentialFile(dscname, &raw_file);
  if (!s.ok()) {
    if (s.IsNotFound()) {
      return Status::Corruption("CURRENT points to a non-existent file",
                                s.ToString());
    }
    return s;
  }
  std::unique_ptr<SequentialFile> file(raw_file);

  bool have_log_number = false;
  bool have_prev_log_number = false;
  bool have_next_file = false;
  bool have_last_sequence = false;
  uint64_t next_file = 0;
  uint64_t last_sequence = 0;
  uint64_t log_number = 0;
  uint64_t prev_log_number = 0;
  // Highest file number the manifest mentions anywhere, or its own.
  uint64_t max_number_seen = named_number;
  bool table_number_zero = false;  // no table is ever numbered 0
  // Where the last complete record ends.
  uint64_t records_end = 0;
  Builder builder(this, current_);

  {
    ManifestReporter reporter;
    reporter.status = &s;
    log::Reader reader(file.get(), &reporter, true /*checksum*/,
                       0 /*initial_offset*/);
    Slice record;
    std::string scratch;
    while (reader.ReadRecord(&record, &scratch) && s.ok()) {
      records_end = RecordEnd(reader.LastRecordOffset(), record.size());
      VersionEdit edit;
      s = edit.DecodeFrom(record, icmp_.user_comparator());
      if (s.ok()) {
        if (edit.has_comparator_name_ &&
            edit.comparator_name_ != icmp_.user_comparator()->Name()) {
          s = Status::InvalidArgument(
              edit.comparator_name_ + " does not match existing comparator ",
              icmp_.user_comparator()->Name());
        }
      }

      if (s.ok()) {
        builder.Apply(&edit);
      }

      if (edit.has_log_number_) {
        log_number = edit.log_number_;
        have_log_number = true;
        max_number_seen = std::max(max_number_seen, log_number);
      }

      if (edit.has_previous_log_number_) {
        prev_log_number = edit.previous_log_number_;
        have_prev_log_number = true;
        max_number_seen = std::max(max_number_seen, prev_log_number);
      }

      if (edit.has_next_file_number_) {
        next_file = edit.next_file_number_;
        have_next_file = true;
      }

      if (edit.has_last_sequence_) {
        // Tables may hold any sequence an earlier record gave as used: a
        // smaller one later (damage) must not hand those out again.
        last_sequence = std::max(last_sequence, edit.last_sequence_);
        have_last_sequence = true;
      }

      for (const auto& nf : edit.new_files_) {
        max_number_seen = std::max(max_number_seen, nf.second.file_number);
        if (nf.second.file_number == 0) table_number_zero = true;
      }
      for (const auto& df : edit.deleted_files_) {
        max_number_seen = std::max(max_number_seen, df.second);
      }
    }
  }
  file.reset();

  if (s.ok()) {
    if (!have_next_file) {
      s = Status::Corruption("no meta-nextfile entry in descriptor");
    } else if (!have_log_number) {
      s = Status::Corruption("no meta-lognumber entry in descriptor");
    } else if (!have_last_sequence) {
      s = Status::Corruption("no last-sequence-number entry in descriptor");
    }

    if (!have_prev_log_number) {
      prev_log_number = 0;
    }
  }
  if (s.ok() && (next_file >= kMaxFileNumber ||
                 max_number_seen >= kMaxFileNumber || table_number_zero)) {
    s = Status::Corruption(dscname, "file number out of range");
  }
  if (s.ok() && last_sequence > kMaxSequenceNumber) {
    // No entry can carry such a sequence; reads and writes could not
    // encode the ones that would follow.
    s = Status::Corruption(dscname, "last sequence number out of range");
  }

  // A manifest whose end is not the end of its last record was cut while a
  // record was written. What precedes the cut is sound; it is never
  // appended to again.
  bool clean_tail = false;
  if (s.ok()) {
    uint64_t file_size = 0;
    Status fs = env_->GetFileSize(dscname, &file_size);
    if (!fs.ok()) {
      s = fs;
    } else {
      clean_tail = ManifestTailIsClean(env_, dscname, records_end, file_size);
      if (!clean_tail) {
        Log(options_->info_log,
            "%s: %llu bytes after the last complete record\n", dscname.c_str(),
            static_cast<unsigned long long>(
                file_size > records_end ? file_size - records_end : 0));
        if (options_->strict_checks) {
          s = Status::Corruption(dscname, "manifest ends in a partial record");
        }
      }
    }
  }

  if (s.ok()) {
    auto drop = [](Version* version) { delete version; };
    std::unique_ptr<Version, decltype(drop)> v(new Version(this), drop);
    s = builder.SaveTo(v.get());
    if (s.ok()) {
      Finalize(v.get());
      AppendVersion(v.release());
      // No number the manifest mentions may be handed out again.
      if (next_file <= max_number_seen) {
        next_file = max_number_seen + 1;
      }
      manifest_file_number_ = next_file;
      next_file_number_ = next_file + 1;
      last_sequence_.store(last_sequence, std::memory_order_release);
      log_number_ = log_number;
      prev_log_number_ = prev_log_number;

      // See if we can keep appending to the existing manifest.
      if (clean_tail && ReuseManifest(dscname, current)) {
        // No need to save a new manifest.
      } else {
        *save_manifest = true;
      }
    }
  }

  return s;
}

bool VersionSet::ReuseManifest(const std::string& dscname,
                               const std::string& dscbase) {
  if (!options_->reuse_log_files) {
    return false;
  }
  FileType manifest_type;
  uint64_t manifest_number;
  uint64_t manifest_size;
  if (!ParseFileName(dscbase, &manifest_number, &manifest_type) ||
      manifest_type != kDescriptorFile ||
      !env_->GetFileSize(dscname, &manifest_size).ok() ||
      // A large manifest is rewritten to make it small again.
      manifest_size >= options_->table_file_size_target) {
    return false;
  }

  assert(descriptor_file_ == nullptr);
  assert(descriptor_log_ == nullptr);
  Status r = env_->NewAppendableFile(dscname, &descriptor_file_);
  if (!r.ok()) {
    Log(options_->info_log, "Reuse MANIFEST: %s\n", r.ToString().c_str());
    assert(descriptor_file_ == nullptr);
    return false;
  }

  Log(options_->info_log, "Reusing MANIFEST %s\n", dscname.c_str());
  descriptor_log_ = new log::Writer(descriptor_file_, manifest_size);
  manifest_file_number_ = manifest_number;
  return true;
}

void VersionSet::Finalize(Version* v) {
  // Level 0 is scored by file count: many small files cost every read.
  int best_level = 0;
  double best_score = v->level_files_[0].size() /
                      static_cast<double>(config::kLevel0CompactionTrigger);

  for (int level = 1; level < config::kNumLevels - 1; level++) {
    const uint64_t level_bytes = TotalFileSize(v->level_files_[level]);
    const double score =
        static_cast<double>(level_bytes) / MaxBytesForLevel(level);
    if (score > best_score) {
      best_level = level;
      best_score = score;
    }
  }

  v->size_compaction_level_ = best_level;
  v->size_compaction_score_ = best_score;
}

Status VersionSet::WriteSnapshot(log::Writer* log) {
  VersionEdit edit;
  edit.SetComparatorName(icmp_.user_comparator()->Name());

  for (int level = 0; level < config::kNumLevels; level++) {
    if (!compaction_pointer_keys_[level].empty()) {
      InternalKey key;
      key.DecodeFrom(compaction_pointer_keys_[level]);
      edit.SetCompactionPointer(level, key);
    }
  }

  for (int level = 0; level < config::kNumLevels; level++) {
    const std::vector<FileMetaData*>& files = current_->level_files_[level];
    for (size_t i = 0; i < files.size(); i++) {
      const FileMetaData* f = files[i];
      edit.AddNewFile(level, f->file_number, f->file_size, f->smallest,
                      f->largest);
    }
  }

  std::string record;
  edit.EncodeTo(&record);
  return log->AddRecord(record);
}

int VersionSet::NumLevelFiles(int level) const {
  assert(level >= 0);
  assert(level < config::kNumLevels);
  return static_cast<int>(current_->level_files_[level].size());
}

const char* VersionSet::LevelSummary(LevelSummaryStorage* scratch) const {
  static_assert(config::kNumLevels == 7, "the format lists seven levels");
  std::snprintf(scratch->buffer, sizeof(scratch->buffer),
                "files[ %d %d %d %d %d %d %d ]",
                int(current_->level_files_[0].size()),
                int(current_->level_files_[1].size()),
                int(current_->level_files_[2].size()),
                int(current_->level_files_[3].size()),
                int(current_->level_files_[4].size()),
                int(current_->level_files_[5].size()),
                int(current_->level_files_[6].size()));
  return scratch->buffer;
}

uint64_t VersionSet::ApproximateOffsetOf(Version* v, const InternalKey& ikey) {
  uint64_t result = 0;
  for (int level = 0; level < config::kNumLevels; level++) {
    const std::vector<FileMetaData*>& files = v->level_files_[level];
    for (size_t i = 0; i < files.size(); i++) {
      if (icmp_.Compare(files[i]->largest, ikey) <= 0) {
        // The whole file is before ikey.
        result += files[i]->file_size;
      } else if (icmp_.Compare(files[i]->smallest, ikey) > 0) {
        // The whole file is after ikey, and so are the rest of a sorted
        // level.
        if (level > 0) {
          break;
        }
      } else {
        // ikey falls inside the file. A table that cannot be opened
        // counts for nothing.
        Table* tableptr;
        Iterator* iter =
            table_cache_->NewIterator(ReadOptions(), files[i]->file_number,
                                      files[i]->file_size, &tableptr);
        if (tableptr != nullptr) {
          result += tableptr->ApproximateOffsetOf(ikey.Encode());
        }
        delete iter;
      }
    }
  }
  return result;
}

void VersionSet::AddLiveFiles(std::set<uint64_t>* live) {
  for (Version* v = dummy_versions_.next_; v != &dummy_versions_;
       v = v->next_) {
    for (int level = 0; level < config::kNumLevels; level++) {
      const std::vector<FileMetaData*>& files = v->level_files_[level];
      for (size_t i = 0; i < files.size(); i++) {
        live->insert(files[i]->file_number);
      }
    }
  }
}

int64_t VersionSet::NumLevelBytes(int level) const {
  assert(level >= 0);
  assert(level < config::kNumLevels);
  return TotalFileSize(current_->level_files_[level]);
}

int64_t VersionSet::MaxNextLevelOverlappingBytes() {
  int64_t result = 0;
  std::vector<FileMetaData*> overlaps;
  for (int level = 1; level < config::kNumLevels - 1; level++) {
    for (size_t i = 0; i < current_->level_files_[level].size(); i++) {
      const FileMetaData* f = current_->level_files_[level][i];
      current_->GetOverlappingInputs(level + 1, &f->smallest, &f->largest,
                                     &overlaps);
      const int64_t sum = TotalFileSize(overlaps);
      if (sum > result) {
        result = sum;
      }
    }
  }
  return result;
}

// Stores the smallest and largest keys of the non-empty list inputs.
void VersionSet::GetRange(const std::vector<FileMetaData*>& inputs,
                          InternalKey* smallest, InternalKey* largest) {
  assert(!inputs.empty());
  smallest->Clear();
  largest->Clear();
  for (size_t i = 0; i < inputs.size(); i++) {
    FileMetaData* f = inputs[i];
    if (i == 0) {
      *smallest = f->smallest;
      *largest = f->largest;
    } else {
      if (icmp_.Compare(f->smallest, *smallest) < 0) {
        *smallest = f->smallest;
      }
      if (icmp_.Compare(f->largest, *largest) > 0) {
        *largest = f->largest;
      }
    }
  }
}

void VersionSet::GetRange2(const std::vector<FileMetaData*>& inputs1,
                           const std::vector<FileMetaData*>& inputs2,
                           InternalKey* smallest, InternalKey* largest) {
  std::vector<FileMetaData*> all = inputs1;
  all.insert(all.end(), inputs2.begin(), inputs2.end());
  GetRange(all, smallest, largest);
}

Iterator* VersionSet::MakeInputIterator(Compaction* c) {
  ReadOptions options;
  options.verify_block_checksums = options_->strict_checks;
  options.cache_filled_blocks = false;

  // Level-0 files overlap each other, so each gets its own iterator; a
  // deeper level is one concatenating iterator.
  const size_t space = (c->level() == 0 ? c->inputs_[0].size() + 1 : 2);
  // Out of memory, whatever was made so far is freed.
  std::vector<Iterator*> list;
  try {
    list.reserve(space);  // no push_back below can throw and lose one
    for (int which = 0; which < 2; which++) {
      if (!c->inputs_[which].empty()) {
        if (c->level() + which == 0) {
          const std::vector<FileMetaData*>& files = c->inputs_[which];
          for (size_t i = 0; i < files.size(); i++) {
            list.push_back(table_cache_->NewIterator(
                options, files[i]->file_number, files[i]->file_size));
          }
        } else {
          std::unique_ptr<Iterator> file_list(
              new Version::LevelFileNumIterator(icmp_, &c->inputs_[which]));
          list.push_back(NewTwoLevelIterator(file_list.get(), &OpenFileIterator,
                                             table_cache_, options));
          file_list.release();  // the two-level iterator's now
        }
      }
    }
    assert(list.size() <= space);
    return NewMergingIterator(&icmp_, list.data(),
                              static_cast<int>(list.size()));
  } catch (...) {
    for (Iterator* it : list) delete it;
    throw;
  }
}

std::vector<std::string> VersionSet::RangeSplitKeys(const Compaction* c,
                                                    int max_ranges,
                                                    uint64_t min_range_bytes) {
  std::vector<std::string> keys;
  uint64_t total = 0;
  for (int which = 0; which < 2; which++) {
    for (const FileMetaData* f : c->inputs_[which]) total += f->file_size;
  }
  uint64_t ranges = static_cast<uint64_t>(max_ranges < 1 ? 1 : max_ranges);
  if (min_range_bytes > 0) ranges = std::min(ranges, total / min_range_bytes);
  if (ranges < 2) return keys;

  // Candidates: the ends of the output level's files taking part and of
  // the files below them. Level-0 files usually span the whole range and
  // end nowhere useful.
  const Comparator* ucmp = icmp_.user_comparator();
  std::vector<Slice> candidates;
  for (const FileMetaData* f : c->inputs_[1]) {
    candidates.push_back(f->largest.user_key());
  }
  for (const FileMetaData* f : c->grandparent_files_) {
    candidates.push_back(f->largest.user_key());
  }
  std::sort(candidates.begin(), candidates.end(),
            [ucmp](const Slice& a, const Slice& b) {
              return ucmp->Compare(a, b) < 0;
            });

  // The input bytes up to and including every entry of user_key: whole
  // files before it, and the table's own estimate for a file it falls in.
  auto bytes_through = [&](const Slice& user_key) {
    const InternalKey after(user_key, 0, kTypeDeletion);
    uint64_t bytes = 0;
    for (int which = 0; which < 2; which++) {
      for (const FileMetaData* f : c->inputs_[which]) {
        if (icmp_.Compare(f->largest, after) <= 0) {
          bytes += f->file_size;
        } else if (icmp_.Compare(f->smallest, after) <= 0) {
          Table* table = nullptr;
          Iterator* iter = table_cache_->NewIterator(
              ReadOptions(), f->file_number, f->file_size, &table);
          if (table != nullptr) {
            bytes += table->ApproximateOffsetOf(after.Encode());
          }
          delete iter;
        }
      }
    }
    return bytes;
  };

  // Candidates that leave input bytes on both sides, each once.
  std::vector<std::pair<Slice, uint64_t>> usable;
  for (const Slice& candidate : candidates) {
    if (!usable.empty() && ucmp->Compare(candidate, usable.back().first) == 0) {
      continue;
    }
    const uint64_t through = bytes_through(candidate);
    if (through == 0) continue;
    if (through >= total) break;
    usable.emplace_back(candidate, through);
  }
  // The j-th split key is the candidate after the previous one closest to
  // j / ranges of the input bytes.
  size_t next = 0;
  for (uint64_t j = 1; j < ranges && next < usable.size(); j++) {
    const uint64_t wanted = total / ranges * j;
    size_t best = next;
    auto distance = [wanted](uint64_t through) {
      return through > wanted ? through - wanted : wanted - through;
    };
    for (size_t i = next + 1; i < usable.size(); i++) {
      if (distance(usable[i].second) < distance(usable[best].second)) best = i;
    }
    keys.push_back(usable[best].first.ToString());
    next = best + 1;
  }
  return keys;
}

// A level far over its size (as level 1 is after a merge of many level-0
// files) would take one merge per file to shrink, each rewriting the files
// it overlaps below and each installed on its own, while level 0 fills
// behind them. Such a level gives the files after the first to the same
// merge, as many as its excess and the merge's size limit allow. A first
// file that overlaps nothing below stays alone: it is moved, not merged.
void VersionSet::AddFilesOverSize(int level,
                                  const std::vector<FileMetaData*>& files,
                                  size_t first, Compaction* c) {
  const int64_t excess =
      TotalFileSize(files) - static_cast<int64_t>(MaxBytesForLevel(level));
  const int64_t file_target =
      static_cast<int64_t>(options_->table_file_size_target);
  int64_t taken = files[first]->file_size;
  if (excess <= taken + file_target) return;
  std::vector<FileMetaData*> below;
  current_->GetOverlappingInputs(level + 1, &files[first]->smallest,
                                 &files[first]->largest, &below);
  if (below.empty()) return;
  const int64_t limit = ExpandedCompactionByteSizeLimit(options_);
  for (size_t i = first + 1; i < files.size() && taken < excess; i++) {
    below.clear();
    current_->GetOverlappingInputs(level + 1, &files[first]->smallest,
                                   &files[i]->largest, &below);
    const int64_t inputs = taken + static_cast<int64_t>(files[i]->file_size) +
                           TotalFileSize(below);
    if (inputs > limit) break;
    c->inputs_[0].push_back(files[i]);
    taken += files[i]->file_size;
  }
}

Compaction* VersionSet::PickCompaction() {
  Compaction* c;
  int level;

  // Size compactions take precedence over seek compactions.
  const bool size_compaction = (current_->size_compaction_score_ >= 1);
  const bool seek_compaction = (current_->seek_compaction_file_ != nullptr);
  if (size_compaction) {
    level = current_->size_compaction_level_;
    assert(level >= 0);
    assert(level + 1 < config::kNumLevels);
    c = new Compaction(options_, level);

    // Start after the key where the last compaction of this level ended.
    const std::vector<FileMetaData*>& files = current_->level_files_[level];
    size_t first = files.size();
    for (size_t i = 0; i < files.size(); i++) {
      FileMetaData* f = files[i];
      if (compaction_pointer_keys_[level].empty() ||
          icmp_.Compare(f->largest.Encode(), compaction_pointer_keys_[level]) >
              0) {
        first = i;
        break;
      }
    }
    if (first == files.size() && !files.empty()) {
      // Wrap around to the beginning of the key space.
      first = 0;
    }
    if (first < files.size()) {
      c->inputs_[0].push_back(files[first]);
      if (level > 0) AddFilesOverSize(level, files, first, c);
    }
  } else if (seek_compaction) {
    level = current_->seek_compaction_level_;
    c = new Compaction(options_, level);
    c->inputs_[0].push_back(current_->seek_compaction_file_);
  } else {
    return nullptr;
  }

  c->base_version_ = current_;
  c->base_version_->Ref();

  // Level-0 files may overlap each other: take every one that overlaps.
  if (level == 0) {
    InternalKey smallest, largest;
    GetRange(c->inputs_[0], &smallest, &largest);
    current_->GetOverlappingInputs(0, &smallest, &largest, &c->inputs_[0]);
    assert(!c->inputs_[0].empty());
  }

  SetupOtherInputs(c);

  return c;
}

bool FindLargestKey(const InternalKeyComparator& icmp,
                    const std::vector<FileMetaData*>& files,
                    InternalKey* largest_key) {
  if (files.empty()) {
    return false;
  }
  *largest_key = files[0]->largest;
  for (size_t i = 1; i < files.size(); ++i) {
    FileMetaData* f = files[i];
    if (icmp.Compare(f->largest, *largest_key) > 0) {
      *largest_key = f->largest;
    }
  }
  return true;
}

FileMetaData* FindSmallestBoundaryFile(
    const InternalKeyComparator& icmp,
    const std::vector<FileMetaData*>& level_files,
    const InternalKey& largest_key) {
  const Comparator* user_cmp = icmp.user_comparator();
  FileMetaData* smallest_boundary_file = nullptr;
  for (size_t i = 0; i < level_files.size(); ++i) {
    FileMetaData* f = level_files[i];
    if (icmp.Compare(f->smallest, largest_key) > 0 &&
        user_cmp->Compare(f->smallest.user_key(), largest_key.user_key()) ==
            0) {
      if (smallest_boundary_file == nullptr ||
          icmp.Compare(f->smallest, smallest_boundary_file->smallest) < 0) {
        smallest_boundary_file = f;
      }
    }
  }
  return smallest_boundary_file;
}

void AddBoundaryInputs(const InternalKeyComparator& icmp,
                       const std::vector<FileMetaData*>& level_files,
                       std::vector<FileMetaData*>* compaction_files) {
  InternalKey largest_key;

  if (!FindLargestKey(icmp, *compaction_files, &largest_key)) {
    return;
  }

  while (true) {
    FileMetaData* smallest_boundary_file =
        FindSmallestBoundaryFile(icmp, level_files, largest_key);
    if (smallest_boundary_file == nullptr) {
      break;
    }
    // The file continues the user key of the largest key: take it too.
    compaction_files->push_back(smallest_boundary_file);
    largest_key = smallest_boundary_file->largest;
  }
}

void VersionSet::SetupOtherInputs(Compaction* c) {
  const int level = c->level();
  InternalKey smallest, largest;

  AddBoundaryInputs(icmp_, current_->level_files_[level], &c->inputs_[0]);
  GetRange(c->inputs_[0], &smallest, &largest);

  current_->GetOverlappingInputs(level + 1, &smallest, &largest,
                                 &c->inputs_[1]);
  // The level below obeys the boundary rule as well. Were a file that
  // continues the last user key of the chosen ones left out, the merge
  // could drop a deletion of that key (nothing deeper holds it) while the
  // older entries in the left-out file stayed visible.
  AddBoundaryInputs(icmp_, current_->level_files_[level + 1], &c->inputs_[1]);

  InternalKey all_start, all_limit;
  GetRange2(c->inputs_[0], c->inputs_[1], &all_start, &all_limit);

  // Take more level-L files if that pulls in no further level-L+1 file.
  if (!c->inputs_[1].empty()) {
    std::vector<FileMetaData*> expanded0;
    current_->GetOverlappingInputs(level, &all_start, &all_limit, &expanded0);
    AddBoundaryInputs(icmp_, current_->level_files_[level], &expanded0);
    const int64_t inputs0_size = TotalFileSize(c->inputs_[0]);
    const int64_t inputs1_size = TotalFileSize(c->inputs_[1]);
    const int64_t expanded0_size = TotalFileSize(expanded0);
    if (expanded0.size() > c->inputs_[0].size() &&
        inputs1_size + expanded0_size <
            ExpandedCompactionByteSizeLimit(options_)) {
      InternalKey new_start, new_limit;
      GetRange(expanded0, &new_start, &new_limit);
      std::vector<FileMetaData*> expanded1;
      current_->GetOverlappingInputs(level + 1, &new_start, &new_limit,
                                     &expanded1);
      AddBoundaryInputs(icmp_, current_->level_files_[level + 1], &expanded1);
      if (expanded1.size() == c->inputs_[1].size()) {
        Log(options_->info_log,
            "Expanding@%d %d+%d (%lld+%lld bytes) to %d+%d (%lld+%lld bytes)\n",
            level, int(c->inputs_[0].size()), int(c->inputs_[1].size()),
            static_cast<long long>(inputs0_size),
            static_cast<long long>(inputs1_size), int(expanded0.size()),
            int(expanded1.size()), static_cast<long long>(expanded0_size),
            static_cast<long long>(inputs1_size));
        smallest = new_start;
        largest = new_limit;
        c->inputs_[0] = expanded0;
        c->inputs_[1] = expanded1;
        GetRange2(c->inputs_[0], c->inputs_[1], &all_start, &all_limit);
      }
    }
  }

  // The files of the grandparent level that the outputs will overlap.
  if (level + 2 < config::kNumLevels) {
    current_->GetOverlappingInputs(level + 2, &all_start, &all_limit,
                                   &c->grandparent_files_);
  }

  // The next compaction of this level starts after this one's range. The
  // pointer moves now, so that a failed compaction is not retried at once
  // on the same files, and is persisted with the compaction's edit.
  compaction_pointer_keys_[level] = largest.Encode().ToString();
  c->edit_.SetCompactionPointer(level, largest);
}

Compaction* VersionSet::CompactRange(int level, const InternalKey* begin,
                                     const InternalKey* end) {
  std::vector<FileMetaData*> inputs;
  current_->GetOverlappingInputs(level, begin, end, &inputs);
  if (inputs.empty()) {
    return nullptr;
  }

  // Above level 0, avoid compacting too much in one go. Level 0 is never
  // cut: its files overlap, and leaving out a newer one would let an older
  // value win.
  if (level > 0) {
    const uint64_t limit = options_->table_file_size_target;
    uint64_t total = 0;
    for (size_t i = 0; i < inputs.size(); i++) {
      const uint64_t s = inputs[i]->file_size;
      total += s;
      if (total >= limit) {
        inputs.resize(i + 1);
        break;
      }
    }
  }

  Compaction* c = new Compaction(options_, level);
  c->base_version_ = current_;
  c->base_version_->Ref();
  c->inputs_[0] = inputs;
  SetupOtherInputs(c);
  return c;
}

Compaction::Compaction(const Options* options, int level)
    : level_(level),
      max_output_file_size_(options->table_file_size_target),
      base_version_(nullptr) {}

Compaction::~Compaction() {
  if (base_version_ != nullptr) {
    base_version_->Unref();
  }
}

bool Compaction::IsTrivialMove() const {
  const VersionSet* vset = base_version_->vset_;
  // Moving a file that overlaps many grandparent bytes would make a later
  // merge of it very expensive.
  return (num_input_files(0) == 1 && num_input_files(1) == 0 &&
          TotalFileSize(grandparent_files_) <=
              MaxGrandParentOverlapBytes(vset->options_));
}

void Compaction::AddInputDeletions(VersionEdit* edit) {
  for (int which = 0; which < 2; which++) {
    for (size_t i = 0; i < inputs_[which].size(); i++) {
      edit->AddDeletedFile(level_ + which, inputs_[which][i]->file_number);
    }
  }
}

bool Compaction::IsBaseLevelForKey(const Slice& user_key,
                                   Cursor* cursor) const {
  // The cursors only move forward: keys are asked in increasing order.
  const Comparator* user_cmp = base_version_->vset_->icmp_.user_comparator();
  for (int lvl = level_ + 2; lvl < config::kNumLevels; lvl++) {
    const std::vector<FileMetaData*>& files = base_version_->level_files_[lvl];
    size_t& index = cursor->level_index[lvl];
    while (index < files.size()) {
      FileMetaData* f = files[index];
      if (user_cmp->Compare(user_key, f->largest.user_key()) <= 0) {
        // The key is at or before this file's end.
        if (user_cmp->Compare(user_key, f->smallest.user_key()) >= 0) {
          return false;  // The key falls in this file's range.
        }
        break;
      }
      index++;
    }
  }
  return true;
}

bool Compaction::ShouldStopBefore(const Slice& internal_key,
                                  Cursor* cursor) const {
  const VersionSet* vset = base_version_->vset_;
  const InternalKeyComparator* icmp = &vset->icmp_;
  while (cursor->grandparent_index < grandparent_files_.size() &&
         icmp->Compare(internal_key,
                       grandparent_files_[cursor->grandparent_index]
                           ->largest.Encode()) > 0) {
    if (cursor->has_seen_key) {
      cursor->grandparent_overlap_bytes +=
          grandparent_files_[cursor->grandparent_index]->file_size;
    }
    cursor->grandparent_index++;
  }
  cursor->has_seen_key = true;

  if (cursor->grandparent_overlap_bytes >
      MaxGrandParentOverlapBytes(vset->options_)) {
    // Too much overlap for the current output; start a new one.
    cursor->grandparent_overlap_bytes = 0;
    return true;
  } else {
    return false;
  }
}

void Compaction::ReleaseInputs() {
  if (base_version_ != nullptr) {
    base_version_->Unref();
    base_version_ = nullptr;
  }
}

}  // namespace orvane

#include "table/block.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>
#include <vector>

#include "orvane/comparator.h"
#include "table/format.h"
#include "util/coding.h"

namespace orvane {

uint32_t Block::NumRestarts() const {
  assert(size_ >= sizeof(uint32_t));
  return DecodeFixed32(data_ + size_ - sizeof(uint32_t));
}

Block::Block(const BlockContents& contents, bool checksum_verified)
    : data_(contents.data.data()),
      size_(contents.data.size()),
      restart_offset_(0),
      owned_(contents.heap_allocated),
      checksum_verified_(checksum_verified) {
  // Offsets inside a block are 32-bit, so a larger block cannot be valid.
  if (size_ < sizeof(uint32_t) || size_ > UINT32_MAX) {
    size_ = 0;
  } else {
    const size_t max_restarts_allowed = (size_ - sizeof(uint32_t)) / 4;
    if (NumRestarts() > max_restarts_allowed) {
      size_ = 0;
    } else {
      restart_offset_ = static_cast<uint32_t>(
          size_ - (1 + static_cast<size_t>(NumRestarts())) * sizeof(uint32_t));
    }
  }
}

Block::~Block() {
  if (owned_) delete[] data_;
}

namespace {

// Decodes the header of the entry at p; entries end at limit. Returns the
// start of the key delta, or null when the entry does not fit before limit.
inline const char* DecodeEntry(const char* p, const char* limit,
                               uint32_t* shared, uint32_t* non_shared,
                               uint32_t* value_length) {
  if (p >= limit || limit - p < 3) return nullptr;
  *shared = static_cast<unsigned char>(p[0]);
  *non_shared = static_cast<unsigned char>(p[1]);
  *value_length = static_cast<unsigned char>(p[2]);
  if ((*shared | *non_shared | *value_length) < 128) {
    p += 3;
  } else {
    if ((p = GetVarint32Ptr(p, limit, shared)) == nullptr) return nullptr;
    if ((p = GetVarint32Ptr(p, limit, non_shared)) == nullptr) return nullptr;
    if ((p = GetVarint32Ptr(p, limit, value_length)) == nullptr) {
      return nullptr;
    }
  }
  // 64-bit sum: two 32-bit lengths must not wrap past the check.
  if (static_cast<uint64_t>(*non_shared) + *value_length >
      static_cast<uint64_t>(limit - p)) {
    return nullptr;
  }
  return p;
}

// The key an iterator is at, rebuilt from the shared prefix and the delta
// of each entry. Keys up to kInline bytes (all usual internal keys) need no
// heap allocation.
class KeyBuffer {
 public:
  KeyBuffer() : data_(inline_), size_(0), capacity_(kInline) {}
  KeyBuffer(const KeyBuffer&) = delete;
  KeyBuffer& operator=(const KeyBuffer&) = delete;
  ~KeyBuffer() {
    if (data_ != inline_) delete[] data_;
  }

  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  Slice slice() const { return Slice(data_, size_); }

  // Keeps the first shared bytes (shared <= size()) and appends n bytes.
  void Splice(size_t shared, const char* p, size_t n) {
    assert(shared <= size_);
    const size_t needed = shared + n;
    if (needed > capacity_) {
      size_t capacity = capacity_ * 2;
      if (capacity < needed) capacity = needed;
      char* bigger = new char[capacity];
      std::memcpy(bigger, data_, shared);
      if (data_ != inline_) delete[] data_;
      data_ = bigger;
      capacity_ = capacity;
    }
    std::memcpy(data_ + shared, p, n);
    size_ = needed;
  }

 private:
  static constexpr size_t kInline = 64;
  char* data_;
  size_t size_;
  size_t capacity_;
  char inline_[kInline];
};

}  // namespace

class Block::Iter : public Iterator {
 public:
  Iter(const Comparator* comparator, const char* data, uint32_t restarts,
       uint32_t num_restarts)
      : comparator_(comparator),
        data_(data),
        restarts_(restarts),
        num_restarts_(num_restarts),
        current_(restarts_),
        restart_index_(num_restarts_) {
    assert(num_restarts_ > 0);
  }

  bool Valid() const override { return current_ < restarts_; }
  Status status() const override { return status_; }
  Slice key() const override {
    assert(Valid());
    return key_.slice();
  }
  Slice value() const override {
    assert(Valid());
    return value_;
  }

  void Next() override {
    assert(Valid());
    ClearBackEntries();
    ParseNextKey();
  }

  void Prev() override {
    assert(Valid());
    if (!back_entries_.empty()) {
      // The entries before this one in its restart interval were decoded
      // by an earlier step back.
      const BackEntry& e = back_entries_.back();
      current_ = e.offset;
      key_.Splice(0, back_keys_.data() + e.key_offset, e.key_size);
      value_ = e.value;
      back_keys_.resize(e.key_offset);
      back_entries_.pop_back();
      return;
    }
    // Back up to a restart point strictly before the current entry.
    const uint32_t original = current_;
    while (GetRestartPoint(restart_index_) >= original) {
      if (restart_index_ == 0) {
        // The current entry is the first one.
        current_ = restarts_;
        restart_index_ = num_restarts_;
        return;
      }
      restart_index_--;
    }
    if (!SeekToRestartPoint(restart_index_)) return;
    // Walk forward to the entry just before the original one, keeping the
    // entries passed so that the next steps back need not decode again.
    while (ParseNextKey() && NextEntryOffset() < original) {
      const Slice k = key_.slice();
      back_entries_.push_back(BackEntry{
          current_, static_cast<uint32_t>(back_keys_.size()),
          static_cast<uint32_t>(k.size()), value_});
      back_keys_.append(k.data(), k.size());
    }
    if (!Valid()) ClearBackEntries();
  }

  void Seek(const Slice& target) override {
    ClearBackEntries();
    uint32_t left = 0;
    uint32_t right = num_restarts_ - 1;
    while (left < right) {
      const uint32_t mid =
          static_cast<uint32_t>((static_cast<uint64_t>(left) + right + 1) / 2);
      const uint32_t region_offset = GetRestartPoint(mid);
      if (region_offset >= restarts_) {
        CorruptionError();
        return;
      }
      uint32_t shared, non_shared, value_length;
      const char* key_ptr =
          DecodeEntry(data_ + region_offset, data_ + restarts_, &shared,
                      &non_shared, &value_length);
      if (key_ptr == nullptr || shared != 0) {
        CorruptionError();
        return;
      }
      const Slice mid_key(key_ptr, non_shared);
      if (comparator_->Compare(mid_key, target) < 0) {
        left = mid;
      } else {
        right = mid - 1;
      }
    }
    if (!SeekToRestartPoint(left)) return;
    while (true) {
      if (!ParseNextKey()) return;
      if (comparator_->Compare(key_.slice(), target) >= 0) return;
    }
  }

  void SeekToFirst() override {
    ClearBackEntries();
    if (!SeekToRestartPoint(0)) return;
    ParseNextKey();
  }

  void SeekToLast() override {
    ClearBackEntries();
    if (!SeekToRestartPoint(num_restarts_ - 1)) return;
    while (ParseNextKey() && NextEntryOffset() < restarts_) {
    }
  }

 private:
  // An entry decoded while stepping back: its offset, its key (in
  // back_keys_) and its value.
  struct BackEntry {
    uint32_t offset;
    uint32_t key_offset;
    uint32_t key_size;
    Slice value;
  };

  void ClearBackEntries() {
    back_entries_.clear();
    back_keys_.clear();
  }

  uint32_t NextEntryOffset() const {
    return static_cast<uint32_t>((value_.data() + value_.size()) - data_);
  }

  uint32_t GetRestartPoint(uint32_t index) const {
    assert(index < num_restarts_);
    return DecodeFixed32(data_ + restarts_ + index * sizeof(uint32_t));
  }

  // Positions before the entry of restart point index, so that the next
  // parse reads it. A restart point outside the entries is corruption, not
  // an end of the block: treating it as the end would silently drop the
  // remaining entries.
  bool SeekToRestartPoint(uint32_t index) {
    const uint32_t offset = GetRestartPoint(index);
    if (offset >= restarts_ && !(offset == 0 && restarts_ == 0)) {
      CorruptionError();
      return false;
    }
    key_.clear();
    restart_index_ = index;
    value_ = Slice(data_ + offset, 0);
    return true;
  }

  void CorruptionError() {
    ClearBackEntries();
    current_ = restarts_;
    restart_index_ = num_restarts_;
    status_ = Status::Corruption("bad entry in block");
    key_.clear();
    value_ = Slice();
  }

  bool ParseNextKey() {
    current_ = NextEntryOffset();
    const char* p = data_ + current_;
    const char* limit = data_ + restarts_;
    if (p >= limit) {
      current_ = restarts_;
      restart_index_ = num_restarts_;
      return false;
    }
    uint32_t shared, non_shared, value_length;
    p = DecodeEntry(p, limit, &shared, &non_shared, &value_length);
    if (p == nullptr || key_.size() < shared) {
      CorruptionError();
      return false;
    }
    key_.Splice(shared, p, non_shared);
    value_ = Slice(p + non_shared, value_length);
    while (restart_index_ + 1 < num_restarts_ &&
           GetRestartPoint(restart_index_ + 1) < current_) {
      ++restart_index_;
    }
    return true;
  }

  const Comparator* const comparator_;
  const char* const data_;
  const uint32_t restarts_;
  const uint32_t num_restarts_;
  uint32_t current_;
  uint32_t restart_index_;
  KeyBuffer key_;
  Slice value_;
  Status status_;
  // Entries of the current restart interval before the current one, in
  // order; filled by Prev, emptied by every other move.
  std::vector<BackEntry> back_entries_;
  std::string back_keys_;
};

Iterator* Block::NewIterator(const Comparator* comparator) {
  if (size_ < sizeof(uint32_t)) {
    return NewErrorIterator(Status::Corruption("bad block contents"));
  }
  const uint32_t num_restarts = NumRestarts();
  if (num_restarts == 0) {
    return NewEmptyIterator();
  }
  return new Iter(comparator, data_, restart_offset_, num_restarts);
}

Status Block::Find(const Comparator* comparator, const Slice& target,
                   void* arg,
                   void (*handle)(void*, const Slice&, const Slice&)) {
  if (size_ < sizeof(uint32_t)) {
    return Status::Corruption("bad block contents");
  }
  const uint32_t num_restarts = NumRestarts();
  if (num_restarts == 0) {
    return Status::OK();
  }
  Iter iter(comparator, data_, restart_offset_, num_restarts);
  iter.Seek(target);
  if (iter.Valid()) {
    (*handle)(arg, iter.key(), iter.value());
  }
  return iter.status();
}

}  // namespace orvane

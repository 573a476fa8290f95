#include "db/db_iter.h"

#include <string>

#include "db/db_impl.h"
#include "db/dbformat.h"
#include "orvane/comparator.h"
#include "orvane/iterator.h"
#include "util/random.h"

namespace orvane {

namespace {

// A held value whose buffer is this much larger than needed is released.
const size_t kHeldValueSlack = 1048576;

// Walks the internal iterator and yields, per user key, the newest entry
// visible at read_sequence_, skipping keys whose newest visible entry is a
// deletion.
//
// Forward (kForward): iter_ sits on the entry that yields the current key
// and value. Reverse (kReverse): iter_ sits before every entry of the
// current user key, whose key and value are copied into held_key_ and
// held_value_.
class DBIter : public Iterator {
 public:
  enum Direction { kForward, kReverse };

  DBIter(DBImpl* db, const Comparator* cmp, Iterator* iter, SequenceNumber s,
         uint32_t seed)
      : db_(db),
        user_comparator_(cmp),
        iter_(iter),
        read_sequence_(s),
        direction_(kForward),
        valid_(false),
        sample_rng_(seed),
        bytes_until_sample_(RandomGap()) {}

  DBIter(const DBIter&) = delete;
  DBIter& operator=(const DBIter&) = delete;

  ~DBIter() override { delete iter_; }

  bool Valid() const override { return valid_; }

  Slice key() const override {
    assert(valid_);
    return (direction_ == kForward) ? ExtractUserKey(iter_->key())
                                    : Slice(held_key_);
  }

  Slice value() const override {
    assert(valid_);
    return (direction_ == kForward) ? iter_->value() : Slice(held_value_);
  }

  Status status() const override {
    if (status_.ok()) return iter_->status();
    return status_;
  }

  void Next() override;
  void Prev() override;
  void Seek(const Slice& target) override;
  void SeekToFirst() override;
  void SeekToLast() override;

 private:
  uint64_t RandomGap() {
    return sample_rng_.Uniform(2 * config::kReadSamplePeriod);
  }

  // Counts the current entry towards read sampling and parses its key.
  // False (with status_ set) when the key does not parse.
  bool ExamineEntry(ParsedInternalKey* ikey);
  void AdvanceToVisible(bool skipping, std::string* skip);
  void RetreatToVisible();

  void ClearHeldValue() {
    if (held_value_.capacity() > kHeldValueSlack) {
      std::string empty;
      held_value_.swap(empty);
    } else {
      held_value_.clear();
    }
  }

  void RecordCorruption() {
    status_ = Status::Corruption("corrupted internal key in DBIter");
  }

  DBImpl* const db_;
  const Comparator* const user_comparator_;
  Iterator* const iter_;
  SequenceNumber const read_sequence_;

  Status status_;
  std::string held_key_;
  std::string held_value_;
  Direction direction_;
  bool valid_;

  Random sample_rng_;
  uint64_t bytes_until_sample_;
};

bool DBIter::ExamineEntry(ParsedInternalKey* ikey) {
  Slice k = iter_->key();
  const uint64_t n = k.size() + iter_->value().size();
  while (bytes_until_sample_ < n) {
    bytes_until_sample_ += RandomGap();
    db_->RecordReadSample(k);
  }
  bytes_until_sample_ -= n;

  if (!ParseInternalKey(k, ikey)) {
    RecordCorruption();
    return false;
  }
  return true;
}

void DBIter::Next() {
  assert(valid_);

  if (direction_ == kReverse) {
    direction_ = kForward;
    // iter_ is before every entry of the current key (held_key_), or
    // exhausted when the current key is the first one.
    if (!iter_->Valid()) {
      iter_->SeekToFirst();
    } else {
      iter_->Next();
    }
    if (!iter_->Valid()) {
      valid_ = false;
      held_key_.clear();
      return;
    }
    // held_key_ still names the key to skip.
  } else {
    held_key_.assign(ExtractUserKey(iter_->key()).data(),
                     ExtractUserKey(iter_->key()).size());
    iter_->Next();
    if (!iter_->Valid()) {
      valid_ = false;
      held_key_.clear();
      return;
    }
  }

  AdvanceToVisible(true, &held_key_);
}

void DBIter::AdvanceToVisible(bool skipping, std::string* skip) {
  assert(iter_->Valid());
  assert(direction_ == kForward);
  do {
    ParsedInternalKey ikey;
    if (ExamineEntry(&ikey) && ikey.sequence <= read_sequence_) {
      switch (ikey.type) {
        case kTypeDeletion:
          // Every older entry of this user key is hidden.
          skip->assign(ikey.user_key.data(), ikey.user_key.size());
          skipping = true;
          break;
        case kTypeValue:
          if (skipping &&
              user_comparator_->Compare(ikey.user_key, *skip) <= 0) {
            // Hidden by a newer entry of the same key.
          } else {
            valid_ = true;
            held_key_.clear();
            return;
          }
          break;
      }
    }
    iter_->Next();
  } while (iter_->Valid());
  held_key_.clear();
  valid_ = false;
}

void DBIter::Prev() {
  assert(valid_);

  if (direction_ == kForward) {
    // Step back to the last entry of a user key before the current one.
    assert(iter_->Valid());
    held_key_.assign(ExtractUserKey(iter_->key()).data(),
                     ExtractUserKey(iter_->key()).size());
    while (true) {
      iter_->Prev();
      if (!iter_->Valid()) {
        valid_ = false;
        held_key_.clear();
        ClearHeldValue();
        return;
      }
      Slice k = iter_->key();
      if (k.size() < 8) {
        // Too short to hold a user key: record it and pass over it.
        RecordCorruption();
        continue;
      }
      if (user_comparator_->Compare(ExtractUserKey(k), held_key_) < 0) {
        break;
      }
    }
    direction_ = kReverse;
  }

  RetreatToVisible();
}

void DBIter::RetreatToVisible() {
  assert(direction_ == kReverse);

  ValueType value_type = kTypeDeletion;
  while (iter_->Valid()) {
    ParsedInternalKey ikey;
    if (ExamineEntry(&ikey) && ikey.sequence <= read_sequence_) {
      if (value_type != kTypeDeletion &&
          user_comparator_->Compare(ikey.user_key, held_key_) < 0) {
        // A value of the held key has been found and this entry belongs to
        // an earlier key: the held key and value are the answer.
        break;
      }
      value_type = ikey.type;
      if (value_type == kTypeDeletion) {
        held_key_.clear();
        ClearHeldValue();
      } else {
        Slice raw_value = iter_->value();
        if (held_value_.capacity() > raw_value.size() + kHeldValueSlack) {
          std::string empty;
          held_value_.swap(empty);
        }
        held_key_.assign(ikey.user_key.data(), ikey.user_key.size());
        held_value_.assign(raw_value.data(), raw_value.size());
      }
    }
    iter_->Prev();
  }

  if (value_type == kTypeDeletion) {
    // Ran off the start of the data.
    valid_ = false;
    held_key_.clear();
    ClearHeldValue();
    direction_ = kForward;
  } else {
    valid_ = true;
  }
}

void DBIter::Seek(const Slice& target) {
  direction_ = kForward;
  ClearHeldValue();
  held_key_.clear();
  AppendInternalKey(&held_key_,
                    ParsedInternalKey(target, read_sequence_,
                                      kValueTypeForSeek));
  iter_->Seek(held_key_);
  if (iter_->Valid()) {
    AdvanceToVisible(false, &held_key_);
  } else {
    valid_ = false;
  }
}

void DBIter::SeekToFirst() {
  direction_ = kForward;
  ClearHeldValue();
  iter_->SeekToFirst();
  if (iter_->Valid()) {
    AdvanceToVisible(false, &held_key_);
  } else {
    valid_ = false;
  }
}

void DBIter::SeekToLast() {
  direction_ = kReverse;
  ClearHeldValue();
  iter_->SeekToLast();
  RetreatToVisible();
}

}  // namespace

Iterator* NewDBIterator(DBImpl* db, const Comparator* user_key_comparator,
                        Iterator* internal_iter, SequenceNumber sequence,
                        uint32_t seed) {
  return new DBIter(db, user_key_comparator, internal_iter, sequence, seed);
}

}  // namespace orvane

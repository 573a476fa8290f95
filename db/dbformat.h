// Internal keys: a user key followed by an 8-byte tag, (sequence << 8) | type.
//
// The memtable, table files, the manifest's key ranges and every iterator
// below the user-facing database iterator order entries by internal key:
// user key ascending, then sequence descending, then type descending.
// A key shorter than 8 bytes can only come from damaged data; the helpers
// here never read outside it (they treat it as a user key with tag 0), and
// decoders of stored data reject it as corruption.

#ifndef ORVANE_DB_DBFORMAT_H_
#define ORVANE_DB_DBFORMAT_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "orvane/comparator.h"
#include "orvane/filter_policy.h"
#include "orvane/slice.h"
#include "util/coding.h"

namespace orvane {

namespace config {
static const int kNumLevels = 7;
// Level 0's compaction score is its file count divided by this.
static const int kLevel0CompactionTrigger = 4;
// At this many level-0 files each write is delayed once by 1 ms.
static const int kLevel0SlowdownTrigger = 16;
// At this many level-0 files writers wait for compaction.
static const int kLevel0StopTrigger = 64;
// Highest level a flushed memtable may be placed in.
static const int kMaxMemtableOutputLevel = 2;
// Mean bytes read by the database iterator between two read samples.
static const int kReadSamplePeriod = 1048576;
}  // namespace config

class InternalKey;

// One byte. The fixed underlying type keeps every byte value representable:
// a damaged key may carry any type, which ParseInternalKey reports.
enum ValueType : uint8_t { kTypeDeletion = 0x0, kTypeValue = 0x1 };

// The highest type: a seek key with it positions before every entry of the
// same user key whose sequence is at or below the seek key's.
static const ValueType kValueTypeForSeek = kTypeValue;

typedef uint64_t SequenceNumber;

// The low 56 bits hold the sequence; the tag's last byte holds the type.
static const SequenceNumber kMaxSequenceNumber = ((0x1ull << 56) - 1);

struct ParsedInternalKey {
  Slice user_key;
  SequenceNumber sequence;
  ValueType type;

  ParsedInternalKey() {}  // Fields left uninitialised for speed.
  ParsedInternalKey(const Slice& u, const SequenceNumber& seq, ValueType t)
      : user_key(u), sequence(seq), type(t) {}
  std::string DebugString() const;
};

// Length of the encoding of key.
inline size_t InternalKeyEncodingLength(const ParsedInternalKey& key) {
  return key.user_key.size() + 8;
}

uint64_t PackSequenceAndType(uint64_t seq, ValueType t);

// Appends the encoding of key to *result.
void AppendInternalKey(std::string* result, const ParsedInternalKey& key);

// Fills *result from internal_key. False when the key is shorter than 8
// bytes or its type is unknown (the fields are filled either way when the
// key is long enough).
bool ParseInternalKey(const Slice& internal_key, ParsedInternalKey* result);

// The user key of an internal key; a key shorter than 8 bytes (damaged data)
// is returned whole.
inline Slice ExtractUserKey(const Slice& internal_key) {
  if (internal_key.size() < 8) return internal_key;
  return Slice(internal_key.data(), internal_key.size() - 8);
}

// The tag of an internal key; 0 for a key shorter than 8 bytes.
inline uint64_t ExtractTag(const Slice& internal_key) {
  if (internal_key.size() < 8) return 0;
  return DecodeFixed64(internal_key.data() + internal_key.size() - 8);
}

// memcmp's result sign over n bytes at a and b, decided inline eight bytes
// at a time: keys are short, and calling memcmp costs more than comparing.
inline int CompareBytes(const char* a, const char* b, size_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      // Loaded in memory order already.
#else
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
#endif
      return x < y ? -1 : +1;
    }
  }
  for (; n > 0; a++, b++, n--) {
    if (*a != *b) {
      return static_cast<uint8_t>(*a) < static_cast<uint8_t>(*b) ? -1 : +1;
    }
  }
  return 0;
}

// Orders internal keys by the user comparator, then by descending tag.
class InternalKeyComparator : public Comparator {
 public:
  explicit InternalKeyComparator(const Comparator* c)
      : user_comparator_(c), bytewise_(c == BytewiseComparator()) {}
  const char* Name() const override;
  int Compare(const Slice& a, const Slice& b) const override;
  void FindShortestSeparator(std::string* start,
                             const Slice& limit) const override;
  void FindShortSuccessor(std::string* key) const override;

  const Comparator* user_comparator() const { return user_comparator_; }

  int Compare(const InternalKey& a, const InternalKey& b) const;

  // The same order as Compare, with the common case (bytewise user keys,
  // both keys holding a tag) decided inline, without a virtual call.
  int CompareInline(const Slice& a, const Slice& b) const {
    if (bytewise_ && a.size() >= 8 && b.size() >= 8) {
      const size_t a_user = a.size() - 8;
      const size_t b_user = b.size() - 8;
      const size_t common = a_user < b_user ? a_user : b_user;
      int r = CompareBytes(a.data(), b.data(), common);
      if (r == 0) {
        if (a_user != b_user) return a_user < b_user ? -1 : +1;
        const uint64_t a_tag = DecodeFixed64(a.data() + a_user);
        const uint64_t b_tag = DecodeFixed64(b.data() + b_user);
        r = a_tag > b_tag ? -1 : (a_tag < b_tag ? +1 : 0);
      }
      return r;
    }
    return CompareGeneral(a, b);
  }

 private:
  // Compare for every other case: a user comparator of the caller's, or a
  // key too short to hold a tag. Out of line, so that the common case
  // above needs no stack frame.
  int CompareGeneral(const Slice& a, const Slice& b) const;

  const Comparator* user_comparator_;
  // The user order is the bytewise one: compare user keys directly, the
  // same order without a virtual call.
  bool bytewise_;
};

// Lets a filter policy over user keys be used with internal keys.
class InternalFilterPolicy : public FilterPolicy {
 public:
  explicit InternalFilterPolicy(const FilterPolicy* p) : user_policy_(p) {}
  const char* Name() const override;
  // Overwrites keys[0, n - 1] in place with their user keys.
  void CreateFilter(const Slice* keys, int n, std::string* dst) const override;
  bool KeyMayMatch(const Slice& key, const Slice& filter) const override;

  const FilterPolicy* user_policy() const { return user_policy_; }

 private:
  const FilterPolicy* const user_policy_;
};

// An owned internal key. Kept as a string so that callers never compare
// user keys by mistake.
class InternalKey {
 private:
  std::string rep_;

 public:
  InternalKey() {}  // Leave rep_ as empty to indicate it is invalid
  InternalKey(const Slice& user_key, SequenceNumber s, ValueType t) {
    AppendInternalKey(&rep_, ParsedInternalKey(user_key, s, t));
  }

  // Copies s; true when it is not empty (no other validation).
  bool DecodeFrom(const Slice& s) {
    rep_.assign(s.data(), s.size());
    return !rep_.empty();
  }

  Slice Encode() const {
    assert(!rep_.empty());
    return rep_;
  }

  Slice user_key() const { return ExtractUserKey(rep_); }

  void SetFrom(const ParsedInternalKey& p) {
    rep_.clear();
    AppendInternalKey(&rep_, p);
  }

  void Clear() { rep_.clear(); }

  std::string DebugString() const;
};

inline int InternalKeyComparator::Compare(const InternalKey& a,
                                          const InternalKey& b) const {
  return Compare(a.Encode(), b.Encode());
}

inline bool ParseInternalKey(const Slice& internal_key,
                             ParsedInternalKey* result) {
  const size_t n = internal_key.size();
  if (n < 8) return false;
  uint64_t num = DecodeFixed64(internal_key.data() + n - 8);
  uint8_t c = num & 0xff;
  result->sequence = num >> 8;
  result->type = static_cast<ValueType>(c);
  result->user_key = Slice(internal_key.data(), n - 8);
  return (c <= static_cast<uint8_t>(kTypeValue));
}

// The key of one point lookup, built where it is used and never copied:
// its pointers may point into its own inline buffer.
class LookupKey {
 public:
  // sequence must not exceed kMaxSequenceNumber.
  LookupKey(const Slice& user_key, SequenceNumber sequence);

  LookupKey(const LookupKey&) = delete;
  LookupKey& operator=(const LookupKey&) = delete;

  ~LookupKey();

  // The length-prefixed internal key (the memtable's entry prefix).
  Slice memtable_key() const { return Slice(start_, end_ - start_); }

  Slice internal_key() const { return Slice(kstart_, end_ - kstart_); }

  Slice user_key() const { return Slice(kstart_, end_ - kstart_ - 8); }

 private:
  // start_  -> varint32 of user key length + 8
  // kstart_ -> user key bytes, then the 8-byte tag
  // end_    -> one past the tag
  const char* start_;
  const char* kstart_;
  const char* end_;
  char space_[200];  // Avoids allocation for short keys.
};

inline LookupKey::~LookupKey() {
  if (start_ != space_) delete[] start_;
}

}  // namespace orvane

#endif  // ORVANE_DB_DBFORMAT_H_

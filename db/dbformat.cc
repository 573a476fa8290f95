/*
 * Builds, orders and prints internal keys, so that versions of one user key sit together with the
 * newest first. Sequence and type are packed into one integer, which lets a single tag comparison
 * settle both. The comparator and filter policy strip the tag before handing keys to the
 * user-supplied objects they wrap, and the comparator puts a tag back on any shortened key. A
 * lookup builds its key with the same packing, so it can be compared directly with stored entries.
 */
#include "db/dbformat.h"

#include <cassert>
#include <cstdio>
#include <sstream>

#include "util/coding.h"
#include "util/logging.h"

namespace orvane {

// The type fills the low byte: sequence 5 with type 1 gives 5 * 256 + 1 = 1281. A sequence above
// 56 bits would lose its top bits in the shift.
uint64_t PackSequenceAndType(uint64_t seq, ValueType t) {
  assert(seq <= kMaxSequenceNumber);
  assert(t <= kValueTypeForSeek);
  return (seq << 8) | t;
}

void AppendInternalKey(std::string* result, const ParsedInternalKey& key) {
  result->append(key.user_key.data(), key.user_key.size());
  PutFixed64(result, PackSequenceAndType(key.sequence, key.type));
}

std::string ParsedInternalKey::DebugString() const {
  std::ostringstream ss;
  ss << '\'' << EscapeString(user_key.ToString()) << "' @ " << sequence
     << " : " << static_cast<int>(type);
  return ss.str();
}

std::string InternalKey::DebugString() const {
  ParsedInternalKey parsed;
  if (ParseInternalKey(rep_, &parsed)) {
    return parsed.DebugString();
  }
  std::ostringstream ss;
  // Parsing fails on a short key or unknown type, so the raw bytes are printed whole, tag
  // included.
  ss << "(bad)" << EscapeString(rep_);
  return ss.str();
}

const char* InternalKeyComparator::Name() const {
  return "orvane.InternalKeyComparator";
}

int InternalKeyComparator::Compare(const Slice& akey, const Slice& bkey) const {
  return CompareInline(akey, bkey);
}

int InternalKeyComparator::CompareGeneral(const Slice& akey,
                                          const Slice& bkey) const {
  int r = bytewise_
              ? ExtractUserKey(akey).compare(ExtractUserKey(bkey))
              : user_comparator_->Compare(ExtractUserKey(akey),
                                          ExtractUserKey(bkey));
  if (r == 0) {
    const uint64_t anum = ExtractTag(akey);
    const uint64_t bnum = ExtractTag(bkey);
    // The larger tag sorts first, so for equal user keys sequence 9 comes before sequence 7.
    if (anum > bnum) {
      r = -1;
    } else if (anum < bnum) {
      r = +1;
    }
  }
  return r;
}

void InternalKeyComparator::FindShortestSeparator(std::string* start,
                                                  const Slice& limit) const {
  Slice user_start = ExtractUserKey(*start);
  Slice user_limit = ExtractUserKey(limit);
  std::string tmp(user_start.data(), user_start.size());
  user_comparator_->FindShortestSeparator(&tmp, user_limit);
  // If "abcdefg" is shortened to "abd", both tests pass and the new key is used; otherwise *start
  // keeps its original bytes and tag.
  if (tmp.size() < user_start.size() &&
      user_comparator_->Compare(user_start, tmp) < 0) {
    // The user key became physically shorter but logically larger: tag it
    // with the earliest possible tag so it sorts before every real entry of
    // that user key.
    PutFixed64(&tmp,
               PackSequenceAndType(kMaxSequenceNumber, kValueTypeForSeek));
    assert(this->Compare(*start, tmp) < 0);
    assert(this->Compare(tmp, limit) < 0);
    start->swap(tmp);
  }
}

void InternalKeyComparator::FindShortSuccessor(std::string* key) const {
  Slice user_key = ExtractUserKey(*key);
  std::string tmp(user_key.data(), user_key.size());
  user_comparator_->FindShortSuccessor(&tmp);
  if (tmp.size() < user_key.size() &&
      user_comparator_->Compare(user_key, tmp) < 0) {
    PutFixed64(&tmp,
               PackSequenceAndType(kMaxSequenceNumber, kValueTypeForSeek));
    assert(this->Compare(*key, tmp) < 0);
    key->swap(tmp);
  }
}

const char* InternalFilterPolicy::Name() const { return user_policy_->Name(); }

void InternalFilterPolicy::CreateFilter(const Slice* keys, int n,
                                        std::string* dst) const {
  // The caller's array is rewritten in place to hold the user keys.
  Slice* mkey = const_cast<Slice*>(keys);
  for (int i = 0; i < n; i++) {
    mkey[i] = ExtractUserKey(keys[i]);
  }
  // keys and mkey are the same array, so the user policy sees the stripped keys.
  user_policy_->CreateFilter(keys, n, dst);
}

bool InternalFilterPolicy::KeyMayMatch(const Slice& key, const Slice& f) const {
  return user_policy_->KeyMayMatch(ExtractUserKey(key), f);
}

LookupKey::LookupKey(const Slice& user_key, SequenceNumber s) {
  size_t usize = user_key.size();
  // At most 5 bytes of varint32 plus the 8-byte tag; user keys up to 187 bytes fit in space_.
  size_t needed = usize + 13;  // A conservative estimate.
  char* dst;
  if (needed <= sizeof(space_)) {
    dst = space_;
  } else {
    dst = new char[needed];
  }
  // The destructor compares start_ with space_ to decide whether to free the buffer.
  start_ = dst;
  // The prefix counts the tag too: a 3-byte user key stores 11.
  dst = EncodeVarint32(dst, static_cast<uint32_t>(usize + 8));
  kstart_ = dst;
  std::memcpy(dst, user_key.data(), usize);
  dst += usize;
  EncodeFixed64(dst, PackSequenceAndType(s, kValueTypeForSeek));
  dst += 8;
  end_ = dst;
}

}  // namespace orvane

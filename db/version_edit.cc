/*
 * Converts an edit to the bytes of one manifest record and back, and renders it as text. A record
 * is a plain run of fields, each a varint32 tag and then a payload whose layout depends on the tag
 * alone. EncodeTo writes the scalars whose flag is set and then one field per list element;
 * DecodeFrom clears the edit and fills the same members from fields in whatever order they come. A
 * change to a payload therefore has to be made in both.
 */
#include "db/version_edit.h"

#include "util/coding.h"
#include "util/logging.h"

namespace orvane {

// Tags of the fields of a manifest record. Tag 8 is not assigned.
enum Tag {
  // The numbers are stored in manifests, so another value for a tag would make existing records
  // decode as a different field or not at all.
  kTagComparatorName = 1,
  kTagLogNumber = 2,
  kTagNextFileNumber = 3,
  kTagLastSequenceNumber = 4,
  kTagCompactionPointer = 5,
  kTagDeletedFile = 6,
  kTagNewFile = 7,
  kTagPreviousLogNumber = 9
};

// The constructor relies on this for the first values of the scalars, which have no initializers,
// so a new scalar has to be reset here too.
void VersionEdit::Clear() {
  comparator_name_.clear();
  log_number_ = 0;
  previous_log_number_ = 0;
  last_sequence_ = 0;
  next_file_number_ = 0;
  has_comparator_name_ = false;
  has_log_number_ = false;
  has_previous_log_number_ = false;
  has_next_file_number_ = false;
  has_last_sequence_ = false;
  deleted_files_.clear();
  new_files_.clear();
}

// Appends to dst and keeps what it already holds. A log number of 7 becomes the bytes 2, 7; file
// 12 deleted from level 1 becomes 6, 1, 12.
void VersionEdit::EncodeTo(std::string* dst) const {
  if (has_comparator_name_) {
    PutVarint32(dst, kTagComparatorName);
    PutLengthPrefixedSlice(dst, comparator_name_);
  }
  if (has_log_number_) {
    PutVarint32(dst, kTagLogNumber);
    PutVarint64(dst, log_number_);
  }
  if (has_previous_log_number_) {
    PutVarint32(dst, kTagPreviousLogNumber);
    PutVarint64(dst, previous_log_number_);
  }
  if (has_next_file_number_) {
    PutVarint32(dst, kTagNextFileNumber);
    PutVarint64(dst, next_file_number_);
  }
  if (has_last_sequence_) {
    PutVarint32(dst, kTagLastSequenceNumber);
    PutVarint64(dst, last_sequence_);
  }

  // Written in the order they were set, because when a level occurs twice the version set's
  // builder lets the later pointer win.
  for (const auto& pointer : compaction_pointers_) {
    PutVarint32(dst, kTagCompactionPointer);
    PutVarint32(dst, static_cast<uint32_t>(pointer.first));
    PutLengthPrefixedSlice(dst, pointer.second.Encode());
  }

  for (const auto& deleted : deleted_files_) {
    PutVarint32(dst, kTagDeletedFile);
    PutVarint32(dst, static_cast<uint32_t>(deleted.first));
    PutVarint64(dst, deleted.second);
  }

  for (const auto& entry : new_files_) {
    // Only the number, size and key bounds are stored. The reference count and seek budget are set
    // afresh when the builder applies the edit.
    const FileMetaData& f = entry.second;
    PutVarint32(dst, kTagNewFile);
    PutVarint32(dst, static_cast<uint32_t>(entry.first));
    PutVarint64(dst, f.file_number);
    PutVarint64(dst, f.file_size);
    PutLengthPrefixedSlice(dst, f.smallest.Encode());
    PutLengthPrefixedSlice(dst, f.largest.Encode());
  }
}

namespace {

// A stored internal key: the user key and its 8-byte tag. Shorter keys can
// only come from damage and would be misread as user keys.
bool GetInternalKey(Slice* input, InternalKey* dst) {
  Slice str;
  if (GetLengthPrefixedSlice(input, &str) && str.size() >= 8) {
    return dst->DecodeFrom(str);
  }
  return false;
}

// The bound is checked while the value is still unsigned, so 0xffffffff is refused instead of
// turning into level -1. The builder indexes its arrays with the result and does not check it
// again.
bool GetLevel(Slice* input, int* level) {
  uint32_t v;
  if (GetVarint32(input, &v) && v < static_cast<uint32_t>(config::kNumLevels)) {
    *level = static_cast<int>(v);
    return true;
  }
  return false;
}

}  // namespace

// On failure the fields read before the bad one stay in the edit, so the status has to be checked
// before they are used.
Status VersionEdit::DecodeFrom(const Slice& src,
                               const Comparator* user_comparator) {
  Clear();
  const InternalKeyComparator icmp(user_comparator);
  Slice input = src;
  const char* msg = nullptr;
  uint32_t tag;

  // Temporary storage for parsing.
  int level;
  uint64_t number;
  FileMetaData f;
  Slice str;
  InternalKey key;

  // Ends on the first error, on exhausted input, or on a tag that cannot be read; the check after
  // the loop tells the last two apart.
  while (msg == nullptr && GetVarint32(&input, &tag)) {
    switch (tag) {
      case kTagComparatorName:
        if (GetLengthPrefixedSlice(&input, &str)) {
          comparator_name_ = str.ToString();
          has_comparator_name_ = true;
        } else {
          msg = "comparator name";
        }
        break;

      case kTagLogNumber:
        if (GetVarint64(&input, &log_number_)) {
          has_log_number_ = true;
        } else {
          msg = "log number";
        }
        break;

      case kTagPreviousLogNumber:
        if (GetVarint64(&input, &previous_log_number_)) {
          has_previous_log_number_ = true;
        } else {
          msg = "previous log number";
        }
        break;

      case kTagNextFileNumber:
        if (GetVarint64(&input, &next_file_number_)) {
          has_next_file_number_ = true;
        } else {
          msg = "next file number";
        }
        break;

      case kTagLastSequenceNumber:
        if (GetVarint64(&input, &last_sequence_)) {
          has_last_sequence_ = true;
        } else {
          msg = "last sequence number";
        }
        break;

      case kTagCompactionPointer:
        if (GetLevel(&input, &level) && GetInternalKey(&input, &key)) {
          compaction_pointers_.push_back(std::make_pair(level, key));
        } else {
          msg = "compaction pointer";
        }
        break;

      case kTagDeletedFile:
        if (GetLevel(&input, &level) && GetVarint64(&input, &number)) {
          deleted_files_.insert(std::make_pair(level, number));
        } else {
          msg = "deleted file";
        }
        break;

      case kTagNewFile:
        // The reads must follow the order in which EncodeTo writes. The comparison comes last so
        // that it sees two whole keys; equal keys pass, as in a file with a single entry.
        if (GetLevel(&input, &level) && GetVarint64(&input, &f.file_number) &&
            GetVarint64(&input, &f.file_size) &&
            GetInternalKey(&input, &f.smallest) &&
            GetInternalKey(&input, &f.largest) &&
            icmp.Compare(f.smallest, f.largest) <= 0) {
          new_files_.push_back(std::make_pair(level, f));
        } else {
          msg = "new-file entry";
        }
        break;

      // The length of an unknown payload cannot be told, so decoding cannot skip the field and go
      // on.
      default:
        msg = "unknown tag";
        break;
    }
  }

  // Bytes left over here did not form a tag, as with a lone 0x80, whose high bit promises another
  // byte.
  if (msg == nullptr && !input.empty()) {
    msg = "invalid tag";
  }

  Status result;
  if (msg != nullptr) {
    result = Status::Corruption("VersionEdit", msg);
  }
  return result;
}

// Prints the members in the order EncodeTo writes them. The tests compare this text literally.
std::string VersionEdit::DebugString() const {
  std::string r;
  r.append("VersionEdit {");
  if (has_comparator_name_) {
    r.append("\n  Comparator: ");
    r.append(comparator_name_);
  }
  if (has_log_number_) {
    r.append("\n  LogNumber: ");
    AppendNumberTo(&r, log_number_);
  }
  if (has_previous_log_number_) {
    r.append("\n  PrevLogNumber: ");
    AppendNumberTo(&r, previous_log_number_);
  }
  if (has_next_file_number_) {
    r.append("\n  NextFile: ");
    AppendNumberTo(&r, next_file_number_);
  }
  if (has_last_sequence_) {
    r.append("\n  LastSeq: ");
    AppendNumberTo(&r, last_sequence_);
  }
  for (const auto& pointer : compaction_pointers_) {
    r.append("\n  CompactPointer: ");
    AppendNumberTo(&r, static_cast<uint64_t>(pointer.first));
    r.append(" ");
    r.append(pointer.second.DebugString());
  }
  for (const auto& deleted : deleted_files_) {
    r.append("\n  DeleteFile: ");
    AppendNumberTo(&r, static_cast<uint64_t>(deleted.first));
    r.append(" ");
    AppendNumberTo(&r, deleted.second);
  }
  for (const auto& entry : new_files_) {
    const FileMetaData& f = entry.second;
    r.append("\n  AddFile: ");
    AppendNumberTo(&r, static_cast<uint64_t>(entry.first));
    r.append(" ");
    AppendNumberTo(&r, f.file_number);
    r.append(" ");
    AppendNumberTo(&r, f.file_size);
    r.append(" ");
    r.append(f.smallest.DebugString());
    r.append(" .. ");
    r.append(f.largest.DebugString());
  }
  r.append("\n}\n");
  return r;
}

}  // namespace orvane

#include "db/log_reader.h"

#include <algorithm>
#include <cstdio>

#include "orvane/env.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace orvane {
namespace log {

Reader::Reporter::~Reporter() = default;

Reader::Reader(SequentialFile* file, Reporter* reporter, bool checksum,
               uint64_t initial_offset)
    : file_(file),
      reporter_(reporter),
      checksum_(checksum),
      backing_store_(new char[kBlockSize]),
      buffer_(),
      eof_(false),
      last_record_offset_(0),
      end_of_buffer_offset_(0),
      initial_offset_(initial_offset),
      resyncing_(initial_offset > 0),
      unknown_type_(0),
      deferred_(false),
      deferred_bytes_(0),
      deferred_reason_(nullptr),
      eof_after_data_(false) {}

Reader::~Reader() { delete[] backing_store_; }

bool Reader::SkipToInitialBlock() {
  const size_t offset_in_block = initial_offset_ % kBlockSize;
  uint64_t block_start_location = initial_offset_ - offset_in_block;

  // An initial offset inside a block's trailer starts at the next block.
  if (offset_in_block > kBlockSize - 6) {
    block_start_location += kBlockSize;
  }

  end_of_buffer_offset_ = block_start_location;

  if (block_start_location > 0) {
    Status skip_status = file_->Skip(block_start_location);
    if (!skip_status.ok()) {
      // Reported even though the skipped bytes lie before initial_offset_:
      // otherwise a failing skip would look like an empty file.
      if (reporter_ != nullptr) {
        reporter_->Corruption(static_cast<size_t>(block_start_location),
                              skip_status);
      }
      return false;
    }
  }
  return true;
}

bool Reader::ReadRecord(Slice* record, std::string* scratch) {
  if (last_record_offset_ < initial_offset_) {
    if (!SkipToInitialBlock()) {
      return false;
    }
  }

  scratch->clear();
  record->clear();
  bool in_fragmented_record = false;
  // Offset of the logical record being assembled.
  uint64_t prospective_record_offset = 0;

  Slice fragment;
  while (true) {
    const unsigned int record_type = ReadPhysicalRecord(&fragment);

    // ReadPhysicalRecord may have only an empty trailer remaining in its
    // buffer; compute the offset before it.
    const uint64_t physical_record_offset =
        end_of_buffer_offset_ - buffer_.size() - kHeaderSize - fragment.size();

    if (record_type == kZeroFill || record_type == kTorn) {
      // Possibly the end of what a crashed writer left: report only once
      // something follows.
      uint64_t dropped = in_fragmented_record ? scratch->size() : 0;
      const char* reason = "error in middle of record";
      if (record_type == kTorn) {
        dropped += fragment.size();
        reason = "checksum mismatch";
      }
      if (record_type == kTorn || in_fragmented_record) {
        DeferCorruption(dropped, reason);
      }
      in_fragmented_record = false;
      scratch->clear();
      continue;
    }
    if (record_type == kEof && !eof_after_data_) {
      deferred_ = false;  // Only zeros followed the damage.
    } else {
      ReportDeferred();
    }

    if (resyncing_) {
      if (record_type == kMiddleType) {
        continue;
      } else if (record_type == kLastType) {
        resyncing_ = false;
        continue;
      } else {
        resyncing_ = false;
      }
    }

    switch (record_type) {
      case kFullType:
        if (in_fragmented_record && !scratch->empty()) {
          ReportCorruption(scratch->size(), "partial record without end(1)");
        }
        prospective_record_offset = physical_record_offset;
        scratch->clear();
        *record = fragment;
        last_record_offset_ = prospective_record_offset;
        return true;

      case kFirstType:
        if (in_fragmented_record && !scratch->empty()) {
          ReportCorruption(scratch->size(), "partial record without end(2)");
        }
        prospective_record_offset = physical_record_offset;
        scratch->assign(fragment.data(), fragment.size());
        in_fragmented_record = true;
        break;

      case kMiddleType:
        if (!in_fragmented_record) {
          ReportCorruption(fragment.size(),
                           "missing start of fragmented record(1)");
        } else {
          scratch->append(fragment.data(), fragment.size());
        }
        break;

      case kLastType:
        if (!in_fragmented_record) {
          ReportCorruption(fragment.size(),
                           "missing start of fragmented record(2)");
        } else {
          scratch->append(fragment.data(), fragment.size());
          *record = Slice(*scratch);
          last_record_offset_ = prospective_record_offset;
          return true;
        }
        break;

      case kEof:
        if (in_fragmented_record) {
          // The writer died while writing the rest of this record; it is
          // not reported.
          scratch->clear();
        }
        return false;

      case kBadRecord:
        if (in_fragmented_record) {
          ReportCorruption(scratch->size(), "error in middle of record");
          in_fragmented_record = false;
          scratch->clear();
        }
        break;

      default: {
        // kZeroType with a length, or a stored byte above kMaxRecordType.
        const unsigned int stored_type =
            (record_type == kUnknownType) ? unknown_type_ : record_type;
        char buf[40];
        std::snprintf(buf, sizeof(buf), "unknown record type %u", stored_type);
        ReportCorruption(
            (fragment.size() + (in_fragmented_record ? scratch->size() : 0)),
            buf);
        in_fragmented_record = false;
        scratch->clear();
        break;
      }
    }
  }
  return false;
}

uint64_t Reader::LastRecordOffset() { return last_record_offset_; }

void Reader::ReportCorruption(uint64_t bytes, const char* reason) {
  ReportDrop(bytes, Status::Corruption(reason));
}

void Reader::DeferCorruption(uint64_t bytes, const char* reason) {
  ReportDeferred();
  // Whether it lies past the initial offset is decided now, while the
  // buffer still ends where the damage was found.
  if (reporter_ != nullptr &&
      end_of_buffer_offset_ - buffer_.size() - bytes >= initial_offset_) {
    deferred_ = true;
    deferred_bytes_ = bytes;
    deferred_reason_ = reason;
  }
}

void Reader::ReportDeferred() {
  if (deferred_) {
    deferred_ = false;
    reporter_->Corruption(static_cast<size_t>(deferred_bytes_),
                          Status::Corruption(deferred_reason_));
  }
}

void Reader::ReportDrop(uint64_t bytes, const Status& reason) {
  if (reporter_ != nullptr &&
      end_of_buffer_offset_ - buffer_.size() - bytes >= initial_offset_) {
    reporter_->Corruption(static_cast<size_t>(bytes), reason);
  }
}

unsigned int Reader::ReadPhysicalRecord(Slice* result) {
  while (true) {
    if (buffer_.size() < static_cast<size_t>(kHeaderSize)) {
      if (!eof_) {
        // The last read was a full block: this is a trailer to skip.
        buffer_.clear();
        Status status = file_->Read(kBlockSize, &buffer_, backing_store_);
        end_of_buffer_offset_ += buffer_.size();
        if (!status.ok()) {
          buffer_.clear();
          ReportDrop(kBlockSize, status);
          eof_ = true;
          eof_after_data_ = true;
          return kEof;
        } else if (buffer_.size() < static_cast<size_t>(kBlockSize)) {
          eof_ = true;
        }
        continue;
      } else {
        // A header cut off by the end of the file means the writer died in
        // the middle of it; not reported.
        eof_after_data_ = std::any_of(buffer_.data(),
                                      buffer_.data() + buffer_.size(),
                                      [](char c) { return c != 0; });
        buffer_.clear();
        return kEof;
      }
    }

    // Parse the header.
    const char* header = buffer_.data();
    const uint32_t a = static_cast<uint32_t>(header[4]) & 0xff;
    const uint32_t b = static_cast<uint32_t>(header[5]) & 0xff;
    const unsigned int type = static_cast<unsigned char>(header[6]);
    const uint32_t length = a | (b << 8);
    if (length > buffer_.size() - kHeaderSize) {
      const size_t drop_size = buffer_.size();
      buffer_.clear();
      if (!eof_) {
        ReportCorruption(drop_size, "bad record length");
        return kBadRecord;
      }
      // The end of the file cuts the record: the writer died while writing
      // it. Not reported.
      eof_after_data_ = true;
      return kEof;
    }

    if (type == kZeroType && length == 0) {
      // Zero-filled space (for example preallocated by the system) runs to
      // the end of the block and is skipped without a report. The checksum
      // bytes are not looked at: a writer may have died after storing them.
      // Anything else after a zeroed header is damage, and the records
      // dropped with it are reported.
      const size_t drop_size = buffer_.size();
      const bool zeros_follow =
          std::all_of(header + kHeaderSize, header + drop_size,
                      [](char c) { return c == 0; });
      buffer_.clear();
      if (zeros_follow) return kZeroFill;
      ReportCorruption(drop_size, "zero-filled space before a record");
      return kBadRecord;
    }

    // Check the crc.
    if (checksum_) {
      const uint32_t expected_crc = crc32c::Unmask(DecodeFixed32(header));
      const uint32_t actual_crc = crc32c::Value(header + 6, 1 + length);
      if (actual_crc != expected_crc) {
        // Drop the rest of the buffer: the length itself may be damaged, and
        // trusting it could land on a fragment that merely looks valid.
        const size_t drop_size = buffer_.size();
        const char* p = header + kHeaderSize + length - 1;
        const char* const end = buffer_.data() + buffer_.size();
        while (p < end && *p == 0) ++p;
        buffer_.clear();
        if (p == end) {
          // Its tail is zero-filled: perhaps a write cut short.
          *result = Slice(header, drop_size);
          return kTorn;
        }
        ReportCorruption(drop_size, "checksum mismatch");
        return kBadRecord;
      }
    }

    buffer_.remove_prefix(kHeaderSize + length);

    // Skip physical records that started before initial_offset_.
    if (end_of_buffer_offset_ - buffer_.size() - kHeaderSize - length <
        initial_offset_) {
      result->clear();
      return kBadRecord;
    }

    *result = Slice(header + kHeaderSize, length);
    if (type > static_cast<unsigned int>(kMaxRecordType)) {
      unknown_type_ = type;
      return kUnknownType;
    }
    return type;
  }
}

}  // namespace log
}  // namespace orvane

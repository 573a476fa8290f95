// Test helpers: a WritableFile that collects bytes in a string, and a
// RandomAccessFile over a string that counts reads and can imitate a
// memory-mapped file (results pointing into its own bytes) or a short read.

#ifndef ORVANE_TABLE_TESTUTIL_FILES_H_
#define ORVANE_TABLE_TESTUTIL_FILES_H_

#include <atomic>
#include <cstring>
#include <string>

#include "orvane/env.h"
#include "orvane/slice.h"
#include "orvane/status.h"

namespace orvane {
namespace test {

class StringSink : public WritableFile {
 public:
  // Appends fail with an IO error once fail_after_appends appends succeeded
  // (negative: never).
  explicit StringSink(int fail_after_appends = -1)
      : fail_after_appends_(fail_after_appends) {}

  Status Append(const Slice& data) override {
    if (fail_after_appends_ >= 0 && appends_ >= fail_after_appends_) {
      return Status::IOError("sink: append failed");
    }
    appends_++;
    contents_.append(data.data(), data.size());
    return Status::OK();
  }
  Status Close() override { return Status::OK(); }
  Status Flush() override { return Status::OK(); }
  Status Sync() override { return Status::OK(); }

  const std::string& contents() const { return contents_; }

 private:
  int fail_after_appends_;
  int appends_ = 0;
  std::string contents_;
};

class StringSource : public RandomAccessFile {
 public:
  explicit StringSource(std::string contents, bool mapped = false)
      : contents_(std::move(contents)), mapped_(mapped) {}

  Status Read(uint64_t offset, size_t n, Slice* result,
              char* scratch) const override {
    reads_++;
    if (offset > contents_.size()) {
      *result = Slice();
      return Status::IOError("source: read past end");
    }
    if (offset + n > contents_.size()) n = contents_.size() - offset;
    if (short_reads_) n = n / 2;
    if (mapped_) {
      *result = Slice(contents_.data() + offset, n);
    } else {
      memcpy(scratch, contents_.data() + offset, n);
      *result = Slice(scratch, n);
    }
    return Status::OK();
  }

  uint64_t Size() const { return contents_.size(); }
  int reads() const { return reads_; }
  void set_short_reads(bool b) { short_reads_ = b; }

 private:
  std::string contents_;
  bool mapped_;
  bool short_reads_ = false;
  mutable std::atomic<int> reads_{0};
};

}  // namespace test
}  // namespace orvane

#endif  // ORVANE_TABLE_TESTUTIL_FILES_H_

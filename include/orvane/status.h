// Status: the result of every fallible operation in the engine.
//
// An OK status is a null pointer and costs nothing to return or copy; a
// failure holds a code and a message in one heap array. Status values travel
// by value. The engine throws nothing of its own; running out of memory is
// the one failure that may arrive as an exception, std::bad_alloc, from
// iterators, write batches, tables, table builders, Env calls and the DB
// calls other than DB::Open, DB::Write (and Put, Delete), which turn it into
// a failed status, as DestroyDB and RepairDB do. A Status object is not
// changed after construction except by assignment, so const methods may be
// called from several threads at once.

#ifndef ORVANE_INCLUDE_STATUS_H_
#define ORVANE_INCLUDE_STATUS_H_

#include <algorithm>
#include <string>

#include "orvane/slice.h"

namespace orvane {

class Status {
 public:
  // The numeric values are fixed: the Java bridge maps them to exceptions.
  // The state stores the code in one byte; the fixed underlying type keeps
  // every byte value, not only the named ones, a valid Code.
  enum Code : int {
    kOk = 0,
    kNotFound = 1,
    kCorruption = 2,
    kNotSupported = 3,
    kInvalidArgument = 4,
    kIOError = 5
  };

  Status() noexcept : state_(nullptr) {}
  ~Status() { delete[] state_; }

  Status(const Status& rhs);
  Status& operator=(const Status& rhs);

  Status(Status&& rhs) noexcept : state_(rhs.state_) { rhs.state_ = nullptr; }
  Status& operator=(Status&& rhs) noexcept;

  // Builds a failure; code must not be kOk. The message is msg, followed by
  // ": " and msg2 when msg2 is not empty.
  Status(Code code, const Slice& msg, const Slice& msg2);

  static Status OK() { return Status(); }
  static Status NotFound(const Slice& msg, const Slice& msg2 = Slice()) {
    return Status(kNotFound, msg, msg2);
  }
  static Status Corruption(const Slice& msg, const Slice& msg2 = Slice()) {
    return Status(kCorruption, msg, msg2);
  }
  static Status NotSupported(const Slice& msg, const Slice& msg2 = Slice()) {
    return Status(kNotSupported, msg, msg2);
  }
  static Status InvalidArgument(const Slice& msg, const Slice& msg2 = Slice()) {
    return Status(kInvalidArgument, msg, msg2);
  }
  static Status IOError(const Slice& msg, const Slice& msg2 = Slice()) {
    return Status(kIOError, msg, msg2);
  }

  bool ok() const { return state_ == nullptr; }
  bool IsNotFound() const { return code() == kNotFound; }
  bool IsCorruption() const { return code() == kCorruption; }
  bool IsNotSupportedError() const { return code() == kNotSupported; }
  bool IsInvalidArgument() const { return code() == kInvalidArgument; }
  bool IsIOError() const { return code() == kIOError; }

  // The stored code; kOk for the OK status.
  Code code() const {
    return (state_ == nullptr)
               ? kOk
               : static_cast<Code>(static_cast<unsigned char>(state_[4]));
  }

  // The message without the code prefix; empty for OK.
  Slice message() const;

  // "OK", or the code's prefix followed by the message.
  std::string ToString() const;

 private:
  static const char* CopyState(const char* s);

  // null for OK; otherwise new char[5 + length]:
  //   [0..3] message length (uint32, little-endian)
  //   [4]    code
  //   [5..]  message
  const char* state_;
};

inline Status::Status(const Status& rhs) {
  state_ = (rhs.state_ == nullptr) ? nullptr : CopyState(rhs.state_);
}

inline Status& Status::operator=(const Status& rhs) {
  if (state_ != rhs.state_) {
    delete[] state_;
    state_ = (rhs.state_ == nullptr) ? nullptr : CopyState(rhs.state_);
  }
  return *this;
}

inline Status& Status::operator=(Status&& rhs) noexcept {
  std::swap(state_, rhs.state_);
  return *this;
}

}  // namespace orvane

#endif  // ORVANE_INCLUDE_STATUS_H_

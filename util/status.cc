/*
 * Builds, copies and prints the heap block behind an error Status. The block holds a 4-byte
 * message length in native byte order, one byte of code, then the message without a terminating
 * NUL; a null state_ stands for OK and needs no allocation.
 */
#include "orvane/status.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace orvane {

// The block's own length field gives the amount to copy; state must not be null.
const char* Status::CopyState(const char* state) {
  uint32_t size;
  std::memcpy(&size, state, sizeof(size));
  char* result = new char[size + 5];
  std::memcpy(result, state, size + 5);
  return result;
}

Status::Status(Code code, const Slice& msg, const Slice& msg2) {
  assert(code != kOk);
  const uint32_t len1 = static_cast<uint32_t>(msg.size());
  const uint32_t len2 = static_cast<uint32_t>(msg2.size());
  // A second message adds two bytes for ": ", so "bad" and "block" give 3 + 2 + 5 = 10.
  const uint32_t size = len1 + (len2 ? (2 + len2) : 0);
  char* result = new char[size + 5];
  std::memcpy(result, &size, sizeof(size));
  result[4] = static_cast<char>(code);
  std::memcpy(result + 5, msg.data(), len1);
  if (len2) {
    result[5 + len1] = ':';
    result[6 + len1] = ' ';
    std::memcpy(result + 7 + len1, msg2.data(), len2);
  }
  state_ = result;
}

Slice Status::message() const {
  if (state_ == nullptr) return Slice();
  uint32_t length;
  std::memcpy(&length, state_, sizeof(length));
  // The slice points into the block, so it is valid only while this state lives.
  return Slice(state_ + 5, length);
}

std::string Status::ToString() const {
  if (state_ == nullptr) {
    return "OK";
  }
  // Must outlive the switch, since type may point into it until the string is built.
  char tmp[30];
  const char* type;
  switch (code()) {
    case kOk:
      type = "OK";
      break;
    case kNotFound:
      type = "NotFound: ";
      break;
    case kCorruption:
      type = "Corruption: ";
      break;
    case kNotSupported:
      type = "Not implemented: ";
      break;
    case kInvalidArgument:
      type = "Invalid argument: ";
      break;
    case kIOError:
      type = "IO error: ";
      break;
    default:
      std::snprintf(tmp, sizeof(tmp), "Unknown code(%d): ",
                    static_cast<int>(code()));
      type = tmp;
      break;
  }
  std::string result(type);
  Slice msg = message();
  result.append(msg.data(), msg.size());
  return result;
}

}  // namespace orvane

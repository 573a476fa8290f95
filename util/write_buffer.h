// The append rule shared by the environments' writable files: data goes
// into a fixed buffer; when it does not fit, the buffer is written out, and
// the rest is buffered if it is smaller than the buffer, else written
// directly. Not thread-safe: it works on one file's buffer.

#ifndef ORVANE_UTIL_WRITE_BUFFER_H_
#define ORVANE_UTIL_WRITE_BUFFER_H_

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "orvane/slice.h"
#include "orvane/status.h"

namespace orvane {

// buf holds capacity bytes of which *pos are used. flush_buffer() writes
// out and empties the buffer; write_unbuffered(data, n) writes n bytes past
// it. Both return a Status.
template <typename FlushBuffer, typename WriteUnbuffered>
Status BufferedAppend(const Slice& data, char* buf, size_t capacity,
                      size_t* pos, FlushBuffer flush_buffer,
                      WriteUnbuffered write_unbuffered) {
  size_t write_size = data.size();
  const char* write_data = data.data();

  // As much as fits goes into the buffer; nothing reaches the system yet.
  const size_t copy_size = std::min(write_size, capacity - *pos);
  std::memcpy(buf + *pos, write_data, copy_size);
  write_data += copy_size;
  write_size -= copy_size;
  *pos += copy_size;
  if (write_size == 0) {
    return Status::OK();
  }

  // The buffer is full: write it out, then buffer a small remainder or
  // write a large one directly.
  Status status = flush_buffer();
  if (!status.ok()) {
    return status;
  }
  if (write_size < capacity) {
    std::memcpy(buf, write_data, write_size);
    *pos = write_size;
    return Status::OK();
  }
  return write_unbuffered(write_data, write_size);
}

}  // namespace orvane

#endif  // ORVANE_UTIL_WRITE_BUFFER_H_

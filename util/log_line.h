// The info-log line that every platform's logger writes:
//
//   YYYY/MM/DD-HH:MM:SS.mmm000 <thread id> <message>\n
//
// local time with millisecond precision (the six-digit fraction always ends
// in 000), the thread identifier cut to 32 characters, and a newline unless
// the message ends with one. Each line goes to the stream in one fwrite
// (under the stream's own lock) followed by fflush, so several threads may
// write lines to one stream at once.

#ifndef ORVANE_UTIL_LOG_LINE_H_
#define ORVANE_UTIL_LOG_LINE_H_

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace orvane {

// The local time of a line, as the platform's clock gives it.
struct LogLineTime {
  int year;         // e.g. 2026
  int month;        // 1..12
  int day;          // 1..31
  int hour;
  int minute;
  int second;
  int millisecond;  // 0..999
};

// Longest thread identifier text written into a line.
constexpr size_t kMaxLogThreadIdSize = 32;

inline void WriteLogLine(std::FILE* fp, const LogLineTime& time,
                         std::string thread_id, const char* format,
                         std::va_list arguments) {
  if (thread_id.size() > kMaxLogThreadIdSize) {
    thread_id.resize(kMaxLogThreadIdSize);
  }

  // Most lines fit in the stack buffer; a longer one is formatted a second
  // time into a heap buffer of exactly the size it needs.
  constexpr int kStackBufferSize = 512;
  static_assert(28 + static_cast<int>(kMaxLogThreadIdSize) < kStackBufferSize,
                "the header must fit into the stack buffer");
  char stack_buffer[kStackBufferSize];
  int dynamic_buffer_size = 0;
  for (int iteration = 0; iteration < 2; ++iteration) {
    const int buffer_size =
        (iteration == 0) ? kStackBufferSize : dynamic_buffer_size;
    char* const buffer =
        (iteration == 0) ? stack_buffer : new char[dynamic_buffer_size];

    int buffer_offset = std::snprintf(
        buffer, buffer_size, "%04d/%02d/%02d-%02d:%02d:%02d.%06d %s ",
        time.year, time.month, time.day, time.hour, time.minute, time.second,
        time.millisecond * 1000, thread_id.c_str());
    assert(buffer_offset <= 28 + static_cast<int>(kMaxLogThreadIdSize));
    assert(buffer_offset < buffer_size);

    // Each attempt consumes its own copy of the argument list, so the
    // second attempt formats the same arguments again.
    std::va_list arguments_copy;
    va_copy(arguments_copy, arguments);
    const int message_length =
        std::vsnprintf(buffer + buffer_offset, buffer_size - buffer_offset,
                       format, arguments_copy);
    va_end(arguments_copy);
    // A format the C library rejects leaves only the header.
    if (message_length < 0) {
      buffer[buffer_offset] = '\0';
    } else {
      buffer_offset += message_length;
    }

    // Room is needed for a newline and the terminating NUL.
    if (buffer_offset >= buffer_size - 1) {
      if (iteration == 0) {
        dynamic_buffer_size = buffer_offset + 2;
        continue;
      }
      // The heap buffer was sized from the first attempt: not expected.
      assert(false);
      buffer_offset = buffer_size - 1;
    }

    if (buffer[buffer_offset - 1] != '\n') {
      buffer[buffer_offset] = '\n';
      ++buffer_offset;
    }
    assert(buffer_offset <= buffer_size);
    std::fwrite(buffer, 1, buffer_offset, fp);
    std::fflush(fp);

    if (iteration != 0) {
      delete[] buffer;
    }
    break;
  }
}

}  // namespace orvane

#endif  // ORVANE_UTIL_LOG_LINE_H_

// PosixLogger: the info-log sink of the POSIX environment. Each call writes
// one line to a C stdio stream:
//
//   YYYY/MM/DD-HH:MM:SS.mmm000 <thread id> <message>\n
//
// local time with millisecond precision (the six-digit fraction always ends
// in 000), the calling thread's identifier as the standard library prints it
// (at most 32 characters), and a newline unless the message ends with one.
//
// The logger owns the stream and closes it when destroyed. Logv may be called
// from several threads at once: each line goes to the stream in one fwrite,
// under the stream's own lock, followed by fflush.

#ifndef ORVANE_UTIL_POSIX_LOGGER_H_
#define ORVANE_UTIL_POSIX_LOGGER_H_

#include <sys/time.h>

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>

#include "orvane/env.h"

namespace orvane {

class PosixLogger final : public Logger {
 public:
  // Takes ownership of fp, which must be open for writing.
  explicit PosixLogger(std::FILE* fp) : fp_(fp) { assert(fp != nullptr); }

  ~PosixLogger() override { std::fclose(fp_); }

  void Logv(const char* format, std::va_list arguments) override {
    struct ::timeval now_timeval;
    ::gettimeofday(&now_timeval, nullptr);
    const std::time_t now_seconds = now_timeval.tv_sec;
    struct std::tm now_components;
    ::localtime_r(&now_seconds, &now_components);
    const int milliseconds = static_cast<int>(now_timeval.tv_usec / 1000);

    std::ostringstream thread_stream;
    thread_stream << std::this_thread::get_id();
    std::string thread_id = thread_stream.str();
    if (thread_id.size() > kMaxThreadIdSize) {
      thread_id.resize(kMaxThreadIdSize);
    }

    // Most lines fit in the stack buffer; a longer one is formatted a second
    // time into a heap buffer of exactly the size it needs.
    constexpr int kStackBufferSize = 512;
    char stack_buffer[kStackBufferSize];
    int dynamic_buffer_size = 0;
    for (int iteration = 0; iteration < 2; ++iteration) {
      const int buffer_size =
          (iteration == 0) ? kStackBufferSize : dynamic_buffer_size;
      char* const buffer =
          (iteration == 0) ? stack_buffer : new char[dynamic_buffer_size];

      int buffer_offset = std::snprintf(
          buffer, buffer_size, "%04d/%02d/%02d-%02d:%02d:%02d.%06d %s ",
          now_components.tm_year + 1900, now_components.tm_mon + 1,
          now_components.tm_mday, now_components.tm_hour,
          now_components.tm_min, now_components.tm_sec, milliseconds * 1000,
          thread_id.c_str());
      assert(buffer_offset <= 28 + static_cast<int>(kMaxThreadIdSize));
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
      if (message_length > 0) buffer_offset += message_length;

      // Room is needed for a newline and the terminating NUL.
      if (buffer_offset >= buffer_size - 1) {
        if (iteration == 0) {
          dynamic_buffer_size = buffer_offset + 2;
          continue;
        }
        assert(false);
        buffer_offset = buffer_size - 1;
      }

      if (buffer[buffer_offset - 1] != '\n') {
        buffer[buffer_offset] = '\n';
        ++buffer_offset;
      }
      assert(buffer_offset <= buffer_size);
      std::fwrite(buffer, 1, buffer_offset, fp_);
      std::fflush(fp_);

      if (iteration != 0) {
        delete[] buffer;
      }
      break;
    }
  }

 private:
  static constexpr size_t kMaxThreadIdSize = 32;

  std::FILE* const fp_;
};

}  // namespace orvane

#endif  // ORVANE_UTIL_POSIX_LOGGER_H_

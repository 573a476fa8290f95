// WindowsLogger: the info-log writer of the Windows environment.
//
// Each call of Logv writes one line
//   "YYYY/MM/DD-hh:mm:ss.uuuuuu <thread id> <message>\n"
// with the local time (millisecond resolution, so the fraction ends in 000)
// and the calling thread's identifier. The stream is opened in text mode, so
// the C runtime stores every newline as a carriage return and a line feed.
//
// The logger owns its stdio stream and closes it when destroyed. Logv is safe
// to call from several threads at once: each line goes to the stream in one
// fwrite (under the stream's own lock), followed by fflush.

#ifndef ORVANE_UTIL_WINDOWS_LOGGER_H_
#define ORVANE_UTIL_WINDOWS_LOGGER_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// <windows.h> maps DeleteFile to DeleteFileA, which would rename
// Env::DeleteFile in every file that includes this header.
#undef DeleteFile

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "orvane/env.h"

namespace orvane {

class WindowsLogger final : public Logger {
 public:
  // Longest thread identifier text written into a line.
  static constexpr size_t kMaxThreadIdSize = 32;

  // Takes ownership of fp.
  explicit WindowsLogger(std::FILE* fp) : fp_(fp) { assert(fp != nullptr); }
  ~WindowsLogger() override { std::fclose(fp_); }

  void Logv(const char* format, std::va_list arguments) override {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    std::ostringstream thread_stream;
    thread_stream << std::this_thread::get_id();
    LogvAt(now, thread_stream.str(), format, arguments);
  }

  // Logv with the time and the thread identifier given by the caller; Logv
  // itself passes the current local time and thread.
  void LogvAt(const SYSTEMTIME& time, std::string thread_id,
              const char* format, std::va_list arguments) {
    if (thread_id.size() > kMaxThreadIdSize) {
      thread_id.resize(kMaxThreadIdSize);
    }

    // First try a stack buffer, which fits nearly every line; if the
    // message is longer, format again into a heap buffer of the exact size.
    constexpr int kStackBufferSize = 512;
    char stack_buffer[kStackBufferSize];

    int dynamic_buffer_size = 0;  // Computed in the first iteration.
    for (int iteration = 0; iteration < 2; iteration++) {
      const int buffer_size =
          (iteration == 0) ? kStackBufferSize : dynamic_buffer_size;
      char* const buffer =
          (iteration == 0) ? stack_buffer : new char[dynamic_buffer_size];

      int buffer_offset = std::snprintf(
          buffer, buffer_size, "%04d/%02d/%02d-%02d:%02d:%02d.%06d %s ",
          time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute,
          time.wSecond, static_cast<int>(time.wMilliseconds * 1000),
          thread_id.c_str());

      // The header fits: 28 characters of time and blanks plus the thread.
      assert(buffer_offset <= 28 + static_cast<int>(kMaxThreadIdSize));
      static_assert(28 + static_cast<int>(kMaxThreadIdSize) < kStackBufferSize,
                    "the header must fit into the stack buffer");
      assert(buffer_offset < buffer_size);

      // vsnprintf consumes the argument list, and the second iteration
      // needs it again.
      std::va_list arguments_copy;
      va_copy(arguments_copy, arguments);
      const int message_size =
          std::vsnprintf(buffer + buffer_offset, buffer_size - buffer_offset,
                         format, arguments_copy);
      va_end(arguments_copy);
      if (message_size < 0) {
        // An encoding error in the message: keep the header alone.
        buffer[buffer_offset] = '\0';
      } else {
        buffer_offset += message_size;
      }

      // The line needs room for a newline and the terminating null.
      if (buffer_offset >= buffer_size - 1) {
        if (iteration == 0) {
          dynamic_buffer_size = buffer_offset + 2;
          continue;
        }
        // The heap buffer was sized from the first attempt, so this is
        // not expected; keep what fits.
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
  std::FILE* const fp_;
};

}  // namespace orvane

#endif  // ORVANE_UTIL_WINDOWS_LOGGER_H_

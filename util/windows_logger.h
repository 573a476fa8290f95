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
#include <utility>

#include "orvane/env.h"
#include "util/log_line.h"

namespace orvane {

class WindowsLogger final : public Logger {
 public:
  // Longest thread identifier text written into a line.
  static constexpr size_t kMaxThreadIdSize = kMaxLogThreadIdSize;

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
    const LogLineTime line_time{time.wYear,   time.wMonth,  time.wDay,
                                time.wHour,   time.wMinute, time.wSecond,
                                time.wMilliseconds};
    WriteLogLine(fp_, line_time, std::move(thread_id), format, arguments);
  }

 private:
  std::FILE* const fp_;
};

}  // namespace orvane

#endif  // ORVANE_UTIL_WINDOWS_LOGGER_H_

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
#include "util/log_line.h"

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
    struct std::tm now;
    ::localtime_r(&now_seconds, &now);
    const LogLineTime time{now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                           now.tm_hour,        now.tm_min,     now.tm_sec,
                           static_cast<int>(now_timeval.tv_usec / 1000)};
    std::ostringstream thread_stream;
    thread_stream << std::this_thread::get_id();
    WriteLogLine(fp_, time, thread_stream.str(), format, arguments);
  }

 private:
  std::FILE* const fp_;
};

}  // namespace orvane

#endif  // ORVANE_UTIL_POSIX_LOGGER_H_

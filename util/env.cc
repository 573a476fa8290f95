/*
 * Holds the parts of the environment interface that need no platform code: default definitions,
 * logging, and helpers that read or write a whole file. The helpers go through the Env they are
 * given and own the file object it returns. A write that fails after the file was opened also
 * deletes the file.
 */
#include "orvane/env.h"

#include <cstdarg>
#include <memory>

#include "orvane/slice.h"

namespace orvane {

Env::Env() = default;
Env::~Env() = default;

Status Env::NewAppendableFile(const std::string& fname, WritableFile** result) {
  *result = nullptr;
  return Status::NotSupported("NewAppendableFile", fname);
}

SequentialFile::~SequentialFile() = default;
RandomAccessFile::~RandomAccessFile() = default;
WritableFile::~WritableFile() = default;
Logger::~Logger() = default;
FileLock::~FileLock() = default;
EnvWrapper::~EnvWrapper() = default;

void Log(Logger* info_log, const char* format, ...) {
  if (info_log != nullptr) {
    std::va_list ap;
    va_start(ap, format);
    info_log->Logv(format, ap);
    va_end(ap);
  }
}

namespace {

Status DoWriteStringToFile(Env* env, const Slice& data,
                           const std::string& fname, bool should_sync) {
  WritableFile* file;
  Status s = env->NewWritableFile(fname, &file);
  if (!s.ok()) {
    return s;
  }
  try {
    // Each step runs only if the one before succeeded, so s ends up holding the first error. Close
    // is called explicitly because the destructor could not report a failure.
    s = file->Append(data);
    if (s.ok() && should_sync) {
      s = file->Sync();
    }
    if (s.ok()) {
      s = file->Close();
    }
  } catch (...) {
    // Out of memory, say: no partial file stays behind.
    delete file;
    env->DeleteFile(fname);
    throw;
  }
  delete file;  // Closes the handle if Close was not reached.
  if (!s.ok()) {
    // The status of the deletion is ignored, so the caller sees the error that caused it.
    env->DeleteFile(fname);
  }
  return s;
}

}  // namespace

Status WriteStringToFile(Env* env, const Slice& data,
                         const std::string& fname) {
  return DoWriteStringToFile(env, data, fname, false);
}

Status WriteStringToFileSync(Env* env, const Slice& data,
                             const std::string& fname) {
  return DoWriteStringToFile(env, data, fname, true);
}

Status ReadFileToString(Env* env, const std::string& fname,
                        std::string* data) {
  data->clear();
  SequentialFile* raw_file;
  Status s = env->NewSequentialFile(fname, &raw_file);
  if (!s.ok()) {
    return s;
  }
  // Frees the file on every way out, including an exception from the allocations below.
  std::unique_ptr<SequentialFile> file(raw_file);
  static const int kBufferSize = 8192;
  std::unique_ptr<char[]> space(new char[kBufferSize]);
  while (true) {
    Slice fragment;
    s = file->Read(kBufferSize, &fragment, space.get());
    if (!s.ok()) {
      break;
    }
    data->append(fragment.data(), fragment.size());
    // Only an empty fragment ends the loop; a short one does not. After a read error, data keeps
    // what was read so far.
    if (fragment.empty()) {
      break;
    }
  }
  return s;
}

}  // namespace orvane

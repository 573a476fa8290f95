#include "db/file_syncer.h"

#include <memory>
#include <utility>

#include "orvane/env.h"

namespace orvane {

FileSyncer::FileSyncer(Env* env, int max_pending)
    : env_(env), max_pending_(max_pending < 1 ? 1 : max_pending), cv_(&mu_) {}

FileSyncer::~FileSyncer() {
  MutexLock l(&mu_);
  while (pending_ > 0) cv_.Wait();
  if (!started_) return;
  quit_ = true;
  cv_.SignalAll();
  while (!exited_) cv_.Wait();
}

void FileSyncer::Submit(WritableFile* file) {
  MutexLock l(&mu_);
  while (pending_ >= max_pending_) cv_.Wait();
  if (!started_ && !inline_) {
    try {
      env_->StartThread(&FileSyncer::ThreadMain, this);
      started_ = true;
    } catch (...) {
      // No thread to be had (the process is out of them, say): the files
      // are then synced by the caller, as they would be without a syncer.
      inline_ = true;
    }
  }
  if (!inline_) {
    try {
      queue_.push_back(file);
      pending_++;
      cv_.SignalAll();
      return;
    } catch (...) {
      // No memory to queue it: synced here, as without a thread.
    }
  }
  // Here a failure to report (out of memory) reaches the caller, which
  // handles it like any other.
  const bool wanted = error_.ok() && !out_of_memory_;
  Status s = Finish(file, wanted);
  if (wanted && !s.ok()) error_ = std::move(s);
}

Status FileSyncer::Wait() {
  MutexLock l(&mu_);
  while (pending_ > 0) cv_.Wait();
  Status s = std::move(error_);
  error_ = Status::OK();
  if (out_of_memory_ && s.ok()) {
    // Should this throw, the flag stays for the next Wait.
    s = Status::IOError("syncing a finished file", "out of memory");
  }
  out_of_memory_ = false;
  return s;
}

Status FileSyncer::Finish(WritableFile* file, bool wanted) {
  // Deleted also when Sync or Close throws.
  std::unique_ptr<WritableFile> owned(file);
  Status s;
  if (wanted) s = file->Sync();
  Status closed = file->Close();
  if (s.ok()) s = std::move(closed);
  return s;
}

void FileSyncer::ThreadMain(void* arg) { static_cast<FileSyncer*>(arg)->Run(); }

void FileSyncer::Run() {
  mu_.Lock();
  while (true) {
    while (queue_.empty() && !quit_) cv_.Wait();
    if (queue_.empty()) break;  // quit_ with nothing left
    WritableFile* file = queue_.front();
    queue_.pop_front();
    const bool wanted = error_.ok() && !out_of_memory_;
    mu_.Unlock();

    // Nothing may escape this thread. A status that cannot be made for
    // want of memory is recorded as a flag, which takes none; the file
    // then counts as not synced.
    Status s;
    bool out_of_memory = false;
    try {
      s = Finish(file, wanted);
    } catch (...) {
      out_of_memory = true;
    }

    mu_.Lock();
    if (wanted && error_.ok()) {
      if (out_of_memory) {
        out_of_memory_ = true;
      } else if (!s.ok()) {
        error_ = std::move(s);
      }
    }
    pending_--;
    cv_.SignalAll();
  }
  // The destructor may free this object as soon as the lock is released.
  exited_ = true;
  cv_.SignalAll();
  mu_.Unlock();
}

}  // namespace orvane

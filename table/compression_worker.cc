#include "table/compression_worker.h"

#include "orvane/compressor.h"
#include "orvane/env.h"

namespace orvane {

CompressionWorker::CompressionWorker(Env* env, int threads)
    : env_(env),
      threads_(threads < 1 ? 1 : threads),
      work_cv_(&mu_),
      done_cv_(&mu_) {}

CompressionWorker::~CompressionWorker() {
  MutexLock l(&mu_);
  waiting_++;
  while (pending_ > 0) done_cv_.Wait();
  quit_ = true;
  work_cv_.SignalAll();
  while (exited_ < started_) done_cv_.Wait();
  waiting_--;
}

void CompressionWorker::Submit(Job* job) {
  job->output.clear();
  job->compressed = false;
  {
    MutexLock l(&mu_);
    job->done = false;
    if (!tried_) {
      tried_ = true;
      for (int i = 0; i < threads_; i++) {
        try {
          env_->StartThread(&CompressionWorker::ThreadMain, this);
          started_++;
        } catch (...) {
          break;  // the threads started so far do the work
        }
      }
    }
    if (started_ > 0) {
      try {
        queue_.push_back(job);
        pending_++;
        work_cv_.Signal();
        return;
      } catch (...) {
        // No memory to queue it: compressed below, as without threads.
      }
    }
  }
  // No thread (or no memory) to be had: the caller compresses, as without
  // a worker.
  Run(job);
  MutexLock l(&mu_);
  job->done = true;
}

void CompressionWorker::Wait(Job* job) {
  MutexLock l(&mu_);
  if (job->done) return;
  waiting_++;
  while (!job->done) done_cv_.Wait();
  waiting_--;
}

void CompressionWorker::Run(Job* job) {
  try {
    job->compressed = job->compressor->TryCompress(
        job->input.data(), job->input.size(), job->output);
  } catch (...) {
    job->compressed = false;
  }
  if (!job->compressed) job->output.clear();
}

void CompressionWorker::ThreadMain(void* arg) {
  static_cast<CompressionWorker*>(arg)->Loop();
}

void CompressionWorker::Loop() {
  mu_.Lock();
  while (true) {
    while (queue_.empty() && !quit_) work_cv_.Wait();
    if (queue_.empty()) break;  // quit_ with nothing left
    Job* job = queue_.front();
    queue_.pop_front();
    mu_.Unlock();

    Run(job);

    mu_.Lock();
    job->done = true;
    pending_--;
    // The waiters wait for jobs of their own: each checks its own.
    if (waiting_ > 0) done_cv_.SignalAll();
  }
  // The destructor may free this object as soon as the lock is released.
  exited_++;
  done_cv_.SignalAll();
  mu_.Unlock();
}

}  // namespace orvane

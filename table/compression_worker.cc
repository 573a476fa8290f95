#include "table/compression_worker.h"

#include "orvane/compressor.h"
#include "orvane/env.h"

namespace orvane {

CompressionWorker::CompressionWorker(Env* env, int threads)
    : env_(env), threads_(threads < 1 ? 1 : threads), cv_(&mu_) {}

CompressionWorker::~CompressionWorker() {
  MutexLock l(&mu_);
  while (pending_ > 0) cv_.Wait();
  quit_ = true;
  cv_.SignalAll();
  while (exited_ < started_) cv_.Wait();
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
        cv_.SignalAll();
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
  while (!job->done) cv_.Wait();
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
    while (queue_.empty() && !quit_) cv_.Wait();
    if (queue_.empty()) break;  // quit_ with nothing left
    Job* job = queue_.front();
    queue_.pop_front();
    mu_.Unlock();

    Run(job);

    mu_.Lock();
    job->done = true;
    pending_--;
    cv_.SignalAll();
  }
  // The destructor may free this object as soon as the lock is released.
  exited_++;
  cv_.SignalAll();
  mu_.Unlock();
}

}  // namespace orvane

// Threads of their own that compress table blocks, so that a table builder
// goes on with its next blocks while earlier ones are being deflated, and
// several blocks are deflated at once.
//
// A builder fills a Job (the compressor and the block's bytes), hands it to
// Submit and calls Wait before it reads the result or touches the block's
// bytes again. Jobs are taken in the order they were submitted and may
// finish in any order; any number of builders may share one worker, each
// waiting only for its own jobs. Thread-safe; the threads start with the
// first Submit and stop when the worker is destroyed, which waits for every
// submitted job first. When no thread can be started, or a job cannot be
// queued for want of memory, Submit compresses the block itself.

#ifndef ORVANE_TABLE_COMPRESSION_WORKER_H_
#define ORVANE_TABLE_COMPRESSION_WORKER_H_

#include <deque>
#include <string>

#include "orvane/slice.h"
#include "port/port.h"

namespace orvane {

class Compressor;
class Env;

class CompressionWorker {
 public:
  struct Job {
    const Compressor* compressor = nullptr;
    Slice input;         // must stay valid until Wait returns
    std::string output;  // the compressed bytes when compressed is true
    bool compressed = false;
    bool done = false;  // guarded by the worker's mutex
  };

  // threads is at least 1.
  CompressionWorker(Env* env, int threads);
  CompressionWorker(const CompressionWorker&) = delete;
  CompressionWorker& operator=(const CompressionWorker&) = delete;
  ~CompressionWorker();

  // Queues job; job->output is cleared first.
  void Submit(Job* job);

  // Returns once job, which was submitted, is done.
  void Wait(Job* job);

  int threads() const { return threads_; }

 private:
  // Compresses job->input into job->output. A compressor that fails (or
  // throws) leaves compressed false, and the block is stored as it is.
  static void Run(Job* job);
  static void ThreadMain(void* arg);
  void Loop();

  Env* const env_;
  const int threads_;
  port::Mutex mu_;
  // Two conditions, so that a queued job wakes one idle thread and a
  // finished one only the callers waiting: with one for both, every block
  // woke every thread and every waiting builder, and more threads made
  // writes slower instead of faster.
  port::CondVar work_cv_;   // a job queued, or quit_ set
  port::CondVar done_cv_;   // a job done, pending_ fallen or a thread exited
  std::deque<Job*> queue_;  // not yet taken by the thread
  int pending_ = 0;         // queued or running
  int started_ = 0;         // threads running
  int waiting_ = 0;         // callers waiting on done_cv_
  bool tried_ = false;      // the threads were started (as far as possible)
  bool quit_ = false;
  int exited_ = 0;
};

}  // namespace orvane

#endif  // ORVANE_TABLE_COMPRESSION_WORKER_H_

// A thread of its own that syncs and closes finished files, so that a merge
// goes on building its next table while the last one reaches the disk.
//
// Submit hands a file over; Wait returns once every file handed over so far
// is synced, closed and deleted, with the first error among them. A file
// counts as durable only after a Wait that returned OK. At most max_pending
// files are waiting or being synced at a time: Submit blocks beyond that, so
// a slow disk cannot pile up open files. Thread-safe; the thread starts with
// the first Submit and stops when the syncer is destroyed. When no thread
// can be started, or a file cannot be queued for want of memory, Submit
// syncs the file itself.

#ifndef ORVANE_DB_FILE_SYNCER_H_
#define ORVANE_DB_FILE_SYNCER_H_

#include <deque>

#include "orvane/status.h"
#include "port/port.h"

namespace orvane {

class Env;
class WritableFile;

class FileSyncer {
 public:
  FileSyncer(Env* env, int max_pending);
  FileSyncer(const FileSyncer&) = delete;
  FileSyncer& operator=(const FileSyncer&) = delete;
  // Finishes every submitted file first.
  ~FileSyncer();

  // Takes ownership of file, whose writes are complete.
  void Submit(WritableFile* file);

  // Waits until no submitted file is left; returns the first error since the
  // previous Wait. After an error the files still waiting are closed
  // without a sync (their contents are not wanted any more).
  Status Wait();

 private:
  // Syncs (when wanted) and closes file, then deletes it.
  static Status Finish(WritableFile* file, bool wanted);
  static void ThreadMain(void* arg);
  void Run();

  Env* const env_;
  const int max_pending_;

  port::Mutex mu_;
  port::CondVar cv_;                 // any change of the fields below
  std::deque<WritableFile*> queue_;  // not yet taken by the thread
  int pending_ = 0;                  // queued or being synced
  bool started_ = false;
  bool inline_ = false;  // no thread could be started
  bool quit_ = false;
  bool exited_ = false;
  Status error_;  // first error since the last Wait
  // The thread failed to finish a file and had no memory for a status
  // saying so; Wait reports it.
  bool out_of_memory_ = false;
};

}  // namespace orvane

#endif  // ORVANE_DB_FILE_SYNCER_H_

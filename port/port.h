// port::Mutex and port::CondVar: the database mutex and its condition
// variables, on the standard library.
//
// A Mutex is not recursive. AssertHeld documents (and, where the platform
// can tell, checks) that the calling thread holds the mutex; here it only
// documents. Both types are safe for use from any thread.

#ifndef ORVANE_PORT_PORT_H_
#define ORVANE_PORT_PORT_H_

#include <condition_variable>
#include <mutex>

namespace orvane {
namespace port {

class CondVar;

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex() = default;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void AssertHeld() {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Waits release the mutex and take it again before returning.
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  ~CondVar() = default;

  void Wait() {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
  Mutex* const mu_;
};

}  // namespace port

// Holds mu for the lifetime of the object.
class MutexLock {
 public:
  explicit MutexLock(port::Mutex* mu) : mu_(mu) { mu_->Lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() { mu_->Unlock(); }

 private:
  port::Mutex* const mu_;
};

}  // namespace orvane

#endif  // ORVANE_PORT_PORT_H_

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
#include <thread>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || \
    defined(_M_IX86)
#include <immintrin.h>
#define ORVANE_PORT_PAUSE() _mm_pause()
#else
#define ORVANE_PORT_PAUSE() std::this_thread::yield()
#endif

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

// A mutex for critical sections of a few hundred instructions that many
// threads enter often (the cache shards): a contended lock first retries
// for a short while, which is usually long enough for the holder to leave,
// and only then sleeps in the system. Satisfies the standard Lockable
// requirements.
class SpinningMutex {
 public:
  SpinningMutex() = default;
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;

  void lock() {
    for (int i = 0; i < kSpins; i++) {
      if (mu_.try_lock()) return;
      ORVANE_PORT_PAUSE();
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  static constexpr int kSpins = 64;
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

// Releases a held mutex for a scope and takes it back when the scope ends,
// also when an exception leaves it.
class MutexUnlock {
 public:
  explicit MutexUnlock(port::Mutex* mu) : mu_(mu) { mu_->Unlock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;
  ~MutexUnlock() { mu_->Lock(); }

 private:
  port::Mutex* const mu_;
};

}  // namespace orvane

#endif  // ORVANE_PORT_PORT_H_

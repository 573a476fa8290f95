// Pieces that every platform's environment shares, built on the standard
// library only: the budget of memory-mapped files, the one background thread
// that runs scheduled work in FIFO order, and the never-destroyed storage of
// the default environment.

#ifndef ORVANE_UTIL_ENV_COMMON_H_
#define ORVANE_UTIL_ENV_COMMON_H_

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace orvane {
namespace env_internal {

// Hands out a fixed number of units to threads that ask for them; lock-free.
// Bounds the number of memory-mapped files.
class Limiter {
 public:
  explicit Limiter(int max_acquires) : acquires_allowed_(max_acquires) {}

  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // True if a unit was taken; the caller gives it back with Release.
  bool Acquire() {
    const int old = acquires_allowed_.fetch_sub(1, std::memory_order_relaxed);
    if (old > 0) return true;
    acquires_allowed_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  void Release() { acquires_allowed_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<int> acquires_allowed_;
};

// One background thread, started by the first Schedule, that runs the
// scheduled functions one at a time in the order they were scheduled. The
// thread is detached and never stops, so the owner must never be destroyed.
class BackgroundWorker {
 public:
  BackgroundWorker() = default;
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  void Schedule(void (*function)(void* arg), void* arg) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!started_) {
      // Counts as started only once the thread exists: when none can be had,
      // the exception reaches the caller and the next Schedule tries again.
      std::thread(&BackgroundWorker::Run, this).detach();
      started_ = true;
    }
    // The thread only waits while the queue is empty.
    if (queue_.empty()) {
      cv_.notify_one();
    }
    queue_.push_back(Item{function, arg});
  }

 private:
  struct Item {
    void (*function)(void*);
    void* arg;
  };

  void Run() {
    while (true) {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return !queue_.empty(); });
      const Item item = queue_.front();
      queue_.pop_front();
      lock.unlock();
      item.function(item.arg);
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;     // Guarded by mutex_.
  std::deque<Item> queue_;   // Guarded by mutex_; run front to back.
};

// Builds the environment in static storage on first use and never destroys
// it: detached background threads and databases may still use it while
// static objects are torn down at process exit.
template <typename EnvType>
class SingletonEnv {
 public:
  SingletonEnv() {
    env_initialized_.store(true, std::memory_order_relaxed);
    new (&env_storage_) EnvType();
  }
  ~SingletonEnv() = default;

  SingletonEnv(const SingletonEnv&) = delete;
  SingletonEnv& operator=(const SingletonEnv&) = delete;

  EnvType* env() {
    return std::launder(reinterpret_cast<EnvType*>(&env_storage_));
  }

  // Test hooks that change how the environment is built must run first.
  static void AssertEnvNotInitialized() {
    assert(!env_initialized_.load(std::memory_order_relaxed));
  }

 private:
  alignas(EnvType) unsigned char env_storage_[sizeof(EnvType)];
  static std::atomic<bool> env_initialized_;
};

template <typename EnvType>
std::atomic<bool> SingletonEnv<EnvType>::env_initialized_{false};

}  // namespace env_internal
}  // namespace orvane

#endif  // ORVANE_UTIL_ENV_COMMON_H_

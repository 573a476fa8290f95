// Allocation failure on demand, for tests of what the engine does when it
// is out of memory: a chosen allocation through operator new on a thread,
// or every one of at least a given size, throws std::bad_alloc. The live
// allocations are counted, so that a test can tell that nothing leaked.
//
// This header replaces the global operator new and delete (they go to
// malloc and free): include it in exactly one file of a test binary.

#ifndef ORVANE_UTIL_TESTUTIL_ALLOC_H_
#define ORVANE_UTIL_TESTUTIL_ALLOC_H_

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "orvane/status.h"

namespace orvane {
namespace test {

namespace alloc_internal {
// Allocations on this thread that still succeed before one fails; -1 when
// the thread is not armed.
inline thread_local long countdown = -1;
// Allocations of at least this size fail on this thread; 0: none.
inline thread_local std::size_t fail_from = 0;
inline thread_local bool failed = false;  // an armed failure happened
// Allocations through operator new, on any thread, not yet released.
inline std::atomic<long> live{0};

inline void Release(void* p) {
  if (p != nullptr) live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

inline void* Allocate(std::size_t n) {
  if (countdown >= 0 && countdown-- == 0) {
    failed = true;
    throw std::bad_alloc();
  }
  if (fail_from != 0 && n >= fail_from) {
    failed = true;
    throw std::bad_alloc();
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  live.fetch_add(1, std::memory_order_relaxed);
  return p;
}
}  // namespace alloc_internal

// On the calling thread, the next `successes` allocations succeed and the
// one after them fails.
inline void FailAllocationAfter(long successes) {
  alloc_internal::countdown = successes;
  alloc_internal::failed = false;
}

// The next allocation on the calling thread fails.
inline void FailNextAllocation() { FailAllocationAfter(0); }

// Every allocation of at least bytes on the calling thread fails until
// AllocationFailed disarms it.
inline void FailAllocationsOfAtLeast(std::size_t bytes) {
  alloc_internal::fail_from = bytes;
  alloc_internal::failed = false;
}

// The number of allocations through operator new, on any thread, not yet
// released.
inline long LiveAllocations() {
  return alloc_internal::live.load(std::memory_order_relaxed);
}

// Disarms the calling thread; true if an allocation failed since it was
// armed.
inline bool AllocationFailed() {
  alloc_internal::countdown = -1;
  alloc_internal::fail_from = 0;
  return alloc_internal::failed;
}

// Runs call(), which returns a Status, with the allocation after the next
// `successes` on the calling thread failing, and sets *failed to whether
// one did. A std::bad_alloc that leaves call() comes back as the status
// IOError("threw"), which code that reports errors as statuses never
// returns.
template <typename Call>
Status CallFailingAllocationAfter(long successes, Call call, bool* failed) {
  FailAllocationAfter(successes);
  Status s;
  try {
    s = call();
  } catch (const std::bad_alloc&) {
    s = Status::IOError("threw");
  }
  *failed = AllocationFailed();
  return s;
}

}  // namespace test
}  // namespace orvane

void* operator new(std::size_t n) {
  return orvane::test::alloc_internal::Allocate(n);
}
void* operator new[](std::size_t n) {
  return orvane::test::alloc_internal::Allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return orvane::test::alloc_internal::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return orvane::test::alloc_internal::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  orvane::test::alloc_internal::Release(p);
}
void operator delete[](void* p) noexcept {
  orvane::test::alloc_internal::Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  orvane::test::alloc_internal::Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  orvane::test::alloc_internal::Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  orvane::test::alloc_internal::Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  orvane::test::alloc_internal::Release(p);
}

#endif  // ORVANE_UTIL_TESTUTIL_ALLOC_H_

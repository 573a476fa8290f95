// Shared helpers for the tests: random data and scratch directories.

#ifndef ORVANE_UTIL_TESTUTIL_H_
#define ORVANE_UTIL_TESTUTIL_H_

#include <cstdint>
#include <random>
#include <string>

#include "orvane/slice.h"

namespace orvane {
namespace test {

// A seed for randomized tests: $TEST_RANDOM_SEED if set, else from the
// clock. Tests print it so that a failure replays.
uint32_t RandomSeed();

// len random bytes (any value 0..255).
std::string RandomBytes(std::mt19937* rnd, size_t len);

// len random printable characters.
std::string RandomString(std::mt19937* rnd, size_t len);

// A string of len bytes that compresses to about fraction of its size.
std::string CompressibleString(std::mt19937* rnd, double fraction, size_t len);

// The identifier of the calling process.
int ProcessId();

// A fresh, empty directory below the test directory, unique per call.
std::string NewTempDir(const std::string& name);

}  // namespace test
}  // namespace orvane

#endif  // ORVANE_UTIL_TESTUTIL_H_

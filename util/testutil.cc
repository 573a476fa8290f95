/*
 * Supplies tests with process ids, seeds, random strings and scratch directories. The string
 * helpers draw from the caller's generator, so one seed replays a whole sequence of them.
 */
#include "util/testutil.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace orvane {
namespace test {

int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

uint32_t RandomSeed() {
  const char* env = std::getenv("TEST_RANDOM_SEED");
  // An empty variable counts as unset; text with no leading number gives seed 0.
  if (env != nullptr && *env != '\0') {
    return static_cast<uint32_t>(std::strtoul(env, nullptr, 10));
  }
  return static_cast<uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
}

std::string RandomBytes(std::mt19937* rnd, size_t len) {
  std::string r(len, '\0');
  for (size_t i = 0; i < len; i++) {
    r[i] = static_cast<char>((*rnd)() & 0xff);
  }
  return r;
}

std::string RandomString(std::mt19937* rnd, size_t len) {
  std::string r(len, '\0');
  for (size_t i = 0; i < len; i++) {
    // The 95 values run from ' ' to '~'.
    r[i] = static_cast<char>(' ' + (*rnd)() % 95);
  }
  return r;
}

std::string CompressibleString(std::mt19937* rnd, double fraction,
                               size_t len) {
  // With len 1000 and fraction 0.25, 250 random characters are repeated four times.
  size_t raw = static_cast<size_t>(len * fraction);
  // An empty piece would never fill r, and the loop below would not end.
  if (raw < 1) raw = 1;
  std::string piece = RandomString(rnd, raw);
  std::string r;
  while (r.size() < len) r.append(piece);
  r.resize(len);
  return r;
}

std::string NewTempDir(const std::string& name) {
  // Keeps names apart within a process, as the process id does between running ones.
  static std::atomic<int> counter{0};
  const char* base = std::getenv("TEST_TMPDIR");
  std::filesystem::path root =
      (base != nullptr && *base != '\0') ? std::filesystem::path(base)
                                         : std::filesystem::temp_directory_path();
  std::filesystem::path dir =
      root / ("orvane-" + name + "-" + std::to_string(ProcessId()) + "-" +
              std::to_string(counter.fetch_add(1)));
  std::error_code ec;
  // An earlier process with the same id may have left a directory of this name.
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  return dir.string();
}

}  // namespace test
}  // namespace orvane

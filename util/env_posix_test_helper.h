// Test hooks of the POSIX environment. Not used by the engine.

#ifndef ORVANE_UTIL_ENV_POSIX_TEST_HELPER_H_
#define ORVANE_UTIL_ENV_POSIX_TEST_HELPER_H_

namespace orvane {

class EnvPosixTestHelper {
 public:
  // Sets how many read-only files the environment may memory-map at once
  // (1000 by default); later random-access files use positional reads.
  // Must be called before the first Env::Default().
  static void SetReadOnlyMMapLimit(int limit);

  // Write-ahead logs (".log" files) are written through mappings of chunks
  // of the file. Limits how many chunks one log file may map before it goes
  // on with positional writes, as it does when disk space cannot be
  // reserved; 0 writes positionally from the start, a negative limit (the
  // default) lifts it. Checked whenever a file needs its next chunk.
  static void SetLogFileChunkLimit(int limit);
};

}  // namespace orvane

#endif  // ORVANE_UTIL_ENV_POSIX_TEST_HELPER_H_

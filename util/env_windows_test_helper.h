// EnvWindowsTestHelper: test-only settings of the Windows environment.
//
// The settings take effect only when made before the first call of
// Env::Default(), which builds the environment; later calls are programming
// errors (asserted). Not thread-safe: call it from a test's set-up code.

#ifndef ORVANE_UTIL_ENV_WINDOWS_TEST_HELPER_H_
#define ORVANE_UTIL_ENV_WINDOWS_TEST_HELPER_H_

namespace orvane {

class EnvWindowsTestHelper {
 public:
  // Sets how many read-only files the environment may memory-map at once;
  // random-access files beyond that read with positional reads.
  static void SetReadOnlyMMapLimit(int limit);
};

}  // namespace orvane

#endif  // ORVANE_UTIL_ENV_WINDOWS_TEST_HELPER_H_

#!/usr/bin/env bash
# Builds everything and runs every test through CTest: the C++ and Java tests
# of the native build, then the C++ tests cross-built for Windows and run
# under wine (skip those with ORVANE_SKIP_WINDOWS=1).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
source scripts/java_env.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "${JOBS:-$(nproc)}" ${CTEST_ARGS:-})
if [ "${ORVANE_SKIP_WINDOWS:-0}" != "1" ]; then
  bash scripts/test_windows.sh ${CTEST_ARGS:-}
fi

#!/usr/bin/env bash
# Cross-builds orvane for 64-bit Windows with mingw-w64 and runs every C++
# test executable under wine through CTest.
#
#   scripts/test_windows.sh [ctest arguments...]
#
# Missing tools are installed with apt-get when running as root (Debian);
# otherwise the script says what is missing and fails. Environment:
#   ORVANE_WINDOWS_BUILD   build directory (default: build-windows)
#   ORVANE_WINDOWS_JOBS    parallel compile and test jobs (default: $JOBS, else
#                          the number of cores, at most 8)
#   WINEPREFIX             wine prefix (default: <build directory>/wineprefix)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ORVANE_WINDOWS_BUILD:-$root/build-windows}
# Absolute, as the wine prefix beneath it must be.
[[ $build = /* ]] || build=$PWD/$build
cores=$(nproc 2>/dev/null || echo 2)
jobs=${ORVANE_WINDOWS_JOBS:-${JOBS:-$(( cores < 8 ? cores : 8 ))}}
mingw_root=/usr/x86_64-w64-mingw32

# ----------------------------------------------------------------- tools

missing_packages() {
  local missing=()
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix mingw-w64)
  [[ -f $mingw_root/lib/libz.a && -f $mingw_root/include/zlib.h ]] || missing+=(libz-mingw-w64-dev)
  command -v wine >/dev/null && command -v wineserver >/dev/null || missing+=(wine)
  [[ -x /usr/lib/wine/wine64 ]] || missing+=(wine64)
  [[ -f /usr/src/googletest/CMakeLists.txt ]] || missing+=(googletest)
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  echo "${missing[@]}"
}

packages=$(missing_packages)
if [[ -n $packages ]]; then
  if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null; then
    echo "test_windows.sh: missing packages: $packages (install them with apt-get)" >&2
    exit 1
  fi
  echo "test_windows.sh: installing $packages"
  export DEBIAN_FRONTEND=noninteractive
  # shellcheck disable=SC2086  # one word per package
  if ! apt-get install -y $packages; then
    apt-get update
    # shellcheck disable=SC2086
    apt-get install -y $packages
  fi
  packages=$(missing_packages)
  if [[ -n $packages ]]; then
    echo "test_windows.sh: still missing after installation: $packages" >&2
    exit 1
  fi
fi

# ----------------------------------------------------------------- build

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_BUILD_TESTS=ON -DORVANE_BUILD_BENCH=OFF
ninja -C "$build" -j "$jobs"

# ------------------------------------------------------------------ test

export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
export WINEDEBUG=-all
# No prompts for the .NET and HTML engines when the prefix is created.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$WINEPREFIX"

# One wineserver for the whole suite instead of one per test program; it is
# stopped however the script ends.
stop_wineserver() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wineserver EXIT
wineserver -p || true  # already running for this prefix is fine
# Start wine's own services now, with no ties to CTest's output pipes:
# started by the first test instead, they would keep those pipes open and
# CTest would wait for them until the server stops.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

cd "$build"
ctest --output-on-failure -j "$jobs" "$@"

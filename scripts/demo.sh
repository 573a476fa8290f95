#!/usr/bin/env bash
# Builds the library and the Java side, then runs the database demo: it
# writes, reads, deletes, compacts, reopens and verifies 100,000 entries
# through the public Java API and prints timings. Arguments go to the demo
# (a fresh database directory, "-keep" to leave it in place).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
source scripts/java_env.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target ovnjni_jar ovnjni_demo
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
exec java -Xcheck:jni \
  -cp "$BUILD_DIR/java/ovnjni.jar:$BUILD_DIR/java/ovnjni-demo.jar" \
  net.marrowick.ovnjni.demo.DatabaseDemo "$@"

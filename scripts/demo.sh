#!/usr/bin/env bash
# Builds the library and the Java side, then runs the demo: a write batch
# built through the Java classes, printed as the engine reads it back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
source scripts/java_env.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target ovnjni_jar ovnjni_demo ovnjni_probe
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
exec java -Xcheck:jni \
  -Dovnjni.probe.library="$BUILD_DIR/bridge/libovnjni_probe.so" \
  -cp "$BUILD_DIR/java/ovnjni.jar:$BUILD_DIR/java/ovnjni-demo.jar" \
  net.marrowick.ovnjni.demo.BatchDemo

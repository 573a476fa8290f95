#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (Debian, as root).
set -euo pipefail

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for pkg in cmake ninja-build g++ zlib1g-dev libgtest-dev libbenchmark-dev junit5; do
  have_pkg "$pkg" || need+=("$pkg")
done
# A JDK whose jni.h CMake can find: the one in JAVA_HOME, or Debian's.
if ! { [ -n "${JAVA_HOME:-}" ] && [ -f "$JAVA_HOME/include/jni.h" ]; } &&
   ! ls /usr/lib/jvm/*/include/jni.h >/dev/null 2>&1; then
  need+=(default-jdk-headless)
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}"
fi

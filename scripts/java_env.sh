# Sourced by the scripts: points JAVA_HOME at a JDK with the JNI headers
# when it is not set already (the JDK that javac on the PATH belongs to,
# else the first under /usr/lib/jvm).
if [ -z "${JAVA_HOME:-}" ] || [ ! -f "$JAVA_HOME/include/jni.h" ]; then
  jdk=""
  if command -v javac >/dev/null 2>&1; then
    jdk=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
  fi
  if [ -z "$jdk" ] || [ ! -f "$jdk/include/jni.h" ]; then
    for candidate in /usr/lib/jvm/*/; do
      if [ -f "${candidate}include/jni.h" ] && [ -x "${candidate}bin/javac" ]; then
        jdk=${candidate%/}
        break
      fi
    done
  fi
  if [ -n "$jdk" ]; then
    export JAVA_HOME="$jdk"
    export PATH="$JAVA_HOME/bin:$PATH"
  fi
fi

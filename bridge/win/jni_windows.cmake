# JNI headers for the Windows cross build.
#
# A JDK for Windows is not installed on the build machine. The JDK's own
# jni.h is platform-neutral; its machine-dependent part comes from this
# directory's jni_md.h. Presetting the cache variables of FindJNI makes a
# later find_package(JNI) succeed with these directories (in this order,
# so that "jni_md.h" resolves to ours). The DLL does not link against the
# JVM: the JVM resolves nothing in it but the exported entry points, so the
# JVM library variables only satisfy FindJNI.

if(NOT ORVANE_HOST_JDK)
  if(DEFINED ENV{JAVA_HOME} AND EXISTS "$ENV{JAVA_HOME}/include/jni.h")
    set(_orvane_jdk "$ENV{JAVA_HOME}")
  else()
    find_program(_orvane_javac javac NO_CMAKE_FIND_ROOT_PATH)
    if(_orvane_javac)
      file(REAL_PATH "${_orvane_javac}" _orvane_javac)
      get_filename_component(_orvane_jdk "${_orvane_javac}" DIRECTORY)
      get_filename_component(_orvane_jdk "${_orvane_jdk}" DIRECTORY)
    endif()
  endif()
  if(NOT _orvane_jdk OR NOT EXISTS "${_orvane_jdk}/include/jni.h")
    message(FATAL_ERROR "Windows build of the JNI library: no JDK with include/jni.h "
                        "found (set JAVA_HOME, or -DORVANE_BUILD_JAVA=OFF)")
  endif()
  set(ORVANE_HOST_JDK "${_orvane_jdk}" CACHE PATH "JDK whose jni.h the Windows build uses")
endif()

set(JAVA_INCLUDE_PATH "${ORVANE_HOST_JDK}/include" CACHE PATH "" FORCE)
set(JAVA_INCLUDE_PATH2 "${CMAKE_CURRENT_LIST_DIR}" CACHE PATH "" FORCE)
set(JAVA_AWT_INCLUDE_PATH "${ORVANE_HOST_JDK}/include" CACHE PATH "" FORCE)
set(JAVA_JVM_LIBRARY "jvm-not-linked" CACHE STRING "" FORCE)
set(JAVA_AWT_LIBRARY "jawt-not-linked" CACHE STRING "" FORCE)

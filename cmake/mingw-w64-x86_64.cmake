# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain.
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Uses the posix thread model (the win32 one has no std::thread), links the
# C and C++ runtimes and winpthreads statically so that the executables and
# the JNI DLL need no mingw DLLs at run time, and links the static libz.a of
# libz-mingw-w64-dev explicitly so that no other zlib is picked up. Tests run
# under wine through CMAKE_CROSSCOMPILING_EMULATOR.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(ORVANE_MINGW_ROOT /usr/${ORVANE_MINGW_TRIPLE})

set(CMAKE_C_COMPILER ${ORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH ${ORVANE_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtimes for every executable and DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# zlib: the static archive, never the import library of a zlib DLL.
set(ZLIB_INCLUDE_DIR ${ORVANE_MINGW_ROOT}/include CACHE PATH "zlib headers")
set(ZLIB_LIBRARY ${ORVANE_MINGW_ROOT}/lib/libz.a CACHE FILEPATH "static zlib")

# Run test programs under wine (the wine64 package supplies the 64-bit loader
# that the wine launcher picks for 64-bit programs).
find_program(ORVANE_WINE NAMES wine)
if(ORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_WINE})
endif()

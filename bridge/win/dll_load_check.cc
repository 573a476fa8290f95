// Loads the JNI DLL the way a JVM does (LoadLibrary, then GetProcAddress of
// each entry point by its undecorated name) and checks that it needs no DLL
// beyond the system's: the C++ runtime, winpthreads and zlib are linked in.
//
//   dll_load_check <path of the DLL>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dll>\n", argv[0]);
    return 2;
  }
  HMODULE module = ::LoadLibraryA(argv[1]);
  if (module == nullptr) {
    std::fprintf(stderr, "%s: LoadLibrary failed with error %lu\n", argv[1],
                 static_cast<unsigned long>(::GetLastError()));
    return 1;
  }
  static const char* const kEntryPoints[] = {
      "Java_net_marrowick_ovnjni_natives_NativeDB_init",
      "Java_net_marrowick_ovnjni_natives_NativeDB_createWriteBatch0",
      "Java_net_marrowick_ovnjni_natives_NativeDB_releaseWriteBatch0",
      "Java_net_marrowick_ovnjni_natives_NativeWriteBatch_put0",
      "Java_net_marrowick_ovnjni_natives_NativeWriteBatch_delete0",
      // The engine is exported under its own (mangled) names.
      "_ZN6orvane3Env7DefaultEv",
  };
  int failures = 0;
  for (const char* name : kEntryPoints) {
    if (::GetProcAddress(module, name) == nullptr) {
      std::fprintf(stderr, "%s: %s is not exported\n", argv[1], name);
      failures++;
    }
  }

  // Every DLL the module imports from must be one of the system's.
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress != 0) {
    for (const auto* import = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
             base + dir.VirtualAddress);
         import->Name != 0; import++) {
      const char* dll = reinterpret_cast<const char*>(base + import->Name);
      if (::lstrcmpiA(dll, "kernel32.dll") != 0 &&
          ::lstrcmpiA(dll, "msvcrt.dll") != 0 &&
          ::lstrcmpiA(dll, "advapi32.dll") != 0 &&
          ::lstrcmpiA(dll, "user32.dll") != 0) {
        std::fprintf(stderr, "%s: imports %s, which is not a system DLL\n",
                     argv[1], dll);
        failures++;
      }
    }
  }
  ::FreeLibrary(module);
  if (failures == 0) {
    std::printf("%s loads and exports its entry points\n", argv[1]);
  }
  return failures == 0 ? 0 : 1;
}

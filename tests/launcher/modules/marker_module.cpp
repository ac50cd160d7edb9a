// Leaves a file behind when it is loaded, so a test can tell whether a
// process ran business code. Uses only libc: it is loaded by the real
// executable too.
#include <cstdio>
#include <cstdlib>

extern "C" void live_module_init() {
  if (const char* path = std::getenv("LIVE_TEST_MARKER_FILE")) {
    if (FILE* f = std::fopen(path, "w")) std::fclose(f);
  }
}

extern "C" void live_module_main() {}

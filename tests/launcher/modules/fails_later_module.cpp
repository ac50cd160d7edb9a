#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/launcher/test_probe.h"

// Runs for a while, as an application does, and then fails.
extern "C" [[gnu::noinline]] void fails_later_module_tick(int n) {
  if (n == 3) throw std::logic_error("late failure after a long run");
}

extern "C" void live_module_main() {
  launcher_test_record("fails_later:main");
  for (int n = 0;; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fails_later_module_tick(n);
  }
}

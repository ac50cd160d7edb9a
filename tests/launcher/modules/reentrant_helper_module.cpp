/*
 * Loads "receiver" by name during its own initialisation and records the pointer it gets, which
 * shows whether a second module sees the same entry.
 */
#include <cstdio>

#include "launcher/module_registry.h"
#include "tests/launcher/test_probe.h"

extern "C" void live_module_init() {
  auto receiver = live::ModuleRegistry::instance().load("receiver");
  char line[160];
  std::snprintf(line, sizeof line, "helper:init sees %p", static_cast<void*>(receiver.get()));
  launcher_test_record(line);
}

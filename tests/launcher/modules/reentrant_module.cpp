// Asks for `receiver` by name while it initialises, and loads a neighbour
// module by name that does the same.
#include <cstdio>

#include "launcher/module_registry.h"
#include "tests/launcher/test_probe.h"

extern "C" void live_module_init() {
  auto& registry = live::ModuleRegistry::instance();
  auto self = registry.load("receiver");
  char line[160];
  std::snprintf(line, sizeof line, "reentrant:init sees %p %s", static_cast<void*>(self.get()), self->path().c_str());
  launcher_test_record(line);
  registry.load("helper");
}

extern "C" void live_module_main() { launcher_test_record("reentrant:main"); }

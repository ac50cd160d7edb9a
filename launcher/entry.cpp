#include "launcher/main_shell.h"
#include "launcher/module_registry.h"

int main(int argc, char** argv) {
  // The components built into this executable, for the business module to
  // look up by name. A file of the same name along the search path does not
  // replace them: what was built in wins. The launcher itself names none of
  // them, so it builds and is tested without them.
  for (const char* name : {"anchor_features", "webrtc_remote"}) {
    live::ModuleRegistry::instance().enter(live::Module::builtin(name));
  }
  return live::main_shell::start(argc, argv);
}

/*
 * Fails while initialising, so its empty main must not matter.
 */
#include <stdexcept>

extern "C" void live_module_init() { throw std::runtime_error("initialisation exploded"); }
extern "C" void live_module_main() {}

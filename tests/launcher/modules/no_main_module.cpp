// Initialises without trouble but exports no live_module_main to call.
extern "C" void live_module_init() {}

/*
 * Asks to exit with status 3 as soon as its main runs.
 */
#include "launcher/main_shell.h"

extern "C" void live_module_main() { throw live::main_shell::ExitRequest{3}; }

/*
 * Records both of its calls, so a test can check their order.
 */
#include "tests/launcher/test_probe.h"

extern "C" void live_module_init() { launcher_test_record("ok:init"); }
extern "C" void live_module_main() { launcher_test_record("ok:main"); }

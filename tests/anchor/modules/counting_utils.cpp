// Stand-in utils module: hands every save to the test program.
#include "launcher/config_tree.h"

void anchor_test_saved(const live::ConfigTree& cfg);  // defined by the test program

extern "C" void save_config(const live::ConfigTree& cfg) { anchor_test_saved(cfg); }

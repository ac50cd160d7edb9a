#pragma once
// Test modules report what they saw through this function of the test program.
#include <string>
#include <vector>

extern "C" void launcher_test_record(const char* event);
std::vector<std::string> launcher_test_events();
void launcher_test_clear();

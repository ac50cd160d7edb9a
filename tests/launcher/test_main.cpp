/*
 * Runs the launcher tests under a QApplication and keeps the events that the test modules report.
 * The mutex guards the list, and readers get a copy of it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <mutex>

#include "launcher/worker.h"
#include "tests/launcher/test_probe.h"

namespace {
std::mutex events_mutex;
std::vector<std::string> events;
}  // namespace

extern "C" void launcher_test_record(const char* event) {
  std::lock_guard lock(events_mutex);
  events.emplace_back(event);
}

std::vector<std::string> launcher_test_events() {
  std::lock_guard lock(events_mutex);
  return events;
}

void launcher_test_clear() {
  std::lock_guard lock(events_mutex);
  events.clear();
}

int main(int argc, char** argv) {
  // Worker children of this test program are handed over like the real ones.
  if (live::is_worker_child(argc, argv)) return live::run_worker_child(argc, argv);
  // Qt reads this when the application object is built, so it must be set before.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

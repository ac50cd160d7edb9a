/*
 * Runs the tests under one QApplication and holds state they share. anchor_test_saved keeps a
 * snapshot of each configuration for saved_trees, then throws if set_save_failure left a text.
 * Both last for the whole process, so leftovers reach later tests unless cleared.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <stdexcept>

#include "launcher/module_registry.h"
#include "tests/anchor/anchor_test_support.h"

namespace anchor_test {
namespace {
std::string save_failure;
}

std::vector<live::Json>& saved_trees() {
  static std::vector<live::Json> trees;
  return trees;
}

void set_save_failure(std::string text) { save_failure = std::move(text); }

void use_counting_utils() {
  auto& registry = live::ModuleRegistry::instance();
  auto current = registry.find("utils");
  // Loads only when "utils" is absent or came from another path, so repeated calls keep the loaded
  // module.
  if (!current || current->path() != LIVE_COUNTING_UTILS) registry.load_file("utils", LIVE_COUNTING_UTILS);
}

std::filesystem::path fresh_dir(const std::string& name) {
  // The process id keeps concurrent runs apart: process 42 and name "a" give live-anchor-42/a.
  auto dir = std::filesystem::temp_directory_path() / ("live-anchor-" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "app");
  return dir;
}

}  // namespace anchor_test

void anchor_test_saved(const live::ConfigTree& cfg) {
  anchor_test::saved_trees().push_back(cfg.snapshot());
  // Thrown after the push, so a failed save is still recorded.
  if (!anchor_test::save_failure.empty()) throw std::runtime_error(anchor_test::save_failure);
}

int main(int argc, char** argv) {
  // Offscreen always, on an ordinary 1920 x 1080 desktop unless a test entry
  // gives it other screens.
  // run_with_window_manager.sh asks for its X server with LIVE_TEST_X11.
  if (qEnvironmentVariable("LIVE_TEST_X11") == "1") {
    qputenv("QT_QPA_PLATFORM", "xcb");
  } else if (!qEnvironmentVariable("QT_QPA_PLATFORM").startsWith("offscreen:")) {
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" LIVE_DEFAULT_SCREENS);
  }
  // Qt reads QT_QPA_PLATFORM here, so it must be set before.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("live-anchor-" + std::to_string(::getpid())));
  return rc;
}

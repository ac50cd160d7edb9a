// The main of test programs that build windows or run the business module:
// windows go offscreen, and whatever the code under test persists goes to a
// scratch file of this run, never to the user's configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const auto scratch = std::filesystem::temp_directory_path() / ("live-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  ::setenv("LIVE_RECEIVER_CONFIG", (scratch / "config.json").c_str(), 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(scratch);
  return rc;
}

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
  // Windows offscreen; whatever the code under test persists goes to a
  // scratch file, never to the user's configuration.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const auto scratch = std::filesystem::temp_directory_path() / ("live-stress-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  ::setenv("LIVE_RECEIVER_CONFIG", (scratch / "config.json").c_str(), 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(scratch);
  return rc;
}

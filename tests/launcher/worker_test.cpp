#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "launcher/worker.h"

namespace fs = std::filesystem;

namespace {

// The open_url task, run in a real worker child of this program, with a
// stand-in xdg-open first on PATH.
TEST(Worker, OpenUrlTaskRunsInAChildAndHandsTheAddressToTheOpener) {
  auto dir = fs::temp_directory_path() / ("live-worker-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto seen = dir / "opened.txt";
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen.string() << "'\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  const std::string url = "https://127.0.0.1:9/rd.html?sid=a&name=%E4%B8%BB";
  auto child = live::spawn_worker("open_url", {url});
  EXPECT_GT(child.pid(), 0);
  EXPECT_NE(child.pid(), ::getpid());
  EXPECT_EQ(child.wait(), 0);
  ::setenv("PATH", old_path.c_str(), 1);

  std::ifstream in(seen);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), url);
  fs::remove_all(dir);
}

TEST(Worker, UnknownTaskEndsWith127) {
  auto child = live::spawn_worker("no_such_task", {});
  EXPECT_EQ(child.wait(), 127);
}

}  // namespace

/*
 * Exercises loading, saving and locating the configuration file against the real file system.
 * Apart from the path test, the tests share a fixture that gives each a directory of its own, with
 * the file at `path`, and lists that directory to show that no temporary was left. Loading is
 * tried on a missing file and on content it can't use; saving is tried under a file-size limit in
 * a child process and in a place that can't be written. The path test changes environment
 * variables instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "launcher/config_file.h"

namespace fs = std::filesystem;
using live::Json;

namespace {

class ConfigFileTest : public testing::Test {
 protected:
  // Process id and test name keep parallel runs apart. An earlier process may have had the same
  // id, so leftovers are removed first.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("live-config-" + std::to_string(::getpid()) + "-" +
                                       testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = dir / "config.json";
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The directory iterator promises no order; sorting makes the list comparable as a whole.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir, path;
};

TEST_F(ConfigFileTest, RoundTripKeepsOrderAndNumberKindsAndIsOwnerOnly) {
  Json tree = Json::parse(R"({"z":1,"a":1.0,"name":"主播","rows":{"b":{},"a":[1,2]}})");
  live::save_config_file(path, tree);
  auto loaded = live::load_config_file(path);
  EXPECT_TRUE(loaded.problem.empty());
  // The dumped texts are compared because Json equality takes 1 and 1.0 as equal; the text also
  // shows the key order, "z" before "a".
  EXPECT_EQ(loaded.tree.dump(), tree.dump());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});  // no temporary left
}

TEST_F(ConfigFileTest, MissingFileGivesEmptyObject) {
  auto loaded = live::load_config_file(path);
  EXPECT_EQ(loaded.tree, Json::object());
  EXPECT_TRUE(loaded.problem.empty());
}

TEST_F(ConfigFileTest, UnreadableFileIsMovedAsideNotLost) {
  // The last one parses, but a value nested 100 000 levels deep overflows
  // the stack when it is copied: it would crash every start.
  const std::string deep = "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  // A cut-off object, two valid texts whose root is not an object, and the deep one. A root of
  // null is set aside as well, not read as an empty object.
  for (const std::string& content : {std::string("{\"a\": 1,"), std::string("[1,2]"), std::string("null"), deep}) {
    std::ofstream(path) << content;
    auto loaded = live::load_config_file(path);
    EXPECT_EQ(loaded.tree, Json::object()) << content.substr(0, 20);
    EXPECT_FALSE(loaded.problem.empty()) << content.substr(0, 20);
    ASSERT_FALSE(loaded.moved_aside.empty()) << content.substr(0, 20);
    EXPECT_EQ(read(loaded.moved_aside), content);
    EXPECT_FALSE(fs::exists(path));
    // Clears the directory for the next content, so each round starts without a file.
    fs::remove(loaded.moved_aside);
  }
}

// A write that fails half-way (here: the file-size limit, as a full disk
// would) leaves the previous file whole and no temporary behind.
TEST_F(ConfigFileTest, FailingWriteLeavesThePreviousFileIntact) {
  live::save_config_file(path, Json{{"keep", "me"}});
  const std::string before = read(path);

  // 2000 entries of more than 100 bytes come to over 200 000 bytes, far beyond the 4096 allowed
  // below, so the write must break off part-way.
  Json big = Json::object();
  for (int i = 0; i < 2000; ++i) big["key" + std::to_string(i)] = std::string(100, 'x');

  // The limit and the ignored signal hold for a whole process, and an unprivileged process can't
  // raise a lowered hard limit again. A child keeps both away from the other tests.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // By default SIGXFSZ would kill the child at the limit; ignored, it lets the write fail with
  // EFBIG, which must arrive as a system_error. The child leaves by _exit so that it doesn't run
  // the test program's exit handlers a second time.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      live::save_config_file(path, big);
      ::_exit(0);  // the save claimed success: wrong
    } catch (const std::system_error& e) {
      ::_exit(e.code().value() == EFBIG ? 42 : 43);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // 42 means the save failed with EFBIG, 43 that it failed with another error, and 0 that it
  // reported success.
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(read(path), before);
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFileTest, SaveIntoADirectoryThatCannotBeWrittenThrows) {
  if (::geteuid() == 0) {
    // root writes anywhere; a path under a regular file fails for everyone.
    std::ofstream(dir / "plain") << "x";
    EXPECT_THROW(live::save_config_file(dir / "plain" / "config.json", Json::object()), std::system_error);
    return;
  }
  // Read and execute still let the directory be searched, but no entry can be created in it.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(live::save_config_file(path, Json::object()), std::system_error);
  // Gives the rights back so that TearDown can remove the directory.
  fs::permissions(dir, fs::perms::owner_all);
}

// Each step unsets the variable that won, so the next in rank shows. LIVE_RECEIVER_CONFIG names
// the file itself; the other two name directories to which the rest of the path is added.
TEST(ConfigPath, EnvironmentWinsThenXdgThenHome) {
  ::setenv("LIVE_RECEIVER_CONFIG", "/tmp/x/cfg.json", 1);
  EXPECT_EQ(live::default_config_path(), fs::path("/tmp/x/cfg.json"));
  ::unsetenv("LIVE_RECEIVER_CONFIG");
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
  EXPECT_EQ(live::default_config_path(), fs::path("/tmp/xdg/live-receiver/config.json"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/anchor", 1);
  EXPECT_EQ(live::default_config_path(), fs::path("/home/anchor/.config/live-receiver/config.json"));
}

}  // namespace

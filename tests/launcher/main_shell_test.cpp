// The launcher's failure table, run in-process against stand-in modules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "launcher/error_box.h"
#include "launcher/main_shell.h"
#include "launcher/module_registry.h"
#include "tests/launcher/test_probe.h"

namespace fs = std::filesystem;
using live::ModuleRegistry;
using testing::HasSubstr;
namespace shell = live::main_shell;

namespace {

// Must match the launcher's text byte for byte, line break included, since the box is compared as
// a whole.
const std::string FIRST_LINE = "业务代码加载失败，请重新下载完整安装包。\n";

struct Box {
  std::string title, text;
};

// Starts each test with no recorded events, no "receiver" in the registry and a recorder in place
// of the real error box. The registry is one instance for the whole process, so an entry left by
// one test would be visible to the next.
class MainShellTest : public testing::Test {
 protected:
  void SetUp() override {
    launcher_test_clear();
    ModuleRegistry::instance().remove("receiver");
    live::set_error_box_recorder([this](const std::string& t, const std::string& x) { boxes.push_back({t, x}); });
  }
  void TearDown() override {
    // The recorder holds `this`; left in place, it would write into the destroyed fixture when a
    // later box is shown.
    live::set_error_box_recorder(nullptr);
    shell::set_app_dir_for_tests({});
  }

  // Runs the launcher's main against `dir`; returns what it wrote to stderr.
  std::string run_main(const std::string& dir) {
    // Not for a module that throws an ExitRequest: the exception would leave before the captured
    // text is fetched.
    shell::set_app_dir_for_tests(dir);
    testing::internal::CaptureStderr();
    shell::main();
    return testing::internal::GetCapturedStderr();
  }

  std::vector<Box> boxes;
};

std::string module_dir(const char* name) { return std::string(LIVE_TEST_MODULE_ROOT) + "/" + name; }

struct FailureCase {
  const char* name;
  std::string dir;
  std::string message;     // expected after the fixed first line
  std::string trace_type;  // the failure's type in the trace
};

// Uses WithParamInterface because TestWithParam would bring in testing::Test a second time.
class MainShellFailureTable : public MainShellTest, public testing::WithParamInterface<FailureCase> {};

// The same message must reach both outputs: behind its type in the trace on stderr, and behind the
// fixed first line in the box.
TEST_P(MainShellFailureTable, WritesTraceThenShowsTheBox) {
  const auto& c = GetParam();
  std::string err = run_main(c.dir);

  EXPECT_THAT(err, HasSubstr("Traceback"));
  EXPECT_THAT(err, HasSubstr(c.trace_type + ": " + c.message));
  // Asserted, not merely expected, because the next lines read boxes[0].
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "直播接收端");
  EXPECT_EQ(boxes[0].text, FIRST_LINE + c.message);
}

// The rows fail at successive steps: finding the file, initialising it, looking up its main, and
// running that main. The last one throws at its fourth tick, n == 3, after about 400 ms, so a
// failure long after loading must be reported like the early ones.
INSTANTIATE_TEST_SUITE_P(
    Rows, MainShellFailureTable,
    testing::Values(
        FailureCase{"file_missing", module_dir("nowhere"), "未找到 receiver（业务代码缺失），请重新下载完整安装包",
                    "live::ModuleError"},
        FailureCase{"initialisation_fails", module_dir("init_fails"), "initialisation exploded",
                    "std::runtime_error"},
        FailureCase{"no_main", module_dir("no_main"),
                    "module 'receiver' has no attribute 'main' (live_module_main not exported)",
                    "live::ModuleError"},
        FailureCase{"main_fails_later", module_dir("fails_later"), "late failure after a long run",
                    "std::logic_error"}),
    [](const auto& info) { return std::string(info.param.name); });

// The message is the system loader's and its wording may vary, so the test checks just the fixed
// beginning and the file's name.
TEST_F(MainShellTest, FileThatIsNotAModuleReportsTheLoaderMessage) {
  auto dir = fs::temp_directory_path() / ("live-not-a-module-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "receiver.so") << "not a shared object";
  std::string err = run_main(dir.string());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_THAT(boxes[0].text, testing::StartsWith(FIRST_LINE));
  EXPECT_THAT(boxes[0].text, HasSubstr("receiver.so"));
  EXPECT_THAT(err, HasSubstr("live::ModuleError"));
  // The registry entry made before initialisation stays after the failure.
  ASSERT_NE(ModuleRegistry::instance().find("receiver"), nullptr);
  // The entry carries the full path of the file although that file could not be loaded.
  EXPECT_EQ(ModuleRegistry::instance().find("receiver")->path(), (dir / "receiver.so").string());
  fs::remove_all(dir);
}

TEST_F(MainShellTest, LateFailureTraceShowsWhereTheModuleThrew) {
#ifdef LIVE_NO_THROW_TRACE
  GTEST_SKIP() << "sanitizer builds do not record throw sites";
#endif
  std::string err = run_main(module_dir("fails_later"));
  // The frames of the throw lie inside the business module, not in the launcher
  // that caught it.
  EXPECT_THAT(err, testing::ContainsRegex("#1 .*fails_later/receiver\\.so"));
  // The module's functions are extern "C", so their names appear in the trace unmangled, followed
  // by the path of the file they lie in.
  EXPECT_THAT(err, HasSubstr("live_module_main (" + module_dir("fails_later") + "/receiver.so"));
  EXPECT_THAT(launcher_test_events(), testing::Contains("fails_later:main"));
}

TEST_F(MainShellTest, SuccessfulRunInitialisesThenCallsMainWithoutBox) {
  std::string err = run_main(module_dir("ok"));
  // ElementsAre fixes the order and the number: one initialisation, then one call of main.
  EXPECT_THAT(launcher_test_events(), testing::ElementsAre("ok:init", "ok:main"));
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(err, "");
}

// An ExitRequest is not a failure: it leaves shell::main() as an exception and carries the exit
// code to the caller. The code starts at -1, so a main that merely returned would be noticed.
TEST_F(MainShellTest, ExitRequestPassesWithoutBoxOrTrace) {
  shell::set_app_dir_for_tests(module_dir("exit_request"));
  testing::internal::CaptureStderr();
  int code = -1;
  try {
    shell::main();
  } catch (const shell::ExitRequest& exit) {
    code = exit.code;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(boxes.empty());
}

// A module is registered before its initialisation runs, so load("receiver") from inside that
// initialisation must give back the same entry. Loading it afresh would start the initialisation
// again, without end.
TEST_F(MainShellTest, ModuleAskingForReceiverDuringInitialisationGetsTheOneBeingLoaded) {
  auto dir = module_dir("reentrant");
  // The neighbour module "helper" lies in its own directory; put it on the path.
  ModuleRegistry::instance().insert_search_dir_front(module_dir("reentrant_helper"));
  run_main(dir);
  auto loaded = ModuleRegistry::instance().find("receiver");
  ASSERT_NE(loaded, nullptr);
  char self[64];
  // Written with %p as the modules do, so the texts are equal exactly when the pointers are.
  std::snprintf(self, sizeof self, "%p", static_cast<void*>(loaded.get()));
  auto events = launcher_test_events();
  ASSERT_EQ(events.size(), 3u);
  // The module records its line before it loads the helper, so the helper's line comes second;
  // main runs after both are initialised.
  EXPECT_EQ(events[0], "reentrant:init sees " + std::string(self) + " " + dir + "/receiver.so");
  EXPECT_EQ(events[1], "helper:init sees " + std::string(self));
  EXPECT_EQ(events[2], "reentrant:main");
  EXPECT_TRUE(boxes.empty());
}

// A directory already on the search path keeps its place; a missing one goes to the front.
TEST_F(MainShellTest, AppDirIsInsertedAtTheFrontOnlyWhenAbsent) {
  auto& registry = ModuleRegistry::instance();
  // The search path belongs to the registry shared by all tests, so it is put back at the end.
  auto saved = registry.search_path();
  auto dir = module_dir("ok");

  registry.set_search_path({"/usr/lib/a", "/opt/b"});
  run_main(dir);
  EXPECT_EQ(registry.search_path(), (std::vector<std::string>{dir, "/usr/lib/a", "/opt/b"}));

  registry.remove("receiver");
  registry.set_search_path({"/usr/lib/a", dir, "/opt/b"});
  run_main(dir);
  EXPECT_EQ(registry.search_path(), (std::vector<std::string>{"/usr/lib/a", dir, "/opt/b"}));

  // Exact text: the same directory written with a trailing slash is another entry.
  registry.remove("receiver");
  registry.set_search_path({dir + "/"});
  run_main(dir);
  // Entries are compared as plain text, so `dir` is added although `dir` with a slash names the
  // same place.
  EXPECT_EQ(registry.search_path(), (std::vector<std::string>{dir, dir + "/"}));
  registry.set_search_path(saved);
}

// Runs without the fixture and so without a directory set for the test. It relies on this
// program's file being called launcher_tests.
TEST(AppDir, IsTheDirectoryOfTheRunningExecutable) {
  auto dir = shell::_app_dir();
  EXPECT_TRUE(fs::path(dir).is_absolute());
  EXPECT_TRUE(fs::exists(fs::path(dir) / "launcher_tests"));
}

}  // namespace

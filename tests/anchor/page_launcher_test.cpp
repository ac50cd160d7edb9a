// The page launch chain on a recording desktop that can claim to be Windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "anchor/anchor_features.h"
#include "tests/anchor/anchor_test_support.h"

using anchor_test::FakeDesktop;
using anchor_test::FakeHost;
using anchor_test::ScopedLogCapture;
using live::Json;
using live::anchor::AnchorEnvironment;
using live::anchor::AnchorFeatures;
using testing::ElementsAre;

namespace {

const std::string URL = "https://viewer.test/rd.html?sid=s&view=secret-view&name=m&quality=balance&auto=1";

class LaunchTest : public testing::Test {
 protected:
  // Whether the chain reported the page open.
  bool launch() {
    FakeHost host(Json::object(), "/nonexistent/app");
    AnchorEnvironment env;
    env.desktop = desktop;
    AnchorFeatures features(host, env);
    return features._launch_remote(URL);
  }
  std::vector<std::string> records_at(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& r : log->records()) {
      if (r.level == level) out.push_back(r.text);
    }
    return out;
  }

  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::unique_ptr<ScopedLogCapture> log = std::make_unique<ScopedLogCapture>();
};

TEST_F(LaunchTest, InfoRecordMasksTheViewToken) {
  launch();
  EXPECT_THAT(records_at(spdlog::level::info),
              ElementsAre("打开远程页面: https://viewer.test/rd.html?sid=s&view=***&name=m&quality=balance&auto=1"));
  for (const auto& r : log->records()) EXPECT_EQ(r.text.find("secret-view"), std::string::npos);
}

TEST_F(LaunchTest, WindowsWithAWorkingHandlerOnlyUsesTheShell) {
  desktop->windows = true;
  desktop->on_path["chrome.exe"] = "C:\\bin\\chrome.exe";
  launch();
  EXPECT_THAT(desktop->calls, ElementsAre("shell_open " + URL));
}

TEST_F(LaunchTest, LinuxSkipsTheShellAndStopsAtTheDefaultBrowser) {
  EXPECT_TRUE(launch());
  EXPECT_THAT(desktop->calls, ElementsAre("open_new " + URL));
  EXPECT_TRUE(records_at(spdlog::level::warn).empty());
}

TEST_F(LaunchTest, NoSuccessFromTheBrowserGoesOnWithoutAWarning) {
  desktop->new_window_result = false;
  desktop->on_path["msedge.exe"] = "/usr/bin/msedge.exe";
  launch();
  EXPECT_THAT(desktop->calls, ElementsAre("open_new " + URL, "start /usr/bin/msedge.exe --new-window " + URL));
  EXPECT_TRUE(records_at(spdlog::level::warn).empty());
}

TEST_F(LaunchTest, LinuxIgnoresTheFixedPathsAndEndsWithThePlainOpen) {
  desktop->new_window_result = std::nullopt;  // fails
  desktop->env["PROGRAMFILES"] = "C:\\Program Files";
  desktop->existing = {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"};
  launch();
  EXPECT_THAT(desktop->calls, ElementsAre("open_new " + URL, "open " + URL));
  EXPECT_THAT(records_at(spdlog::level::warn), ElementsAre("open_new 打开远程页面失败: browser broken"));
}

TEST_F(LaunchTest, WindowsChainTriesPathThenFixedPlacesInOrderAndRepeats) {
  desktop->windows = true;
  desktop->shell_open_fails = true;
  desktop->new_window_result = std::nullopt;
  const std::string chrome = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  desktop->on_path["chrome.exe"] = chrome;  // also at its fixed place: stands twice
  desktop->env["ProgramFiles"] = "C:\\Program Files";  // looked up without case
  desktop->existing = {chrome};
  desktop->failing_programs = {chrome};  // the first start fails, the second works
  launch();
  EXPECT_THAT(desktop->calls, ElementsAre("shell_open " + URL, "open_new " + URL, "start " + chrome + " --new-window " + URL,
                                          "start " + chrome + " --new-window " + URL));
  EXPECT_THAT(records_at(spdlog::level::warn),
              ElementsAre("shell_open 打开远程页面失败: no handler", "open_new 打开远程页面失败: browser broken"));
}

TEST_F(LaunchTest, AbsentProgramFilesX86GivesPathsRelativeToTheWorkingDirectory) {
  desktop->windows = true;
  desktop->shell_open_fails = true;
  desktop->new_window_result = false;
  desktop->env["PROGRAMFILES"] = "C:\\PF";
  desktop->existing = {"Microsoft\\Edge\\Application\\msedge.exe", "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe"};
  desktop->failing_programs = {"C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe"};
  launch();
  EXPECT_THAT(desktop->calls,
              ElementsAre("shell_open " + URL, "open_new " + URL,
                          "start C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe --new-window " + URL,
                          "start Microsoft\\Edge\\Application\\msedge.exe --new-window " + URL));
}

TEST_F(LaunchTest, EverythingFailingEndsWithAnErrorRecordAndNoThrow) {
  desktop->new_window_result = std::nullopt;
  desktop->plain_open_fails = true;
  desktop->on_path["chrome.exe"] = "/opt/chrome.exe";
  desktop->failing_programs = {"/opt/chrome.exe"};
  bool opened = true;
  EXPECT_NO_THROW(opened = launch());
  EXPECT_FALSE(opened);
  auto errors = records_at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("打开远程页面失败\n", 0), 0u);
  EXPECT_THAT(errors[0], testing::HasSubstr("no browser at all"));
  EXPECT_TRUE(records_at(spdlog::level::warn).size() == 1u);  // only the new-window failure; no record for the start failure
}

// The chain tells its caller whether any way worked; a plain open that
// reports no success is a failure too, with a warning of its own.
TEST_F(LaunchTest, TheCallerLearnsWhetherTheChainWorked) {
  desktop->new_window_result = false;
  EXPECT_TRUE(launch());  // the plain open reported success
  desktop->plain_open_result = false;
  EXPECT_FALSE(launch());
  EXPECT_THAT(records_at(spdlog::level::warn), ElementsAre("open 打开远程页面失败: 默认浏览器没有打开它"));
  desktop->on_path["chrome.exe"] = "/usr/bin/chrome.exe";
  EXPECT_TRUE(launch());  // an explicit browser started
}

}  // namespace

// The thread rules' checks: the UI thread is told from others, a breach in a
// test run aborts where it happened, and elsewhere it is logged once per
// place and the program goes on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "launcher/logging.h"
#include "launcher/thread_rules.h"
#include "tests/support/log_records.h"

namespace {

void stray() { LIVE_EXPECT_UI_THREAD(); }

TEST(ThreadRules, TheUiThreadIsTheApplications) {
  EXPECT_TRUE(live::on_ui_thread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = live::on_ui_thread(); }).join();
  EXPECT_FALSE(elsewhere);
}

TEST(ThreadRulesDeathTest, ABreachInATestRunAborts) {
  ASSERT_NE(std::getenv("LIVE_FATAL_THREAD_CHECKS"), nullptr) << "the test run sets it";
  EXPECT_DEATH(std::thread(stray).join(), "ran off the UI thread");
}

TEST(ThreadRules, OutsideTestsABreachIsLoggedOncePerPlace) {
  const std::string fatal = std::getenv("LIVE_FATAL_THREAD_CHECKS") ? "1" : "";
  unsetenv("LIVE_FATAL_THREAD_CHECKS");
  int breaches = 0;
  {
    test_support::LogRecords records(live::HOST_CHANNEL);
    for (int i = 0; i < 3; ++i) std::thread(stray).join();
    breaches = records.count("ran off the UI thread");
  }
  if (!fatal.empty()) setenv("LIVE_FATAL_THREAD_CHECKS", fatal.c_str(), 1);
  EXPECT_EQ(breaches, 1);
}

}  // namespace

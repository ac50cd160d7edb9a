// The thread rules' checks: the UI thread is told from others, a breach in a
// test run aborts where it happened, and elsewhere it is logged once per
// place and the program goes on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "launcher/logging.h"
#include "launcher/thread_rules.h"

namespace {

class Records : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { texts_.emplace_back(msg.payload.data(), msg.payload.size()); }
  void flush_() override {}

 private:
  std::vector<std::string> texts_;
};

void stray() { live::expect_ui_thread(); }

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
  auto records = std::make_shared<Records>();
  auto& sinks = live::log_channel(live::HOST_CHANNEL)->sinks();
  sinks.push_back(records);
  for (int i = 0; i < 3; ++i) std::thread(stray).join();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), records), sinks.end());
  if (!fatal.empty()) setenv("LIVE_FATAL_THREAD_CHECKS", fatal.c_str(), 1);
  int breaches = 0;
  for (const auto& text : records->texts()) breaches += text.find("ran off the UI thread") != std::string::npos;
  EXPECT_EQ(breaches, 1);
}

}  // namespace

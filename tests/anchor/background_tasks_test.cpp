#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "anchor/anchor_features.h"
#include "anchor/background_tasks.h"
#include "tests/anchor/anchor_test_support.h"
#include "tests/support/fake_relay.h"
#include "tests/support/wait.h"

using live::Json;
using live::anchor::ThreadedTasks;

namespace {

TEST(ThreadedTasks, RunsNowAndAfterOnWorkerThreads) {
  ThreadedTasks tasks;
  std::promise<std::thread::id> now_ran, later_ran;
  tasks.run_now([&] { now_ran.set_value(std::this_thread::get_id()); });
  tasks.run_after(0.05, [&] { later_ran.set_value(std::this_thread::get_id()); });
  auto now_future = now_ran.get_future();
  auto later_future = later_ran.get_future();
  ASSERT_EQ(now_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(later_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(now_future.get(), std::this_thread::get_id());
  EXPECT_NE(later_future.get(), std::this_thread::get_id());
}

TEST(ThreadedTasks, ShutdownDropsPendingTimersAndRefusesNewWork) {
  std::atomic<int> ran{0};
  {
    ThreadedTasks tasks;
    tasks.run_after(300, [&] { ++ran; });  // the close timer of a session
    tasks.shutdown();
    tasks.run_now([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadedTasks, AnAbsurdlyLongDelayNeverComesDue) {
  // A hand-edited remote_delay saturates at 2^63 s; in clock ticks that
  // would overflow into the past and the attempt would run at once.
  std::atomic<int> ran{0};
  ThreadedTasks tasks;
  tasks.run_after(9.3e18, [&] { ++ran; });
  tasks.run_after(1e300, [&] { ++ran; });
  std::promise<void> marker;
  tasks.run_after(0.2, [&] { marker.set_value(); });  // a timer due after both were scheduled
  ASSERT_EQ(marker.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ran.load(), 0);
  tasks.shutdown();
}

TEST(ThreadedTasks, AFailingTaskReportsToStderrAndOthersGoOn) {
  ThreadedTasks tasks;
  testing::internal::CaptureStderr();
  tasks.run_now([] { throw std::runtime_error("task exploded"); });
  std::promise<void> second;
  tasks.run_now([&] { second.set_value(); });
  EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  tasks.shutdown();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("std::runtime_error: task exploded"));
}

// The extension going away while an attempt waits for the relay: the request
// is cut short, the destructor does not wait for the reply, and no page opens.
TEST(AnchorShutdown, CutsRunningAttemptsShortAndOpensNoPage) {
  anchor_test::use_counting_utils();
  // The relay holds its reply until the test lets it go (30 s at most). The
  // hold is shared with the handler, which outlives the test's look at it.
  struct Hold {
    std::promise<void> arrived;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> replied{false};
  };
  auto hold = std::make_shared<Hold>();
  test_support::FakeRelay relay;
  relay.reply_with("/rd/start", [hold](const httplib::Request&) {
    hold->arrived.set_value();
    std::unique_lock lock(hold->mutex);
    hold->released.wait_for(lock, std::chrono::seconds(30), [&] { return hold->release; });
    hold->replied = true;
    return test_support::ScriptedReply{200, R"({"ok":1,"sid":"late"})"};
  });
  auto desktop = std::make_shared<anchor_test::FakeDesktop>();
  anchor_test::FakeHost host(Json{{"receiver_mode", "anchor"},
                                  {"cloud", {{"server", relay.base()}, {"topic", "r"}, {"token", "t"}}}},
                             anchor_test::fresh_dir("shutdown").string() + "/app");
  {
    live::anchor::AnchorEnvironment env;
    env.desktop = desktop;
    live::anchor::AnchorFeatures features(host, env);
    features.environment().tasks->run_now([&] { features.auto_open_remote("m"); });
    hold->arrived.get_future().wait();
  }
  // The extension is gone while the relay still holds its reply...
  EXPECT_FALSE(hold->replied.load());
  {
    std::lock_guard lock(hold->mutex);
    hold->release = true;
  }
  hold->released.notify_all();
  // ...and the reply, once it leaves, opens no page.
  EXPECT_TRUE(test_support::wait_until([&] { return hold->replied.load(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(desktop->calls.empty());
}

}  // namespace

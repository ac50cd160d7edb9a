#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <mutex>
#include <thread>

#include "launcher/host_app.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace std::chrono_literals;
using test_support::wait_processing_events;

class TestHost : public live::HostApp {
 public:
  void _show_alert_window(const std::string&, const live::Json&, const std::string&) override {}
  void _stop_alarm() override {}
};

// Many threads post while holding a lock of their own (as the extension holds
// its remote lock); the UI thread runs every call, in hand-over order.
TEST(UiCall, RunsEveryCallInHandOverOrderFromManyThreads) {
  TestHost host;
  std::mutex handover;  // stands for the caller's lock; also fixes the hand-over order
  int next_ticket = 0;
  std::vector<int> ran;
  constexpr int THREADS = 8, PER_THREAD = 500;

  std::vector<std::thread> posters;
  for (int t = 0; t < THREADS; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < PER_THREAD; ++i) {
        std::lock_guard lock(handover);
        int ticket = next_ticket++;
        host._ui_call([&ran, ticket] { ran.push_back(ticket); });
      }
    });
  }
  for (auto& p : posters) p.join();  // never waits on the UI thread, which is not running yet
  EXPECT_TRUE(ran.empty());
  wait_processing_events([&] { return ran.size() == THREADS * PER_THREAD; }, 10s);
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  for (std::size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i], static_cast<int>(i));
}

TEST(UiCall, CallFromTheUiThreadIsQueuedNotRunInline) {
  TestHost host;
  bool ran = false;
  host._ui_call([&] { ran = true; });
  EXPECT_FALSE(ran);
  wait_processing_events([&] { return ran; }, 10s);
  EXPECT_TRUE(ran);
}

TEST(UiCall, AFailingCallDoesNotStopTheOnesAfterIt) {
  TestHost host;
  std::vector<int> ran;
  host._ui_call([] { throw std::runtime_error("boom"); });
  host._ui_call([&] { ran.push_back(2); });
  wait_processing_events([&] { return !ran.empty(); }, 10s);
  EXPECT_EQ(ran, std::vector<int>{2});
}

TEST(HostEvent, SetWakesWaiters) {
  live::Event event;
  EXPECT_FALSE(event.wait(0.01));
  std::thread setter([&] { event.set(); });
  EXPECT_TRUE(event.wait(5));
  setter.join();
  event.clear();
  EXPECT_FALSE(event.is_set());
}

}  // namespace

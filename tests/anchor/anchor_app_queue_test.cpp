// The business module's side of the remote queue, with the real AnchorApp,
// its worker threads and a relay on loopback: when the extension says an open
// session ended, the freed window goes to the machine that waited longest,
// one machine per ended session, without anyone looking at the tables.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "receiver/anchor_app.h"
#include "receiver/main_window.h"
#include "receiver/receiver_host.h"
#include "tests/support/fake_relay.h"
#include "tests/support/qt_wait.h"

using live::Json;
using namespace std::chrono_literals;

namespace {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return test_support::wait_processing_events(condition, limit);
}

// The machines the relay was asked to start, in order (the alert feed polls
// the same relay meanwhile).
std::vector<std::string> started_machines(test_support::FakeRelay& relay) {
  std::vector<std::string> started;
  for (const auto& request : relay.requests()) {
    if (request.path == "/rd/start") started.push_back(Json::parse(request.body)["machine"]);
  }
  return started;
}

TEST(AnchorAppQueue, EachEndedSessionStartsTheMachineThatWaitedLongest) {
  test_support::FakeRelay relay;
  relay.reply_with("/rd/start", [](const httplib::Request& req) {
    const std::string machine = Json::parse(req.body)["machine"];
    return test_support::ScriptedReply{200, R"({"ok": true, "sid": "s-)" + machine + R"(", "view_token": "v"})"};
  });
  ::setenv("BROWSER", "/bin/true", 1);  // a page "opens" without a browser
  receiver::MainWindow window("test");
  Json config = {{"receiver_mode", "anchor"},
                 {"cloud", {{"server", relay.base()}, {"topic", "room-1"}, {"token", "tok"}}},
                 {"remote_max_windows", 1},
                 {"remote_duplicate_policy", "every_time"}};
  receiver::ReceiverHost host(config, &window);
  receiver::AnchorApp app(host, window);
  auto& features = app.features();

  features.auto_open_remote("m-open");  // takes the one window
  features.auto_open_remote("m-first");
  features.auto_open_remote("m-second");
  ASSERT_EQ(started_machines(relay), std::vector<std::string>{"m-open"});
  EXPECT_EQ(app.remote_state("m-open"), "远程中");
  EXPECT_EQ(app.remote_state("m-first"), "排队中");
  EXPECT_EQ(app.remote_state("m-second"), "排队中");

  // The session ends on another thread, as the five-minute close ends it;
  // the app hears of it on its own thread.
  std::thread([&] { features.stop_remote("m-open"); }).join();
  ASSERT_TRUE(wait_until([&] { return app.remote_state("m-first") == "远程中"; }, 5s));
  EXPECT_EQ(started_machines(relay), (std::vector<std::string>{"m-open", "m-first"}));
  EXPECT_EQ(app.remote_state("m-second"), "排队中");  // one freed window, one machine
  EXPECT_EQ(app.remote_state("m-open"), "已结束（远程会话已结束）");  // the row says why it is over

  // On this thread, as "知道了" under "after_done" ends it.
  features.stop_remote("m-first");
  ASSERT_TRUE(wait_until([&] { return app.remote_state("m-second") == "远程中"; }, 5s));
  EXPECT_EQ(started_machines(relay), (std::vector<std::string>{"m-open", "m-first", "m-second"}));

  // A window freed while nobody waits is not kept for a later machine.
  features.stop_remote("m-second");
  QCoreApplication::sendPostedEvents();  // the notice of that end is handled here
  features.auto_open_remote("m-third");
  features.auto_open_remote("m-fourth");
  EXPECT_EQ(app.remote_state("m-third"), "远程中");
  EXPECT_EQ(app.remote_state("m-fourth"), "排队中");
  app.drain_queue();
  EXPECT_EQ(app.remote_state("m-fourth"), "排队中");
  ::unsetenv("BROWSER");
}

}  // namespace

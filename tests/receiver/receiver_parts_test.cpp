// The business module's own parts: alert records and the command line, the
// relay's alert feed (real HTTP on loopback), the alarm loop (a real child
// process standing in for the player), and draining the remote queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include "anchor/bubble_texts.h"
#include "receiver/alarm_sound.h"
#include "receiver/alert_feed.h"
#include "receiver/alert_intake.h"
#include "receiver/anchor_app.h"
#include "receiver/detector_service.h"
#include "receiver/main_window.h"
#include "receiver/receiver_host.h"
#include "receiver/relay_poll.h"
#include "tests/support/fake_relay.h"
#include "tests/support/log_records.h"
#include "tests/support/qt_wait.h"

using live::Json;
using test_support::wait_processing_events;
using namespace std::chrono_literals;

namespace {

// --- alert records ---

struct AlertCase {
  const char* name;
  Json record;
  bool accepted;
  std::string machine;
  bool offline;
  Json alert_key;
};

class ParseAlert : public testing::TestWithParam<AlertCase> {};

TEST_P(ParseAlert, ReadsWhatTheFeedAndTheCommandLineCarry) {
  const auto& c = GetParam();
  std::string why;
  auto alert = receiver::parse_alert(c.record, &why);
  ASSERT_EQ(alert.has_value(), c.accepted) << why;
  if (!alert) {
    EXPECT_FALSE(why.empty());
    return;
  }
  EXPECT_EQ(alert->machine, c.machine);
  EXPECT_EQ(alert->offline, c.offline);
  EXPECT_EQ(alert->alert_key, c.alert_key);
}

INSTANTIATE_TEST_SUITE_P(
    Records, ParseAlert,
    testing::Values(
        AlertCase{"full", Json::parse(R"({"machine":"m1","countdown":30,"message":"请验证","priority":"high",
                                          "offline":false,"alert_key":"face_verify"})"),
                  true, "m1", false, "face_verify"},
        // No type given: the key stays empty, so the alert's text decides its type.
        AlertCase{"defaults", Json::parse(R"({"machine":"m2"})"), true, "m2", false, ""},
        AlertCase{"empty_key", Json::parse(R"({"machine":"m2","alert_key":""})"), true, "m2", false, ""},
        AlertCase{"null_key", Json::parse(R"({"machine":"m2","alert_key":null})"), true, "m2", false, ""},
        AlertCase{"offline_text_switch", Json::parse(R"({"machine":"m3","offline":"on"})"), true, "m3", true, ""},
        AlertCase{"number_machine", Json::parse(R"({"machine":7})"), true, "7", false, ""},
        AlertCase{"no_machine", Json::parse(R"({"message":"x"})"), false, "", false, nullptr},
        AlertCase{"empty_machine", Json::parse(R"({"machine":""})"), false, "", false, nullptr},
        AlertCase{"not_an_object", Json::parse(R"(["m1"])"), false, "", false, nullptr},
        AlertCase{"null", Json(nullptr), false, "", false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// An alert that names no type is classified by its text, like one whose key
// is unknown; a known key is kept whatever the text says.
TEST(ParseAlertType, TheTextDecidesWhenNoKeyIsGiven) {
  struct Row {
    const char* record;
    const char* type;
  };
  for (const Row& row : {Row{R"({"machine":"m","message":"请在 30 秒内完成人脸验证"})", "face_verify"},
                         Row{R"({"machine":"m","alert_key":"","message":"检测到录播内容"})", "record_warn"},
                         Row{R"({"machine":"m","alert_key":null,"message":"直播间违规"})", "violation"},
                         Row{R"({"machine":"m","message":"普通消息"})", "other"},
                         Row{R"({"machine":"m","alert_key":"hang_up","message":"请完成人脸验证"})", "hang_up"}}) {
    const auto alert = receiver::parse_alert(Json::parse(row.record));
    ASSERT_TRUE(alert) << row.record;
    EXPECT_EQ(live::anchor::alert_type(alert->alert_key, alert->message), row.type) << row.record;
  }
}

TEST(CommandLine, TakesEveryAlertAndReportsTheBrokenOnes) {
  std::vector<std::string> problems;
  auto alerts = receiver::alerts_from_arguments(
      {"live-receiver", "--alert", R"({"machine":"a"})", "--other", "--alert={\"machine\":\"b\"}", "--alert", "{oops",
       // Valid JSON, nested 50 000 levels: refused before it is a value.
       "--alert", R"({"machine":"c","x":)" + std::string(50000, '[') + std::string(50000, ']') + "}"},
      &problems);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0]["machine"], "a");
  EXPECT_EQ(alerts[1]["machine"], "b");
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_THAT(problems[0], testing::HasSubstr("--alert is not JSON"));
  EXPECT_THAT(problems[1], testing::HasSubstr("nested deeper than 64 levels"));
  EXPECT_TRUE(receiver::alerts_from_arguments({"live-receiver", "--alert"}).empty());  // no value follows
}

TEST(Backoff, GrowsToHalfAMinute) {
  std::vector<int> waits;
  for (int failures = 1; failures <= 8; ++failures) waits.push_back(receiver::backoff_seconds(failures));
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(Quality, ProfilesOfTheViewerPage) {
  // Every level keeps the screen's own size; levels differ in frames and bits.
  for (const char* level : {"smooth", "balance", "clear", "ultra"}) {
    EXPECT_GE(receiver::quality_profile(level).max_width, 3840) << level;
  }
  EXPECT_EQ(receiver::quality_profile("smooth").fps, 15);
  EXPECT_EQ(receiver::quality_profile("balance").fps, 20);
  EXPECT_EQ(receiver::quality_profile("clear").fps, 30);
  EXPECT_LT(receiver::quality_profile("smooth").max_bitrate, receiver::quality_profile("balance").max_bitrate);
  EXPECT_LT(receiver::quality_profile("balance").max_bitrate, receiver::quality_profile("clear").max_bitrate);
  EXPECT_EQ(receiver::quality_profile("ultra").max_bitrate, receiver::quality_profile("balance").max_bitrate);
}

TEST(DetectorSessions, ViewersThatLeftDoNotUseUpThePlaces) {
  // Six viewers one after another, each gone at once (an offer the stack
  // cannot take ends the run): none may be refused for lack of places.
  // Declared before the relay: a poll in flight when the test ends still counts.
  std::atomic<int> polls{0};
  test_support::FakeRelay relay;
  relay.reply_with("/detector/poll", [&](const httplib::Request&) {
    const int n = ++polls;
    if (n > 6) return test_support::ScriptedReply{200, R"({"ok": true, "events": []})", "application/json", 100ms};
    return test_support::ScriptedReply{
        200, R"({"ok": true, "events": [{"type": "offer", "sid": "s)" + std::to_string(n) +
                 R"(", "quality": "smooth", "offer": {"type": "offer"}}]})",
        "application/json", 300ms};
  });
  std::atomic<int> accepted{0};
  receiver::DetectorService service(
      {[&] { return live::anchor::CloudConfig{relay.base(), "room-1", "tok"}; }, [] { return std::string("pc-1"); },
       [] { return Json::array({"stun:127.0.0.1:9"}); }},
      [&]() -> std::shared_ptr<receiver::RemoteInput> {
        ++accepted;
        return nullptr;
      },
      nullptr);
  service.start();
  ASSERT_TRUE(wait_processing_events([&] { return polls > 6; }, 10s));
  service.stop();
  EXPECT_EQ(accepted, 6);
  EXPECT_EQ(service.session_count(), 0u);
  const auto body = Json::parse(relay.requests().front().body);
  EXPECT_EQ(body["machine"], "pc-1");
  EXPECT_EQ(body["token"], "tok");
}

TEST(DetectorSessions, TheCountFollowsASessionThatEndsWhileThePollWaits) {
  // One offer whose run ends at once, then a long poll that holds for 6 s:
  // the window's count must not wait for that poll to return.
  // Declared before the relay: its handler still holds the poll when the test ends.
  std::atomic<int> polls{0};
  std::atomic<bool> held_poll_answered{false};
  test_support::FakeRelay relay;
  relay.reply_with("/detector/poll", [&](const httplib::Request&) {
    if (++polls == 1) {
      return test_support::ScriptedReply{
          200, R"({"ok": true, "events": [{"type": "offer", "sid": "s1", "offer": {"type": "offer"}}]})"};
    }
    std::this_thread::sleep_for(6s);  // the relay holds the poll, as it does when nothing happens
    held_poll_answered = true;
    return test_support::ScriptedReply{200, R"({"ok": true, "events": []})"};
  });
  std::mutex mutex;
  // Each state text, with whether the held poll had been answered by then.
  std::vector<std::pair<std::string, bool>> states;
  receiver::DetectorService service(
      {[&] { return live::anchor::CloudConfig{relay.base(), "room-1", "tok"}; }, [] { return std::string("pc-1"); },
       [] { return Json::array({"stun:127.0.0.1:9"}); }},
      nullptr, [&](const std::string& text) {
        std::lock_guard lock(mutex);
        states.emplace_back(text, held_poll_answered.load());
      });
  service.start();
  ASSERT_TRUE(wait_processing_events([&] { return polls == 2; }, 5s));
  ASSERT_TRUE(wait_processing_events([&] {
    std::lock_guard lock(mutex);
    return !states.empty() && states.back().first == "已连接中继服务器，远程会话 0 个";
  }, 10s));
  EXPECT_EQ(service.session_count(), 0u);
  {
    // The count came from the session's end, while the poll was still held.
    std::lock_guard lock(mutex);
    EXPECT_FALSE(states.back().second) << "the count waited for the held poll to return";
  }
  service.stop();
}

// A poll the relay holds is a relay reached: the window says so within
// about a second, not when the poll returns (20 s on a real relay).
TEST(DetectorSessions, AHeldPollShowsTheRelayReachedBeforeItReturns) {
  // The hold is shared with the handler, which may outlive this test's body.
  struct Hold {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> answered{false};
  };
  auto hold = std::make_shared<Hold>();
  test_support::FakeRelay relay;
  relay.reply_with("/detector/poll", [hold](const httplib::Request&) {
    std::unique_lock lock(hold->mutex);
    hold->released.wait_for(lock, 30s, [&] { return hold->release; });
    hold->answered = true;
    return test_support::ScriptedReply{200, R"({"ok": true, "events": []})"};
  });
  std::mutex mutex;
  std::vector<std::string> states;
  test_support::LogRecords records(live::HOST_CHANNEL);
  receiver::DetectorService service(
      {[&] { return live::anchor::CloudConfig{relay.base(), "room-1", "tok"}; }, [] { return std::string("pc-1"); },
       [] { return Json::array({"stun:127.0.0.1:9"}); }},
      nullptr, [&](const std::string& text) {
        std::lock_guard lock(mutex);
        states.push_back(text);
      });
  service.start();
  const bool shown = wait_processing_events([&] {
    std::lock_guard lock(mutex);
    return !states.empty();
  }, 10s);
  const bool answered = hold->answered;
  service.stop();
  {
    std::lock_guard lock(hold->mutex);
    hold->release = true;
  }
  hold->released.notify_all();
  ASSERT_TRUE(shown);
  EXPECT_FALSE(answered) << "the state waited for the poll to return";
  EXPECT_EQ(states, std::vector<std::string>{"已连接中继服务器，远程会话 0 个"});
  EXPECT_EQ(records.count(" reached the relay"), 1);
}

// --- the alert feed against a relay on loopback ---

class Feed : public testing::Test {
 protected:
  live::anchor::CloudConfig cloud() const { return {relay.base(), "room-1", "tok"}; }
  std::vector<Json> delivered() {
    std::lock_guard lock(mutex);
    return alerts;
  }
  std::vector<std::string> states() {
    std::lock_guard lock(mutex);
    return state_texts;
  }
  std::unique_ptr<receiver::AlertFeed> make() {
    return std::make_unique<receiver::AlertFeed>(
        [this] { return cloud(); },
        [this](const Json& alert) {
          std::lock_guard lock(mutex);
          alerts.push_back(alert);
        },
        [this](const std::string& text) {
          std::lock_guard lock(mutex);
          state_texts.push_back(text);
        });
  }
  test_support::FakeRelay relay;
  std::mutex mutex;
  std::vector<Json> alerts;
  std::vector<std::string> state_texts;
};

TEST_F(Feed, HandsAlertsOnInOrderAndAsksOnlyForNewOnes) {
  std::atomic<int> polls{0};
  relay.reply_with("/alerts/poll", [&](const httplib::Request& req) {
    const Json body = Json::parse(req.body);
    const int n = ++polls;
    if (n == 1) {
      EXPECT_EQ(body["after"], -1);  // a fresh start replays nothing old
      return test_support::ScriptedReply{200, R"({"ok": true, "alerts": [], "last": 41})"};
    }
    if (n == 2) {
      EXPECT_EQ(body["after"], 41);
      return test_support::ScriptedReply{
          200, R"({"ok": true, "alerts": [{"seq": 42, "alert": {"machine": "a"}}, {"seq": 43, "alert": {"machine": "b"}}], "last": 43})"};
    }
    EXPECT_EQ(body["after"], 43);
    return test_support::ScriptedReply{200, R"({"ok": true, "alerts": [], "last": 43})", "application/json", 50ms};
  });
  auto feed = make();
  feed->start();
  ASSERT_TRUE(wait_processing_events([&] { return delivered().size() == 2; }, 5s));
  ASSERT_TRUE(wait_processing_events([&] { return polls >= 3; }, 5s));
  feed->stop();
  EXPECT_EQ(delivered()[0]["machine"], "a");
  EXPECT_EQ(delivered()[1]["machine"], "b");
  const auto body = Json::parse(relay.requests().front().body);
  EXPECT_EQ(body["topic"], "room-1");
  EXPECT_EQ(body["token"], "tok");
  EXPECT_THAT(states(), testing::Contains("已连接中继服务器"));
}

TEST_F(Feed, ARefusingRelayIsRetriedWithBackoffAndTheStateSaysWhy) {
  relay.reply("/alerts/poll", {403, R"({"ok": false, "error": "房间或令牌错误"})"});
  auto feed = make();
  feed->start();
  // The state of a failure is told after its reply came back: wait for it,
  // not for the request to reach the relay.
  ASSERT_TRUE(wait_processing_events([&] { return states().size() >= 2; }, 5s));
  feed->stop();
  const auto texts = states();
  ASSERT_GE(texts.size(), 2u);
  // The relay's own words, not its status.
  EXPECT_EQ(texts[0], "中继服务器连接失败：房间或令牌错误，1 秒后重试");
  EXPECT_EQ(texts[1], "中继服务器连接失败：房间或令牌错误，2 秒后重试");
}

TEST_F(Feed, StopCutsALongPollShort) {
  // The relay holds the poll until the test lets it go (30 s at most). The
  // hold is shared with the handler, which may outlive this test's body.
  struct Hold {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> held{false};
    std::atomic<bool> answered{false};
  };
  auto hold = std::make_shared<Hold>();
  relay.reply_with("/alerts/poll", [hold](const httplib::Request&) {
    // The fake relay's own counters wait while a reply is being made, so
    // the poll's arrival is told from here.
    hold->held = true;
    std::unique_lock lock(hold->mutex);
    hold->released.wait_for(lock, 30s, [&] { return hold->release; });
    hold->answered = true;
    return test_support::ScriptedReply{200, R"({"ok": true, "alerts": [], "last": 0})"};
  });
  auto feed = make();
  feed->start();
  ASSERT_TRUE(wait_processing_events([&] { return hold->held.load(); }, 5s));
  feed->stop();
  // Stop returned while the relay still held the poll: it did not wait for the reply.
  EXPECT_FALSE(hold->answered.load());
  {
    std::lock_guard lock(hold->mutex);
    hold->release = true;
  }
  hold->released.notify_all();
}

// The alarm itself (Qt Multimedia on a sound server) is tested in
// anchor_window_test.cpp, on a null sink of its own.

// --- the host's full-screen alert ---

TEST(FullScreenAlert, CountsDownAndAcknowledgesLikeTheBubble) {
  receiver::ReceiverHost host(Json::object(), nullptr);
  std::string acknowledged;
  host.on_acknowledged = [&](const std::string& machine) { acknowledged = machine; };
  host.alarm().start();  // silent where no sound server runs; stopped all the same

  host._show_alert_window("检测机-01", 3, "请完成人脸验证");
  QWidget* window = host.alert_window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isFullScreen());
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  auto texts = [&] {
    QStringList out;
    for (auto* label : window->findChildren<QLabel*>()) out << label->text();
    return out;
  };
  EXPECT_TRUE(texts().contains("检测机-01"));
  EXPECT_TRUE(texts().contains("请完成人脸验证"));
  EXPECT_TRUE(texts().contains(QString::fromStdString(live::anchor::remaining_text(3))));
  ASSERT_TRUE(wait_processing_events([&] { return texts().contains(QString::fromStdString(live::anchor::remaining_text(2))); }, 3s))
      << "the countdown runs live";

  QPointer<QWidget> watched(window);
  auto* ok = window->findChild<QPushButton*>("acknowledge");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->text(), "知道了");
  ok->click();
  EXPECT_TRUE(host._alert_stop.is_set());
  EXPECT_FALSE(host.alarm().playing());
  EXPECT_EQ(acknowledged, "检测机-01");
  EXPECT_TRUE(wait_processing_events([&] { return watched.isNull(); }, 2s)) << "the window closes";
}

// --- a remote page that did not open ---

// No browser could be started: the bubble says the page is not open, and
// the main window's row of that machine opens or copies the address.
TEST(RemotePage, APageThatDidNotOpenStaysReachableFromTheMainWindow) {
  test_support::FakeRelay relay;
  relay.reply("/rd/start", {200, R"({"ok": true, "sid": "s-1", "view_token": "v-secret"})"});
  ::setenv("BROWSER", "/nonexistent/browser", 1);
  receiver::MainWindow window("test");
  Json config = {{"receiver_mode", "anchor"},
                 {"cloud", {{"server", relay.base()}, {"topic", "room-1"}, {"token", "tok"}}},
                 {"remote_policy", "auto"}};
  receiver::ReceiverHost host(config, &window);
  receiver::AnchorApp app(host, window);
  auto& features = app.features();
  app.handle_arguments({"live-receiver", "--alert", R"({"machine":"m-1","message":"请完成人脸验证"})"});
  const QString failed = "已连接 m-1，但远程页面未能打开：请在主窗口打开";
  ASSERT_TRUE(wait_processing_events([&] { return features.bubble_status && features.bubble_status->text() == failed; }, 10s))
      << (features.bubble_status ? features.bubble_status->text().toStdString() : "no bubble");
  ::unsetenv("BROWSER");

  // The list follows the sessions on its next refresh (every second).
  ASSERT_TRUE(wait_processing_events([&] { return window.alerts_table->cellWidget(0, 5) != nullptr; }, 3s))
      << "the row of m-1 has no page actions";
  auto* copy = window.alerts_table->cellWidget(0, 5)->findChild<QToolButton*>("copy_page");
  ASSERT_NE(copy, nullptr);
  QGuiApplication::clipboard()->clear();
  copy->click();
  const std::string copied = QGuiApplication::clipboard()->text().toStdString();
  EXPECT_EQ(copied, features.remote_address("m-1").value_or("none"));
  EXPECT_NE(copied.find("sid=s-1&view=v-secret"), std::string::npos) << copied;

  // Opening again goes through the chain once more: with a browser now, the
  // bubble tells the truth the other way.
  ::setenv("BROWSER", "/bin/true", 1);
  window.alerts_table->cellWidget(0, 5)->findChild<QToolButton*>("open_page")->click();
  EXPECT_TRUE(wait_processing_events([&] { return features.bubble_status->text() == "已连接 m-1，远程页面已打开"; }, 10s))
      << features.bubble_status->text().toStdString();
  ::unsetenv("BROWSER");

  // The session ends: the actions go with it.
  features.stop_remote("m-1");
  app.drain_queue();
  window.show_alerts(app.intake().recent(), nullptr,
                     [&](const std::string& machine) { return features.remote_address(machine).has_value(); });
  EXPECT_EQ(window.alerts_table->cellWidget(0, 5), nullptr);
}

// --- a first start in disabled mode ---

// A start without anchor mode says so, says how to turn it on and offers it;
// turning it on builds an enabled app at once and asks for the connection
// settings, since no room is set yet.
TEST(FirstStart, DisabledModeOffersAnchorModeAndTheConnectionSettings) {
  receiver::MainWindow window("主播端");
  receiver::ReceiverHost host(Json::object(), &window);
  int connection_dialogs = 0;
  receiver::AnchorHolder holder(host, window, [&] { ++connection_dialogs; });
  EXPECT_FALSE(holder.app().features().enabled);
  EXPECT_EQ(window.relay_state(), "未启用主播模式：不接收报警");
  EXPECT_NE(window.notice().find("启用主播模式"), std::string::npos) << window.notice();
  ASSERT_TRUE(window.notice_button->isVisibleTo(&window));
  EXPECT_EQ(window.notice_button->text().toStdString(), "启用主播模式");

  window.notice_button->click();
  ASSERT_TRUE(wait_processing_events([&] { return holder.app().features().enabled; }, 3s));
  EXPECT_EQ(host.cfg.get({"receiver_mode"}), Json("anchor"));
  EXPECT_EQ(connection_dialogs, 1);
  EXPECT_TRUE(window.notice().empty());
  EXPECT_FALSE(window.notice_button->isVisibleTo(&window));
}

// --- draining the queue ---

TEST(Queue, AFreedWindowGoesToTheMachineThatWaitedLongest) {
  test_support::FakeRelay relay;
  relay.reply_with("/rd/start", [](const httplib::Request& req) {
    const std::string machine = Json::parse(req.body)["machine"];
    return test_support::ScriptedReply{200, R"({"ok": true, "sid": "s-)" + machine + R"(", "view_token": "v"})"};
  });
  ::setenv("BROWSER", "/bin/true", 1);
  receiver::MainWindow window("test");
  Json config = {{"receiver_mode", "anchor"},
                 {"cloud", {{"server", relay.base()}, {"topic", "room-1"}, {"token", "tok"}}},
                 {"remote_max_windows", 1}};
  receiver::ReceiverHost host(config, &window);
  receiver::AnchorApp app(host, window);
  auto& features = app.features();
  {
    std::lock_guard lock(features._lock);
    features._active_remote.push_back({"m-open", {"s-open", "v", 0}});
    features._remote_queue = {"m-first", "m-second"};
  }
  app.drain_queue();  // nothing ended yet
  EXPECT_EQ(relay.count("/rd/start"), 0u);
  EXPECT_EQ(app.remote_state("m-first"), "排队中");
  EXPECT_EQ(app.remote_state("m-open"), "远程中");

  features.stop_remote("m-open");  // the open session ends
  app.drain_queue();
  ASSERT_TRUE(wait_processing_events([&] { return relay.count("/rd/start") == 1; }, 5s));
  std::vector<std::string> started;  // the feed polls the same relay meanwhile
  for (const auto& request : relay.requests()) {
    if (request.path == "/rd/start") started.push_back(Json::parse(request.body)["machine"]);
  }
  EXPECT_EQ(started, std::vector<std::string>{"m-first"});
  ASSERT_TRUE(wait_processing_events([&] { return app.remote_state("m-first") == "远程中"; }, 5s));
  std::lock_guard lock(features._lock);
  EXPECT_EQ(features._remote_queue, std::vector<std::string>{"m-second"});
}

}  // namespace

// Remote attempts against a real HTTP relay on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "anchor/anchor_features.h"
#include "anchor/relay_client.h"
#include "anchor/viewer_address.h"
#include "launcher/utf8.h"
#include "tests/anchor/anchor_test_support.h"
#include "tests/support/fake_relay.h"

using anchor_test::FakeDesktop;
using anchor_test::FakeTasks;
using anchor_test::ScopedLogCapture;
using anchor_test::QueueingHost;
using live::Json;
using live::anchor::AnchorEnvironment;
using live::anchor::AnchorFeatures;
using test_support::FakeRelay;
using test_support::ScriptedReply;
using testing::ElementsAre;

namespace {

constexpr const char* VIEWER = "https://viewer.test";

// One enabled extension wired to a loopback relay, a settable clock, timers
// that fire on demand and a recording desktop.
class RemoteTest : public testing::Test {
 protected:
  void SetUp() override { anchor_test::use_counting_utils(); }

  void start(Json extra = Json::object()) {
    Json cfg = {{"receiver_mode", "anchor"},
                {"cloud", {{"server", relay.base()}, {"topic", "room-7"}, {"token", "tok-secret"}}}};
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    host = std::make_unique<QueueingHost>(cfg, anchor_test::fresh_dir("remote").string() + "/app");
    AnchorEnvironment env;
    env.clock = [this] { return now; };
    env.tasks = tasks;
    env.desktop = desktop;
    env.timeouts = {2, 2, 300};
    env.viewer_host = VIEWER;
    features = std::make_unique<AnchorFeatures>(*host, env);
    ASSERT_TRUE(features->enabled);
    features->bubble_status = &status_line;
    log.reset();  // the previous capture detaches first
    log = std::make_unique<ScopedLogCapture>();
  }
  void TearDown() override {
    log.reset();
    features.reset();
  }

  void grant(const std::string& sid, const std::string& view = "v-1") {
    relay.reply("/rd/start", {200, Json{{"ok", true}, {"sid", sid}, {"view_token", view}}.dump()});
  }

  // The status texts shown since the last call, in order.
  std::vector<std::string> statuses() { return anchor_test::shown_statuses(*host, status_line); }

  std::vector<std::string> active_machines() {
    std::lock_guard lock(features->_lock);
    std::vector<std::string> names;
    for (const auto& [name, record] : features->_active_remote) names.push_back(name);
    return names;
  }

  FakeRelay relay;
  double now = 1'000'000.0;
  std::shared_ptr<FakeTasks> tasks = std::make_shared<FakeTasks>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::unique_ptr<QueueingHost> host;
  std::unique_ptr<AnchorFeatures> features;
  std::unique_ptr<ScopedLogCapture> log;
  QLabel status_line;
};

// No way of opening the page worked: the bubble says so, naming the
// machine, and the address stays with the session for the user to open or
// copy from the main window.
TEST_F(RemoteTest, APageThatDidNotOpenIsNotReportedOpen) {
  desktop->new_window_result = std::nullopt;  // the default browser fails
  desktop->plain_open_result = false;        // and the plain open reports no success
  start();
  grant("s-1", "v-1");
  features->auto_open_remote("直播机-01");
  EXPECT_THAT(statuses(), ElementsAre("正在连接 直播机-01...",
                                      "已连接 直播机-01，但远程页面未能打开：请在主窗口打开"));
  const auto address = features->remote_address("直播机-01");
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, std::string(VIEWER) + "/rd.html?sid=s-1&view=v-1&name=%E7%9B%B4%E6%92%AD%E6%9C%BA-01&quality=balance&auto=1");
  EXPECT_FALSE(features->remote_address("直播机-02"));
  features->stop_remote("直播机-01");
  EXPECT_FALSE(features->remote_address("直播机-01"));  // gone with its session
}

TEST_F(RemoteTest, GrantedSessionIsRecordedAndItsPageOpened) {
  start();
  grant("s-1", "view/ü");
  features->auto_open_remote("直播机-01");

  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/rd/start");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].body,
            "{\"topic\": \"room-7\", \"machine\": \"直播机-01\", \"token\": \"tok-secret\", \"kind\": \"detector\"}");

  const std::string url = std::string(VIEWER) +
                          "/rd.html?sid=s-1&view=view/%C3%BC&name=%E7%9B%B4%E6%92%AD%E6%9C%BA-01&quality=balance&auto=1";
  EXPECT_THAT(desktop->calls, ElementsAre("open_new " + url));
  EXPECT_THAT(statuses(), ElementsAre("正在连接 直播机-01...", "已连接 直播机-01，远程页面已打开"));
  {
    std::lock_guard lock(features->_lock);
    ASSERT_EQ(features->_active_remote.size(), 1u);
    EXPECT_EQ(features->_active_remote[0].second.sid, "s-1");
    EXPECT_EQ(features->_active_remote[0].second.view, "view/ü");
    EXPECT_EQ(features->_active_remote[0].second.opened_at, now);
    EXPECT_EQ(features->_last_remote.at("直播机-01"), now);
  }
  // The info record masks the view token; no record shows the room token.
  bool saw_open = false;
  for (const auto& r : log->records()) {
    EXPECT_EQ(r.text.find("tok-secret"), std::string::npos) << r.text;
    if (r.text.rfind("打开远程页面: ", 0) == 0) {
      saw_open = true;
      EXPECT_EQ(r.text.find("view/%C3%BC"), std::string::npos);
      EXPECT_NE(r.text.find("view=***&name="), std::string::npos) << r.text;
    }
  }
  EXPECT_TRUE(saw_open);
  EXPECT_TRUE(tasks->timers.empty());  // "never": no close timer
}

struct FailureRow {
  const char* name;
  ScriptedReply reply;
  const char* description;
};

class RelayFailures : public RemoteTest, public testing::WithParamInterface<FailureRow> {};

TEST_P(RelayFailures, ShowTheTextLogAndRecordNothingButTheStamp) {
  start();
  relay.reply("/rd/start", GetParam().reply);
  features->auto_open_remote("m1");
  const std::string text = std::string("远程连接失败：") + GetParam().description;
  EXPECT_THAT(statuses(), ElementsAre("正在连接 m1...", text));
  EXPECT_TRUE(active_machines().empty());
  EXPECT_TRUE(desktop->calls.empty());
  {
    std::lock_guard lock(features->_lock);
    EXPECT_EQ(features->_last_remote.at("m1"), now);  // the stamp stays
  }
  auto records = log->records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, spdlog::level::err);
  EXPECT_EQ(records.back().text.rfind(std::string("创建主播远程会话失败: ") + GetParam().description, 0), 0u)
      << records.back().text;
  EXPECT_EQ(host->pending(), 0u);  // not forced: no warning box
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RelayFailures,
    testing::Values(
        FailureRow{"ok_without_sid", {200, R"({"ok":true,"sid":""})"}, "创建远程会话失败"},
        FailureRow{"empty_body", {200, ""}, "创建远程会话失败"},
        FailureRow{"refused_with_error", {200, R"({"ok":false,"error":"房间令牌无效"})"}, "房间令牌无效"},
        FailureRow{"error_without_ok", {200, R"({"sid":"s","error":"busy"})"}, "busy"},
        // A refusal by status says why in its `error`, which is what the user reads.
        FailureRow{"http_403_with_error", {403, R"({"ok":false,"error":"房间令牌无效"})"}, "房间令牌无效"},
        FailureRow{"http_500_with_error", {500, R"({"error":"x"})"}, "x"},
        FailureRow{"http_500_without_json", {500, "<html>oops</html>", "text/html"}, "中继服务器返回 HTTP 500"},
        FailureRow{"http_500_error_not_text", {500, R"({"error":{"code":5}})"}, "中继服务器返回 HTTP 500"},
        FailureRow{"redirect_not_followed", {302, ""}, "中继服务器返回 HTTP 302"},
        FailureRow{"html", {200, "<html><body>502 Bad Gateway</body></html>", "text/html"}, "中继服务器的回复不是 JSON"},
        FailureRow{"json_array", {200, R"([{"ok":true,"sid":"s"}])"}, "中继服务器的回复不是 JSON 对象"},
        // A number no double can hold fails the parse in its own way.
        FailureRow{"number_out_of_range", {200, R"({"ok":1,"sid":"s","n":1e999})"}, "中继服务器的回复不是 JSON"},
        FailureRow{"slower_than_timeout", {200, R"({"ok":1,"sid":"s"})", "application/json", std::chrono::milliseconds(2500)},
                   "连接中继服务器超时"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemoteTest, ConnectionRefusedIsAFailure) {
  start({{"cloud", {{"server", "http://127.0.0.1:" + std::to_string(test_support::closed_port())},
                    {"topic", "r"}, {"token", "t"}}}});
  features->auto_open_remote("m1");
  EXPECT_THAT(statuses(), ElementsAre("正在连接 m1...", "远程连接失败：无法连接中继服务器"));
}

TEST_F(RemoteTest, InvalidUtf8InTheReplyIsDropped) {
  start();
  relay.reply("/rd/start", {200, "{\"ok\":1,\"sid\":\"ab\xff\xfe" "cd\",\"view_token\":\"\xe4\xb8\"}"});
  features->auto_open_remote("m1");
  std::lock_guard lock(features->_lock);
  ASSERT_EQ(features->_active_remote.size(), 1u);
  EXPECT_EQ(features->_active_remote[0].second.sid, "abcd");
  EXPECT_EQ(features->_active_remote[0].second.view, "");
}

TEST_F(RemoteTest, DuplicateRuleWithinSixtySeconds) {
  start();
  grant("s-1");
  features->auto_open_remote("m1");
  statuses();
  now += 59.9;
  features->auto_open_remote("m1");
  EXPECT_THAT(statuses(), ElementsAre("m1 已在远程连接中，请查看已打开的远程页面"));
  EXPECT_EQ(relay.count("/rd/start"), 1u);

  now += 0.1;  // 60 s after the first attempt: a new session replaces the record
  grant("s-2");
  features->auto_open_remote("m1");
  EXPECT_EQ(relay.count("/rd/start"), 2u);
  std::lock_guard lock(features->_lock);
  ASSERT_EQ(features->_active_remote.size(), 1u);
  EXPECT_EQ(features->_active_remote[0].second.sid, "s-2");
}

TEST_F(RemoteTest, DuplicateRuleNeedsARecordAndCanBeTurnedOff) {
  start();
  relay.reply("/rd/start", {500, ""});
  features->auto_open_remote("m1");  // fails: stamped, no record
  now += 5;
  grant("s-1");
  features->auto_open_remote("m1");  // within 60 s but not active: goes through
  EXPECT_EQ(relay.count("/rd/start"), 2u);

  host->cfg.set({"remote_duplicate_policy"}, "every_time");
  grant("s-2");
  features->auto_open_remote("m1");
  EXPECT_EQ(relay.count("/rd/start"), 3u);
  EXPECT_THAT(active_machines(), ElementsAre("m1"));
  EXPECT_EQ(desktop->calls.size(), 2u);  // every granted attempt opens its own page
}

TEST_F(RemoteTest, WindowLimitConversion) {
  struct Row {
    const char* stored;  // JSON or nullptr
    int machines_granted;  // of four different machines
    bool silent_end;
  };
  const Row rows[] = {
      {nullptr, 1, false}, {"0", 4, false},   {R"("0")", 4, false}, {R"("3")", 3, false}, {"3.9", 3, false},
      {"null", 1, false},  {R"("")", 1, false}, {"false", 1, false}, {"0.0", 4, false},  {"true", 1, false},
      {R"(" 2 ")", 2, false}, {R"("x")", 0, true}, {R"("2.5")", 0, true},
  };
  for (const auto& r : rows) {
    Json extra = Json::object();
    if (r.stored) extra["remote_max_windows"] = Json::parse(r.stored);
    relay.reply("/rd/start", {200, R"({"ok":1,"sid":"s"})"});
    start(extra);
    for (const char* m : {"a", "b", "c", "d"}) features->auto_open_remote(m);
    std::string shown = r.stored ? r.stored : "absent";
    EXPECT_EQ(active_machines().size(), static_cast<std::size_t>(r.machines_granted)) << shown;
    auto texts = statuses();
    if (r.silent_end) {
      EXPECT_TRUE(texts.empty()) << shown;
      std::lock_guard lock(features->_lock);
      EXPECT_TRUE(features->_last_remote.empty()) << shown;
    }
    features.reset();
  }
}

TEST_F(RemoteTest, LimitQueuesOtherMachinesOnceAndSparesTheActiveOne) {
  start({{"remote_duplicate_policy", "every_time"}});
  grant("s-a");
  features->auto_open_remote("A");
  statuses();
  features->auto_open_remote("B");
  features->auto_open_remote("B");
  EXPECT_THAT(statuses(), ElementsAre("B 已在远程连接队列中", "B 已在远程连接队列中"));
  {
    std::lock_guard lock(features->_lock);
    EXPECT_THAT(features->_remote_queue, ElementsAre("B"));
    EXPECT_EQ(features->_last_remote.count("B"), 0u);  // held back: not stamped
  }
  features->auto_open_remote("A");  // A is active: not counted against the limit
  EXPECT_EQ(relay.count("/rd/start"), 2u);
}

TEST_F(RemoteTest, ForcedAttemptSkipsBothRulesButNotTheRoomCheck) {
  start({{"remote_max_windows", 1}});
  grant("s-a");
  features->auto_open_remote("A");
  features->auto_open_remote("A", true);  // duplicate rule skipped
  features->auto_open_remote("B", true);  // limit skipped
  EXPECT_EQ(relay.count("/rd/start"), 3u);
  EXPECT_THAT(active_machines(), ElementsAre("A", "B"));

  host->cfg.set({"cloud", "topic"}, " \t\u3000 ");
  now += 1;
  statuses();
  features->auto_open_remote("C", true);
  EXPECT_THAT(statuses(), ElementsAre("未配置房间或房间令牌"));
  EXPECT_EQ(relay.count("/rd/start"), 3u);
  std::lock_guard lock(features->_lock);
  EXPECT_EQ(features->_last_remote.at("C"), now);  // stamped all the same
}

TEST_F(RemoteTest, ForcedFailureAlsoRaisesTheWarningBox) {
  start();
  relay.reply("/rd/start", {200, R"({"ok":false,"error":"机器离线"})"});
  features->auto_open_remote("m1", true);
  // The last UI call is the modal box; close it from a timer and read it.
  std::string title, text;
  QTimer::singleShot(50, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      title = box->windowTitle().toStdString();
      text = box->text().toStdString();
      box->accept();
    }
  });
  host->run_ui_calls();
  EXPECT_EQ(title, "主播接收端");
  EXPECT_EQ(text, "远程连接失败：机器离线");
}

TEST_F(RemoteTest, TrailingSlashesOfTheServerAreRemoved) {
  start({{"cloud", {{"server", relay.base() + "///"}, {"topic", "r"}, {"token", "t"}}}});
  grant("s");
  features->auto_open_remote("m");
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].path, "/rd/start");
}

TEST_F(RemoteTest, CloudSettingsDefaultsAndTrimming) {
  start({{"cloud", Json::object()}});
  auto cloud = features->_cloud_cfg();
  EXPECT_EQ(cloud.server, LIVE_TEST_RELAY_BASE_NO_SLASH);
  EXPECT_EQ(cloud.topic, "room-001");
  EXPECT_EQ(cloud.token, "");
  host->cfg.set({"cloud"}, Json{{"server", " http://x/ "}, {"topic", "  r 1 "}, {"token", "\tT\n"}});
  cloud = features->_cloud_cfg();
  EXPECT_EQ(cloud.server, " http://x/ ");  // blanks are not trimmed, so the slash stays
  EXPECT_EQ(cloud.topic, "r 1");
  EXPECT_EQ(cloud.token, "T");
  host->cfg.set({"cloud"}, "not an object");
  EXPECT_THROW(features->_cloud_cfg(), std::runtime_error);
}

TEST_F(RemoteTest, AfterFiveMinutesTheCloseTimerEndsTheSession) {
  start({{"remote_auto_close", "after_5m"}, {"remote_duplicate_policy", "every_time"}});
  grant("s-1");
  features->auto_open_remote("m1");
  grant("s-2");
  features->auto_open_remote("m1");  // a second session within five minutes
  ASSERT_EQ(tasks->timers.size(), 2u);
  EXPECT_EQ(tasks->timers[0].first, 300);
  statuses();
  host->cfg.set({"cloud", "topic"}, "room-8");  // read at stop time
  tasks->fire_timers();
  auto stops = relay.requests();
  ASSERT_EQ(relay.count("/rd/stop"), 1u);  // the second timer finds nothing
  EXPECT_EQ(stops.back().body, R"({"sid": "s-2", "topic": "room-8", "token": "tok-secret"})");
  EXPECT_THAT(statuses(), ElementsAre("m1 远程会话已结束"));
  EXPECT_TRUE(active_machines().empty());
}

TEST_F(RemoteTest, MarkHandledEndsSessionsOnlyUnderAfterDone) {
  start({{"remote_max_windows", 0}});
  grant("s");
  for (const char* m : {"a", "b", "c"}) features->auto_open_remote(m);
  features->mark_handled(std::string("a"));  // "never": nothing
  EXPECT_EQ(relay.count("/rd/stop"), 0u);

  host->cfg.set({"remote_auto_close"}, "after_done");
  relay.reply("/rd/stop", {500, "down"});  // ignored: the record goes anyway
  features->mark_handled(std::string("b"));
  EXPECT_THAT(active_machines(), ElementsAre("a", "c"));
  statuses();
  features->mark_handled(std::string("unknown"));  // no record: every session ends, in table order
  EXPECT_TRUE(active_machines().empty());
  EXPECT_THAT(statuses(), ElementsAre("a 远程会话已结束", "c 远程会话已结束"));
  EXPECT_EQ(relay.count("/rd/stop"), 3u);
  features->stop_remote("a");  // no record: nothing sent, nothing shown
  EXPECT_EQ(relay.count("/rd/stop"), 3u);
  EXPECT_TRUE(statuses().empty());
}

TEST_F(RemoteTest, StatusGoesNowhereWithoutABubble) {
  start();
  features->bubble_status = nullptr;
  features->_set_status("正在连接 x...");
  EXPECT_NO_THROW(host->run_ui_calls());
}

TEST_F(RemoteTest, DisabledOrNamelessAttemptsDoNothing) {
  start();
  features->auto_open_remote("");
  EXPECT_TRUE(relay.requests().empty());
  QueueingHost off(Json{{"cloud", {{"server", relay.base()}, {"topic", "r"}, {"token", "t"}}}},
                   anchor_test::fresh_dir("remote-off").string() + "/app");
  AnchorFeatures disabled(off, AnchorEnvironment{{}, tasks, desktop, {}, {}, VIEWER, {}, {}});
  disabled.auto_open_remote("m");
  EXPECT_TRUE(relay.requests().empty());
}

// Many attempts for several machines at once, on real worker threads: the
// tables stay consistent (run under the thread sanitizer in the checking build).
TEST_F(RemoteTest, ConcurrentAttemptsKeepTheTablesConsistent) {
  start({{"remote_max_windows", 3}, {"remote_duplicate_policy", "every_time"}, {"remote_auto_close", "after_done"}});
  relay.reply_with("/rd/start", [n = std::make_shared<std::atomic<int>>(0)](const httplib::Request&) {
    return ScriptedReply{200, Json{{"ok", 1}, {"sid", "s" + std::to_string((*n)++)}}.dump()};
  });
  std::atomic<std::size_t> ended{0};
  features->on_remote_ended([&](const std::string&) { ++ended; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) features->auto_open_remote("m" + std::to_string((t + i) % 5), i % 4 == 0);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) features->mark_handled(std::nullopt);
  });
  for (auto& t : threads) t.join();
  features->mark_handled(std::nullopt);
  EXPECT_TRUE(active_machines().empty());
  std::lock_guard lock(features->_lock);
  std::set<std::string> unique(features->_remote_queue.begin(), features->_remote_queue.end());
  EXPECT_EQ(unique.size(), features->_remote_queue.size());
  // Overlapping attempts for one machine may replace each other's records
  // (the replaced session is left to the relay), but no session is ever
  // stopped twice and every stopped one was granted.
  std::set<std::string> stopped;
  for (const auto& r : relay.requests()) {
    if (r.path != "/rd/stop") continue;
    auto sid = Json::parse(r.body)["sid"].get<std::string>();
    EXPECT_TRUE(stopped.insert(sid).second) << sid;
    EXPECT_LT(std::stoi(sid.substr(1)), static_cast<int>(relay.count("/rd/start")));
  }
  EXPECT_GE(stopped.size(), 5u);
  EXPECT_EQ(ended.load(), stopped.size());  // one notice for every record that left
}

// --- Where the sessions stand, and the notice that one ended ---

using live::anchor::RemoteState;

// What the ended notice told, in order: the machine, the thread it came on,
// whether another thread could take `_lock` at that moment, and how many
// /rd/stop requests the relay had seen by then.
struct EndedNotices {
  struct Told {
    std::string machine;
    std::thread::id thread;
    bool lock_free = false;
    std::size_t stops_sent = 0;
  };

  void listen(AnchorFeatures& features, FakeRelay& relay) {
    features.on_remote_ended([this, &features, &relay](const std::string& machine) {
      Told one{machine, std::this_thread::get_id()};
      // A recursive lock held by this thread would still let this thread in:
      // only another thread tells whether it is held.
      std::thread([&] {
        if (features._lock.try_lock()) {
          one.lock_free = true;
          features._lock.unlock();
        }
      }).join();
      one.stops_sent = relay.count("/rd/stop");
      std::lock_guard lock(mutex);
      told.push_back(one);
    });
  }
  std::vector<std::string> machines() {
    std::lock_guard lock(mutex);
    std::vector<std::string> names;
    for (const auto& one : told) names.push_back(one.machine);
    return names;
  }

  std::mutex mutex;
  std::vector<Told> told;
};

TEST_F(RemoteTest, QueuedMachinesAreTakenOldestFirstAndOnce) {
  start({{"remote_duplicate_policy", "every_time"}});  // one window
  grant("s-a");
  features->auto_open_remote("A");
  for (const char* m : {"B", "C", "B", "D"}) features->auto_open_remote(m);
  EXPECT_EQ(relay.count("/rd/start"), 1u);
  EXPECT_EQ(features->active_remote_count(), 1u);
  EXPECT_EQ(features->remote_state("A"), RemoteState::active);
  EXPECT_EQ(features->remote_state("B"), RemoteState::queued);
  EXPECT_EQ(features->remote_state("nobody"), RemoteState::none);

  EXPECT_EQ(features->take_queued_machine(), std::optional<std::string>("B"));
  EXPECT_EQ(features->remote_state("B"), RemoteState::none);  // handed out: no longer waiting
  EXPECT_EQ(features->take_queued_machine(), std::optional<std::string>("C"));
  EXPECT_EQ(features->take_queued_machine(), std::optional<std::string>("D"));
  EXPECT_EQ(features->take_queued_machine(), std::nullopt);
  EXPECT_EQ(features->active_remote_count(), 1u);  // taking from the queue opens and ends nothing
  {
    std::lock_guard lock(features->_lock);
    EXPECT_TRUE(features->_remote_queue.empty());
  }
}

// A machine with an open session that also waits (a forced attempt opened
// it past the queue) reads as active.
TEST_F(RemoteTest, AnOpenSessionCountsBeforeAPlaceInTheQueue) {
  start({{"remote_duplicate_policy", "every_time"}});
  grant("s");
  features->auto_open_remote("A");
  features->auto_open_remote("B");  // queued
  features->auto_open_remote("B", true);
  EXPECT_EQ(features->remote_state("B"), RemoteState::active);
  EXPECT_EQ(features->active_remote_count(), 2u);
}

TEST_F(RemoteTest, StoppingASessionTellsItsOwnerOnceOutsideTheLock) {
  start();
  EndedNotices ended;
  ended.listen(*features, relay);
  grant("s-1");
  features->auto_open_remote("m1");
  EXPECT_TRUE(ended.machines().empty());  // opening is not ending

  features->stop_remote("m1");
  ASSERT_THAT(ended.machines(), ElementsAre("m1"));
  EXPECT_EQ(ended.told[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(ended.told[0].lock_free);
  EXPECT_EQ(ended.told[0].stops_sent, 1u);  // the relay was asked first

  features->stop_remote("m1");     // no record left
  features->stop_remote("other");  // never had one
  EXPECT_THAT(ended.machines(), ElementsAre("m1"));
}

TEST_F(RemoteTest, MarkHandledUnderAfterDoneTellsEachEndedSession) {
  start({{"remote_max_windows", 0}});
  EndedNotices ended;
  ended.listen(*features, relay);
  grant("s");
  for (const char* m : {"a", "b", "c"}) features->auto_open_remote(m);
  features->mark_handled(std::string("a"));  // "never": nothing ends
  EXPECT_TRUE(ended.machines().empty());

  host->cfg.set({"remote_auto_close"}, "after_done");
  features->mark_handled(std::string("b"));
  EXPECT_THAT(ended.machines(), ElementsAre("b"));
  features->mark_handled(std::nullopt);  // every session, in table order
  EXPECT_THAT(ended.machines(), ElementsAre("b", "a", "c"));
  for (const auto& one : ended.told) EXPECT_TRUE(one.lock_free) << one.machine;
  EXPECT_EQ(features->active_remote_count(), 0u);
}

// The five-minute close ends the session on the timer's thread, and that is
// where its owner hears of it.
TEST_F(RemoteTest, TheCloseTimerTellsOnItsOwnThread) {
  start({{"remote_auto_close", "after_5m"}});
  EndedNotices ended;
  ended.listen(*features, relay);
  grant("s-1");
  features->auto_open_remote("m1");
  ASSERT_EQ(tasks->timers.size(), 1u);
  std::thread::id timer_thread;
  std::thread([&] {
    timer_thread = std::this_thread::get_id();
    tasks->fire_timers();
  }).join();
  ASSERT_THAT(ended.machines(), ElementsAre("m1"));
  EXPECT_EQ(ended.told[0].thread, timer_thread);
  EXPECT_NE(ended.told[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(ended.told[0].lock_free);
  EXPECT_EQ(features->active_remote_count(), 0u);
}

// The record is gone even when ending it at the relay cannot be tried: the
// window is free, and its owner hears so.
TEST_F(RemoteTest, TheNoticeComesAlsoWhenTheStopRequestCannotBeMade) {
  start();
  EndedNotices ended;
  ended.listen(*features, relay);
  grant("s-1");
  features->auto_open_remote("m1");
  host->cfg.set({"cloud"}, "not an object");
  EXPECT_THROW(features->stop_remote("m1"), std::runtime_error);
  EXPECT_THAT(ended.machines(), ElementsAre("m1"));
  EXPECT_EQ(relay.count("/rd/stop"), 0u);
}

TEST_F(RemoteTest, AFailingNoticeIsLoggedAndTheSessionStillEnds) {
  start();
  features->on_remote_ended([](const std::string&) { throw std::runtime_error("the owner broke"); });
  grant("s-1");
  features->auto_open_remote("m1");
  statuses();
  EXPECT_NO_THROW(features->stop_remote("m1"));
  EXPECT_THAT(statuses(), ElementsAre("m1 远程会话已结束"));
  EXPECT_EQ(features->active_remote_count(), 0u);
  bool logged = false;
  for (const auto& r : log->records()) {
    if (r.level == spdlog::level::err && r.text.find("telling that a remote session ended") != std::string::npos) {
      logged = true;
      EXPECT_NE(r.text.find("the owner broke"), std::string::npos) << r.text;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(RemoteTest, ANewListenerReplacesTheOldOne) {
  start();
  int first = 0, second = 0;
  features->on_remote_ended([&](const std::string&) { ++first; });
  features->on_remote_ended([&](const std::string&) { ++second; });
  grant("s-1");
  features->auto_open_remote("m1");
  features->stop_remote("m1");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  features->on_remote_ended(nullptr);  // nobody listens: ending still works
  features->auto_open_remote("m2");
  features->stop_remote("m2");
  EXPECT_EQ(second, 1);
  EXPECT_EQ(features->active_remote_count(), 0u);
}

TEST(ViewerAddress, PercentEncodingTable) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"AZaz09-._~/", "AZaz09-._~/"},
      {"a b+c&d=e?f#g%h", "a%20b%2Bc%26d%3De%3Ff%23g%25h"},
      {"主播", "%E4%B8%BB%E6%92%AD"},
      {"", ""},
      {"\xff", "%FF"},
  };
  for (const auto& r : rows) EXPECT_EQ(live::anchor::percent_encode(r.in), r.out) << r.in;
}

TEST(RelayBody, ExactTextForm) {
  Json payload = Json::object();
  payload["topic"] = "房间";
  payload["n"] = 1;
  payload["f"] = 1.0;
  payload["q"] = "a\"b\\c\n";
  payload["list"] = {1, "x"};
  EXPECT_EQ(live::anchor::relay_body_text(payload),
            "{\"topic\": \"房间\", \"n\": 1, \"f\": 1.0, \"q\": \"a\\\"b\\\\c\\n\", \"list\": [1, \"x\"]}");
}

TEST(RelayReply, InvalidUtf8IsDropped) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"abc", "abc"},
      {"\xe4\xb8\xbb", "\xe4\xb8\xbb"},
      {"a\xffz", "az"},
      {"a\xe4\xb8z", "az"},                 // truncated sequence
      {"a\xc0\xafz", "az"},                 // overlong
      {"a\xed\xa0\x80z", "az"},             // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x90\x80\x80!", "!"},           // beyond U+10FFFF
      {"\xe4\xb8", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(live::drop_invalid_utf8(r.in), r.out);
}

}  // namespace

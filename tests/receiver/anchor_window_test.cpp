// The anchor's main window against a relay on loopback: the alerts still
// waiting for "知道了" (list, title, tray tooltip, the bubble's count), the
// machine rows after a session ends, the texts before a room is set and
// when the relay refuses, and the alarm and speech through the sound server
// without player programs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "anchor/anchor_features.h"
#include "receiver/alarm_sound.h"
#include "receiver/anchor_app.h"
#include "receiver/detector_app.h"
#include "receiver/main_window.h"
#include "receiver/receiver_host.h"
#include "receiver/tray_icon.h"
#include "tests/receiver/null_sound_server.h"
#include "tests/support/fake_relay.h"
#include "tests/support/qt_wait.h"

using live::Json;
using test_support::wait_processing_events;
using namespace std::chrono_literals;

namespace {

std::filesystem::path scratch(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("live-test-" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

Json anchor_config(const test_support::FakeRelay& relay, Json extra = Json::object()) {
  Json config = {{"receiver_mode", "anchor"},
                 {"cloud", {{"server", relay.base()}, {"topic", "room-1"}, {"token", "tok"}}},
                 {"remote_policy", "notice"}};
  for (auto& [key, value] : extra.items()) config[key] = value;
  return config;
}

std::string alert_item(int seq) {
  return Json{{"seq", seq},
              {"alert",
               {{"machine", "m-" + std::to_string(seq)},
                {"countdown", 30},
                {"message", "请完成人脸验证 " + std::to_string(seq)},
                {"alert_key", "face_verify"}}}}
      .dump();
}

std::string status_line(live::anchor::AnchorFeatures& features) {
  return features.bubble_status ? features.bubble_status->text().toStdString() : "no bubble";
}

// The "知道了" of the list's row `row`.
QToolButton* row_button(receiver::MainWindow& window, int row, const char* name) {
  QWidget* cell = window.pending_table->cellWidget(row, 4);
  return cell ? cell->findChild<QToolButton*>(name) : nullptr;
}

// --- the alerts waiting for "知道了" ---

// The relay was out; when it is back it hands on the five alerts raised
// meanwhile in one reply. Each replaced the bubble of the one before, but
// none is out of sight: all five are listed, the bubble counts the four it
// does not show, and each row is acknowledged on its own.
TEST(PendingAlerts, ABurstAfterAnOutageIsListedWholeAndAcknowledgedRowByRow) {
  test_support::FakeRelay relay;
  std::atomic<int> polls{0};
  relay.reply_with("/alerts/poll", [&](const httplib::Request&) {
    const int n = ++polls;
    if (n == 1) return test_support::ScriptedReply{503, "<html>down</html>", "text/html"};  // the outage
    if (n == 2) {
      std::string items;
      for (int seq = 1; seq <= 5; ++seq) items += (seq > 1 ? "," : "") + alert_item(seq);
      return test_support::ScriptedReply{200, R"({"ok": true, "alerts": [)" + items + R"(], "last": 5})"};
    }
    return test_support::ScriptedReply{200, R"({"ok": true, "alerts": [], "last": 5})", "application/json", 200ms};
  });
  receiver::MainWindow window("主播端");
  receiver::ReceiverHost host(anchor_config(relay), &window);
  receiver::AnchorApp app(host, window);
  auto& features = app.features();

  ASSERT_TRUE(wait_processing_events([&] { return app.pending().size() == 5 && features.bubble_win; }, 20s))
      << app.pending().size();
  ASSERT_TRUE(wait_processing_events([&] { return features.bubble_machine == "m-5"; }, 5s));
  EXPECT_EQ(window.pending_table->rowCount(), 5);
  EXPECT_TRUE(window.pending_table->isVisibleTo(&window));
  for (int row = 0; row < 5; ++row) {
    const std::string machine = "m-" + std::to_string(5 - row);  // newest first
    EXPECT_EQ(window.pending_table->item(row, 1)->text().toStdString(), machine);
    EXPECT_EQ(window.pending_table->item(row, 2)->text().toStdString(), "人脸活体验证");
    EXPECT_EQ(window.pending_table->item(row, 3)->text().toStdString(), "请完成人脸验证 " + std::to_string(5 - row));
    EXPECT_FALSE(window.pending_table->item(row, 0)->text().isEmpty());
    ASSERT_NE(row_button(window, row, "acknowledge"), nullptr);
    EXPECT_EQ(row_button(window, row, "acknowledge")->text(), "知道了");
    ASSERT_NE(row_button(window, row, "remote_now"), nullptr);
    EXPECT_EQ(row_button(window, row, "remote_now")->text(), "立即远程");
  }
  EXPECT_EQ(status_line(features), "远程状态：等待处理；另有 4 条未处理");
  EXPECT_EQ(window.windowTitle().toStdString(), "直播接收端 - 主播端（5 条未处理）");
  EXPECT_EQ(app.tray_tooltip(), "直播接收端 - 主播端：5 条报警未处理（最新：m-5）");
  if (app.tray()) EXPECT_EQ(app.tray()->badge(), 5);

  // A row the bubble does not show: the bubble stays, its count drops.
  row_button(window, 2, "acknowledge")->click();  // m-3
  ASSERT_TRUE(wait_processing_events([&] { return app.pending().size() == 4; }, 5s));
  EXPECT_EQ(window.windowTitle().toStdString(), "直播接收端 - 主播端（4 条未处理）");
  EXPECT_EQ(app.tray_tooltip(), "直播接收端 - 主播端：4 条报警未处理（最新：m-5）");
  EXPECT_EQ(status_line(features), "远程状态：等待处理；另有 3 条未处理");
  EXPECT_EQ(features.bubble_machine, "m-5");
  EXPECT_TRUE(host._alert_stop.is_set());
  for (int row = 0; row < window.pending_table->rowCount(); ++row) {
    EXPECT_NE(window.pending_table->item(row, 1)->text().toStdString(), "m-3");
  }

  // The row of the alert the bubble shows: what the bubble's "知道了" does.
  row_button(window, 0, "acknowledge")->click();  // m-5
  ASSERT_TRUE(wait_processing_events([&] { return app.pending().size() == 3; }, 5s));
  EXPECT_EQ(features.bubble_win, nullptr);
  EXPECT_EQ(window.windowTitle().toStdString(), "直播接收端 - 主播端（3 条未处理）");
  EXPECT_EQ(window.pending_table->item(0, 1)->text().toStdString(), "m-4");

  // The bubble's own "知道了" takes its alert off the list as well.
  app.handle_arguments({"live-receiver", "--alert", R"({"machine":"m-6","message":"违规提醒","alert_key":"face_verify"})"});
  ASSERT_TRUE(wait_processing_events([&] { return features.bubble_win && features.bubble_machine == "m-6"; }, 5s));
  EXPECT_EQ(status_line(features), "远程状态：等待处理；另有 3 条未处理");
  auto* bubble_ack = features.bubble_win->findChild<QPushButton*>("acknowledge");
  ASSERT_NE(bubble_ack, nullptr);
  bubble_ack->click();
  EXPECT_EQ(app.pending().size(), 3u);
  EXPECT_EQ(window.windowTitle().toStdString(), "直播接收端 - 主播端（3 条未处理）");

  // All acknowledged: the title and the tooltip are the plain ones again.
  while (!app.pending().empty()) {
    const auto before = app.pending().size();
    row_button(window, 0, "acknowledge")->click();
    ASSERT_TRUE(wait_processing_events([&] { return app.pending().size() < before; }, 5s));
  }
  EXPECT_EQ(window.windowTitle().toStdString(), "直播接收端 - 主播端");
  EXPECT_EQ(app.tray_tooltip(), "直播接收端 - 主播端");
  EXPECT_FALSE(window.pending_table->isVisibleTo(&window));
}

// Without other alerts waiting the bubble's line is the plain one; an
// offline machine's row has no "立即远程".
TEST(PendingAlerts, OneAlertAloneKeepsThePlainStatusAndOfflineRowsCannotBeRemoted) {
  test_support::FakeRelay relay;
  relay.reply("/alerts/poll", {200, R"({"ok": true, "alerts": [], "last": 0})", "application/json", 200ms});
  receiver::MainWindow window("主播端");
  receiver::ReceiverHost host(anchor_config(relay), &window);
  receiver::AnchorApp app(host, window);
  app.handle_arguments({"live-receiver", "--alert", R"({"machine":"m-off","offline":true,"alert_key":"offline"})"});
  ASSERT_TRUE(wait_processing_events([&] { return app.features().bubble_win != nullptr; }, 5s));
  EXPECT_EQ(status_line(app.features()), "设备离线，无法远程");
  ASSERT_EQ(app.pending().size(), 1u);
  EXPECT_NE(row_button(window, 0, "acknowledge"), nullptr);
  EXPECT_EQ(row_button(window, 0, "remote_now"), nullptr);
  EXPECT_EQ(window.windowTitle().toStdString(), "直播接收端 - 主播端（1 条未处理）");
}

// --- the machine rows after a session ---

struct EndCase {
  const char* name;
  Json extra;                                  // configuration
  test_support::ScriptedReply start;           // the relay's answer to /rd/start
  std::function<void(receiver::AnchorApp&)> end;  // what ends it; null: the attempt itself
  std::string shown;                           // the row's remote column afterwards
};

class SessionRows : public testing::TestWithParam<EndCase> {};

TEST_P(SessionRows, SayWhetherTheSessionLivesAndWhyItEnded) {
  const auto& c = GetParam();
  test_support::FakeRelay relay;
  relay.reply("/alerts/poll", {200, R"({"ok": true, "alerts": [], "last": 0})", "application/json", 200ms});
  relay.reply("/rd/start", c.start);
  ::setenv("BROWSER", "/nonexistent/browser", 1);  // the page does not open: the row keeps its buttons
  receiver::MainWindow window("主播端");
  receiver::ReceiverHost host(anchor_config(relay, c.extra), &window);
  receiver::AnchorApp app(host, window);
  app.handle_arguments({"live-receiver", "--alert", R"({"machine":"机-1","message":"请完成人脸验证"})"});
  app.features().auto_open_remote("机-1");  // not forced: no warning box on a refusal
  ::unsetenv("BROWSER");
  auto column = [&] { return window.alerts_table->item(0, 4) ? window.alerts_table->item(0, 4)->text().toStdString() : ""; };
  if (c.end) {
    ASSERT_TRUE(wait_processing_events([&] { return column() == "远程中"; }, 5s)) << column();
    // The page actions fit their column: nothing of "打开页面" / "复制地址" is cut.
    ASSERT_TRUE(wait_processing_events([&] { return window.alerts_table->cellWidget(0, 5) != nullptr; }, 5s));
    QWidget* actions = window.alerts_table->cellWidget(0, 5);
    EXPECT_GE(window.alerts_table->columnWidth(5), actions->sizeHint().width());
    EXPECT_GE(window.alerts_table->columnWidth(4), window.alerts_table->fontMetrics().horizontalAdvance("远程中"));
    c.end(app);
  }
  ASSERT_TRUE(wait_processing_events([&] { return column() == c.shown; }, 5s)) << column();
  EXPECT_EQ(window.alerts_table->cellWidget(0, 5), nullptr) << "no page actions once the session is over";
  // The column takes the longest reason whole.
  EXPECT_GE(window.alerts_table->columnWidth(4), window.alerts_table->fontMetrics().horizontalAdvance(QString::fromStdString(c.shown)));
}

const test_support::ScriptedReply GRANTED{200, R"({"ok": true, "sid": "s-1", "view_token": "v"})"};

INSTANTIATE_TEST_SUITE_P(
    Ends, SessionRows,
    testing::Values(
        EndCase{"acknowledged", {{"remote_auto_close", "after_done"}}, GRANTED,
                [](receiver::AnchorApp& app) { app.features()._acknowledge(); }, "已结束（已处理）"},
        EndCase{"five_minute_close", {{"remote_auto_close", "after_5m"}}, GRANTED,
                [](receiver::AnchorApp& app) { app.features().stop_remote("机-1", live::anchor::RemoteEnd::timed_out); },
                "已结束（超过5分钟自动结束）"},
        EndCase{"ended_otherwise", Json::object(), GRANTED,
                [](receiver::AnchorApp& app) { app.features().stop_remote("机-1"); }, "已结束（远程会话已结束）"},
        EndCase{"refused", Json::object(), {403, R"({"ok": false, "error": "设备 机-1 不在线"})"}, nullptr,
                "已结束（被拒绝）"},
        EndCase{"refused_in_the_reply", Json::object(), {200, R"({"ok": false, "error": "busy"})"}, nullptr,
                "已结束（被拒绝）"},
        EndCase{"relay_unusable", Json::object(), {200, "<html>proxy</html>", "text/html"}, nullptr,
                "已结束（连接失败）"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- texts ---

// No room token yet: nothing is asked of the relay (which could only refuse)
// and the window says what to do.
TEST(WindowTexts, BeforeARoomIsSetTheWindowAsksForTheConnection) {
  test_support::FakeRelay relay;
  receiver::MainWindow window("主播端");
  receiver::ReceiverHost host({{"receiver_mode", "anchor"}, {"cloud", {{"server", relay.base()}}}}, &window);
  receiver::AnchorApp app(host, window);
  EXPECT_EQ(window.relay_state(), "尚未设置连接：请在“连接设置”中填写服务器、房间和令牌");
  app.reconnect();  // as after "连接设置" was closed without a token
  EXPECT_EQ(window.relay_state(), "尚未设置连接：请在“连接设置”中填写服务器、房间和令牌");
  QCoreApplication::processEvents();
  EXPECT_EQ(relay.count("/alerts/poll"), 0u);

  // The token set: the feed starts.
  host.cfg.set({"cloud", "token"}, "tok");
  app.reconnect();
  EXPECT_TRUE(wait_processing_events([&] { return relay.count("/alerts/poll") > 0; }, 5s));
}

// A refusal by status carries the relay's reason: the user reads it, not "HTTP 403".
TEST(WindowTexts, ARelayRefusalIsShownInTheRelaysOwnWords) {
  test_support::FakeRelay relay;
  relay.reply("/alerts/poll", {403, R"({"ok": false, "error": "房间令牌错误"})"});
  receiver::MainWindow window("主播端");
  receiver::ReceiverHost host(anchor_config(relay), &window);
  receiver::AnchorApp app(host, window);
  ASSERT_TRUE(wait_processing_events([&] { return window.relay_state().find("房间令牌错误") != std::string::npos; }, 10s))
      << window.relay_state();
  EXPECT_EQ(window.relay_state().rfind("中继服务器连接失败：房间令牌错误，", 0), 0u) << window.relay_state();
  EXPECT_EQ(window.relay_state().find("HTTP"), std::string::npos);
}

// A first start is no anchor yet: neither the title nor a label says "主播端".
TEST(WindowTexts, AFirstStartDoesNotCallItselfTheAnchor) {
  receiver::MainWindow window("主播端");
  receiver::ReceiverHost host(Json::object(), &window);
  receiver::AnchorHolder holder(host, window, [] {});
  ASSERT_FALSE(holder.app().features().enabled);
  EXPECT_EQ(window.windowTitle().toStdString(), "直播接收端");
  EXPECT_EQ(window.relay_state(), "未启用主播模式：不接收报警");
  for (auto* label : window.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&window)) continue;
    EXPECT_EQ(label->text().toStdString().find("主播端"), std::string::npos) << label->text().toStdString();
  }
  // Turned on: the anchor's title and label.
  window.notice_button->click();
  ASSERT_TRUE(wait_processing_events([&] { return holder.app().features().enabled; }, 3s));
  EXPECT_EQ(window.windowTitle().toStdString(), "直播接收端 - 主播端");
  EXPECT_EQ(window.mode_text(), "主播端");
}

// --- the detector's words for a viewer ---

TEST(DetectorTexts, AViewerIsNamedByAShortIdNotTheWholeSession) {
  struct Row {
    const char* sid;
    const char* name;
  };
  const Row rows[] = {{"3f9a0c1d2e3f4a5b6c7d8e9f00112233", "远程查看者 3f9a"},
                      {"sid-1", "远程查看者 sid1"},
                      {"ab", "远程查看者 ab"},
                      {"", "远程查看者"},
                      {"--", "远程查看者"}};
  for (const auto& row : rows) EXPECT_EQ(receiver::viewer_name(row.sid), row.name) << row.sid;
}

// --- sound and speech in the process ---

class Sound : public testing::Test {
 protected:
  void SetUp() override {
    dir = scratch("sound");
    server = std::make_unique<test_support::NullSoundServer>(dir / "pulse");
    if (server->running()) ::setenv("PULSE_SERVER", server->server().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PULSE_SERVER");
    server.reset();
  }
  // Children of this process other than the sound server: there must be none.
  std::set<pid_t> strays() {
    auto children = test_support::child_processes();
    if (server) children.erase(server->pid());
    return children;
  }
  std::filesystem::path dir;
  std::unique_ptr<test_support::NullSoundServer> server;
};

TEST_F(Sound, TheAlarmPlaysThroughTheSoundServerAndStopsAtOnce) {
  receiver::AlarmSound alarm;
  if (!server->running()) {
    // No sound server here: the alarm says so, starts no program and stops at once.
    alarm.start();
    alarm.stop();
    EXPECT_FALSE(alarm.playing());
    EXPECT_FALSE(alarm.sounding());
    EXPECT_TRUE(strays().empty());
    GTEST_SKIP() << "pulseaudio is not installed (scripts/setup installs it): played on no real sink";
  }
  ASSERT_TRUE(alarm.start());
  EXPECT_TRUE(alarm.start());  // harmless while it plays
  ASSERT_TRUE(wait_processing_events([&] { return alarm.sounding() && server->sink_inputs().size() == 1; }, 20s))
      << server->sink_input_details();
  EXPECT_TRUE(strays().empty()) << "a player program was started";
  EXPECT_TRUE(std::filesystem::exists(alarm.tone_path()));
  // Looping: still there after more than one tone's length (0.7 s).
  QTest::qWait(1000);
  EXPECT_TRUE(alarm.sounding());

  alarm.stop();
  EXPECT_FALSE(alarm.playing());
  EXPECT_FALSE(alarm.sounding()) << "silent at once";
  EXPECT_TRUE(wait_processing_events([&] { return server->sink_inputs().empty(); }, 10s))
      << server->sink_input_details();

  // Again after a stop (the next alert).
  ASSERT_TRUE(alarm.start());
  EXPECT_TRUE(wait_processing_events([&] { return alarm.sounding(); }, 10s));
  alarm.stop();
  EXPECT_FALSE(alarm.sounding());
  const auto tone = alarm.tone_path();
  EXPECT_TRUE(strays().empty());
  EXPECT_EQ(std::string(tone.extension()), ".wav");
}

TEST_F(Sound, TheToneFileGoesWithTheAlarm) {
  std::filesystem::path tone;
  {
    receiver::AlarmSound alarm;
    if (alarm.start()) {
      tone = alarm.tone_path();
      EXPECT_TRUE(std::filesystem::exists(tone));
    }
    alarm.stop();
  }
  if (tone.empty()) GTEST_SKIP() << "no audio output here";
  EXPECT_FALSE(std::filesystem::exists(tone));
}

// speak/speak_stop of utils.so (the module the program loads) speak in the
// process: a stream on the sound server, and none once stopped.
TEST_F(Sound, SpeechIsSpokenInTheProcessAndStopsAtOnce) {
  void* utils = ::dlopen(LIVE_UTILS_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(utils, nullptr) << ::dlerror();
  auto speak = reinterpret_cast<void (*)(const char*)>(::dlsym(utils, "speak"));
  auto speak_stop = reinterpret_cast<void (*)()>(::dlsym(utils, "speak_stop"));
  ASSERT_NE(speak, nullptr);
  ASSERT_NE(speak_stop, nullptr);
  if (!server->running()) {
    speak("检测机一号，请完成人脸验证");
    speak_stop();
    EXPECT_TRUE(strays().empty());
    GTEST_SKIP() << "pulseaudio is not installed: spoken to no real sink";
  }
  auto speaking = reinterpret_cast<int (*)()>(::dlsym(utils, "speak_busy"));
  ASSERT_NE(speaking, nullptr);
  // Long enough to still be speaking when we look.
  speak("检测机一号，请在三十秒内完成人脸验证。检测机一号，请在三十秒内完成人脸验证。检测机一号，请在三十秒内完成人脸验证。");
  ASSERT_TRUE(wait_processing_events([&] { return !server->sink_inputs().empty() && speaking(); }, 20s))
      << server->sink_input_details();
  EXPECT_NE(server->sink_input_details().find("application.name = \"eSpeak\""), std::string::npos);
  EXPECT_TRUE(strays().empty()) << "a speech program was started";
  speak_stop();
  EXPECT_FALSE(speaking()) << "silent when speak_stop returns";
  // A new alert's speech replaces what is spoken.
  speak("第二条报警");
  EXPECT_TRUE(wait_processing_events([&] { return speaking(); }, 10s));
  speak_stop();  // harmless when silent
  EXPECT_TRUE(strays().empty());
}

}  // namespace

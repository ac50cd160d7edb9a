// Alert dispatch and the bubble, on Qt's offscreen platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "anchor/anchor_features.h"
#include "anchor/bubble_texts.h"
#include "tests/anchor/anchor_test_support.h"
#include "tests/support/fake_relay.h"

using anchor_test::FakeDesktop;
using anchor_test::FakeTasks;
using anchor_test::ScopedLogCapture;
using anchor_test::QueueingHost;
using live::Json;
using live::anchor::AnchorEnvironment;
using live::anchor::AnchorFeatures;
using testing::ElementsAre;

namespace {

TEST(BubbleRules, CountdownConversion) {
  struct Row {
    Json countdown;
    std::optional<std::int64_t> seconds;
  };
  const Row rows[] = {{Json(30), 30}, {Json(0), 0},  {Json(-3), -3}, {Json(12.9), 12}, {Json("7"), 7},
                      {Json(" 8 "), 8}, {Json("7.5"), std::nullopt}, {Json("x"), std::nullopt},
                      {Json(nullptr), std::nullopt}, {Json::array(), std::nullopt}};
  for (const auto& r : rows) {
    if (r.seconds) {
      EXPECT_EQ(live::anchor::countdown_seconds(r.countdown), *r.seconds) << r.countdown.dump();
    } else {
      EXPECT_THROW(live::anchor::countdown_seconds(r.countdown), std::invalid_argument) << r.countdown.dump();
    }
  }
}

TEST(BubbleRules, TitleAndRemainingTexts) {
  EXPECT_EQ(live::anchor::bubble_title("HIGH", "机1"), "紧急报警：机1");
  EXPECT_EQ(live::anchor::bubble_title("High", "机1"), "紧急报警：机1");
  EXPECT_EQ(live::anchor::bubble_title("normal", "机1"), "接收报警：机1");
  EXPECT_EQ(live::anchor::bubble_title("", "机1"), "接收报警：机1");
  EXPECT_EQ(live::anchor::remaining_text(12), "剩余 12 秒");
  EXPECT_EQ(live::anchor::remaining_text(0), "剩余 0 秒");
  EXPECT_EQ(live::anchor::tick_text(1), "剩余 1 秒");
  EXPECT_EQ(live::anchor::tick_text(0), "已超时，请立即处理");
}

class BubbleTest : public testing::Test {
 protected:
  void SetUp() override {
    anchor_test::use_counting_utils();
    root = std::make_unique<QWidget>();
    make(Json::object());
  }
  void TearDown() override {
    features.reset();
    host.reset();
    log.reset();
  }
  void make(Json extra) {
    features.reset();
    Json cfg = {{"receiver_mode", "anchor"},
                {"cloud", {{"server", relay.base()}, {"topic", "r"}, {"token", "t"}}}};
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    host = std::make_unique<QueueingHost>(cfg, anchor_test::fresh_dir("bubble").string() + "/app");
    host->root = root.get();
    AnchorEnvironment env;
    env.tasks = tasks;
    env.desktop = std::make_shared<FakeDesktop>();
    env.viewer_host = "https://viewer.test";
    adjust(env);
    features = std::make_unique<AnchorFeatures>(*host, env);
    log.reset();  // the previous capture detaches first
    log = std::make_unique<ScopedLogCapture>();
  }
  std::vector<std::string> label_texts() {
    std::vector<std::string> texts;
    for (auto* label : features->bubble_win->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
    return texts;
  }
  // What a fixture of its own changes in the extension's surroundings.
  virtual void adjust(AnchorEnvironment&) {}
  QPushButton* button(const char* name) {
    return features->bubble_win ? features->bubble_win->findChild<QPushButton*>(name) : nullptr;
  }

  test_support::FakeRelay relay;
  std::shared_ptr<FakeTasks> tasks = std::make_shared<FakeTasks>();
  std::unique_ptr<QWidget> root;
  std::unique_ptr<QueueingHost> host;
  std::unique_ptr<AnchorFeatures> features;
  std::unique_ptr<ScopedLogCapture> log;
};

TEST_F(BubbleTest, OnlineBubbleHasItsTextsGeometryAndBothButtons) {
  relay.reply("/rd/start", {200, R"({"ok":1,"sid":"s"})"});
  features->on_alert("直播机-3", 30, "请完成人脸验证", "HIGH", false, "face_verify");
  EXPECT_EQ(relay.count("/rd/start"), 1u);  // the immediate attempt ran (inline here)
  ASSERT_EQ(host->pending(), 3u);           // the bubble first, then the attempt's two texts
  host->run_ui_calls();
  ASSERT_NE(features->bubble_win, nullptr);
  EXPECT_THAT(label_texts(), ElementsAre("紧急报警：直播机-3", "请完成人脸验证", "已连接 直播机-3，远程页面已打开", "剩余 30 秒"));
  EXPECT_EQ(features->bubble_win->size(), QSize(430, 210));
  const QRect screen = root->screen()->geometry();
  EXPECT_EQ(features->bubble_win->pos(), QPoint(screen.width() - 454, screen.height() - 280));
  EXPECT_TRUE(features->bubble_win->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(features->bubble_win->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(features->bubble_win->parentWidget(), root.get());
  ASSERT_NE(button("remote_now"), nullptr);
  EXPECT_EQ(button("remote_now")->text().toStdString(), "立即远程");
  EXPECT_EQ(button("acknowledge")->text().toStdString(), "知道了");
  EXPECT_LT(button("remote_now")->geometry().right(), button("acknowledge")->geometry().left());
  EXPECT_EQ(features->bubble_machine, "直播机-3");
  EXPECT_EQ(features->bubble_countdown, 30);
  ASSERT_NE(features->bubble_timer, nullptr);
  EXPECT_TRUE(features->bubble_timer->isActive());
}

// Preparing the bubble ahead of the first alert shows nothing and leaves
// nothing behind; with a bubble up it leaves that one alone.
TEST_F(BubbleTest, WarmingUpShowsNothingAndLeavesAnOpenBubbleAlone) {
  auto visible_windows = [] {
    int n = 0;
    for (auto* w : QApplication::topLevelWidgets()) n += w->isVisible() ? 1 : 0;
    return n;
  };
  const int before = visible_windows();
  const auto children = root->findChildren<QWidget*>().size();
  features->warm_up_bubble();
  EXPECT_EQ(features->bubble_win, nullptr);
  EXPECT_EQ(features->bubble_status, nullptr);
  EXPECT_EQ(features->bubble_remaining, nullptr);
  EXPECT_EQ(visible_windows(), before);
  EXPECT_EQ(root->findChildren<QWidget*>().size(), children);

  features->show_bubble("直播机-5", 12, "请完成人脸验证", "normal", false);
  QWidget* shown = features->bubble_win;
  ASSERT_NE(shown, nullptr);
  QLabel* remaining = features->bubble_remaining;
  features->warm_up_bubble();
  EXPECT_EQ(features->bubble_win, shown);
  EXPECT_EQ(features->bubble_remaining, remaining);
  EXPECT_TRUE(shown->isVisible());
  features->_bubble_tick();
  EXPECT_EQ(remaining->text().toStdString(), "剩余 11 秒");
}

// Texts longer than the bubble end in "…" with the whole text as tooltip;
// short ones stay as they are, with no tooltip.
TEST_F(BubbleTest, LongTextsAreElidedAndWholeInTheirTooltips) {
  const std::string machine = "直播间三号机-" + std::string(60, 'W');
  std::string message;
  for (int i = 0; i < 40; ++i) message += "请在规定时间内完成人脸验证，否则直播将被中断。";
  features->show_bubble(machine, 30, message, "high", false);
  ASSERT_NE(features->bubble_win, nullptr);
  const auto labels = features->bubble_win->findChildren<QLabel*>();
  ASSERT_GE(labels.size(), 4);
  QLabel* title = labels[0];
  QLabel* text = labels[1];
  QLabel* status = labels[2];
  const QString ellipsis = QString::fromUtf8("…");
  EXPECT_TRUE(title->text().endsWith(ellipsis)) << title->text().toStdString();
  EXPECT_EQ(title->toolTip().toStdString(), "紧急报警：" + machine);
  EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), live::anchor::BUBBLE_LINE_WIDTH);
  const QStringList lines = text->text().split('\n');
  EXPECT_EQ(lines.size(), 3) << text->text().toStdString();
  EXPECT_TRUE(lines.back().endsWith(ellipsis));
  for (const auto& line : lines) EXPECT_LE(text->fontMetrics().horizontalAdvance(line), 380) << line.toStdString();
  EXPECT_EQ(text->toolTip().toStdString(), message);
  // Everything shown lies inside the bubble: nothing is cut off at its bottom.
  QApplication::processEvents();
  for (QLabel* label : {title, text, status}) {
    const QRect where(label->mapTo(features->bubble_win, QPoint(0, 0)), label->size());
    EXPECT_TRUE(features->bubble_win->rect().contains(where)) << label->text().toStdString();
  }
  EXPECT_TRUE(status->toolTip().isEmpty());  // "远程状态：等待处理" fits

  // A status naming the long machine is elided the same way.
  features->_set_status("已连接 " + machine + "，远程页面已打开");
  host->run_ui_calls();
  EXPECT_TRUE(status->text().endsWith(ellipsis)) << status->text().toStdString();
  EXPECT_EQ(status->toolTip().toStdString(), "已连接 " + machine + "，远程页面已打开");

  // Short texts: no ellipsis, no tooltip; the message's own line breaks stay.
  features->show_bubble("m1", 30, "第一行\n第二行", "normal", false);
  const auto short_labels = features->bubble_win->findChildren<QLabel*>();
  EXPECT_EQ(short_labels[0]->text().toStdString(), "接收报警：m1");
  EXPECT_TRUE(short_labels[0]->toolTip().isEmpty());
  EXPECT_EQ(short_labels[1]->text().toStdString(), "第一行\n第二行");
  EXPECT_TRUE(short_labels[1]->toolTip().isEmpty());
}

TEST_F(BubbleTest, OfflineBubbleHasNoRemoteButtonAndStartsNoAttempt) {
  features->on_alert("m", 10, "", "normal", true, "violation");
  host->run_ui_calls();
  ASSERT_NE(features->bubble_win, nullptr);
  EXPECT_THAT(label_texts(), ElementsAre("接收报警：m", "检测到需要处理的弹窗", "设备离线，无法远程", "剩余 10 秒"));
  EXPECT_EQ(button("remote_now"), nullptr);
  EXPECT_EQ(tasks->started_now, 0);
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(BubbleTest, CountdownsAndTheTickSequence) {
  struct Row {
    Json countdown;
    const char* first;
    std::int64_t stored;
  };
  const Row rows[] = {{Json(0), "剩余 0 秒", 0}, {Json(-3), "剩余 0 秒", 0},
                      {Json(12.9), "剩余 12 秒", 12}, {Json("7"), "剩余 7 秒", 7}};
  for (const auto& r : rows) {
    features->show_bubble("m", r.countdown, "x", "normal", true);
    ASSERT_NE(features->bubble_remaining, nullptr);
    // The full count shows for the first second, even 0 ("剩余 0 秒").
    EXPECT_EQ(features->bubble_remaining->text().toStdString(), r.first) << r.countdown.dump();
    EXPECT_EQ(features->bubble_countdown, r.stored);
    if (r.stored == 0) {
      features->_bubble_tick();  // from the first tick on: the time-out text
      EXPECT_EQ(features->bubble_remaining->text().toStdString(), "已超时，请立即处理");
    }
  }
  features->show_bubble("m", 2, "x", "normal", true);
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    features->_bubble_tick();
    seen.push_back(features->bubble_remaining->text().toStdString());
    EXPECT_TRUE(features->bubble_timer->isActive());  // keeps re-arming, also at 0
  }
  EXPECT_THAT(seen, ElementsAre("剩余 1 秒", "已超时，请立即处理", "已超时，请立即处理", "已超时，请立即处理"));
}

TEST_F(BubbleTest, FirstTickComesAfterOneSecondOnTheRealTimer) {
  features->show_bubble("m", 5, "x");
  EXPECT_EQ(features->bubble_timer->interval(), 1000);
  QTest::qWait(1300);
  EXPECT_EQ(features->bubble_remaining->text().toStdString(), "剩余 4 秒");
}

TEST_F(BubbleTest, CountdownWithAFractionFailsTheBuildAndLeavesNoWindow) {
  const auto windows_before = QApplication::topLevelWidgets().size();
  features->show_bubble("m", "7.5", "x");
  EXPECT_EQ(features->bubble_win, nullptr);
  EXPECT_EQ(features->bubble_status, nullptr);
  EXPECT_EQ(features->bubble_remaining, nullptr);
  EXPECT_EQ(features->bubble_timer, nullptr);
  QApplication::processEvents();
  EXPECT_EQ(QApplication::topLevelWidgets().size(), windows_before);
  auto records = log->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::err);
  EXPECT_EQ(records[0].text.rfind("显示主播接收端气泡失败\n", 0), 0u);
}

TEST_F(BubbleTest, ANewAlertReplacesTheOpenBubbleAndItsTick) {
  features->show_bubble("a", 30, "first");
  QPointer<QWidget> old_window = features->bubble_win;
  QPointer<QTimer> old_timer = features->bubble_timer;
  features->show_bubble("b", 9, "second");
  EXPECT_NE(features->bubble_win, old_window.data());
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old_window.isNull());
  EXPECT_TRUE(old_timer.isNull());
  EXPECT_EQ(features->bubble_machine, "b");
  EXPECT_EQ(features->bubble_remaining->text().toStdString(), "剩余 9 秒");
  EXPECT_EQ(host->alarm_stops, 0);  // replacing is not acknowledging
}

TEST_F(BubbleTest, AcknowledgeStopsAlarmAndSpeechMarksHandledThenCloses) {
  make({{"remote_auto_close", "after_done"}});
  relay.reply("/rd/start", {200, R"({"ok":1,"sid":"s-9"})"});
  features->auto_open_remote("m");
  features->show_bubble("m", 5, "x");
  features->_acknowledge();
  EXPECT_TRUE(host->_alert_stop.is_set());
  EXPECT_EQ(host->alarm_stops, 1);
  EXPECT_EQ(relay.count("/rd/stop"), 1u);  // before the bubble closed
  EXPECT_EQ(features->bubble_win, nullptr);
  EXPECT_EQ(features->bubble_status, nullptr);
}

class FailingAlarmHost : public QueueingHost {
 public:
  using QueueingHost::QueueingHost;
  void _stop_alarm() override { throw std::runtime_error("sound device gone"); }
};

TEST_F(BubbleTest, AFailingStopAlarmDoesNotStopTheAcknowledgement) {
  FailingAlarmHost failing(Json{{"receiver_mode", "anchor"}}, anchor_test::fresh_dir("bubble-alarm").string() + "/app");
  AnchorEnvironment env;
  env.tasks = tasks;
  AnchorFeatures f(failing, env);
  f.show_bubble("m", 5, "x", "normal", true);
  ASSERT_NE(f.bubble_win, nullptr);
  f._acknowledge();
  EXPECT_TRUE(failing._alert_stop.is_set());
  EXPECT_EQ(f.bubble_win, nullptr);
}

TEST_F(BubbleTest, RemoteNowButtonStartsOneForcedAttemptPerPress) {
  relay.reply("/rd/start", {200, R"({"ok":1,"sid":"s"})"});
  features->show_bubble("m", 5, "x");
  for (int i = 0; i < 3; ++i) button("remote_now")->click();
  EXPECT_EQ(tasks->started_now, 3);
  EXPECT_EQ(relay.count("/rd/start"), 3u);  // forced: the duplicate rule does not hold them back
}

TEST_F(BubbleTest, FullscreenInAnyCaseGoesToTheHostWindow) {
  for (const char* mode : {"FullScreen", "FULLSCREEN", "fullscreen"}) {
    make({{"alert_display_mode", mode}, {"remote_policy", "notice"}});
    features->on_alert("m", 5, "x");
    host->run_ui_calls();
    EXPECT_THAT(host->fullscreen_calls, ElementsAre("m")) << mode;
    EXPECT_EQ(features->bubble_win, nullptr) << mode;
  }
  make({{"alert_display_mode", "popup"}, {"remote_policy", "notice"}});
  features->on_alert("m", 5, "x");
  host->run_ui_calls();
  EXPECT_NE(features->bubble_win, nullptr);
}

TEST_F(BubbleTest, SilentAndDisabledAlertsShowNothingAndStartNothing) {
  make({{"remote_policy", "silent"}});
  features->on_alert("m", 5, "x");
  EXPECT_EQ(host->pending(), 0u);
  EXPECT_EQ(tasks->started_now, 0);

  QueueingHost off(Json{{"cloud", {{"server", relay.base()}, {"topic", "r"}, {"token", "t"}}}},
                   anchor_test::fresh_dir("bubble-off").string() + "/app");
  AnchorEnvironment env;
  env.tasks = tasks;
  AnchorFeatures disabled(off, env);
  ASSERT_FALSE(disabled.enabled);
  disabled.on_alert("m", 5, "x");
  EXPECT_EQ(off.pending(), 0u);
  EXPECT_EQ(tasks->started_now, 0);
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(BubbleTest, DelayedAttemptGoesToTheTimer) {
  make({{"alert_type_settings", {{"violation", {{"remote_delay", 5}}}}}});
  relay.reply("/rd/start", {200, R"({"ok":1,"sid":"s"})"});
  features->on_alert("m", 5, "x", "normal", false, "violation");
  EXPECT_EQ(tasks->started_now, 0);
  ASSERT_EQ(tasks->timers.size(), 1u);
  EXPECT_EQ(tasks->timers[0].first, 5);
  EXPECT_TRUE(relay.requests().empty());
  tasks->fire_timers();
  EXPECT_EQ(relay.count("/rd/start"), 1u);
}

}  // namespace

// Where the bubble cannot place itself (native Wayland windows), the alert
// also goes out as a notification whose buttons do what the bubble's do.
class RecordingNotifier : public live::platform::DesktopNotifier {
 public:
  void notify(const std::string&, const std::string&, const std::string&) override {}
  void notify_with_actions(const std::string& summary, const std::string& body, const std::string&,
                           std::vector<Action> actions, std::function<void(const std::string&)> on_action) override {
    shown.push_back(summary + " | " + body);
    labels.clear();
    for (const auto& a : actions) labels.push_back(a.key + "=" + a.label);
    press = std::move(on_action);
  }
  void withdraw() override {
    ++withdrawn;
    press = nullptr;
  }
  std::vector<std::string> shown;
  std::vector<std::string> labels;
  std::function<void(const std::string&)> press;
  int withdrawn = 0;
};

class NotifiedBubbleTest : public BubbleTest {
 protected:
  void adjust(AnchorEnvironment& env) override {
    env.alerts_as_notifications = true;
    env.notifier = notifier;
  }
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
};

TEST_F(NotifiedBubbleTest, TheNotificationsButtonsActLikeTheBubbles) {
  relay.reply("/rd/start", {200, R"({"ok":1,"sid":"s"})"});
  features->show_bubble("直播机-3", 30, "请完成人脸验证", "high", false);
  EXPECT_THAT(notifier->shown, ElementsAre("紧急报警：直播机-3 | 请完成人脸验证"));
  EXPECT_THAT(notifier->labels, ElementsAre("remote_now=立即远程", "acknowledge=知道了"));
  EXPECT_TRUE(root->isVisible()) << "the main window comes up with the alert";
  ASSERT_TRUE(notifier->press);
  notifier->press("remote_now");
  EXPECT_EQ(tasks->started_now, 1);
  EXPECT_EQ(relay.count("/rd/start"), 1u);
  EXPECT_NE(features->bubble_win, nullptr) << "remote view alone does not answer the alert";

  notifier->press("acknowledge");
  EXPECT_EQ(features->bubble_win, nullptr);
  EXPECT_EQ(notifier->withdrawn, 1);
}

TEST_F(NotifiedBubbleTest, AnOfflineAlertOffersNoRemoteViewAndTheBubblesAnswerWithdrawsIt) {
  features->show_bubble("m", 5, "", "normal", true);
  EXPECT_THAT(notifier->shown, ElementsAre("接收报警：m | 检测到需要处理的弹窗"));
  EXPECT_THAT(notifier->labels, ElementsAre("acknowledge=知道了"));
  button("acknowledge")->click();
  EXPECT_EQ(features->bubble_win, nullptr);
  EXPECT_EQ(notifier->withdrawn, 1) << "answered on the bubble: the notification goes too";
  // The next alert replaces the bubble and shows its own notification.
  features->show_bubble("n", 5, "x", "normal", false);
  features->show_bubble("o", 5, "y", "normal", false);
  EXPECT_EQ(notifier->shown.size(), 3u);
  EXPECT_EQ(notifier->withdrawn, 2) << "the replaced alert's notification was withdrawn";
}

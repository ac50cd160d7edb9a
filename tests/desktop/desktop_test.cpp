// The program as a desktop program, on a real X server (Xvfb) with a system
// tray and a session bus with a notification service: closing the main
// window hides it while a tray shows, quitting is explicit, the tray icon
// shows the state, and a detector tells the person at its screen when a
// viewer starts and stops watching. Run by run_desktop_tests.sh.
#include <gtest/gtest.h>

#include <QPushButton>

#include <QAction>
#include <QCheckBox>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "receiver/anchor_app.h"
#include "receiver/detector_app.h"
#include "platform/desktop_session.h"
#include "platform/notifications.h"
#include "receiver/main_window.h"
#include "receiver/receiver_host.h"
#include "receiver/tray_icon.h"
#include "tests/desktop/notification_server.h"
#include "tests/support/fake_relay.h"
#include "tests/support/qt_wait.h"
// X headers last: their macros would clash with the others.
#include "tests/desktop/tray_host.h"

using live::Json;
using receiver::TrayIcon;
using namespace std::chrono_literals;

namespace {

using test_support::wait_processing_events;

// Notes when a widget gets its close event (the filter sees it before the
// widget handles it; the handling is done once the event loop returns).
class CloseWatch : public QObject {
 public:
  explicit CloseWatch(QWidget& widget) : widget_(widget) { widget_.installEventFilter(this); }
  ~CloseWatch() override { widget_.removeEventFilter(this); }
  bool closed() const { return closed_; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Close) closed_ = true;
    return false;
  }

 private:
  QWidget& widget_;
  bool closed_ = false;
};

QAction* menu_action(TrayIcon& tray, const QString& text) {
  for (QAction* action : tray.menu()->actions()) {
    if (action->text() == text) return action;
  }
  return nullptr;
}

// The user clicks the window's close button; true when the window is gone
// from the screen afterwards.
bool close_button(QWidget& window) {
  CloseWatch watch(window);
  desktop_test::request_close(qgetenv("DISPLAY").toStdString(), window.winId());
  // The message is handled once the event loop reads it from the X server.
  EXPECT_TRUE(wait_processing_events([&] { return watch.closed(); }, 5s)) << "the close request never arrived";
  return !window.isVisible();
}

// Turning autostart on and off from the main window writes and removes the
// user's autostart entry ($XDG_CONFIG_HOME is a scratch directory here).
TEST(DesktopAutostart, TheMainWindowsBoxTurnsAutostartOnAndOff) {
  const auto config = qEnvironmentVariable("XDG_CONFIG_HOME").toStdString();
  ASSERT_EQ(config.rfind("/tmp/", 0), 0u) << "run through run_desktop_tests.sh, not on a real home";
  const auto entry = std::filesystem::path(config) / "autostart" / "live-receiver.desktop";
  receiver::MainWindow window("主播端");
  EXPECT_FALSE(window.autostart_box->isChecked());
  window.autostart_box->setChecked(true);
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  receiver::MainWindow later("主播端");  // a later start sees it on
  EXPECT_TRUE(later.autostart_box->isChecked());
  window.autostart_box->setChecked(false);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

Json anchor_config(const test_support::FakeRelay& relay) {
  return {{"receiver_mode", "anchor"}, {"cloud", {{"server", relay.base()}, {"topic", "room-1"}, {"token", "tok"}}}};
}

class Desktop : public testing::Test {
 protected:
  void SetUp() override {
    relay.reply("/alerts/poll", {200, R"({"ok": true, "alerts": [], "last": 0})", "application/json", 200ms});
    relay.reply("/detector/poll", {200, R"({"ok": true, "events": []})", "application/json", 200ms});
  }
  test_support::FakeRelay relay;
};

TEST_F(Desktop, WithATrayClosingHidesAndOnlyAnExplicitQuitEnds) {
  desktop_test::TrayHost tray_host(qgetenv("DISPLAY").toStdString());
  ASSERT_TRUE(tray_host.owns_tray());
  ASSERT_TRUE(wait_processing_events([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5s));

  receiver::MainWindow window("主播端");
  receiver::ReceiverHost host(anchor_config(relay), &window);
  receiver::AnchorApp app(host, window);
  int quits = 0;
  window.quit_program = [&] { ++quits; };
  window.show();
  ASSERT_NE(app.tray(), nullptr);
  EXPECT_TRUE(app.tray()->icon()->isVisible());
  EXPECT_EQ(window.windowTitle().toStdString(), "直播接收端 - 主播端");
  EXPECT_FALSE(window.windowIcon().isNull());
  EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), "live-receiver");

  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // The close button hides the window; the program goes on, and says so
  // once, in a message at the tray.
  EXPECT_TRUE(close_button(window));
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(app.tray()->messages(), QStringList{"直播接收端仍在运行"});
  // The tray brings it back; closing again still only hides.
  menu_action(*app.tray(), "显示主窗口")->trigger();
  EXPECT_TRUE(window.isVisible());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_TRUE(close_button(window));
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(app.tray()->messages(), QStringList{"直播接收端仍在运行"});  // not again

  // "退出" in the tray menu quits.
  menu_action(*app.tray(), "退出")->trigger();
  EXPECT_EQ(quits, 1);
  // The application closing its windows as it quits is not asked about.
  window.show();
  EXPECT_TRUE(window.close());
}

TEST_F(Desktop, WithoutATrayClosingAsksFirst) {
  // No tray host here: the desktop has no tray (an earlier test's is gone).
  ASSERT_TRUE(wait_processing_events([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 5s));
  receiver::MainWindow window("主播端");
  receiver::ReceiverHost host(anchor_config(relay), &window);
  receiver::AnchorApp app(host, window);
  EXPECT_EQ(app.tray(), nullptr);
  int quits = 0, asked = 0;
  bool answer = false;
  window.quit_program = [&] { ++quits; };
  window.confirm_quit = [&] {
    ++asked;
    return answer;
  };
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_FALSE(close_button(window));  // "no": it stays
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(quits, 0);
  answer = true;
  close_button(window);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(quits, 1);
}

// Quitting on a signal closes the windows from code: nothing asks, nothing
// hides, even without a tray (a question box here would hang the quit).
TEST_F(Desktop, AQuitFromCodeIsNotAsked) {
  receiver::MainWindow window("主播端");
  int asked = 0;
  window.confirm_quit = [&] {
    ++asked;
    return false;
  };
  window.show();
  EXPECT_TRUE(window.close());
  EXPECT_EQ(asked, 0);
}

TEST_F(Desktop, CtrlQQuits) {
  receiver::MainWindow window("主播端");
  int quits = 0;
  window.quit_program = [&] { ++quits; };
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 1);
}

TEST_F(Desktop, TheAnchorsTrayIconShowsAnAlertWaitingAndLiveSessions) {
  desktop_test::TrayHost tray_host(qgetenv("DISPLAY").toStdString());
  ASSERT_TRUE(wait_processing_events([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5s));
  receiver::MainWindow window("主播端");
  Json config = anchor_config(relay);
  config["remote_policy"] = "notice";  // no remote attempt of its own
  receiver::ReceiverHost host(config, &window);
  receiver::AnchorApp app(host, window);
  ASSERT_NE(app.tray(), nullptr);
  EXPECT_EQ(app.tray()->state(), TrayIcon::State::normal);

  app.handle_arguments({"live-receiver", "--alert", R"({"machine":"直播机-7","message":"请完成人脸验证"})"});
  // The waiting alert shows at once; its bubble once the UI thread built it.
  ASSERT_TRUE(wait_processing_events(
      [&] { return app.tray()->state() == TrayIcon::State::alert_waiting && app.features().bubble_win; }, 3s));
  EXPECT_NE(app.tray()->icon()->toolTip().toStdString().find("直播机-7"), std::string::npos);

  // A session the relay grants, as "立即远程" opens it (the page "opens" without a browser).
  relay.reply("/rd/start", {200, R"({"ok": true, "sid": "s-1", "view_token": "v"})"});
  ::setenv("BROWSER", "/bin/true", 1);
  app.features().auto_open_remote("直播机-7", true);
  ::unsetenv("BROWSER");
  app.features()._acknowledge();  // "知道了"
  ASSERT_TRUE(wait_processing_events([&] { return app.tray()->state() == TrayIcon::State::remote_live; }, 3s));
  EXPECT_EQ(app.tray()->icon()->toolTip().toStdString(), "直播接收端 - 主播端：1 个远程会话");
  app.features().stop_remote("直播机-7");  // its end is told to the app, which updates the tray
  EXPECT_TRUE(wait_processing_events([&] { return app.tray()->state() == TrayIcon::State::normal; }, 3s))
      << app.tray()->icon()->toolTip().toStdString();
}

TEST_F(Desktop, TheDetectorTellsThePersonAtItsScreenWhenAViewerWatches) {
  desktop_test::TrayHost tray_host(qgetenv("DISPLAY").toStdString());
  ASSERT_TRUE(wait_processing_events([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5s));
  desktop_test::NotificationServer notifications;
  ASSERT_TRUE(notifications.start()) << "no session bus (run under dbus-run-session)";

  receiver::MainWindow window("检测端：共享本机屏幕", true);
  Json config = {{"receiver_mode", "detector"},
                 {"machine_name", "检测机-1"},
                 {"cloud", {{"server", relay.base()}, {"topic", "room-1"}, {"token", "tok"}}},
                 {"ice_servers", Json::array({"stun:127.0.0.1:9"})}};
  receiver::ReceiverHost host(config, &window);
  receiver::DetectorApp app(host, window);  // the desktop's own notifications, over the bus
  EXPECT_EQ(window.windowTitle().toStdString(), "直播接收端 - 检测端");
  // The window says which desktop and capture it has, and a capture problem while it stands.
  const std::string normal = "桌面：" + live::platform::detect_desktop_session().text() + "，屏幕捕获：X11 (XShm)";
  EXPECT_EQ(window.screen_state(), normal);
  app.show_screen_state("无法捕获屏幕：屏幕共享请求被拒绝");
  EXPECT_EQ(window.screen_state(), "无法捕获屏幕：屏幕共享请求被拒绝");
  app.show_screen_state("");
  EXPECT_EQ(window.screen_state(), normal);
  ASSERT_NE(app.tray(), nullptr);
  EXPECT_EQ(app.tray()->state(), TrayIcon::State::detector_idle);
  EXPECT_TRUE(window.watch_state().empty());

  app.on_watching("sid-1", true);
  EXPECT_EQ(app.tray()->state(), TrayIcon::State::detector_watched);
  EXPECT_EQ(window.watch_state(), "正在被远程查看：1 个查看者");
  ASSERT_TRUE(wait_processing_events([&] { return notifications.received().size() == 1; }, 5s));
  auto got = notifications.received()[0];
  EXPECT_EQ(got.app_name, "live-receiver");
  EXPECT_EQ(got.summary, "有人正在远程查看本机屏幕");
  EXPECT_NE(got.body.find("远程查看者 sid1"), std::string::npos) << got.body;  // a name a person can read

  // The person at the screen sees the viewer with "断开"; it ends that
  // session (here none runs in the service, so the row goes at once).
  auto* disconnect = window.findChild<QPushButton*>("disconnect_sid-1");
  ASSERT_NE(disconnect, nullptr) << "no 断开 for the viewer";
  EXPECT_EQ(disconnect->text().toStdString(), "断开");
  EXPECT_TRUE(disconnect->isVisibleTo(&window));
  app.on_watching("sid-1", true);  // no change, no second notice
  disconnect->click();
  EXPECT_EQ(app.tray()->state(), TrayIcon::State::detector_idle);
  EXPECT_TRUE(window.watch_state().empty());
  ASSERT_TRUE(wait_processing_events([&] { return notifications.received().size() == 2; }, 5s));
  EXPECT_EQ(notifications.received()[1].summary, "远程查看已结束");
  EXPECT_TRUE(wait_processing_events([&] { return window.findChild<QPushButton*>("disconnect_sid-1") == nullptr; }, 5s))
      << "the viewer's row stayed";
}

// The alert notification of native Wayland windows: its buttons reach the
// program once, and an alert answered elsewhere takes it down.
TEST_F(Desktop, ANotificationWithActionsCallsBackOnceAndIsWithdrawn) {
  desktop_test::NotificationServer notifications;
  ASSERT_TRUE(notifications.start()) << "no session bus (run under dbus-run-session)";
  auto notifier = live::platform::open_desktop_notifier("live-receiver");
  std::vector<std::string> pressed;
  notifier->notify_with_actions("紧急报警：直播机-7", "请完成<b>人脸验证</b>", "live-receiver",
                                {{"remote_now", "立即远程"}, {"acknowledge", "知道了"}},
                                [&](const std::string& key) { pressed.push_back(key); });
  ASSERT_TRUE(wait_processing_events([&] { return notifications.received().size() == 1; }, 5s));
  auto got = notifications.received()[0];
  EXPECT_EQ(got.summary, "紧急报警：直播机-7");
  EXPECT_EQ(got.body, "请完成&lt;b&gt;人脸验证&lt;/b&gt;") << "a detector's text is never markup";
  EXPECT_EQ(got.actions, (std::vector<std::string>{"remote_now", "立即远程", "acknowledge", "知道了"}));
  EXPECT_EQ(got.urgency, 2) << "critical: the desktop keeps it until answered";
  EXPECT_EQ(got.expire, 0);
  // The desktop's id comes back asynchronously; a press before that is for
  // a notification the program does not know yet, so wait for it first.
  QTest::qWait(200);
  notifications.press(1, "remote_now");
  ASSERT_TRUE(wait_processing_events([&] { return pressed.size() == 1; }, 5s));
  EXPECT_EQ(pressed[0], "remote_now");
  notifications.press(1, "acknowledge");  // a second press of an answered one
  QTest::qWait(200);
  EXPECT_EQ(pressed.size(), 1u);

  // The next alert's notification, answered on the bubble instead: withdrawn.
  notifier->notify_with_actions("接收报警：m", "x", "live-receiver", {{"acknowledge", "知道了"}},
                                [&](const std::string& key) { pressed.push_back(key); });
  ASSERT_TRUE(wait_processing_events([&] { return notifications.received().size() == 2; }, 5s));
  QTest::qWait(200);
  notifier->withdraw();
  ASSERT_TRUE(wait_processing_events([&] { return notifications.closed().size() == 1; }, 5s));
  EXPECT_EQ(notifications.closed()[0], 2u);
  notifications.press(2, "acknowledge");
  QTest::qWait(200);
  EXPECT_EQ(pressed.size(), 1u) << "a withdrawn notification calls back no more";

  // Withdrawn before its id came back: closed as soon as it does.
  notifier->notify_with_actions("接收报警：n", "y", "live-receiver", {{"acknowledge", "知道了"}}, nullptr);
  notifier->withdraw();
  ASSERT_TRUE(wait_processing_events([&] { return notifications.closed().size() == 2; }, 5s));
  EXPECT_EQ(notifications.closed()[1], 3u);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QGuiApplication::setDesktopFileName("live-receiver");
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

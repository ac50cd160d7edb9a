// The bubble as the streamer handles it: dragged aside and kept on screen,
// its place remembered for the session only; the reasons the extension
// gives for a session's end; and, on a real X server with a window
// manager (run_with_window_manager.sh), the bubble kept above full-screen
// windows, with a notification while one has the focus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include "anchor/anchor_features.h"
#include "anchor/bubble_stacking.h"
#include "tests/anchor/anchor_test_support.h"
#include "tests/support/fake_relay.h"
#include "tests/support/qt_wait.h"
// X headers last: their macros clash with Qt's and gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <QtGui/qguiapplication_platform.h>

using anchor_test::FakeDesktop;
using anchor_test::FakeTasks;
using anchor_test::QueueingHost;
using live::Json;
using live::anchor::AnchorEnvironment;
using live::anchor::AnchorFeatures;
using live::anchor::RemoteEnd;
using namespace std::chrono_literals;

namespace {

class RecordingNotifier : public live::platform::DesktopNotifier {
 public:
  void notify(const std::string&, const std::string&, const std::string&) override {}
  void notify_with_actions(const std::string& summary, const std::string&, const std::string&, std::vector<Action>,
                           std::function<void(const std::string&)>) override {
    shown.push_back(summary);
  }
  void withdraw() override {}
  std::vector<std::string> shown;
};

class BubblePlace : public testing::Test {
 protected:
  void SetUp() override {
    anchor_test::use_counting_utils();
    root = std::make_unique<QWidget>();
    make(Json::object());
  }
  void make(Json extra) {
    features.reset();
    Json cfg = {{"receiver_mode", "anchor"}, {"cloud", {{"server", relay.base()}, {"topic", "r"}, {"token", "t"}}}};
    for (auto& [key, value] : extra.items()) cfg[key] = value;
    host = std::make_unique<QueueingHost>(cfg, anchor_test::fresh_dir("place").string() + "/app");
    host->root = root.get();
    AnchorEnvironment env;
    env.tasks = tasks;
    env.desktop = std::make_shared<FakeDesktop>();
    env.viewer_host = "https://viewer.test";
    env.alerts_as_notifications = false;
    env.notifier = notifier;
    features = std::make_unique<AnchorFeatures>(*host, env);
  }
  void TearDown() override {
    features.reset();
    host.reset();
  }
  QWidget* show(const std::string& machine) {
    features->show_bubble(machine, 30, "请完成人脸验证");
    return features->bubble_win;
  }
  // A press at `from` on the bubble's body (inside the frame, off the
  // buttons), moves to `to` and a release there, in global coordinates.
  void drag(QWidget* bubble, QPoint from_local, QPoint to_global) {
    auto* body = bubble->findChild<QFrame*>("anchor_bubble_body");
    ASSERT_NE(body, nullptr);
    QTest::mousePress(body, Qt::LeftButton, {}, from_local);
    // Two steps: the bubble follows the pointer, not only its end.
    const QPoint start = body->mapToGlobal(from_local);
    QTest::mouseMove(body, body->mapFromGlobal(start + (to_global - start) / 2));
    QTest::mouseMove(body, body->mapFromGlobal(to_global));
    QTest::mouseRelease(body, Qt::LeftButton, {}, body->mapFromGlobal(to_global));
  }

  test_support::FakeRelay relay;
  std::shared_ptr<FakeTasks> tasks = std::make_shared<FakeTasks>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::unique_ptr<QWidget> root;
  std::unique_ptr<QueueingHost> host;
  std::unique_ptr<AnchorFeatures> features;
};

TEST_F(BubblePlace, ADraggedBubbleMovesStaysOnScreenAndTheNextOneOpensThere) {
  QWidget* bubble = show("直播机-1");
  ASSERT_NE(bubble, nullptr);
  const QPoint corner = bubble->pos();
  const QRect area = bubble->screen()->availableGeometry();

  // By its body: a grab at (10, 10) dragged 300 left and 200 up.
  const QPoint grab(10, 10);
  const QPoint grabbed_at = bubble->findChild<QFrame*>("anchor_bubble_body")->mapToGlobal(grab);
  drag(bubble, grab, grabbed_at - QPoint(300, 200));
  EXPECT_EQ(bubble->pos(), corner - QPoint(300, 200));
  ASSERT_TRUE(features->bubble_place.has_value());
  EXPECT_EQ(QPoint(features->bubble_place->first, features->bubble_place->second), bubble->pos());

  // Far off the top-left: it stops at the screen's available edge, whole.
  const QPoint from = bubble->findChild<QFrame*>("anchor_bubble_body")->mapToGlobal(grab);
  drag(bubble, grab, from - QPoint(5000, 5000));
  EXPECT_EQ(bubble->pos(), area.topLeft());
  // And off the bottom-right.
  const QPoint again = bubble->findChild<QFrame*>("anchor_bubble_body")->mapToGlobal(grab);
  drag(bubble, grab, again + QPoint(9000, 9000));
  EXPECT_EQ(bubble->frameGeometry().bottomRight(), area.bottomRight());
  EXPECT_TRUE(area.contains(bubble->geometry()));

  // The next alert's bubble opens where this one was left.
  const QPoint left_at = bubble->pos();
  QWidget* next = show("直播机-2");
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, bubble);
  EXPECT_EQ(next->pos(), left_at);

  // For this session only: nothing of it is in the configuration, and a
  // new start opens at the default corner again.
  EXPECT_EQ(host->cfg.snapshot().dump().find("place"), std::string::npos);
  make(Json::object());
  EXPECT_EQ(show("直播机-3")->pos(), corner);
}

TEST_F(BubblePlace, TheButtonsStillWorkAndAPressWithoutMovingLeavesItInPlace) {
  QWidget* bubble = show("直播机-1");
  const QPoint corner = bubble->pos();
  auto* body = bubble->findChild<QFrame*>("anchor_bubble_body");
  QTest::mouseClick(body, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(bubble->pos(), corner);
  // A right button drag does not move it.
  QTest::mousePress(body, Qt::RightButton, {}, QPoint(10, 10));
  QTest::mouseMove(body, QPoint(-200, -200));
  QTest::mouseRelease(body, Qt::RightButton, {}, QPoint(-200, -200));
  EXPECT_EQ(bubble->pos(), corner);
  auto* ack = bubble->findChild<QWidget*>("acknowledge");
  ASSERT_NE(ack, nullptr);
  QTest::mouseClick(ack, Qt::LeftButton);
  EXPECT_EQ(features->bubble_win, nullptr) << "知道了 closed the bubble";
}

// A remembered place on a monitor that went away comes back on a screen.
TEST(BubbleClamp, APlaceOffEveryScreenIsBroughtBack) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QSize size(430, 210);
  struct Row {
    QPoint place;
    QPoint expected;
  };
  const Row rows[] = {
      {area.topLeft() + QPoint(100, 100), area.topLeft() + QPoint(100, 100)},
      {QPoint(-10000, -10000), area.topLeft()},
      {QPoint(area.right() + 5000, area.top() + 50), QPoint(area.left() + area.width() - 430, area.top() + 50)},
      {QPoint(area.left() + 20, area.bottom() + 5000), QPoint(area.left() + 20, area.top() + area.height() - 210)},
  };
  for (const auto& row : rows) {
    const QPoint got = live::anchor::clamp_bubble(size, row.place);
    bool on_some_screen = false;
    for (QScreen* screen : QGuiApplication::screens()) {
      on_some_screen = on_some_screen || screen->availableGeometry().contains(QRect(got, size));
    }
    EXPECT_TRUE(on_some_screen) << row.place.x() << "," << row.place.y();
    if (QGuiApplication::screens().size() == 1) EXPECT_EQ(got, row.expected) << row.place.x() << "," << row.place.y();
  }
}

// --- why sessions ended ---

struct EndRow {
  const char* name;
  Json extra;
  test_support::ScriptedReply start;
  std::function<void(AnchorFeatures&, FakeTasks&)> end;  // null: the attempt alone
  std::optional<RemoteEnd> expected;
};

class SessionEnds : public BubblePlace, public testing::WithParamInterface<EndRow> {};

TEST_P(SessionEnds, TheExtensionSaysWhyAMachinesSessionIsOver) {
  const auto& row = GetParam();
  make(row.extra);
  relay.reply("/rd/start", row.start);
  features->show_bubble("机-1", 30, "x");
  // Not forced: a forced attempt that fails also opens a modal warning box.
  features->auto_open_remote("机-1");
  host->run_ui_calls();
  if (row.end) {
    ASSERT_EQ(features->remote_state("机-1"), live::anchor::RemoteState::active);
    EXPECT_FALSE(features->remote_end("机-1").has_value()) << "no end while the session lives";
    row.end(*features, *tasks);
  }
  EXPECT_EQ(features->remote_end("机-1"), row.expected);
  // A new session for the machine: its row is live again, no end shown.
  relay.reply("/rd/start", {200, R"({"ok":1,"sid":"s-2"})"});
  features->auto_open_remote("机-1");
  EXPECT_FALSE(features->remote_end("机-1").has_value());
}

const test_support::ScriptedReply GRANTED{200, R"({"ok":1,"sid":"s-1","view_token":"v"})"};

INSTANTIATE_TEST_SUITE_P(
    Ends, SessionEnds,
    testing::Values(
        EndRow{"acknowledged_after_done", {{"remote_auto_close", "after_done"}}, GRANTED,
               [](AnchorFeatures& f, FakeTasks&) { f._acknowledge(); }, RemoteEnd::handled},
        EndRow{"five_minute_close", {{"remote_auto_close", "after_5m"}}, GRANTED,
               [](AnchorFeatures&, FakeTasks& t) { t.fire_timers(); }, RemoteEnd::timed_out},
        EndRow{"stopped_by_the_owner", Json::object(), GRANTED,
               [](AnchorFeatures& f, FakeTasks&) { f.stop_remote("机-1"); }, RemoteEnd::stopped},
        EndRow{"acknowledged_under_never", {{"remote_auto_close", "never"}}, GRANTED,
               [](AnchorFeatures& f, FakeTasks&) { f._acknowledge(); }, std::nullopt},
        EndRow{"refused_by_status", Json::object(), {403, R"({"error":"房间令牌无效"})"}, nullptr, RemoteEnd::refused},
        EndRow{"refused_in_the_reply", Json::object(), {200, R"({"ok":false,"error":"busy"})"}, nullptr,
               RemoteEnd::refused},
        EndRow{"reply_not_json", Json::object(), {200, "<html>"}, nullptr, RemoteEnd::failed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteEndTexts, EveryEndHasItsText) {
  EXPECT_STREQ(live::anchor::remote_end_text(RemoteEnd::handled), "已处理");
  EXPECT_STREQ(live::anchor::remote_end_text(RemoteEnd::timed_out), "超过5分钟自动结束");
  EXPECT_STREQ(live::anchor::remote_end_text(RemoteEnd::refused), "被拒绝");
  EXPECT_STREQ(live::anchor::remote_end_text(RemoteEnd::failed), "连接失败");
  EXPECT_STREQ(live::anchor::remote_end_text(RemoteEnd::stopped), "远程会话已结束");
}

// --- over full-screen windows, on X11 with a window manager ---

Display* x11() {
  auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return native ? native->display() : nullptr;
}

std::vector<Atom> net_wm_state(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> atoms;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                         &format, &count, &after, &data) == Success &&
      data) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    atoms.assign(values, values + count);
    XFree(data);
  }
  return atoms;
}

bool window_manager_runs(Display* display) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(display, DefaultRootWindow(display),
                                        XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                                        XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                     data && count == 1;
  if (data) XFree(data);
  return found;
}

TEST_F(BubblePlace, OnX11TheBubbleIsKeptAboveAndAFullScreenWindowGetsANotification) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs X11 (run_with_window_manager.sh)";
  Display* display = x11();
  ASSERT_NE(display, nullptr);
  if (!window_manager_runs(display)) GTEST_SKIP() << "no window manager on this display";
  const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
  const Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);

  // A full-screen window with the focus, as a game has.
  QWidget game;
  game.setWindowTitle("game");
  game.showFullScreen();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&game));
  game.activateWindow();
  ASSERT_TRUE(test_support::wait_processing_events(
      [&] {
        const auto state = net_wm_state(display, game.winId());
        return std::find(state.begin(), state.end(), fullscreen) != state.end() &&
               live::anchor::fullscreen_window_focused();
      },
      10s));

  QWidget* bubble = show("直播机-1");
  ASSERT_NE(bubble, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(bubble));
  EXPECT_TRUE(test_support::wait_processing_events(
      [&] {
        const auto state = net_wm_state(display, bubble->winId());
        return std::find(state.begin(), state.end(), above) != state.end();
      },
      10s))
      << "the window manager does not keep the bubble above";
  EXPECT_EQ(notifier->shown, std::vector<std::string>{"接收报警：直播机-1"}) << "no notification over the full-screen window";

  // Without a full-screen window in front: the bubble, no notification.
  game.hide();
  ASSERT_TRUE(test_support::wait_processing_events([] { return !live::anchor::fullscreen_window_focused(); }, 10s));
  QWidget* next = show("直播机-2");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(next));
  EXPECT_TRUE(test_support::wait_processing_events(
      [&] {
        const auto state = net_wm_state(display, next->winId());
        return std::find(state.begin(), state.end(), above) != state.end();
      },
      10s));
  EXPECT_EQ(notifier->shown.size(), 1u);
}

}  // namespace

// The anchor's windows on the screens streamers have. These tests hold on
// any screen; ctest also runs them on a 1366 × 768 laptop screen at 125 %
// and on two monitors side by side (Qt's offscreen platform with a screen
// configuration, see tests/anchor/screens/).
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>

#include "anchor/anchor_features.h"
#include "anchor/settings_dialog.h"
#include "tests/anchor/anchor_test_support.h"

using anchor_test::FakeHost;
using live::Json;
using live::anchor::AnchorEnvironment;
using live::anchor::AnchorFeatures;
using live::anchor::SettingsDialog;

namespace {

std::string describe(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height());
}

// A main window shown on `screen`.
std::unique_ptr<QWidget> root_on(QScreen* screen) {
  auto root = std::make_unique<QWidget>();
  root->resize(400, 300);
  root->move(screen->geometry().center() - QPoint(200, 150));
  root->show();
  root->windowHandle()->setScreen(screen);
  QApplication::processEvents();
  return root;
}

TEST(ScreenFit, TheSettingsDialogStaysWhollyOnItsScreen) {
  anchor_test::use_counting_utils();
  for (QScreen* screen : QGuiApplication::screens()) {
    auto root = root_on(screen);
    FakeHost host(Json::object(), "/nonexistent/app");
    host.root = root.get();
    AnchorFeatures features(host);
    features.open_settings();
    SettingsDialog* dialog = root->findChild<SettingsDialog*>();
    ASSERT_NE(dialog, nullptr);
    QApplication::processEvents();
    const QRect area = dialog->screen()->availableGeometry();
    std::printf("screen %s (%s at %.2f): dialog %s\n", screen->name().toStdString().c_str(), describe(area).c_str(),
                screen->devicePixelRatio(), describe(dialog->frameGeometry()).c_str());
    EXPECT_TRUE(area.contains(dialog->frameGeometry())) << describe(dialog->frameGeometry()) << " on " << describe(area);
    EXPECT_LE(dialog->width() + SettingsDialog::FRAME_ALLOWANCE.width(), std::max(area.width(), 760 + 16));
    EXPECT_LE(dialog->height() + SettingsDialog::FRAME_ALLOWANCE.height(), std::max(area.height(), 780 + 48));
    // Both buttons are whole inside the window; what does not fit scrolls.
    for (auto* button : dialog->footer->findChildren<QPushButton*>()) {
      const QRect where(button->mapTo(dialog, QPoint(0, 0)), button->size());
      EXPECT_TRUE(dialog->rect().contains(where)) << button->text().toStdString() << " at " << describe(where);
      EXPECT_TRUE(button->isVisible());
    }
    EXPECT_GT(dialog->canvas->verticalScrollBar()->maximum(), 0);
    delete dialog;
  }
}

TEST(ScreenFit, TheBubbleOpensAtTheCornerOfTheMainWindowsMonitor) {
  anchor_test::use_counting_utils();
  for (QScreen* screen : QGuiApplication::screens()) {
    auto root = root_on(screen);
    FakeHost host(Json::object(), "/nonexistent/app");
    host.root = root.get();
    AnchorEnvironment env;
    env.desktop = std::make_shared<anchor_test::FakeDesktop>();
    AnchorFeatures features(host, env);
    features.show_bubble("直播机-1", 30, "请完成人脸验证", "high", true);
    ASSERT_NE(features.bubble_win, nullptr);
    const QRect g = screen->geometry();
    std::printf("screen %s (%s): bubble %s\n", screen->name().toStdString().c_str(), describe(g).c_str(),
                describe(features.bubble_win->geometry()).c_str());
    EXPECT_EQ(features.bubble_win->pos(), QPoint(g.x() + g.width() - 454, g.y() + g.height() - 280));
    EXPECT_TRUE(g.contains(features.bubble_win->geometry())) << describe(features.bubble_win->geometry());
    features.close_bubble();
  }
}

}  // namespace

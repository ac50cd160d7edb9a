// The settings dialog: its rules as tables, and the real widgets offscreen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "anchor/anchor_features.h"
#include "anchor/settings_dialog.h"
#include "anchor/settings_rules.h"
#include "tests/anchor/anchor_test_support.h"

using anchor_test::FakeHost;
using live::Json;
using live::anchor::AnchorFeatures;
using live::anchor::RADIO_GROUPS;
using live::anchor::SettingsDialog;
using live::anchor::TYPE_COLUMNS;

namespace {

const live::anchor::RadioGroup& group(std::string_view key) {
  for (const auto& g : RADIO_GROUPS) {
    if (g.key == key) return g;
  }
  throw std::logic_error("no group");
}

TEST(SettingsRules, ValueAsText) {
  EXPECT_EQ(live::anchor::value_as_text(Json(3)), "3");
  EXPECT_EQ(live::anchor::value_as_text(Json::parse("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(live::anchor::value_as_text(Json("3")), "3");
  EXPECT_EQ(live::anchor::value_as_text(Json(3.0)), std::nullopt);
  EXPECT_EQ(live::anchor::value_as_text(Json(true)), std::nullopt);
  EXPECT_EQ(live::anchor::value_as_text(Json::object()), std::nullopt);
}

TEST(SettingsRules, MaxWindowsInitialSelectionAndWriteBack) {
  struct Row {
    const char* stored;  // JSON or nullptr
    const char* text;
    const char* written;  // JSON written back when no button is chosen
  };
  const Row rows[] = {
      {"0", "0", "0"},       {"3", "3", "3"},   {R"("3")", "3", "3"},     {nullptr, "1", "1"},
      {"null", "1", "1"},    {R"("")", "1", "1"}, {"2", "2", "2"},        {R"("2")", "2", "2"},
      {"3.0", "3.0", "3.0"}, {"true", "true", "true"}, {R"("abc")", "abc", R"("abc")"},
  };
  const auto& g = group("remote_max_windows");
  for (const auto& r : rows) {
    std::optional<Json> stored;
    if (r.stored) stored = Json::parse(r.stored);
    auto start = live::anchor::radio_initial(stored, g);
    EXPECT_EQ(start.text, r.text) << (r.stored ? r.stored : "absent");
    EXPECT_EQ(live::anchor::radio_save_value(g, start.text, start).dump(), Json::parse(r.written).dump())
        << (r.stored ? r.stored : "absent");
  }
  // Choosing "不限制" stores the number 0.
  EXPECT_EQ(live::anchor::radio_save_value(g, "0", live::anchor::radio_initial(Json(2), g)), Json(0));
}

TEST(SettingsRules, TextGroupsKeepValuesTheyCannotShow) {
  const auto& quality = group("remote_quality");
  auto odd = live::anchor::radio_initial(Json("ultra"), quality);
  EXPECT_EQ(odd.text, "ultra");
  EXPECT_EQ(live::anchor::radio_save_value(quality, odd.text, odd), Json("ultra"));
  auto flag = live::anchor::radio_initial(Json(true), quality);
  EXPECT_EQ(live::anchor::radio_save_value(quality, flag.text, flag), Json(true));
  EXPECT_EQ(live::anchor::radio_save_value(quality, "clear", flag), Json("clear"));
  auto policy = live::anchor::radio_initial(std::nullopt, group("remote_policy"));
  EXPECT_EQ(policy.text, "");  // no default: nothing selected, the empty text saved
  EXPECT_EQ(live::anchor::radio_save_value(group("remote_policy"), policy.text, policy), Json(""));
}

TEST(SettingsRules, CellInitialLabelsAndSavedValues) {
  struct Row {
    std::size_t column;
    const char* row;
    const char* label;
    const char* saved;
  };
  const Row rows[] = {
      {4, R"({"remote_delay":7})", "立即", "0"},       {4, R"({"remote_delay":3.0})", "立即", "0"},
      {4, R"({"remote_delay":5})", "5 秒", "5"},       {4, R"({"remote_delay":"5"})", "5 秒", "5"},
      {4, R"({})", "立即", "0"},                       {2, R"({"sound":true})", "跟随全局", R"("global")"},
      {2, R"({"sound":1})", "跟随全局", R"("global")"}, {2, R"({"sound":"off"})", "关闭", R"("off")"},
      {0, R"({"display_mode":"none"})", "跟随全局", R"("global")"},
      {1, R"({"remote_policy":"silent"})", "静默处理", R"("silent")"},
      {1, R"({"remote_policy":null})", "跟随默认", R"("follow")"},
  };
  for (const auto& r : rows) {
    const auto& column = TYPE_COLUMNS[r.column];
    auto label = live::anchor::cell_initial_label(Json::parse(r.row), column);
    EXPECT_EQ(label, r.label) << r.row;
    EXPECT_EQ(live::anchor::cell_save_value(column, std::string(label)).dump(), Json::parse(r.saved).dump()) << r.row;
  }
}

TEST(SettingsRules, WheelUnits) {
  EXPECT_EQ(live::anchor::wheel_units(60), 0);
  EXPECT_EQ(live::anchor::wheel_units(120), -1);
  EXPECT_EQ(live::anchor::wheel_units(-120), 1);
  EXPECT_EQ(live::anchor::wheel_units(-180), 1);
  EXPECT_EQ(live::anchor::wheel_units(240), -2);
  EXPECT_EQ(live::anchor::wheel_units(-60), 0);
}

class SettingsDialogTest : public testing::Test {
 protected:
  void SetUp() override {
    anchor_test::use_counting_utils();
    anchor_test::saved_trees().clear();
    anchor_test::set_save_failure({});
    root = std::make_unique<QWidget>();
  }
  void TearDown() override {
    root.reset();  // every dialog is a child of root
    anchor_test::set_save_failure({});
  }
  SettingsDialog* open(FakeHost& host) {
    host.root = root.get();
    AnchorFeatures features(host);
    features.open_settings();
    SettingsDialog* newest = nullptr;
    for (auto* w : root->findChildren<SettingsDialog*>()) newest = w;
    return newest;
  }
  static std::vector<std::string> checked_labels(SettingsDialog* d) {
    std::vector<std::string> out;
    for (const auto& v : d->vars) {
      auto* b = v.buttons->checkedButton();
      out.push_back(b ? b->text().toStdString() : "-");
    }
    return out;
  }
  static void press(SettingsDialog* d, const char* name) { d->findChild<QPushButton*>(name)->click(); }

  std::unique_ptr<QWidget> root;
};

const char* EMPTY_SAVED = R"({"alert_display_mode":"bubble","remote_policy":"","remote_quality":"balance",)"
    R"("remote_duplicate_policy":"once_60s","remote_max_windows":1,"remote_auto_close":"never","alert_type_settings":{)"
    R"("face_verify":{"display_mode":"global","remote_policy":"follow","sound":"global","speak":"global","remote_delay":0},)"
    R"("violation":{"display_mode":"global","remote_policy":"follow","sound":"global","speak":"global","remote_delay":0},)"
    R"("same_content":{"display_mode":"global","remote_policy":"follow","sound":"global","speak":"global","remote_delay":0},)"
    R"("record_warn":{"display_mode":"global","remote_policy":"follow","sound":"global","speak":"global","remote_delay":0},)"
    R"("low_interaction":{"display_mode":"global","remote_policy":"follow","sound":"global","speak":"global","remote_delay":0},)"
    R"("health_score":{"display_mode":"global","remote_policy":"follow","sound":"global","speak":"global","remote_delay":0},)"
    R"("auth":{"display_mode":"global","remote_policy":"follow","sound":"global","speak":"global","remote_delay":0},)"
    R"("notice":{"display_mode":"global","remote_policy":"follow","sound":"global","speak":"global","remote_delay":0},)"
    R"("hang_up":{"display_mode":"global","remote_policy":"follow","sound":"global","speak":"global","remote_delay":0},)"
    R"("content_infringe":{"display_mode":"global","remote_policy":"follow","sound":"global","speak":"global","remote_delay":0},)"
    R"("offline":{"display_mode":"global","remote_policy":"follow","sound":"global","speak":"global","remote_delay":0},)"
    R"("other":{"display_mode":"global","remote_policy":"follow","sound":"global","speak":"global","remote_delay":0}}})";

TEST_F(SettingsDialogTest, EmptyConfigurationShowsDefaultsAndSavesEverything) {
  FakeHost host(Json::object(), "/nonexistent/app");
  auto* dialog = open(host);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle().toStdString(), "主播接收端设置");
  EXPECT_EQ(dialog->size(), QSize(760, 780));
  EXPECT_EQ(dialog->minimumSize(), QSize(720, 700));
  EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(dialog->isModal());
  EXPECT_THAT(checked_labels(dialog), testing::ElementsAre("气泡提醒", "-", "均衡", "同一电脑 60 秒内只连接一次", "1 个", "不自动关闭"));
  ASSERT_EQ(dialog->type_rows.size(), 60u);
  for (const auto& cell : dialog->type_rows) {
    EXPECT_EQ(cell.menu->currentText().toStdString(), cell.column->options[0].label);
  }
  QPointer<SettingsDialog> alive = dialog;
  press(dialog, "save");
  EXPECT_EQ(host.cfg.snapshot().dump(), EMPTY_SAVED);
  EXPECT_EQ(anchor_test::saved_trees().size(), 1u);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());  // closed and gone
}

TEST_F(SettingsDialogTest, MaxWindowsSelectionsInTheDialog) {
  struct Row {
    const char* stored;
    const char* checked;
  };
  const Row rows[] = {{"0", "不限制"}, {"3", "3 个"}, {R"("3")", "3 个"}, {nullptr, "1 个"}, {"null", "1 个"}, {"2", "-"}};
  for (const auto& r : rows) {
    Json cfg = Json::object();
    if (r.stored) cfg["remote_max_windows"] = Json::parse(r.stored);
    FakeHost host(cfg, "/nonexistent/app");
    auto* dialog = open(host);
    EXPECT_EQ(checked_labels(dialog)[4], r.checked) << (r.stored ? r.stored : "absent");
    press(dialog, "save");
    if (r.stored && std::string(r.stored) == "2") {
      EXPECT_EQ(host.cfg.get({"remote_max_windows"}), Json(2));
    }
  }
  // Choosing "不限制" stores 0, and the next dialog shows it.
  FakeHost host(Json::object(), "/nonexistent/app");
  auto* dialog = open(host);
  dialog->vars[4].buttons->button(2)->click();
  press(dialog, "save");
  EXPECT_EQ(host.cfg.get({"remote_max_windows"}), Json(0));
  EXPECT_EQ(checked_labels(open(host))[4], "不限制");
}

TEST_F(SettingsDialogTest, CellsShowStoredValuesAndSaveMapsThem) {
  FakeHost host(Json::parse(R"({"alert_type_settings":{"face_verify":{"remote_delay":"5","sound":true,
      "display_mode":"none","auto_remote":"on"},"violation":{"remote_delay":3.0,"speak":"off"}}})"),
                "/nonexistent/app");
  auto* dialog = open(host);
  auto cell = [&](const char* type, const char* field) -> QComboBox* {
    for (const auto& c : dialog->type_rows) {
      if (c.type_key == type && c.column->field == field) return c.menu;
    }
    return nullptr;
  };
  EXPECT_EQ(cell("face_verify", "remote_delay")->currentText().toStdString(), "5 秒");
  EXPECT_EQ(cell("face_verify", "sound")->currentText().toStdString(), "跟随全局");
  EXPECT_EQ(cell("violation", "remote_delay")->currentText().toStdString(), "立即");
  EXPECT_EQ(cell("violation", "speak")->currentText().toStdString(), "关闭");
  cell("auth", "remote_policy")->setCurrentText("静默处理");
  press(dialog, "save");
  EXPECT_EQ(host.cfg.get({"alert_type_settings", "face_verify"})->dump(),
            R"({"remote_delay":5,"sound":"global","display_mode":"global","auto_remote":"on","remote_policy":"follow","speak":"global"})");
  EXPECT_EQ(host.cfg.get({"alert_type_settings", "violation", "remote_delay"}), Json(0));
  EXPECT_EQ(host.cfg.get({"alert_type_settings", "auth", "remote_policy"}), Json("silent"));
}

TEST_F(SettingsDialogTest, CancelAndCloseWriteNothing) {
  const Json cfg = Json::parse(R"({"remote_quality":"clear","remote_max_windows":3.0,"x":[1,{"y":null}]})");
  for (const char* how : {"cancel", "close"}) {
    FakeHost host(cfg, "/nonexistent/app");
    auto* dialog = open(host);
    dialog->vars[0].buttons->button(1)->click();
    dialog->type_rows[0].menu->setCurrentIndex(2);
    if (std::string(how) == "cancel") press(dialog, "cancel");
    else dialog->close();
    EXPECT_EQ(host.cfg.snapshot().dump(), cfg.dump()) << how;
    EXPECT_TRUE(anchor_test::saved_trees().empty()) << how;
  }
}

TEST_F(SettingsDialogTest, TwoDialogsTheLastSavedDecides) {
  FakeHost host(Json::object(), "/nonexistent/app");
  auto* first = open(host);
  auto* second = open(host);
  ASSERT_NE(first, second);
  first->vars[2].buttons->button(2)->click();   // clear
  second->vars[2].buttons->button(0)->click();  // smooth
  press(second, "save");
  press(first, "save");
  EXPECT_EQ(host.cfg.get({"remote_quality"}), Json("clear"));
  EXPECT_EQ(anchor_test::saved_trees().size(), 2u);
}

TEST_F(SettingsDialogTest, FailingPersistenceStillClosesAndKeepsValues) {
  anchor_test::set_save_failure("disk full");
  FakeHost host(Json::object(), "/nonexistent/app");
  auto* dialog = open(host);
  dialog->vars[0].buttons->button(1)->click();
  QPointer<SettingsDialog> alive = dialog;
  press(dialog, "save");
  EXPECT_EQ(host.cfg.get({"alert_display_mode"}), Json("fullscreen"));
  EXPECT_FALSE(alive && alive->isVisible());
}

TEST_F(SettingsDialogTest, SmallestWindowKeepsTheFooterWholeAndTheBodyScrolls) {
  FakeHost host(Json::object(), "/nonexistent/app");
  auto* dialog = open(host);
  dialog->resize(720, 700);
  QApplication::processEvents();
  const QRect footer = dialog->footer->geometry();
  EXPECT_TRUE(dialog->rect().contains(footer)) << footer.y() << "+" << footer.height();
  for (auto* b : dialog->footer->findChildren<QPushButton*>()) {
    EXPECT_TRUE(dialog->footer->rect().contains(b->geometry()));
    EXPECT_TRUE(b->isVisible());
  }
  EXPECT_GT(dialog->canvas->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(dialog->body->width(), dialog->canvas->viewport()->width());  // spans the canvas
}

// The footer: "保存设置" stands 8 pixels left of "取消"; Escape leaves as
// "取消" does, saving nothing.
TEST_F(SettingsDialogTest, FooterGapAndEscape) {
  FakeHost host(Json::object(), "/nonexistent/app");
  auto* dialog = open(host);
  dialog->show();
  QApplication::processEvents();
  auto* save = dialog->footer->findChild<QPushButton*>("save");
  auto* cancel = dialog->footer->findChild<QPushButton*>("cancel");
  ASSERT_TRUE(save && cancel);
  EXPECT_EQ(cancel->geometry().left() - save->geometry().right() - 1, 8);
  dialog->vars[0].buttons->button(1)->click();  // a change that must not be saved
  QPointer<SettingsDialog> alive = dialog;
  QTest::keyClick(dialog, Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_FALSE(alive && alive->isVisible());
  EXPECT_TRUE(anchor_test::saved_trees().empty());
  EXPECT_FALSE(host.cfg.get({"alert_display_mode"}));
}

TEST_F(SettingsDialogTest, WheelOverTheBodyScrollsByTenthsOfTheView) {
  FakeHost host(Json::object(), "/nonexistent/app");
  auto* dialog = open(host);
  dialog->resize(720, 700);
  QApplication::processEvents();
  auto* bar = dialog->canvas->verticalScrollBar();
  const int step = dialog->canvas->viewport()->height() / 10;
  auto send = [&](QWidget* target, int delta) {
    QWheelEvent event(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
  };
  QWidget* inside = dialog->type_rows[30].menu;  // a descendant of the body
  bar->setValue(0);
  send(inside, -240);
  EXPECT_EQ(bar->value(), 2 * step);
  send(inside, 60);
  EXPECT_EQ(bar->value(), 2 * step);
  send(dialog->body, 120);
  EXPECT_EQ(bar->value(), step);
  send(inside, -180);
  EXPECT_EQ(bar->value(), 2 * step);
}

}  // namespace

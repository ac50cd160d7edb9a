// The settings dialog's widgets; its rules live in settings_rules.
#include "anchor/settings_dialog.h"

#include <QButtonGroup>
#include <algorithm>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "anchor/alert_types.h"
#include "anchor/anchor_features.h"
#include "anchor/ui_fonts.h"
#include "launcher/config_values.h"
#include "launcher/logging.h"
#include "launcher/thread_rules.h"
#include "launcher/utils_module.h"

namespace live::anchor {
namespace {

QLabel* label(const QString& text, QWidget* parent, const char* fill, const char* colour, int points, bool bold) {
  auto* l = new QLabel(text, parent);
  l->setFont(ui_font(points, bold));
  l->setStyleSheet(QString("background:%1; color:%2;").arg(fill, colour));
  return l;
}

QPushButton* footer_button(const char* text, const char* fill, bool bold, QWidget* parent) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setFlat(true);
  b->setFont(ui_font(10, bold));
  b->setStyleSheet(QString("QPushButton{background:%1; color:white; border:none; padding:7px 18px;}").arg(fill));
  return b;
}

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Writes one value without letting a malformed section stop the others.
void write_row_field(ConfigTree& cfg, const std::string& type_key, const std::string& field, const Json& value) {
  auto row = cfg.get({"alert_type_settings", type_key});
  if (row && !row->is_object()) {
    if (!is_empty(*row)) {
      logger()->warn("alert_type_settings.{} is not an object; its settings were not saved", type_key);
      return;
    }
    cfg.set({"alert_type_settings", type_key}, Json::object());
  }
  cfg.set({"alert_type_settings", type_key, field}, value);
}

}  // namespace

std::string SettingsDialog::RadioVar::text() const {
  auto* checked = buttons->checkedButton();
  if (!checked) return start.text;
  int index = buttons->id(checked);
  return std::string(group->choices[index].value);
}

SettingsDialog::SettingsDialog(HostApp& app, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), app_(app) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("主播接收端设置");
  resize(760, 780);
  setMinimumSize(720, 700);
  setObjectName("anchor_settings");
  setStyleSheet("QWidget#anchor_settings{background:#f4f7fb;}");

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addSpacing(16);
  auto* heading = label("主播接收端设置", this, "#f4f7fb", "#0f172a", 17, true);
  heading->setAlignment(Qt::AlignCenter);
  outer->addWidget(heading);
  outer->addSpacing(3);
  auto* sub = label("警报方式、自动远程连接和远程窗口管理", this, "#f4f7fb", "#64748b", 9, false);
  sub->setAlignment(Qt::AlignCenter);
  outer->addWidget(sub);
  outer->addSpacing(10);

  // The viewport: a scrolling canvas whose body always spans its width.
  auto* viewport = new QWidget(this);
  auto* viewport_layout = new QHBoxLayout(viewport);
  viewport_layout->setContentsMargins(20, 0, 20, 4);
  canvas = new QScrollArea(viewport);
  canvas->setFrameShape(QFrame::NoFrame);
  canvas->setFocusPolicy(Qt::NoFocus);
  canvas->setWidgetResizable(true);
  canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  canvas->setStyleSheet("QScrollArea{background:#f4f7fb;}");
  // Only the body scrolls by the wheel; the rest of the canvas has no handler.
  canvas->viewport()->installEventFilter(this);
  viewport_layout->addWidget(canvas);

  body = new QWidget();
  body->setObjectName("anchor_settings_body");
  body->setStyleSheet("QWidget#anchor_settings_body{background:#ffffff;}");
  body_layout_ = new QVBoxLayout(body);
  body_layout_->setContentsMargins(24, 18, 24, 18);
  body_layout_->setSpacing(0);

  for (const auto& group : RADIO_GROUPS) {
    section(q(group.heading));
    radio(group);
  }
  section("按警报类型单独设置");
  auto* note = label("每行是一类报警，可分别设置显示方式、自动远程、报警声、语音播报和远程延迟；未单独设置时跟随全局。", body,
                     "#ffffff", "#64748b", 8, false);
  note->setWordWrap(true);
  note->setMaximumWidth(500 + 16);
  note->setContentsMargins(8, 0, 8, 0);
  body_layout_->addWidget(note);
  body_layout_->addSpacing(4);

  auto* table = new QFrame(body);
  table->setObjectName("type_table");
  table->setStyleSheet("QFrame#type_table{background:#ffffff;}");
  auto* grid = new QGridLayout(table);
  grid->setContentsMargins(4, 4, 4, 4);
  grid->setSpacing(0);
  auto header = [&](const QString& text, int column) {
    auto* cell = label(text, table, "#e0f2fe", "#0c4a6e", 8, true);
    cell->setContentsMargins(4, 3, 4, 3);
    auto* wrap = new QWidget(table);
    auto* wrap_layout = new QHBoxLayout(wrap);
    wrap_layout->setContentsMargins(1, 1, 1, 1);
    wrap_layout->addWidget(cell);
    grid->addWidget(wrap, 0, column);
  };
  header("报警类型", 0);
  for (int c = 0; c < 5; ++c) header(q(TYPE_COLUMNS[c].header), c + 1);

  const Json rows = or_else(app_.cfg.get({"alert_type_settings"}), Json::object());
  int r = 1;
  for (const auto& type : ALERT_TYPES) {
    auto* name = label(q(type.name), table, "#ffffff", "#0f172a", 8, true);
    name->setContentsMargins(5, 2, 5, 2);
    grid->addWidget(name, r, 0);
    Json row = rows.is_object() ? or_else(rows.contains(std::string(type.key))
                                              ? std::optional<Json>(rows[std::string(type.key)])
                                              : std::nullopt,
                                          Json::object())
                                : Json::object();
    if (!row.is_object()) row = Json::object();
    for (int c = 0; c < 5; ++c) {
      const TypeColumn& column = TYPE_COLUMNS[c];
      auto* menu = new QComboBox(table);
      menu->setFont(ui_font(8));
      menu->setStyleSheet("QComboBox{background:#f8fafc; color:#0f172a; border:1px solid #94a3b8; padding:1px 4px;}"
                          "QComboBox:hover{background:#e0f2fe;}");
      menu->setMinimumContentsLength(7);
      for (int i = 0; i < column.count; ++i) menu->addItem(q(column.options[i].label));
      menu->setCurrentText(q(cell_initial_label(row, column)));
      auto* wrap = new QWidget(table);
      auto* wrap_layout = new QHBoxLayout(wrap);
      wrap_layout->setContentsMargins(1, 2, 1, 2);
      wrap_layout->addWidget(menu);
      grid->addWidget(wrap, r, c + 1);
      type_rows.push_back({std::string(type.key), &column, menu});
    }
    ++r;
  }
  for (int c = 0; c < 6; ++c) grid->setColumnStretch(c, 1);
  body_layout_->addWidget(table);
  body_layout_->addSpacing(8);
  body_layout_->addStretch(1);
  canvas->setWidget(body);

  footer = new QWidget(this);
  auto* footer_layout = new QHBoxLayout(footer);
  footer_layout->setContentsMargins(20, 6, 20, 14);
  footer_layout->setSpacing(0);  // the 8 between the buttons is the only gap
  footer_layout->addStretch(1);
  auto* save_button = footer_button("保存设置", "#0ea5e9", true, footer);
  save_button->setObjectName("save");
  auto* cancel_button = footer_button("取消", "#64748b", false, footer);
  cancel_button->setObjectName("cancel");
  footer_layout->addWidget(save_button);
  footer_layout->addSpacing(8);
  footer_layout->addWidget(cancel_button);
  QObject::connect(cancel_button, &QPushButton::clicked, this, &QWidget::close);
  // Escape leaves like "取消": nothing is saved.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  QObject::connect(escape, &QShortcut::activated, this, &QWidget::close);
  QObject::connect(save_button, &QPushButton::clicked, this, [this] { save(); });

  bind_wheel(body);
  // The footer keeps its height when the window shrinks; only the viewport gives way.
  outer->addWidget(viewport, 1);
  outer->addWidget(footer, 0);
  canvas->verticalScrollBar()->setValue(0);
}

void SettingsDialog::section(const QString& title) {
  body_layout_->addSpacing(10);
  auto* l = label(title, body, "#ffffff", "#0ea5e9", 10, true);
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  body_layout_->addWidget(l);
  body_layout_->addSpacing(4);
}

void SettingsDialog::radio(const RadioGroup& group) {
  RadioStart start = radio_initial(app_.cfg.get({std::string(group.key)}), group);
  auto* buttons = new QButtonGroup(body);
  buttons->setExclusive(true);
  for (int i = 0; i < group.count; ++i) {
    auto* button = new QRadioButton(q(group.choices[i].label), body);
    button->setFont(ui_font(10));
    button->setStyleSheet("QRadioButton{background:#ffffff; color:#1f2937; margin-left:12px; margin-right:12px;}");
    button->setChecked(group.choices[i].value == start.text);
    buttons->addButton(button, i);
    body_layout_->addWidget(button);
  }
  vars.push_back({&group, buttons, std::move(start)});
}

void SettingsDialog::save() {
  for (const auto& var : vars) {
    app_.cfg.set({std::string(var.group->key)}, radio_save_value(*var.group, var.text(), var.start));
  }
  auto section = app_.cfg.get({"alert_type_settings"});
  if (!section || (section->is_null())) app_.cfg.set({"alert_type_settings"}, Json::object());
  section = app_.cfg.get({"alert_type_settings"});
  if (section && section->is_object()) {
    for (const auto& cell : type_rows) {
      write_row_field(app_.cfg, cell.type_key, std::string(cell.column->field),
                      cell_save_value(*cell.column, cell.menu->currentText().toStdString()));
    }
  } else {
    logger()->warn("alert_type_settings is not an object; per-type settings were not saved");
  }
  utils_save_config(app_.cfg);
  close();
}

void SettingsDialog::wheel(QWheelEvent* event) {
  try {
    const int units = wheel_units(event->angleDelta().y());
    if (units == 0) return;
    // One unit is a tenth of the visible height.
    const int step = std::max(1, canvas->viewport()->height() / 10);
    auto* bar = canvas->verticalScrollBar();
    bar->setValue(bar->value() + units * step);
  } catch (...) {
    log_caught_failure(ANCHOR_CHANNEL, "scrolling the settings");
  }
}

void SettingsDialog::bind_wheel(QWidget* widget) {
  widget->installEventFilter(this);
  for (auto* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) bind_wheel(child);
}

bool SettingsDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Wheel) return QWidget::eventFilter(watched, event);
  if (watched == canvas->viewport()) return true;  // outside the body: no handler
  wheel(static_cast<QWheelEvent*>(event));
  return true;
}

void SettingsDialog::fit_to_screen() {
  QScreen* where = screen();
  if (!where) return;
  const QRect area = where->availableGeometry();
  const int width = area.width() - FRAME_ALLOWANCE.width();
  const int height = area.height() - FRAME_ALLOWANCE.height();
  if (width >= 760 && height >= 780) return;  // the usual size fits
  // A small or scaled screen (1366 × 768 at 125 % leaves about 1093 × 580):
  // the window shrinks to what is there and its body scrolls, so the footer
  // never falls off the screen.
  setMinimumSize(std::min(720, width), std::min(700, height));
  resize(std::min(760, width), std::min(780, height));
  move(area.x() + (area.width() - this->width()) / 2,
       area.y() + std::max(0, (area.height() - this->height() - FRAME_ALLOWANCE.height()) / 2));
}

void AnchorFeatures::open_settings() {
  LIVE_EXPECT_UI_THREAD();
  auto* dialog = new SettingsDialog(app, app.root);
  dialog->fit_to_screen();
  dialog->show();
}

}  // namespace live::anchor

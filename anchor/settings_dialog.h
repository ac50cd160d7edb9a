#pragma once
// The settings dialog: six radio groups and the per-type table over `cfg`,
// saved on "保存设置". Several may be open; each knows only itself.
// Thread: the UI thread only.
#include <QWidget>
#include <string>
#include <vector>

#include "anchor/settings_rules.h"
#include "launcher/host_app.h"

class QButtonGroup;
class QComboBox;
class QScrollArea;
class QVBoxLayout;
class QWheelEvent;

namespace live::anchor {

class SettingsDialog : public QWidget {
  Q_OBJECT

 public:
  SettingsDialog(HostApp& app, QWidget* parent);

  struct RadioVar {
    const RadioGroup* group;
    QButtonGroup* buttons;
    RadioStart start;
    // The group's current text: the chosen button's value, or where it started.
    std::string text() const;
  };
  struct CellVar {
    std::string type_key;
    const TypeColumn* column;
    QComboBox* menu;
  };

  std::vector<RadioVar> vars;       // group order
  std::vector<CellVar> type_rows;   // row by row, column by column: 60 cells

  void section(const QString& title);
  void radio(const RadioGroup& group);
  // Writes every group and every cell into cfg, persists, closes.
  void save();
  // Scrolls the body for one wheel event.
  void wheel(QWheelEvent* event);
  void bind_wheel(QWidget* widget);

  QScrollArea* canvas = nullptr;
  QWidget* body = nullptr;
  QWidget* footer = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  HostApp& app_;
  QVBoxLayout* body_layout_ = nullptr;
};

}  // namespace live::anchor

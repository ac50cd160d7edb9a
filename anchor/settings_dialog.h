#pragma once
// The settings dialog: six radio groups and the per-type table over `cfg`,
// saved on "保存设置". Several may be open; each knows only itself.
// Thread: the UI thread only.
#include <QSize>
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
  // Before the first show: on a screen too small for the usual size, the
  // window takes what the screen has (its body scrolls) and stands inside it.
  void fit_to_screen();
  // What the window manager's frame (title bar, borders) may take around
  // the window.
  static constexpr QSize FRAME_ALLOWANCE{16, 48};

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

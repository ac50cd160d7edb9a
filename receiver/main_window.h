#pragma once
// The main window "直播接收端": relay status, recent alerts, and the actions.
// Thread: the UI thread.
#include <QMainWindow>
#include <deque>
#include <functional>
#include <string>

#include "receiver/alert_intake.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace receiver {

class MainWindow : public QMainWindow {
 public:
  explicit MainWindow(const QString& mode_text);

  void set_relay_state(const std::string& text);
  // Rows: newest first; `remote_state` gives the remote column per machine.
  // Rows of machines for which `has_page` holds (a live remote session) get
  // "打开页面" and "复制地址", which call `open_page` / `copy_page`.
  void show_alerts(const std::deque<AlertRecord>& alerts,
                   const std::function<std::string(const std::string& machine)>& remote_state,
                   const std::function<bool(const std::string& machine)>& has_page = nullptr);
  std::string relay_state() const;

  std::function<void(const std::string& machine)> open_page;
  std::function<void(const std::string& machine)> copy_page;

  QPushButton* settings_button = nullptr;
  QPushButton* test_alert_button = nullptr;
  QTableWidget* alerts_table = nullptr;

 private:
  QLabel* relay_state_ = nullptr;
};

}  // namespace receiver

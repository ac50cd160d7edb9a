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
  void show_alerts(const std::deque<AlertRecord>& alerts,
                   const std::function<std::string(const std::string& machine)>& remote_state);
  std::string relay_state() const;

  QPushButton* settings_button = nullptr;
  QPushButton* test_alert_button = nullptr;
  QTableWidget* alerts_table = nullptr;

 private:
  QLabel* relay_state_ = nullptr;
};

}  // namespace receiver

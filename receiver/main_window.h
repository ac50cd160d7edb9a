#pragma once
// The main window "直播接收端": relay status, recent alerts, and the actions.
// Thread: the UI thread.
#include <QMainWindow>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "receiver/alert_intake.h"

class QCheckBox;
class QCloseEvent;
class QLabel;
class QPushButton;
class QTableWidget;

namespace receiver {

// An alert that has not had its "知道了" yet, as the main window lists it.
struct PendingAlert {
  std::uint64_t id = 0;  // unique in this run, for the row's buttons
  AlertRecord record;
};

class MainWindow : public QMainWindow {
 public:
  // `detector`: the title, icon and words of the detector's window, which
  // must not be mistaken for the anchor's.
  MainWindow(const QString& mode_text, bool detector = false);

  void set_relay_state(const std::string& text);
  // The detector's line about this screen: which desktop session and capture
  // it has, or why it cannot capture (`problem`: shown in red).
  void set_screen_state(const std::string& text, bool problem);
  std::string screen_state() const;
  // The detector's line saying that someone watches this screen; empty:
  // nobody does, and the line is hidden.
  void set_watch_state(const std::string& text);
  std::string watch_state() const;
  // The detector's viewers watching now, by name, each with "断开", which
  // calls on_disconnect_viewer with its session id. Empty: the list hides.
  struct Viewer {
    std::string sid;
    std::string name;
  };
  void set_viewers(const std::vector<Viewer>& viewers);
  std::function<void(const std::string& sid)> on_disconnect_viewer;
  // Rows: newest first; `remote_state` gives the remote column per machine.
  // Rows of machines for which `has_page` holds (a live remote session) get
  // "打开页面" and "复制地址", which call `open_page` / `copy_page`.
  void show_alerts(const std::deque<AlertRecord>& alerts,
                   const std::function<std::string(const std::string& machine)>& remote_state,
                   const std::function<bool(const std::string& machine)>& has_page = nullptr);
  std::string relay_state() const;

  // The window's title and the line naming its mode; the title gets the
  // count of unacknowledged alerts added while there are any.
  void set_mode(const QString& title, const QString& mode_text);
  std::string mode_text() const;
  // The unacknowledged alerts at the top of the window, newest first; the
  // list and its heading hide while there are none. Each row has "知道了"
  // (`acknowledge_alert`) and, unless its machine is offline, "立即远程"
  // (`remote_alert`).
  void show_pending(const std::vector<PendingAlert>& alerts);
  std::function<void(std::uint64_t id)> acknowledge_alert;
  std::function<void(std::uint64_t id)> remote_alert;
  QTableWidget* pending_table = nullptr;

  std::function<void(const std::string& machine)> open_page;
  std::function<void(const std::string& machine)> copy_page;

  // Closing the window by its close button: while `hides_on_close` holds (a tray icon shows) it
  // only hides, and alerts still arrive; `on_first_hide` tells the user so,
  // once. Otherwise it asks `confirm_quit` (default: a question box) and
  // quits when the answer is yes. Quitting is explicit: Ctrl+Q, the tray's
  // "退出", or a confirmed close.
  std::function<bool()> hides_on_close;
  std::function<void()> on_first_hide;
  std::function<bool()> confirm_quit;
  // Ends the program (default: the application's quit).
  std::function<void()> quit_program;
  void quit();
  // Shows the window again, in front.
  void bring_up();

  // A line under the relay state telling the user what to do next, with a
  // button that does it ("启用主播模式"); clear_notice() hides both.
  void show_notice(const QString& text, const QString& button_text, std::function<void()> action);
  void clear_notice();
  std::string notice() const;

  QCheckBox* autostart_box = nullptr;
  QPushButton* connection_button = nullptr;
  QPushButton* notice_button = nullptr;
  QPushButton* settings_button = nullptr;
  QPushButton* test_alert_button = nullptr;
  QTableWidget* alerts_table = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _update_title();

  QString base_title_;
  int pending_count_ = 0;
  QLabel* mode_ = nullptr;
  QLabel* pending_heading_ = nullptr;
  QLabel* relay_state_ = nullptr;
  QLabel* watch_state_ = nullptr;
  QWidget* viewers_ = nullptr;  // one row per viewer watching now
  QLabel* screen_state_ = nullptr;
  QLabel* notice_ = nullptr;
  std::function<void()> notice_action_;
  bool told_hidden_ = false;
  bool quitting_ = false;
};

}  // namespace receiver

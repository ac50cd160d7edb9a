#pragma once
// The program's icon in the desktop's tray: the state at a glance (an alert
// waiting, a remote session live, this screen being watched), the menu, and
// the way to quit once closing the main window only hides it.
//
// Thread: the UI thread.
#include <QIcon>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace receiver {

class MainWindow;

// One of the program's own icons (:/icons/<name>-<size>.png, every size).
QIcon program_icon(const QString& name);

class TrayIcon {
 public:
  enum class State { normal, alert_waiting, remote_live, detector_idle, detector_watched };

  // Null when the desktop has no tray: closing the main window then asks
  // before it quits.
  static std::unique_ptr<TrayIcon> create(MainWindow& window, bool detector);
  ~TrayIcon();

  void set_state(State state, const QString& tooltip);
  State state() const { return state_; }
  // A count painted on the icon (the alerts waiting for "知道了"); 0: none.
  void set_badge(int count);
  int badge() const { return badge_; }
  // Adds an entry above "退出".
  QAction* add_action(const QString& text, const std::function<void()>& run);
  void show_message(const QString& title, const QString& text);
  // The titles of the messages shown so far, oldest first.
  const QStringList& messages() const { return messages_; }

  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_; }

 private:
  TrayIcon(MainWindow& window, bool detector);

  MainWindow& window_;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* quit_ = nullptr;
  void _update_icon();

  State state_ = State::normal;
  int badge_ = 0;
  QStringList messages_;
};

// The icon name of a tray state.
QString tray_icon_name(TrayIcon::State state);
// `icon` with `count` in a red disc at its top-right corner, at every size
// the program's icons come in; `count` 0 gives `icon` itself. Over 99: "99+".
QIcon badged_icon(const QIcon& icon, int count);

}  // namespace receiver

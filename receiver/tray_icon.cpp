#include "receiver/tray_icon.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "receiver/main_window.h"

#include <algorithm>

namespace receiver {

QIcon program_icon(const QString& name) {
  QIcon icon;
  for (int size : {16, 32, 64, 128}) icon.addFile(QString(":/icons/%1-%2.png").arg(name).arg(size), QSize(size, size));
  return icon;
}

QString tray_icon_name(TrayIcon::State state) {
  switch (state) {
    case TrayIcon::State::alert_waiting: return "live-receiver-alert";
    case TrayIcon::State::remote_live: return "live-receiver-remote";
    case TrayIcon::State::detector_idle: return "live-receiver-detector";
    case TrayIcon::State::detector_watched: return "live-receiver-detector-watched";
    case TrayIcon::State::normal: break;
  }
  return "live-receiver";
}

QIcon badged_icon(const QIcon& icon, int count) {
  if (count <= 0) return icon;
  const QString text = count > 99 ? "99+" : QString::number(count);
  QIcon out;
  for (int size : {16, 32, 64, 128}) {
    QPixmap pixmap = icon.pixmap(size, size);
    if (pixmap.isNull()) continue;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Over half the icon: a count must read at 16 pixels too.
    const int disc = std::max(9, size * 11 / 20);
    const QRect where(pixmap.width() - disc, 0, disc, disc);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#dc2626"));
    painter.drawEllipse(where);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(std::max(7, disc * (text.size() > 1 ? 5 : 7) / 10));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(where, Qt::AlignCenter, text);
    painter.end();
    out.addPixmap(pixmap);
  }
  return out;
}

std::unique_ptr<TrayIcon> TrayIcon::create(MainWindow& window, bool detector) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return nullptr;
  return std::unique_ptr<TrayIcon>(new TrayIcon(window, detector));
}

TrayIcon::TrayIcon(MainWindow& window, bool detector) : window_(window) {
  state_ = detector ? State::detector_idle : State::normal;
  icon_ = new QSystemTrayIcon(program_icon(tray_icon_name(state_)), &window);
  icon_->setToolTip(window.windowTitle());
  menu_ = new QMenu(&window);
  QObject::connect(menu_->addAction("显示主窗口"), &QAction::triggered, &window, [&window] { window.bring_up(); });
  menu_->addSeparator();
  quit_ = menu_->addAction("退出");
  quit_->setShortcut(QKeySequence::Quit);
  QObject::connect(quit_, &QAction::triggered, &window, [&window] { window.quit(); });
  icon_->setContextMenu(menu_);
  // A click on the icon brings the window back; the menu is on the other button.
  QObject::connect(icon_, &QSystemTrayIcon::activated, &window, [&window](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) window.bring_up();
  });
  icon_->show();
  window.hides_on_close = [this] { return icon_->isVisible(); };
  window.on_first_hide = [this] {
    show_message("直播接收端仍在运行", "窗口已收起到托盘，报警照常接收。要退出，请在托盘菜单中选“退出”或按 Ctrl+Q。");
  };
}

TrayIcon::~TrayIcon() {
  window_.hides_on_close = nullptr;
  window_.on_first_hide = nullptr;
  delete icon_;
  delete menu_;
}

void TrayIcon::set_state(State state, const QString& tooltip) {
  if (state != state_) {
    state_ = state;
    _update_icon();
  }
  if (icon_->toolTip() != tooltip) icon_->setToolTip(tooltip);
}

void TrayIcon::set_badge(int count) {
  count = std::max(0, count);
  if (count == badge_) return;
  badge_ = count;
  _update_icon();
}

void TrayIcon::_update_icon() { icon_->setIcon(badged_icon(program_icon(tray_icon_name(state_)), badge_)); }

QAction* TrayIcon::add_action(const QString& text, const std::function<void()>& run) {
  auto* action = new QAction(text, menu_);
  QObject::connect(action, &QAction::triggered, menu_, [run] { run(); });
  menu_->insertAction(menu_->actions().at(menu_->actions().size() - 2), action);  // above the separator and 退出
  return action;
}

void TrayIcon::show_message(const QString& title, const QString& text) {
  messages_ << title;
  icon_->showMessage(title, text, program_icon(tray_icon_name(state_)), 8000);
}

}  // namespace receiver

#include "receiver/receiver_host.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "launcher/config_values.h"

namespace receiver {

ReceiverHost::ReceiverHost(live::Json config, QWidget* root) : live::HostApp(std::move(config), root) {}

void ReceiverHost::_show_alert_window(const std::string& machine, const live::Json& countdown,
                                      const std::string& message) {
  if (alert_window_) alert_window_->close();
  auto* window = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setStyleSheet("background:#0f172a; color:#ffffff;");
  auto* layout = new QVBoxLayout(window);
  auto add_label = [&](const std::string& text, int size) {
    auto* label = new QLabel(QString::fromStdString(text), window);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setStyleSheet(QString("font-size:%1px;").arg(size));
    layout->addWidget(label);
  };
  add_label(machine, 48);
  add_label(message, 32);
  add_label("倒计时 " + live::text_form(countdown) + " 秒", 28);
  auto* ok = new QPushButton("知道了", window);
  ok->setStyleSheet("background:#0ea5e9; font-size:28px; padding:12px 48px;");
  QObject::connect(ok, &QPushButton::clicked, window, [this, window] {
    _alert_stop.set();
    _stop_alarm();
    window->close();
  });
  layout->addWidget(ok, 0, Qt::AlignCenter);
  window->showFullScreen();
  alert_window_ = window;
}

void ReceiverHost::_stop_alarm() {
  // The alarm tone arrives with the alert feed; until then there is nothing playing.
}

}  // namespace receiver

#include "receiver/receiver_host.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "anchor/bubble_texts.h"
#include "launcher/config_values.h"
#include "launcher/logging.h"
#include "launcher/utf8.h"
#include "launcher/utils_module.h"

namespace receiver {

ReceiverHost::ReceiverHost(live::Json config, QWidget* root) : live::HostApp(std::move(config), root) {}

void ReceiverHost::_show_alert_window(const std::string& machine, const live::Json& countdown,
                                      const std::string& message) {
  if (alert_window_) alert_window_->close();
  auto* window = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle("直播接收端报警");
  window->setStyleSheet("background:#0f172a; color:#ffffff; font-family:'Microsoft YaHei';");
  auto* layout = new QVBoxLayout(window);
  layout->addStretch(1);
  auto add_label = [&](const std::string& text, int size) {
    auto* label = new QLabel(QString::fromStdString(text), window);
    label->setTextFormat(Qt::PlainText);  // alert texts are never markup
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setStyleSheet(QString("font-size:%1px;").arg(size));
    layout->addWidget(label);
    return label;
  };
  add_label(live::display_line(machine), 48);
  add_label(message, 32);
  // The same countdown rules as the bubble: whole seconds, counted down live.
  auto remaining = std::make_shared<std::int64_t>(live::anchor::countdown_seconds(countdown));
  auto* left = add_label(live::anchor::remaining_text(*remaining), 28);
  left->setStyleSheet("font-size:28px; color:#f87171;");
  auto* tick = new QTimer(window);
  QObject::connect(tick, &QTimer::timeout, left, [left, tick, remaining] {
    if (*remaining > 0) --*remaining;
    left->setText(QString::fromStdString(live::anchor::remaining_text(*remaining)));
    if (*remaining <= 0) tick->stop();
  });
  tick->start(1000);
  auto* ok = new QPushButton("知道了", window);
  ok->setObjectName("acknowledge");
  ok->setStyleSheet("background:#0ea5e9; font-size:28px; padding:12px 48px;");
  QObject::connect(ok, &QPushButton::clicked, window, [this, window, machine] {
    acknowledge(machine);
    window->close();
  });
  layout->addSpacing(24);
  layout->addWidget(ok, 0, Qt::AlignCenter);
  layout->addStretch(1);
  window->showFullScreen();
  alert_window_ = window;
}

void ReceiverHost::acknowledge(const std::string& machine) {
  // The same order as the bubble: the event, the alarm, then speech.
  try {
    _alert_stop.set();
    _stop_alarm();
  } catch (...) {
    live::log_caught_failure(live::HOST_CHANNEL, "stopping the alarm");
  }
  live::utils_speak_stop();
  if (on_acknowledged) on_acknowledged(machine);
}

void ReceiverHost::_stop_alarm() { alarm_.stop(); }

}  // namespace receiver

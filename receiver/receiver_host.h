#pragma once
// The reference business module's application object: the host side of the
// alert road (full-screen alert window, alarm sound).
// Thread: built and used on the UI thread, except what HostApp makes safe.
#include <QPointer>
#include <QWidget>
#include <functional>

#include "launcher/host_app.h"
#include "receiver/alarm_sound.h"

class QLabel;
class QTimer;

namespace receiver {

class ReceiverHost : public live::HostApp {
 public:
  ReceiverHost(live::Json config, QWidget* root);

  void _show_alert_window(const std::string& machine, const live::Json& countdown,
                          const std::string& message) override;
  void _stop_alarm() override;

  AlarmSound& alarm() { return alarm_; }
  // The full-screen window's "知道了", after alarm and speech are stopped
  // (the business module marks the alert handled there).
  std::function<void(const std::string& machine)> on_acknowledged;
  QWidget* alert_window() const { return alert_window_; }

 private:
  void acknowledge(const std::string& machine);

  AlarmSound alarm_;
  QPointer<QWidget> alert_window_;
};

}  // namespace receiver

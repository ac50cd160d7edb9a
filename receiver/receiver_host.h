#pragma once
// The reference business module's application object.
// Thread: built and used on the UI thread, except what HostApp makes safe.
#include <QPointer>
#include <QWidget>

#include "launcher/host_app.h"

namespace receiver {

class ReceiverHost : public live::HostApp {
 public:
  ReceiverHost(live::Json config, QWidget* root);

  void _show_alert_window(const std::string& machine, const live::Json& countdown,
                          const std::string& message) override;
  void _stop_alarm() override;

 private:
  QPointer<QWidget> alert_window_;
};

}  // namespace receiver

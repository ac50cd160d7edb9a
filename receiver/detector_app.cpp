#include "receiver/detector_app.h"

#include <QPushButton>
#include <QSysInfo>

#include "launcher/config_values.h"
#include "launcher/logging.h"
#include "platform/input_injector.h"
#include "platform/screen_capture.h"
#include "receiver/main_window.h"
#include "receiver/receiver_host.h"
#include "receiver/remote_input.h"
#include "receiver/tray_icon.h"
#include "webrtc/webrtc_remote.h"

namespace receiver {
namespace {

// The input side of every session: one injector for the display, the frame
// being the monitor the video track shares (the primary one).
DetectorService::InputFactory input_factory() {
  std::shared_ptr<live::platform::InputInjector> injector;
  live::platform::MonitorRect frame;
  try {
    injector = live::platform::open_input_injector();
    auto capture = live::platform::open_screen_capture();
    const auto monitors = capture->monitors();
    capture->close();
    if (monitors.empty()) throw std::runtime_error("no monitor");
    frame = monitors.size() > 1 ? monitors[1] : monitors[0];
  } catch (const std::exception& e) {
    live::log_channel(live::HOST_CHANNEL)->warn("viewer input cannot be injected here: {}", e.what());
    return nullptr;
  }
  return [injector, frame] { return std::make_shared<RemoteInput>(injector, frame); };
}

}  // namespace

std::string detector_machine_name(const live::ConfigTree& cfg) {
  auto name = cfg.get({"machine_name"});
  if (name && !live::is_empty(*name)) return live::text_form(*name);
  return QSysInfo::machineHostName().toStdString();
}

DetectorApp::DetectorApp(ReceiverHost& host, MainWindow& window,
                         std::shared_ptr<live::platform::DesktopNotifier> notifier)
    : host_(host),
      window_(window),
      notifier_(notifier ? std::move(notifier) : live::platform::open_desktop_notifier("live-receiver")),
      tray_(TrayIcon::create(window, true)),
      service_({[this] { return live::anchor::read_cloud_config(host_.cfg, live::anchor::default_relay_base()); },
                [this] { return detector_machine_name(host_.cfg); },
                [this] { return host_.cfg.get({"ice_servers"}).value_or(live::Json()); },
                [this, alive = std::weak_ptr<int>(alive_)](const std::string& sid, bool watching) {
                  host_._ui_call([this, alive, sid, watching] {
                    if (alive.lock()) on_watching(sid, watching);
                  });
                }},
               input_factory(),
               [this, alive = std::weak_ptr<int>(alive_)](const std::string& text) {
                 host_._ui_call([this, alive, text] {
                   if (alive.lock()) window_.set_relay_state(text);
                 });
               }) {
  window_.settings_button->setEnabled(false);
  window_.test_alert_button->setEnabled(false);
  live::log_channel(live::HOST_CHANNEL)->info("detector mode as {}", detector_machine_name(host_.cfg));
  // The first viewer should find the stack warm: its answer waits for it.
  live::webrtc::warm_up_in_background();
  service_.start();
}

DetectorApp::~DetectorApp() {
  service_.stop();
  alive_.reset();
}

void DetectorApp::reconnect() {
  service_.stop();
  window_.set_relay_state("正在连接中继服务器…");
  service_.start();
}

void DetectorApp::on_watching(const std::string& sid, bool watching) {
  const bool changed = watching ? watchers_.insert(sid).second : watchers_.erase(sid) > 0;
  if (!changed) return;
  live::log_channel(live::HOST_CHANNEL)->info("remote session {}: a viewer {} watching this screen", sid,
                                              watching ? "is" : "stopped");
  const QString count = QString::number(watchers_.size());
  window_.set_watch_state(watchers_.empty() ? "" : QString("正在被远程查看：%1 个查看者").arg(count).toStdString());
  if (tray_) {
    if (watchers_.empty()) {
      tray_->set_state(TrayIcon::State::detector_idle, window_.windowTitle());
    } else {
      tray_->set_state(TrayIcon::State::detector_watched,
                       QString("直播接收端 - 检测端：正在被远程查看（%1 个查看者）").arg(count));
    }
  }
  if (watching) {
    notifier_->notify("有人正在远程查看本机屏幕", "远程会话 " + sid + " 已连接，对方能看到并操作这台电脑。",
                      "live-receiver-detector");
  } else {
    notifier_->notify("远程查看已结束", "远程会话 " + sid + " 已断开。", "live-receiver-detector");
  }
}

}  // namespace receiver

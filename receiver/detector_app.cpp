#include "receiver/detector_app.h"

#include <QPushButton>
#include <QSysInfo>
#include <cctype>

#include "launcher/config_file.h"
#include "launcher/config_values.h"
#include "launcher/logging.h"
#include "platform/desktop_session.h"
#include "platform/input_injector.h"
#include "platform/screen_capture.h"
#include "receiver/main_window.h"
#include "receiver/receiver_host.h"
#include "receiver/remote_input.h"
#include "receiver/tray_icon.h"
#include "webrtc/webrtc_remote.h"

namespace receiver {
namespace {

// Where the Wayland portal's remote-control permission is kept: beside the
// configuration, like the screen-cast one.
std::string remote_desktop_token_file() {
  const auto config = live::default_config_path();
  return (config.parent_path() / "remote-desktop-token").string();
}

// The input side of every session: one injector for the desktop, the frame
// being the monitor the video track shares (the primary one). A Wayland
// injector knows its outputs; on X11 the capture lists the monitors.
std::shared_ptr<live::platform::InputInjector> open_injector() {
  // The portal's remote control (GNOME, KDE) takes its settings when it
  // opens, so they come first.
  live::platform::configure_portal_input(
      {remote_desktop_token_file(), [](bool problem, const std::string& line) {
         if (problem) {
           live::log_channel(live::HOST_CHANNEL)->warn("{}", line);
         } else {
           live::log_channel(live::HOST_CHANNEL)->info("{}", line);
         }
       }});
  try {
    return live::platform::open_input_injector();
  } catch (const std::exception& e) {
    live::log_channel(live::HOST_CHANNEL)->warn("viewer input cannot be injected here: {}", e.what());
    return nullptr;
  }
}

DetectorService::InputFactory input_factory(std::shared_ptr<live::platform::InputInjector> injector) {
  if (!injector) return nullptr;
  live::platform::MonitorRect frame;
  try {
    if (auto monitor = injector->primary_monitor()) {
      frame = *monitor;
    } else {
      auto capture = live::platform::open_x11_screen_capture();
      const auto monitors = capture->monitors();
      capture->close();
      if (monitors.empty()) throw std::runtime_error("no monitor");
      frame = monitors.size() > 1 ? monitors[1] : monitors[0];
    }
  } catch (const std::exception& e) {
    live::log_channel(live::HOST_CHANNEL)->warn("viewer input cannot be injected here: {}", e.what());
    return nullptr;
  }
  return [injector, frame] { return std::make_shared<RemoteInput>(injector, frame); };
}

// Where the Wayland portal's screen-cast permission is kept: beside the
// configuration, so each configuration (each detector) has its own.
std::string screen_cast_token_file() {
  const auto config = live::default_config_path();
  return (config.parent_path() / "screen-cast-token").string();
}

}  // namespace

std::string viewer_name(const std::string& sid) {
  // The relay names no viewer; the session's first characters tell two
  // viewers apart, which a 32-digit id does not do for a person.
  std::string id;
  for (unsigned char c : sid) {
    if (std::isalnum(c)) id += static_cast<char>(c);
    if (id.size() == 4) break;
  }
  return id.empty() ? "远程查看者" : "远程查看者 " + id;
}

std::string detector_machine_name(const live::ConfigTree& cfg) {
  auto name = cfg.get({"machine_name"});
  if (name && !live::is_empty(*name)) return live::text_form(*name);
  return QSysInfo::machineHostName().toStdString();
}

DetectorApp::DetectorApp(ReceiverHost& host, MainWindow& window,
                         std::shared_ptr<live::platform::DesktopNotifier> notifier)
    : host_(host),
      window_(window),
      session_(live::platform::detect_desktop_session()),
      injector_(prepare_screen_cast(open_injector())),
      notifier_(notifier ? std::move(notifier) : live::platform::open_desktop_notifier("live-receiver")),
      tray_(TrayIcon::create(window, true)),
      service_({[this] { return live::anchor::read_cloud_config(host_.cfg, live::anchor::default_relay_base()); },
                [this] { return detector_machine_name(host_.cfg); },
                [this] { return host_.cfg.get({"ice_servers"}).value_or(live::Json()); },
                [this, alive = std::weak_ptr<int>(alive_)](const std::string& sid, bool watching) {
                  host_._ui_call([this, alive, sid, watching] {
                    if (alive.lock()) on_watching(sid, watching);
                  });
                },
                [this, alive = std::weak_ptr<int>(alive_)](const std::string& problem) {
                  host_._ui_call([this, alive, problem] {
                    if (alive.lock()) show_screen_state(problem);
                  });
                }},
               input_factory(injector_),
               [this, alive = std::weak_ptr<int>(alive_)](const std::string& text) {
                 host_._ui_call([this, alive, text] {
                   if (alive.lock()) window_.set_relay_state(text);
                 });
               }) {
  window_.settings_button->setEnabled(false);
  window_.test_alert_button->setEnabled(false);
  // A disabled button that does not say why looks broken.
  window_.settings_button->setToolTip("检测端不接收报警：报警设置只在主播端使用");
  window_.test_alert_button->setToolTip("检测端不接收报警：测试报警只在主播端使用");
  // "断开" beside a viewer: the person at this screen ends that session.
  window_.on_disconnect_viewer = [this](const std::string& sid) {
    live::log_channel(live::HOST_CHANNEL)->info("remote session {}: disconnected at this screen", sid);
    if (!service_.disconnect_viewer(sid)) on_watching(sid, false);  // already gone: the row goes too
  };
  live::log_channel(live::HOST_CHANNEL)->info("detector mode as {}", detector_machine_name(host_.cfg));
  check_screen();
  window_.set_relay_state("正在检查屏幕共享组件…");
  // The first viewer should find the stack warm: its answer waits for it.
  // The relay hears of this machine once the check found every part.
  stack_link_->app = this;
  live::webrtc::warm_up_in_background(
      [link = stack_link_, alive = std::weak_ptr<int>(alive_)](const live::webrtc::StackReadiness& readiness) {
        const bool ready = readiness.ready();
        const std::string problem = ready ? "" : readiness.text();
        std::lock_guard lock(link->mutex);
        DetectorApp* app = link->app;
        if (!app) return;
        app->host_._ui_call([app, alive, ready, problem] {
          if (alive.lock()) app->on_stack_checked(ready, problem);
        });
      });
}

void DetectorApp::on_stack_checked(bool ready, const std::string& problem) {
  if (ready) {
    stack_ = Stack::ready;
    window_.set_relay_state("正在连接中继服务器…");
    service_.start();
    return;
  }
  stack_ = Stack::missing;
  live::log_channel(live::HOST_CHANNEL)
      ->error("this machine cannot share its screen ({}); it does not register with the relay", problem);
  window_.set_screen_state("无法共享屏幕：" + problem, true);
  window_.set_relay_state("未连接中继服务器：本机无法共享屏幕，远程查看不可用");
}

// The portal keeps its permission beside the configuration, and the first
// frame of a still Wayland screen comes from a one-pixel pointer nudge.
std::shared_ptr<live::platform::InputInjector> DetectorApp::prepare_screen_cast(
    std::shared_ptr<live::platform::InputInjector> injector) {
  std::function<void()> wake;
  if (injector) wake = [weak = std::weak_ptr<live::platform::InputInjector>(injector)] {
    if (auto alive = weak.lock()) alive->nudge_pointer();
  };
  live::platform::configure_screen_cast({screen_cast_token_file(), std::move(wake)});
  return injector;
}

void DetectorApp::check_screen() {
  try {
    capture_text_ = live::platform::describe_screen_capture();
    live::log_channel(live::HOST_CHANNEL)->info("desktop session: {}; screen capture: {}", session_.text(), capture_text_);
    show_screen_state("");
  } catch (const std::exception& e) {
    live::log_channel(live::HOST_CHANNEL)->warn("desktop session: {}; {}", session_.text(), e.what());
    show_screen_state(e.what());
  }
}

void DetectorApp::show_screen_state(const std::string& problem) {
  if (!problem.empty()) {
    window_.set_screen_state(problem, true);
    return;
  }
  window_.set_screen_state("桌面：" + session_.text() + (capture_text_.empty() ? "" : "，屏幕捕获：" + capture_text_), false);
}

DetectorApp::~DetectorApp() {
  {
    std::lock_guard lock(stack_link_->mutex);
    stack_link_->app = nullptr;
  }
  service_.stop();
  alive_.reset();
}

void DetectorApp::reconnect() {
  if (stack_ != Stack::ready) return;  // it registers once the check is in, and never without the stack
  service_.stop(SessionEnd::closed);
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
  std::vector<MainWindow::Viewer> viewers;
  for (const auto& watcher : watchers_) viewers.push_back({watcher, viewer_name(watcher)});
  window_.set_viewers(viewers);
  const std::string viewer = viewer_name(sid);
  if (watching) {
    notifier_->notify("有人正在远程查看本机屏幕", viewer + " 已连接，对方能看到并操作这台电脑。",
                      "live-receiver-detector");
  } else {
    notifier_->notify("远程查看已结束", viewer + " 已断开。", "live-receiver-detector");
  }
}

}  // namespace receiver

#include "receiver/anchor_app.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QStatusBar>
#include <QTimer>
#include <QMenu>
#include <QPushButton>
#include <QStyle>

#include "launcher/logging.h"
#include "launcher/utf8.h"
#include "launcher/utils_module.h"
#include "receiver/main_window.h"
#include "receiver/receiver_host.h"
#include "receiver/tray_icon.h"

namespace receiver {

AnchorApp::AnchorApp(ReceiverHost& host, MainWindow& window)
    : host_(host),
      window_(window),
      features_(host),
      intake_(host, features_, host.alarm(), [](const std::string& text) { live::utils_speak(text); }),
      feed_([this] { return features_._cloud_cfg(); },
            [this, alive = std::weak_ptr<int>(alive_)](const live::Json& alert) {
              host_._ui_call([this, alive, alert] {
                if (alive.lock()) deliver(alert, "relay");
              });
            },
            [this, alive = std::weak_ptr<int>(alive_)](const std::string& text) {
              host_._ui_call([this, alive, text] {
                if (alive.lock()) window_.set_relay_state(text);
              });
            }) {
  host_.on_acknowledged = [this](const std::string& machine) { features_.mark_handled(machine); };
  // Sessions end on whichever thread ended them (a timer, a worker, this
  // one on "知道了"); the queue is drained here, on this thread.
  features_.on_remote_ended([this, host = &host_, alive = std::weak_ptr<int>(alive_)](const std::string& machine) {
    host->_ui_call([this, alive, machine] {
      if (alive.lock()) remote_ended(machine);
    });
  });
  intake_.on_recent_changed = [this] { refresh_list(); };
  window_.open_page = [this](const std::string& machine) { open_page(machine); };
  window_.copy_page = [this](const std::string& machine) { copy_page(machine); };

  QObject::connect(window_.settings_button, &QPushButton::clicked, &window_, [this] { features_.open_settings(); });
  QObject::connect(window_.test_alert_button, &QPushButton::clicked, &window_, [this] {
    deliver(live::Json{{"machine", "本机测试"},
                       {"countdown", 30},
                       {"message", "测试报警：请在 30 秒内完成人脸验证"},
                       {"priority", "high"},
                       {"offline", false},
                       {"alert_key", "face_verify"}},
            "test button");
  });

  tray_ = TrayIcon::create(window_, false);
  if (tray_) tray_->add_action("设置…", [this] { features_.open_settings(); });

  QObject::connect(&tick_, &QTimer::timeout, &window_, [this] { refresh_list(); });
  tick_.start(1000);
  if (features_.enabled) {
    feed_.start();
    window_.clear_notice();
    // Once the window is up: the first alert's bubble then costs what the
    // later ones do (about a tenth), not the loading of its fonts.
    QTimer::singleShot(0, &window_, [this] { features_.warm_up_bubble(); });
  } else {
    window_.set_relay_state("未启用主播模式：不接收报警");
    window_.show_notice("要接收报警，请启用主播模式，并在“连接设置”中填写中继服务器地址、房间和房间令牌。",
                        "启用主播模式", [this] {
                          if (on_enable_requested) on_enable_requested();
                        });
  }
}

void AnchorApp::reconnect() {
  feed_.stop();
  if (!features_.enabled) return;
  window_.set_relay_state("正在连接中继服务器…");
  feed_.start();
}

AnchorApp::~AnchorApp() {
  features_.on_remote_ended(nullptr);
  window_.open_page = nullptr;
  window_.copy_page = nullptr;
  tick_.stop();
  feed_.stop();
  alive_.reset();
}

void AnchorApp::handle_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> problems;
  for (const auto& alert : alerts_from_arguments(arguments, &problems)) deliver(alert, "command line");
  for (const auto& problem : problems) live::log_channel(live::HOST_CHANNEL)->warn("{}", problem);
}

void AnchorApp::deliver(const live::Json& record, const char* source) {
  std::string why;
  auto alert = parse_alert(record, &why);
  if (!alert) {
    live::log_channel(live::HOST_CHANNEL)->warn("alert from {} ignored: {}", source, why);
    return;
  }
  intake_.deliver(*alert);
}

void AnchorApp::remote_ended(const std::string& machine) {
  live::log_channel(live::HOST_CHANNEL)->debug("the remote session of {} ended", machine);
  ++freed_windows_;
  drain_queue();
  refresh_list();  // the row and the tray follow at once, not at the next tick
}

void AnchorApp::drain_queue() {
  while (freed_windows_ > 0) {
    --freed_windows_;
    auto next = features_.take_queued_machine();
    if (!next) break;
    live::log_channel(live::HOST_CHANNEL)->info("a remote window freed: starting the queued {}", *next);
    features_.environment().tasks->run_now([this, machine = *next] { features_.auto_open_remote(machine); });
  }
  freed_windows_ = 0;
}

std::string AnchorApp::remote_state(const std::string& machine) {
  switch (features_.remote_state(machine)) {
    case live::anchor::RemoteState::active:
      return "远程中";
    case live::anchor::RemoteState::queued:
      return "排队中";
    case live::anchor::RemoteState::none:
      break;
  }
  return "";
}

void AnchorApp::refresh_tray() {
  if (!tray_) return;
  const std::size_t live = features_.active_remote_count();
  // An alert still waiting for "知道了" matters more than a live session.
  if (features_.bubble_win) {
    tray_->set_state(TrayIcon::State::alert_waiting,
                     QString::fromStdString("直播接收端 - 主播端：" + live::display_line(features_.bubble_machine) +
                                            " 的报警等待处理"));
  } else if (live > 0) {
    tray_->set_state(TrayIcon::State::remote_live, QString("直播接收端 - 主播端：%1 个远程会话").arg(live));
  } else {
    tray_->set_state(TrayIcon::State::normal, window_.windowTitle());
  }
}

void AnchorApp::refresh_list() {
  refresh_tray();
  window_.show_alerts(
      intake_.recent(), [this](const std::string& machine) { return remote_state(machine); },
      [this](const std::string& machine) { return features_.remote_address(machine).has_value(); });
}

void AnchorApp::open_page(const std::string& machine) { features_.reopen_remote_page(machine); }

void AnchorApp::copy_page(const std::string& machine) {
  auto address = features_.remote_address(machine);
  if (!address) return;
  QGuiApplication::clipboard()->setText(QString::fromStdString(*address));
  window_.statusBar()->showMessage(QString::fromStdString("已复制 " + live::display_line(machine) + " 的远程页面地址"),
                                   5000);
}

AnchorHolder::AnchorHolder(ReceiverHost& host, MainWindow& window, std::function<void()> open_connection)
    : host_(host), window_(window), open_connection_(std::move(open_connection)) {
  build();
}

void AnchorHolder::build() {
  app_.reset();
  app_ = std::make_unique<AnchorApp>(host_, window_);
  if (app_->tray() && open_connection_) app_->tray()->add_action("连接设置…", open_connection_);
  app_->on_enable_requested = [this] { enable(); };
}

void AnchorHolder::enable() {
  host_.cfg.set({"receiver_mode"}, "anchor");
  live::utils_save_config(host_.cfg);
  live::log_channel(live::HOST_CHANNEL)->info("anchor mode turned on by the user");
  // Not from inside the old app's own click handler.
  QTimer::singleShot(0, &window_, [this] {
    build();
    const auto cloud = live::anchor::read_cloud_config(host_.cfg, live::anchor::default_relay_base());
    if ((cloud.topic.empty() || cloud.token.empty()) && open_connection_) open_connection_();
  });
}

}  // namespace receiver

#include "receiver/anchor_app.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QStatusBar>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QSystemTrayIcon>

#include "launcher/logging.h"
#include "launcher/utf8.h"
#include "launcher/utils_module.h"
#include "receiver/main_window.h"
#include "receiver/receiver_host.h"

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

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning), &window_);
    tray_->setToolTip("直播接收端");
    auto* menu = new QMenu(&window_);
    QObject::connect(menu->addAction("显示主窗口"), &QAction::triggered, &window_, [this] {
      window_.showNormal();
      window_.raise();
      window_.activateWindow();
    });
    QObject::connect(menu->addAction("设置"), &QAction::triggered, &window_, [this] { features_.open_settings(); });
    QObject::connect(menu->addAction("退出"), &QAction::triggered, &window_, [] { QApplication::quit(); });
    tray_->setContextMenu(menu);
    tray_->show();
  }

  QObject::connect(&tick_, &QTimer::timeout, &window_, [this] {
    drain_queue();
    refresh_list();
  });
  tick_.start(1000);
  if (features_.enabled) feed_.start();
  else window_.set_relay_state("未启用主播模式：不接收报警");
}

AnchorApp::~AnchorApp() {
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

void AnchorApp::drain_queue() {
  std::vector<std::string> starting;
  {
    std::lock_guard lock(features_._lock);
    const std::size_t active = features_._active_remote.size();
    std::size_t freed = active < last_active_ ? last_active_ - active : 0;
    auto& queue = features_._remote_queue;
    while (freed > 0 && !queue.empty()) {
      starting.push_back(queue.front());
      queue.erase(queue.begin());
      --freed;
    }
    last_active_ = active;
  }
  for (const auto& machine : starting) {
    live::log_channel(live::HOST_CHANNEL)->info("a remote window freed: starting the queued {}", machine);
    features_.environment().tasks->run_now([this, machine] { features_.auto_open_remote(machine); });
  }
}

std::string AnchorApp::remote_state(const std::string& machine) {
  std::lock_guard lock(features_._lock);
  for (const auto& [name, record] : features_._active_remote) {
    if (name == machine) return "远程中";
  }
  for (const auto& name : features_._remote_queue) {
    if (name == machine) return "排队中";
  }
  return "";
}

void AnchorApp::refresh_list() {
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

}  // namespace receiver

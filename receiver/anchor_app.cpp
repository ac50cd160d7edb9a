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
#include <cctype>

#include "launcher/logging.h"
#include "launcher/utf8.h"
#include "launcher/utils_module.h"
#include "receiver/main_window.h"
#include "receiver/receiver_host.h"
#include "receiver/tray_icon.h"

namespace receiver {
namespace {

// Until a room is set the relay could only refuse: say what to do instead.
constexpr const char* NO_ROOM_TEXT = "尚未设置连接：请在“连接设置”中填写服务器、房间和令牌";

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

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
  host_.on_acknowledged = [this](const std::string& machine) {
    features_.mark_handled(machine);
    // The full-screen window showed that machine's newest alert.
    for (const auto& pending : pending_) {
      if (pending.record.alert.machine == machine && pending.id != bubble_alert_) {
        drop_pending(pending.id);
        break;
      }
    }
    refresh_pending();
  };
  features_.on_bubble_acknowledged = [this](const std::string&) {
    if (bubble_alert_) drop_pending(*bubble_alert_);
    bubble_alert_.reset();
    refresh_pending();
  };
  window_.acknowledge_alert = [this](std::uint64_t id) { acknowledge(id); };
  window_.remote_alert = [this](std::uint64_t id) { remote_now(id); };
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
    window_.set_mode("直播接收端 - 主播端", "主播端");
    if (room_set()) {
      feed_.start();
    } else {
      window_.set_relay_state(NO_ROOM_TEXT);
    }
    window_.clear_notice();
    // Once the window is up: the first alert's bubble then costs what the
    // later ones do (about a tenth), not the loading of its fonts.
    QTimer::singleShot(0, &window_, [this] { features_.warm_up_bubble(); });
  } else {
    // Nothing here is an anchor yet: neither the title nor a label says so.
    window_.set_mode("直播接收端", "");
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
  if (!room_set()) {
    window_.set_relay_state(NO_ROOM_TEXT);
    return;
  }
  window_.set_relay_state("正在连接中继服务器…");
  feed_.start();
}

bool AnchorApp::room_set() {
  try {
    const auto cloud = features_._cloud_cfg();
    return !cloud.topic.empty() && !cloud.token.empty();
  } catch (const std::exception&) {
    return true;  // a `cloud` that is no object: the feed's own failure says so
  }
}

AnchorApp::~AnchorApp() {
  features_.on_remote_ended(nullptr);
  features_.on_bubble_acknowledged = nullptr;
  host_.on_acknowledged = nullptr;
  window_.acknowledge_alert = nullptr;
  window_.remote_alert = nullptr;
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
  if (!features_.enabled) return;
  live::anchor::AlertOptions options;
  try {
    options = features_.alert_options(alert->alert_key);
  } catch (const std::exception&) {
    return;  // the intake has logged it; such an alert showed nothing
  }
  if (options.silent || intake_.recent().empty()) return;
  const std::uint64_t id = next_pending_id_++;
  pending_.insert(pending_.begin(), PendingAlert{id, intake_.recent().front()});
  if (lower(options.display_mode) != "fullscreen") bubble_alert_ = id;
  refresh_pending();
}

bool AnchorApp::drop_pending(std::uint64_t id) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->id == id) {
      pending_.erase(it);
      return true;
    }
  }
  return false;
}

void AnchorApp::acknowledge(std::uint64_t id) {
  const PendingAlert* found = nullptr;
  for (const auto& pending : pending_) {
    if (pending.id == id) found = &pending;
  }
  if (!found) return;
  if (bubble_alert_ == id && features_.bubble_win) {
    // The bubble's own "知道了": it closes, and tells us (on_bubble_acknowledged).
    features_._acknowledge();
    return;
  }
  const std::string machine = found->record.alert.machine;
  try {
    host_._alert_stop.set();
    host_._stop_alarm();
  } catch (const std::exception& e) {
    live::log_channel(live::HOST_CHANNEL)->warn("stopping the alarm failed: {}", e.what());
  }
  live::utils_speak_stop();
  drop_pending(id);
  if (bubble_alert_ == id) bubble_alert_.reset();
  refresh_pending();
  features_.mark_handled(machine);
}

void AnchorApp::remote_now(std::uint64_t id) {
  for (const auto& pending : pending_) {
    if (pending.id != id || pending.record.alert.offline) continue;
    features_.environment().tasks->run_now(
        [this, machine = pending.record.alert.machine] { features_.auto_open_remote(machine, true); });
    return;
  }
}

void AnchorApp::refresh_pending() {
  bool bubble_waits = false;
  for (const auto& pending : pending_) bubble_waits = bubble_waits || pending.id == bubble_alert_;
  features_.set_bubble_others(static_cast<int>(pending_.size()) - (bubble_waits ? 1 : 0));
  window_.show_pending(pending_);
  refresh_tray();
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
  if (auto end = features_.remote_end(machine)) return std::string("已结束（") + live::anchor::remote_end_text(*end) + "）";
  return "";
}

std::string AnchorApp::tray_tooltip() {
  const std::size_t live = features_.active_remote_count();
  const std::string sessions = std::to_string(live) + " 个远程会话";
  // An alert still waiting for "知道了" matters more than a live session.
  if (!pending_.empty()) {
    std::string text = "直播接收端 - 主播端：" + std::to_string(pending_.size()) + " 条报警未处理（最新：" +
                       live::display_line(pending_.front().record.alert.machine) + "）";
    return live > 0 ? text + "，" + sessions : text;
  }
  if (features_.bubble_win) {
    return "直播接收端 - 主播端：" + live::display_line(features_.bubble_machine) + " 的报警等待处理";
  }
  if (live > 0) return "直播接收端 - 主播端：" + sessions;
  return window_.windowTitle().toStdString();
}

void AnchorApp::refresh_tray() {
  if (!tray_) return;
  const QString tooltip = QString::fromStdString(tray_tooltip());
  tray_->set_badge(static_cast<int>(pending_.size()));
  if (!pending_.empty() || features_.bubble_win) {
    tray_->set_state(TrayIcon::State::alert_waiting, tooltip);
  } else if (features_.active_remote_count() > 0) {
    tray_->set_state(TrayIcon::State::remote_live, tooltip);
  } else {
    tray_->set_state(TrayIcon::State::normal, tooltip);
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

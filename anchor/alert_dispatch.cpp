// Alert dispatch and the bubble: the small always-on-top window at the
// bottom-right corner with the machine, the alert text, the remote status
// line, the countdown and the two buttons.
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cctype>
#include <functional>

#include "anchor/anchor_features.h"
#include "anchor/bubble_stacking.h"
#include "anchor/bubble_texts.h"
#include "anchor/elided_text.h"
#include "anchor/ui_fonts.h"
#include "launcher/config_values.h"
#include "launcher/logging.h"
#include "launcher/stack_trace.h"
#include "launcher/thread_rules.h"
#include "launcher/utf8.h"
#include "launcher/utils_module.h"

namespace live::anchor {
namespace {

constexpr int BUBBLE_WIDTH = 430;
constexpr int BUBBLE_HEIGHT = 210;
constexpr int TICK_MS = 1000;
// The body is 390 wide inside its margins; the message wraps at 380, in at
// most three lines, which is what fits above the countdown.
static_assert(BUBBLE_LINE_WIDTH == BUBBLE_WIDTH - 4 - 36);
constexpr int BUBBLE_WRAP_WIDTH = 380;
constexpr int BUBBLE_MESSAGE_LINES = 3;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

QLabel* add_label(QVBoxLayout* layout, QWidget* parent, const std::string& text, const char* colour, int points,
                  bool bold, int above, int below) {
  if (above) layout->addSpacing(above);
  auto* label = new QLabel(QString::fromStdString(text), parent);
  // Alert texts come from other machines: never read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setFont(ui_font(points, bold));
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setStyleSheet(QString("background:#ffffff; color:%1;").arg(colour));
  label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  layout->addWidget(label);
  if (below) layout->addSpacing(below);
  return label;
}

// Drags the bubble by its frame and its body (anything but the buttons,
// which take their own presses): a bubble over the very spot the streamer
// needs can be moved aside without acknowledging it. The place is kept on
// the available area of the screen the bubble ends up on, and handed to
// `moved` when the drag ends.
// Thread: the UI thread, as an event filter of the bubble's window.
class BubbleDrag : public QObject {
 public:
  BubbleDrag(QWidget* window, std::function<void(QPoint)> moved)
      : QObject(window), window_(window), moved_(std::move(moved)) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        grab_ = mouse->globalPosition().toPoint() - window_->pos();
        dragging_ = true;
        return true;
      }
      case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (!dragging_ || !(mouse->buttons() & Qt::LeftButton)) return false;
        window_->move(clamp_bubble(window_->size(), mouse->globalPosition().toPoint() - grab_));
        return true;
      }
      case QEvent::MouseButtonRelease: {
        if (!dragging_) return false;
        dragging_ = false;
        if (moved_) moved_(window_->pos());
        return true;
      }
      default:
        return false;
    }
  }

 private:
  QWidget* window_;
  std::function<void(QPoint)> moved_;
  QPoint grab_;
  bool dragging_ = false;
};

QPushButton* add_button(QWidget* parent, const char* text, const char* fill) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setFlat(true);
  button->setFont(ui_font(10, true));
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QString("QPushButton{background:%1; color:white; border:none; padding:7px 16px;}").arg(fill));
  return button;
}

}  // namespace

void AnchorFeatures::on_alert(const std::string& machine, const Json& countdown, const std::string& message,
                              const std::string& priority, bool offline, const Json& alert_key) {
  if (!enabled) return;
  const AlertOptions options = alert_options(alert_key);
  if (options.silent) return;
  const std::string mode = lower(text_form(or_else(Json(options.display_mode), "bubble")));
  if (mode == "fullscreen") {
    app._ui_call([host = &app, machine, countdown, message] { host->_show_alert_window(machine, countdown, message); });
  } else {
    std::weak_ptr<int> alive = _alive_weak;
    app._ui_call([this, alive, machine, countdown, message, priority, offline] {
      if (!alive.expired()) show_bubble(machine, countdown, message, priority, offline);
    });
  }
  if (offline || !options.remote) return;
  if (options.remote_delay > 0) {
    env_.tasks->run_after(static_cast<double>(options.remote_delay), [this, machine] { auto_open_remote(machine); });
  } else {
    env_.tasks->run_now([this, machine] { auto_open_remote(machine); });
  }
}

QWidget* AnchorFeatures::build_bubble(const std::string& machine, std::int64_t seconds, const std::string& message,
                                      const std::string& priority, bool offline) {
  LIVE_EXPECT_UI_THREAD();
  QWidget* window = nullptr;
  try {
    window = new QWidget(app.root, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setObjectName("anchor_bubble");
    // Never drawn (no frame), but window lists, screen readers and desktop
    // automation find the bubble by it.
    window->setWindowTitle("报警提醒");
    window->setStyleSheet("QWidget#anchor_bubble{background:#0f172a;}");
    window->setFixedSize(BUBBLE_WIDTH, BUBBLE_HEIGHT);
    // The corner of the main window's monitor: with several monitors, that
    // one's origin is not (0, 0).
    QScreen* screen = app.root ? app.root->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->geometry() : QRect(0, 0, 1920, 1080);
    window->move(area.x() + area.width() - BUBBLE_WIDTH - 24, area.y() + area.height() - BUBBLE_HEIGHT - 70);
    // Where the user dragged the last one, kept on a screen that is still there.
    if (bubble_place) {
      window->move(clamp_bubble(window->size(), QPoint(bubble_place->first, bubble_place->second)));
    }

    // The body leaves 2 pixels on every side, where the dark window shows as a frame.
    auto* body = new QFrame(window);
    body->setObjectName("anchor_bubble_body");
    body->setStyleSheet("QFrame#anchor_bubble_body{background:#ffffff;}");
    body->setGeometry(2, 2, BUBBLE_WIDTH - 4, BUBBLE_HEIGHT - 4);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(18, 14, 18, 14);
    layout->setSpacing(0);
    // Content that does not fit is cut off at the bottom, not squeezed.
    layout->setSizeConstraint(QLayout::SetNoConstraint);

    // Lines that do not fit end in "…", the whole text in their tooltip.
    auto* title = add_label(layout, body, "", "#b91c1c", 15, true, 0, 0);
    set_elided_line(title, QString::fromStdString(bubble_title(priority, machine)), BUBBLE_LINE_WIDTH);
    auto* text = add_label(layout, body, "", "#0f172a", 10, false, 8, 4);
    set_elided_lines(text, QString::fromStdString(message.empty() ? "检测到需要处理的弹窗" : message),
                     BUBBLE_WRAP_WIDTH, BUBBLE_MESSAGE_LINES);
    bubble_status = add_label(layout, body, "", "#64748b", 9, false, 0, 0);
    bubble_status_text_ = offline ? "设备离线，无法远程" : "远程状态：等待处理";
    _render_status();
    bubble_remaining = add_label(layout, body, remaining_text(seconds), "#dc2626", 18, true, 8, 4);

    layout->addSpacing(6);
    auto* row = new QFrame(body);
    row->setStyleSheet("background:#ffffff;");
    auto* buttons = new QHBoxLayout(row);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    buttons->addStretch(1);
    if (!offline) {
      auto* remote = add_button(row, "立即远程", "#0ea5e9");
      remote->setObjectName("remote_now");
      QObject::connect(remote, &QPushButton::clicked, window, [this, machine] {
        env_.tasks->run_now([this, machine] { auto_open_remote(machine, true); });
      });
      buttons->addWidget(remote);
      buttons->addSpacing(8);
    }
    auto* ack = add_button(row, "知道了", "#334155");
    ack->setObjectName("acknowledge");
    // A failure of the acknowledgement goes to stderr; the application goes on.
    QObject::connect(ack, &QPushButton::clicked, window, [this] { run_task_guarded([this] { _acknowledge(); }); });
    buttons->addWidget(ack);
    layout->addWidget(row);
    layout->addStretch(1);

    auto* drag = new BubbleDrag(window, [this](QPoint place) { bubble_place = std::make_pair(place.x(), place.y()); });
    window->installEventFilter(drag);
    body->installEventFilter(drag);
    // The labels and the button row ignore presses, which go on to the body;
    // the buttons take theirs.
    return window;
  } catch (...) {
    // A half-built window is not left behind, and nothing points into it.
    delete window;
    bubble_status = nullptr;
    bubble_remaining = nullptr;
    throw;
  }
}

void AnchorFeatures::show_bubble(const std::string& machine, const Json& countdown, const std::string& message,
                                 const std::string& priority, bool offline) {
  LIVE_EXPECT_UI_THREAD();
  close_bubble();
  try {
    const std::int64_t seconds = std::max<std::int64_t>(0, countdown_seconds(countdown));
    QWidget* window = build_bubble(machine, seconds, message, priority, offline);
    auto* timer = new QTimer(window);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, window, [this] { _bubble_tick(); });
    timer->start(TICK_MS);
    window->show();
    // Over a full-screen game or player too: the window manager is asked to
    // keep it above, and it is raised for every alert.
    keep_bubble_above(window);

    bubble_win = window;
    bubble_machine = machine;
    bubble_countdown = seconds;
    bubble_timer = timer;
    if (alerts_as_notifications()) {
      notify_alert(machine, message, priority, offline, true);
    } else if (fullscreen_window_focused()) {
      // A window manager may keep the focused full-screen window over ours
      // whatever we ask; the notification gets through. The main window is
      // not brought up: that would take the focus from the streamer's game.
      notify_alert(machine, message, priority, offline, false);
    }
  } catch (...) {
    logger()->error("显示主播接收端气泡失败\n{}", format_failure_trace(std::current_exception()));
  }
}

void AnchorFeatures::warm_up_bubble() {
  LIVE_EXPECT_UI_THREAD();
  if (bubble_win) return;  // one is up: it is as warm as it gets
  try {
    // Built, laid out and painted off screen, with its native window made
    // but never mapped: the style sheets, the fonts at the bubble's sizes
    // and the CJK glyphs are then loaded before the first alert needs them.
    QWidget* window = build_bubble("检测机", 30, "请在 30 秒内完成人脸验证", "high", false);
    window->winId();
    window->grab();
    delete window;
  } catch (...) {
    logger()->warn("the bubble could not be prepared ahead of the first alert\n{}",
                   format_failure_trace(std::current_exception()));
  }
  bubble_status = nullptr;
  bubble_remaining = nullptr;
}

void AnchorFeatures::_bubble_tick() {
  LIVE_EXPECT_UI_THREAD();
  if (!bubble_win) return;
  bubble_countdown = std::max<std::int64_t>(0, bubble_countdown - 1);
  try {
    if (bubble_remaining) bubble_remaining->setText(QString::fromStdString(tick_text(bubble_countdown)));
    if (bubble_timer) bubble_timer->start(TICK_MS);  // re-arms the same single-shot timer
  } catch (...) {
    // The ticking ends; the bubble stays as it is.
  }
}

void AnchorFeatures::_acknowledge() {
  LIVE_EXPECT_UI_THREAD();
  try {
    app._alert_stop.set();
    app._stop_alarm();
  } catch (...) {
    log_caught_failure(ANCHOR_CHANNEL, "stopping the alarm");
  }
  utils_speak_stop();  // swallows its own failures
  mark_handled(bubble_machine);
  close_bubble();
  if (on_bubble_acknowledged) on_bubble_acknowledged(bubble_machine);
}

void AnchorFeatures::set_bubble_others(int others) {
  LIVE_EXPECT_UI_THREAD();
  others = std::max(0, others);
  if (others == bubble_others_) return;
  bubble_others_ = others;
  _render_status();
}

void AnchorFeatures::_render_status() {
  if (!bubble_status) return;
  // The texts name the machine: one line, its direction isolated.
  const QString base = QString::fromStdString(display_line(bubble_status_text_));
  if (bubble_others_ <= 0) {
    set_elided_line(bubble_status, base, BUBBLE_LINE_WIDTH);
    return;
  }
  // The count is never what gets cut off: a long remote text gives way to it.
  const QString count = QString::fromStdString("；另有 " + std::to_string(bubble_others_) + " 条未处理");
  const QFontMetrics metrics(bubble_status->font());
  const QString shown = metrics.elidedText(base, Qt::ElideRight, BUBBLE_LINE_WIDTH - metrics.horizontalAdvance(count));
  bubble_status->setText(shown + count);
  bubble_status->setToolTip(shown == base ? QString() : base + count);
}

bool AnchorFeatures::alerts_as_notifications() {
  if (!env_.alerts_as_notifications) {
    env_.alerts_as_notifications = QGuiApplication::platformName() == "wayland";
    if (*env_.alerts_as_notifications)
      logger()->info("native Wayland windows: alerts are also shown as desktop notifications");
  }
  return *env_.alerts_as_notifications;
}

void AnchorFeatures::notify_alert(const std::string& machine, const std::string& message, const std::string& priority,
                                  bool offline, bool bring_up_main) {
  if (!env_.notifier) env_.notifier = platform::open_desktop_notifier("live-receiver");
  std::vector<platform::DesktopNotifier::Action> actions;
  if (!offline) actions.push_back({"remote_now", "立即远程"});
  actions.push_back({"acknowledge", "知道了"});
  // A press on a notification of an alert since replaced does nothing: the
  // notifier drops the callbacks of the one it replaces.
  env_.notifier->notify_with_actions(bubble_title(priority, machine), message.empty() ? "检测到需要处理的弹窗" : message,
                                     "live-receiver", std::move(actions), [this, machine](const std::string& key) {
                                       if (key == "remote_now") {
                                         env_.tasks->run_now([this, machine] { auto_open_remote(machine, true); });
                                       } else if (key == "acknowledge") {
                                         run_task_guarded([this] { _acknowledge(); });
                                       }
                                     });
  notified_ = true;
  // The main window lists the alert; the compositor decides whether it comes
  // forward, but it is asked to.
  if (app.root && bring_up_main) {
    app.root->show();
    app.root->raise();
    app.root->activateWindow();
  }
}

void AnchorFeatures::close_bubble() {
  LIVE_EXPECT_UI_THREAD();
  if (notified_) {
    notified_ = false;
    if (env_.notifier) env_.notifier->withdraw();
  }
  if (bubble_timer && bubble_win) bubble_timer->stop();
  bubble_timer = nullptr;
  if (bubble_win) {
    bubble_win->hide();
    // Deleted later: close_bubble may run inside a click handler of this very window.
    bubble_win->deleteLater();
  }
  bubble_win = nullptr;
  bubble_status = nullptr;
  bubble_remaining = nullptr;
}

}  // namespace live::anchor

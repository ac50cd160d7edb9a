#pragma once
// The anchor alert extension: decides per alert type and user settings how an
// alert is shown and whether a remote view of the detector machine opens.
//
// Threads: constructed on the host's thread before any other use.
// alert_options runs on its caller's thread and only reads `cfg`. The
// bubble_* members belong to the UI thread; the three remote tables are
// guarded by `_lock`.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "anchor/background_tasks.h"
#include "launcher/config_tree.h"
#include "launcher/host_app.h"
#include "platform/desktop.h"

class QLabel;
class QTimer;
class QWidget;

namespace live::anchor {

// The extension's log channel, `anchor_receiver`.
std::shared_ptr<spdlog::logger> logger();

inline constexpr const char* MARKER_FILE = "anchor_receiver.marker";

// The width of the bubble's one-line texts (title, status), inside its margins.
inline constexpr int BUBBLE_LINE_WIDTH = 390;

// The status when a session was granted but no way of opening its page
// worked; the main window keeps the address for the user.
inline constexpr const char* PAGE_NOT_OPENED_TEXT = "已连接 %s，但远程页面未能打开：请在主窗口打开";

struct AlertType {
  std::string_view key;
  std::string_view name;  // shown in the settings dialog
};

// Row order of the settings dialog and order of the per-type defaults step.
inline constexpr AlertType ALERT_TYPES[] = {
    {"face_verify", "人脸活体验证"},
    {"violation", "违规通知"},
    {"same_content", "直播间内容相同违规"},
    {"record_warn", "录播规范警告"},
    {"low_interaction", "长时间无互动/单一互动"},
    {"health_score", "直播健康分扣分"},
    {"auth", "实名认证"},
    {"notice", "平台通知"},
    {"hang_up", "防挂机检测"},
    {"content_infringe", "直播内容侵权"},
    {"offline", "检测端下线"},
    {"other", "其他弹窗"},
};

// Keyword rules of the classification, tried in this order (not the order of
// ALERT_TYPES): a rule matches when one of its words occurs in the alert text.
struct KeywordRule {
  std::string_view type;
  std::string_view words[3];  // unused places are empty
};

inline constexpr KeywordRule KEYWORD_RULES[] = {
    {"face_verify", {"人脸", "活体", "验证"}},
    {"same_content", {"相同内容", "不同账号", "同时直播"}},
    {"record_warn", {"录播", "录制素材", "非实时直播"}},
    {"low_interaction", {"无互动", "单一互动", "互动单一"}},
    {"health_score", {"健康分", "限时屏蔽"}},
    {"hang_up", {"挂机", "人机验证"}},
    {"content_infringe", {"侵权", "未经授权", "知识产权"}},
    {"violation", {"违规"}},
    {"auth", {"实名", "人脸识别"}},
    {"offline", {"下线", "掉线", "网络情况"}},
    {"notice", {"平台通知", "官方公告"}},
};

// The type key of the first keyword rule that matches `text`; empty when none.
std::string classify(const std::string& text);

// An alert's type: its key when that is one of ALERT_TYPES' keys, else the
// type its text classifies as, else "other".
std::string alert_type(const Json& alert_key, const std::string& message);

// Per-type defaults: type key -> its own row {remote_policy, display_mode,
// sound, speak, remote_delay}, in the order of ALERT_TYPES. A type key is
// known exactly when it is a key here.
extern const Json TYPE_SETTINGS;

// Global defaults, eight keys in order.
extern const Json DEFAULTS;

// The effective options of one alert.
struct AlertOptions {
  std::string remote_policy;  // "auto", "notice" or "silent"
  bool silent = false;
  std::string display_mode;   // "none" when silent
  bool remote = false;
  bool sound = false;
  bool speak = false;
  std::int64_t remote_delay = 0;

  bool operator==(const AlertOptions&) const = default;
};

// A remote session this component opened and has not ended.
struct ActiveRemote {
  std::string sid;
  std::string view;
  double opened_at = 0;  // wall-clock seconds
};

// The relay's settings, read from `cloud` each time they are needed.
struct CloudConfig {
  std::string server;  // base address, no trailing "/"
  std::string topic;   // the room, trimmed
  std::string token;   // the room's token, trimmed
};

// The `cloud` section as the relay client reads it; `default_server` stands
// in for an empty `server`. Throws when the section is not an object.
// Any thread (each key read is indivisible).
CloudConfig read_cloud_config(const ConfigTree& cfg, const std::string& default_server);
// The relay address of this build, used when `cloud.server` is empty.
std::string default_relay_base();

// Time-outs of the relay requests and the close timer, in seconds.
struct RemoteTimeouts {
  double start = 12;
  double stop = 8;
  double close_after = 300;
};

// What the extension takes from its surroundings besides the host. Every
// empty field gets the real thing; tests hand in clocks, timers and a fake
// desktop.
struct AnchorEnvironment {
  std::function<double()> clock;                // wall-clock seconds
  std::shared_ptr<BackgroundTasks> tasks;       // worker threads and one-shot timers
  std::shared_ptr<platform::Desktop> desktop;   // browser, programs, environment
  RemoteTimeouts timeouts;
  std::string relay_base;                       // default relay address (a build setting)
  std::string viewer_host;                      // HTTPS host of /rd.html (a build setting)
};

// Percent-encoding of a value's UTF-8 bytes for the viewer page address:
// ASCII letters, digits, "-._~" and "/" stay; every other byte is %XX.
std::string percent_encode(std::string_view value);

// The viewer page address shown in log records, with the `view` value masked.
std::string mask_view_token(const std::string& url);

// The whole seconds of an alert's countdown: a number cut toward zero, a text
// that holds a whole number. Throws std::invalid_argument otherwise.
std::int64_t countdown_seconds(const Json& countdown);
// "紧急报警：<machine>" for priority "high" in any case, else "接收报警：<machine>".
std::string bubble_title(const std::string& priority, const std::string& machine);
// "剩余 N 秒": the remaining-time label as the bubble is built.
std::string remaining_text(std::int64_t seconds);
// What each tick shows: "剩余 N 秒" while N > 0, then "已超时，请立即处理".
std::string tick_text(std::int64_t seconds);

class AnchorFeatures {
 public:
  // Decides `enabled` once; when enabled, fills defaults, carries legacy
  // settings over and persists `cfg` through utils.save_config.
  explicit AnchorFeatures(HostApp& app, AnchorEnvironment environment = {});
  // UI thread. Drops pending timers, cuts running relay requests short and
  // waits for the worker threads, so no page opens after the application.
  ~AnchorFeatures();
  AnchorFeatures(const AnchorFeatures&) = delete;
  AnchorFeatures& operator=(const AnchorFeatures&) = delete;

  // Any thread. Reads cfg and the host's current alert text; changes nothing,
  // takes no lock, ignores `enabled`. `alert_key` is normally a text.
  AlertOptions alert_options(const Json& alert_key) const;

  HostApp& app;
  const bool enabled;

  // UI thread. The bubble's window with its content, not shown; sets
  // bubble_status and bubble_remaining. Throws, leaving nothing behind.
  QWidget* build_bubble(const std::string& machine, std::int64_t seconds, const std::string& message,
                        const std::string& priority, bool offline);

  // UI thread only.
  QWidget* bubble_win = nullptr;
  QTimer* bubble_timer = nullptr;
  std::int64_t bubble_countdown = 0;
  std::string bubble_machine;
  QLabel* bubble_status = nullptr;
  QLabel* bubble_remaining = nullptr;

  // Guards the three remote tables below, for short spans only.
  std::recursive_mutex _lock;
  std::vector<std::pair<std::string, ActiveRemote>> _active_remote;  // insertion order
  std::map<std::string, double> _last_remote;
  std::vector<std::string> _remote_queue;

  // Where the marker is looked for: APP_DIR when non-empty, else this
  // component's own file, with the last path component replaced.
  std::string marker_path() const;

  // --- Alert dispatch and the bubble ---

  // Any thread. Shows the alert (bubble or the host's full-screen window)
  // and starts the remote attempt its options ask for. Guards nothing: a
  // failure of alert_options, _ui_call or starting the attempt reaches the caller.
  void on_alert(const std::string& machine, const Json& countdown, const std::string& message,
                const std::string& priority = "normal", bool offline = false, const Json& alert_key = "other");
  // UI thread. Builds the bubble, replacing an open one; a failure is logged.
  void show_bubble(const std::string& machine, const Json& countdown, const std::string& message,
                   const std::string& priority = "normal", bool offline = false);
  // UI thread. Loads what the first bubble would otherwise load while the
  // streamer waits (style sheets, fonts, glyphs): a bubble built and painted
  // off screen, never shown. Harmless while one is up; a failure is logged.
  void warm_up_bubble();
  // UI thread. The bubble's one-second tick.
  void _bubble_tick();
  // UI thread. The "知道了" button: stop alarm and speech, mark handled, close.
  void _acknowledge();
  // UI thread. Harmless without a bubble.
  void close_bubble();

  // --- The settings dialog ---

  // UI thread. Builds and shows a new, non-modal settings dialog.
  void open_settings();

  // --- Remote sessions through the relay ---

  // Any thread. Throws when `cloud` is non-empty and not an object.
  CloudConfig _cloud_cfg() const;
  // Any thread; blocks for the request. Throws RelayError.
  Json _post(const std::string& path, const Json& payload, double timeout = 15) const;
  // Worker thread or timer: blocks for the relay request and the page launch.
  void auto_open_remote(const std::string& machine, bool force = false);
  // Any thread; blocks up to the stop time-out when the machine has a record.
  void stop_remote(const std::string& machine);
  // Any thread (the UI thread on acknowledgement). Ends sessions under "after_done".
  void mark_handled(const std::optional<std::string>& machine = std::nullopt);
  // Any thread, also under _lock: the text goes to the open bubble's status line.
  void _set_status(const std::string& text);
  // The viewer page address for a granted session.
  std::string viewer_address(const std::string& sid, const std::string& view, const std::string& machine,
                             const std::string& quality) const;
  // Any thread. The viewer page address of `machine`'s live session, for the
  // user to open or copy when the page did not open by itself; none when no
  // session lives. It holds the view token: never log it.
  std::optional<std::string> remote_address(const std::string& machine);
  // Any thread; returns at once. Runs the launch chain again for `machine`'s
  // live session on a worker and tells the result in the status line.
  void reopen_remote_page(const std::string& machine);

  // --- The remote page launcher ---

  // The attempt's thread. Opens the page by the first way that works; never
  // throws. Returns whether any way reported that it worked, so that the
  // user is not told the page is open when it is not.
  bool _launch_remote(const std::string& url);
  // Any thread. A modal warning box on the UI thread.
  void _show_manual_error(const std::string& text);

  const AnchorEnvironment& environment() const { return env_; }

 private:
  bool enabling_test() const;
  void fill_defaults();
  std::optional<std::int64_t> window_limit() const;
  ActiveRemote* find_active_locked(const std::string& machine);

  AnchorEnvironment env_;
  std::atomic<bool> _closing{false};                    // set when the extension goes away
  // UI posts made from any thread check this token before touching us: only
  // the weak side is read by other threads, so resetting the owner is safe.
  std::shared_ptr<int> _alive = std::make_shared<int>();
  const std::weak_ptr<int> _alive_weak{_alive};
};

}  // namespace live::anchor

#pragma once
// The anchor alert extension: decides per alert type and user settings how an
// alert is shown and whether a remote view of the detector machine opens.
//
// Threads: constructed on the host's thread before any other use.
// alert_options runs on its caller's thread and only reads `cfg`. The
// bubble_* members belong to the UI thread; the three remote tables and the
// ended notice are guarded by `_lock`. Code outside the extension asks about
// the tables through the remote-session queries below, never under `_lock`.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "anchor/alert_types.h"
#include "anchor/anchor_environment.h"
#include "anchor/relay_settings.h"
#include "anchor/remote_records.h"
#include "launcher/config_tree.h"
#include "launcher/host_app.h"

class QLabel;
class QTimer;
class QWidget;

namespace live::anchor {

// The extension's log channel, `anchor_receiver`.
std::shared_ptr<spdlog::logger> logger();

inline constexpr const char* MARKER_FILE = "anchor_receiver.marker";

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

  // Guards the three remote tables below, for short spans only. Held by the
  // extension and its tests; the business module uses the queries below.
  std::recursive_mutex _lock;
  std::vector<std::pair<std::string, ActiveRemote>> _active_remote;  // insertion order
  std::map<std::string, double> _last_remote;
  std::vector<std::string> _remote_queue;
  // Why each machine's last session ended; a machine leaves it when a new
  // session opens for it.
  std::map<std::string, RemoteEnd> _ended_remote;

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
  // UI thread. How many other alerts wait for "知道了" besides the one the
  // bubble shows: the status line says "另有 N 条未处理" while N > 0. Kept
  // for the next bubble too, which may be built after this is told.
  void set_bubble_others(int others);
  int bubble_others() const { return bubble_others_; }
  // UI thread. The status line's text as the remote attempt last set it,
  // before the count of other alerts is added.
  const std::string& bubble_status_text() const { return bubble_status_text_; }
  // UI thread. Where the user dragged the bubble to in this session (its
  // top-left corner); none: the default corner. Never persisted: a place
  // that suits one monitor layout may be off screen in the next.
  std::optional<std::pair<int, int>> bubble_place;
  // UI thread. Called by "知道了" of the bubble (and of its notification)
  // with the machine it showed, after the acknowledgement.
  std::function<void(const std::string& machine)> on_bubble_acknowledged;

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
  // `why` is what the machine's row says afterwards (see remote_end).
  void stop_remote(const std::string& machine, RemoteEnd why = RemoteEnd::stopped);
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

  // --- Where the remote sessions stand, for the business module ---
  // Any thread. Each takes `_lock` for a moment of its own, so two answers
  // may straddle a change.

  // The machine that has waited longest for a window, taken off the queue;
  // none when no machine waits. Each queued machine is handed out once.
  std::optional<std::string> take_queued_machine();
  // The number of open sessions.
  std::size_t active_remote_count();
  // An open session counts before a place in the queue.
  RemoteState remote_state(const std::string& machine);
  // Why the machine's last session ended, or its last attempt failed; none
  // while a session lives, before any attempt, and once a new one opened.
  std::optional<RemoteEnd> remote_end(const std::string& machine);
  // Who hears that an open session ended, replacing whoever heard before:
  // called once for every record that leaves the open sessions (stop_remote,
  // mark_handled under "after_done", the five-minute close), on the thread
  // that ended it, after the relay was asked to end it, outside `_lock`.
  // Nothing is told once the extension has begun to go away. A failure of
  // the notice is logged and goes no further.
  void on_remote_ended(std::function<void(const std::string& machine)> notice);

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
  // UI thread. Whether alerts also go out as notifications with actions.
  bool alerts_as_notifications();
  // UI thread. The alert as a notification with "立即远程" / "知道了", and
  // the main window brought up when `bring_up_main`.
  void notify_alert(const std::string& machine, const std::string& message, const std::string& priority,
                    bool offline, bool bring_up_main);
  bool notified_ = false;  // UI thread: a notification with actions is up
  // UI thread: the bubble's status line from its base text and the count.
  void _render_status();
  int bubble_others_ = 0;
  std::string bubble_status_text_;
  void fill_defaults();
  std::optional<std::int64_t> window_limit() const;
  ActiveRemote* find_active_locked(const std::string& machine);
  // The thread that removed `machine`'s record; never under `_lock`.
  void _tell_remote_ended(const std::string& machine);

  AnchorEnvironment env_;
  std::atomic<bool> _closing{false};                    // set when the extension goes away
  std::function<void(const std::string&)> _remote_ended;  // guarded by _lock
  // UI posts made from any thread check this token before touching us: only
  // the weak side is read by other threads, so resetting the owner is safe.
  std::shared_ptr<int> _alive = std::make_shared<int>();
  const std::weak_ptr<int> _alive_weak{_alive};
};

}  // namespace live::anchor

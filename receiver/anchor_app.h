#pragma once
// Anchor mode: the alert road from the relay's feed (or a second start's
// command line) to the bubble, the alarm and speech, and the remote views,
// plus draining the queue of machines the window limit held back.
// Thread: the UI thread; the feed polls on its own thread and posts here.
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "anchor/anchor_features.h"
#include "receiver/alert_feed.h"
#include "receiver/alert_intake.h"
#include "receiver/main_window.h"

namespace receiver {

class TrayIcon;
class ReceiverHost;

class AnchorApp {
 public:
  AnchorApp(ReceiverHost& host, MainWindow& window);
  ~AnchorApp();

  // `--alert JSON` arguments (this start's or a second start's).
  void handle_arguments(const std::vector<std::string>& arguments);
  // Starts queued machines for the windows freed since the last call: each
  // freed window goes to the machine that waited longest. A freed window
  // that no machine waits for is not kept. The extension's notice that a
  // session ended frees a window and calls this.
  void drain_queue();
  // The list's remote column for `machine`: "远程中", "排队中", "已结束（<why>）"
  // once a session ended or an attempt failed, or empty.
  std::string remote_state(const std::string& machine);
  // The alerts still waiting for "知道了", newest first.
  const std::vector<PendingAlert>& pending() const { return pending_; }
  // A row's "知道了": what the bubble's does, for that row's machine (the
  // bubble itself closes when it shows that alert).
  void acknowledge(std::uint64_t id);
  // A row's "立即远程": a forced attempt for its machine.
  void remote_now(std::uint64_t id);
  // What the tray icon's tooltip says (also without a tray).
  std::string tray_tooltip();
  TrayIcon* tray() const { return tray_.get(); }
  // Polls the relay again from the start, with the configuration as it is
  // now (after "连接设置" changed it).
  void reconnect();
  // The user asked to turn anchor mode on (the notice of a disabled start).
  // The owner saves the mode and builds a new AnchorApp: whether the
  // features are on is decided once per instance.
  std::function<void()> on_enable_requested;
  // The main window's actions on a machine's remote page: open it again (the
  // launch chain, off this thread) or copy its address to the clipboard.
  void open_page(const std::string& machine);
  void copy_page(const std::string& machine);

  live::anchor::AnchorFeatures& features() { return features_; }
  AlertIntake& intake() { return intake_; }

 private:
  void deliver(const live::Json& record, const char* source);
  // The extension ended `machine`'s session: its window is free.
  void remote_ended(const std::string& machine);
  void refresh_list();
  // The waiting alerts changed: the list, the title, the bubble's count, the tray.
  void refresh_pending();
  // Takes the alert off the waiting list; false when it was not on it.
  bool drop_pending(std::uint64_t id);
  // Whether the room and its token are set; without them no feed starts
  // and the window says what to do.
  bool room_set();
  // The tray icon follows the bubble and the live sessions.
  void refresh_tray();

  // Posts from other threads check this before touching the app. Declared
  // first: the members built after it hand out weak references to it.
  std::shared_ptr<int> alive_ = std::make_shared<int>();
  ReceiverHost& host_;
  MainWindow& window_;
  live::anchor::AnchorFeatures features_;
  AlertIntake intake_;
  AlertFeed feed_;
  QTimer tick_;  // the list and the tray follow sessions that open
  std::size_t freed_windows_ = 0;
  std::vector<PendingAlert> pending_;  // newest first
  std::uint64_t next_pending_id_ = 1;
  // The waiting alert the bubble shows (the newest one sent to a bubble).
  std::optional<std::uint64_t> bubble_alert_;
  std::unique_ptr<TrayIcon> tray_;
};

// Owns the anchor app of the main window. A disabled start offers to turn
// anchor mode on; when the user does, the mode is saved and the app built
// anew (the features decide once per instance whether they are on), and the
// connection settings open when the room is not set yet.
// Thread: the UI thread.
class AnchorHolder {
 public:
  AnchorHolder(ReceiverHost& host, MainWindow& window, std::function<void()> open_connection);
  AnchorApp& app() { return *app_; }

 private:
  void build();
  void enable();

  ReceiverHost& host_;
  MainWindow& window_;
  std::function<void()> open_connection_;
  std::unique_ptr<AnchorApp> app_;
};

}  // namespace receiver

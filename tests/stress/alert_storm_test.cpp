// Thousands of alerts from several threads at once, dispatched through the
// host's real UI queue into a live Qt event loop, while the settings dialog
// saves again and again: nothing crashes or hangs, every alert is shown in
// the order its thread dispatched it, memory stays bounded and the file the
// saves leave behind is whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <malloc.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "anchor/anchor_features.h"
#include "anchor/background_tasks.h"
#include "anchor/settings_dialog.h"
#include "launcher/config_file.h"
#include "launcher/module_registry.h"
#include "tests/anchor/anchor_test_support.h"
#include "tests/stress/process_stats.h"
#include "tests/support/fake_relay.h"

using anchor_test::FakeDesktop;
using live::Json;
using live::anchor::AnchorEnvironment;
using live::anchor::AnchorFeatures;
using live::anchor::SettingsDialog;
using live::anchor::ThreadedTasks;
using test_support::FakeRelay;
using namespace std::chrono_literals;

namespace {

constexpr int PRODUCERS = 8;
constexpr int MACHINES = 20;
// Only to notice a UI thread that stopped answering, never a speed claim.
// The answer waits behind every call queued before it, and a storm queues
// thousands within milliseconds on a machine shared with other work: the
// bound is wide so that only a UI thread that stopped for good trips it.
constexpr auto PING_BOUND = 10s;
constexpr auto STORM_BOUND = 50s;

std::string machine_for(int thread, int seq) { return "机器-" + std::to_string((thread * 7 + seq) % MACHINES); }
std::string message_for(int thread, int seq) { return "storm " + std::to_string(thread) + " " + std::to_string(seq); }

struct Shown {
  int thread = -1;
  int seq = -1;
  std::string machine;
  bool fullscreen = false;
};

// "storm <thread> <seq>" back into its numbers.
bool parse_message(const std::string& text, Shown& out) {
  std::istringstream in(text);
  std::string word;
  int thread = -1, seq = -1;
  if (!(in >> word >> thread >> seq) || word != "storm") return false;
  out.thread = thread;
  out.seq = seq;
  return true;
}

// The host of the program, but with records for windows: _ui_call is the real
// one, posting into the Qt event loop.
class StormHost : public live::HostApp {
 public:
  using live::HostApp::HostApp;
  void _show_alert_window(const std::string& machine, const Json&, const std::string& message) override {
    if (QThread::currentThread() != qApp->thread()) ++off_ui_thread;
    Shown s;
    s.machine = machine;
    s.fullscreen = true;
    if (!parse_message(message, s)) ++unreadable;
    shown.push_back(s);
  }
  void _stop_alarm() override {}
  std::vector<Shown> shown;  // UI thread only
  int off_ui_thread = 0;
  int unreadable = 0;
};

// Notes every bubble at the moment it appears, with the machine in its title
// and the alert text it carries.
class BubbleWatcher : public QObject {
 public:
  explicit BubbleWatcher(StormHost& host) : host_(host) { qApp->installEventFilter(this); }
  ~BubbleWatcher() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->objectName() == "anchor_bubble") {
      if (QThread::currentThread() != qApp->thread()) ++host_.off_ui_thread;
      Shown s;
      bool have_text = false;
      for (auto* label : watched->findChildren<QLabel*>()) {
        const std::string text = label->text().toStdString();
        for (const std::string title : {"接收报警：", "紧急报警："}) {
          if (text.rfind(title, 0) == 0) s.machine = text.substr(title.size());
        }
        if (parse_message(text, s)) have_text = true;
      }
      if (!have_text) ++host_.unreadable;
      host_.shown.push_back(s);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  StormHost& host_;
};

struct StormResult {
  bool finished = false;
  int saves = 0;
  int pings = 0;
  int missed_pings = 0;
  double slowest_ping_ms = 0;
  double seconds = 0;
  double save_ms = 0;  // spent opening and saving the dialog
};

class AlertStorm : public testing::Test {
 protected:
  void SetUp() override {
    // The real utils module persists every save into the scratch file the test
    // program points LIVE_RECEIVER_CONFIG at.
    live::ModuleRegistry::instance().insert_search_dir_front(LIVE_UTILS_MODULE_DIR);
    config_path = live::default_config_path();
    std::filesystem::remove(config_path);
    root = std::make_unique<QWidget>();
  }
  void TearDown() override {
    features.reset();
    host.reset();
    root.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void start(Json cfg) {
    host = std::make_unique<StormHost>(std::move(cfg), root.get(), scratch_dir().string() + "/app");
    AnchorEnvironment env;
    env.tasks = std::make_shared<ThreadedTasks>();
    env.desktop = desktop;  // a page "opened" in a storm must not reach a real browser
    env.timeouts = {5, 5, 300};
    env.viewer_host = "https://viewer.test";
    features = std::make_unique<AnchorFeatures>(*host, env);
    ASSERT_TRUE(features->enabled);
  }

  // Inside the scratch directory the test program removes at its end.
  static std::filesystem::path scratch_dir() {
    auto d = std::filesystem::temp_directory_path() / ("live-test-" + std::to_string(::getpid())) / "storm";
    std::filesystem::create_directories(d / "app");
    return d;
  }

  // Opens the settings dialog and presses its save button, as a user would.
  void save_settings() {
    features->open_settings();
    SettingsDialog* newest = nullptr;
    for (auto* d : root->findChildren<SettingsDialog*>()) {
      if (d->isVisible()) newest = d;
    }
    ASSERT_NE(newest, nullptr);
    newest->findChild<QPushButton*>("save")->click();
  }

  // Runs the storm: PRODUCERS threads dispatch `per_thread` alerts each while
  // the UI loop runs, the settings are saved every few milliseconds (when
  // `with_settings`) and a pinger checks that the UI thread still answers.
  StormResult storm(int per_thread, bool with_settings, std::chrono::microseconds pause = 4ms) {
    StormResult result;
    const std::size_t expected = static_cast<std::size_t>(per_thread) * PRODUCERS;
    std::atomic<int> producers_left{PRODUCERS};
    std::atomic<bool> storming{true};
    std::atomic<int> dispatch_failures{0};
    const auto began = std::chrono::steady_clock::now();

    std::vector<std::thread> producers;
    for (int t = 0; t < PRODUCERS; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          try {
            // One in ten is a bubble (global mode); the rest go full screen by their type.
            const bool bubble = i % 10 == 0;
            features->on_alert(machine_for(t, i), 30, message_for(t, i), i % 3 ? "normal" : "high", false,
                               bubble ? "other" : "violation");
          } catch (...) {
            ++dispatch_failures;
          }
          // A breath now and then keeps the storm going for a few seconds,
          // so that the saves and pings fall in the middle of it.
          if (i % 2 == 1) std::this_thread::sleep_for(pause);
        }
        --producers_left;
      });
    }

    std::mutex ping_mutex;
    std::thread pinger([&] {
      while (storming) {
        auto answered = std::make_shared<std::promise<void>>();
        auto future = answered->get_future();
        const auto sent = std::chrono::steady_clock::now();
        QMetaObject::invokeMethod(qApp, [answered] { answered->set_value(); }, Qt::QueuedConnection);
        const bool ok = future.wait_for(PING_BOUND) == std::future_status::ready;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
        {
          std::lock_guard lock(ping_mutex);
          ++result.pings;
          if (!ok) ++result.missed_pings;
          result.slowest_ping_ms = std::max(result.slowest_ping_ms, ms);
        }
        std::this_thread::sleep_for(20ms);  // the pace of the pings, not a wait for anything
      }
    });

    QEventLoop loop;
    QTimer settings;
    QObject::connect(&settings, &QTimer::timeout, [&] {
      const auto t0 = std::chrono::steady_clock::now();
      save_settings();
      result.save_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      ++result.saves;
    });
    if (with_settings) settings.start(25);
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
      if (producers_left == 0 && host->shown.size() >= expected) {
        result.finished = true;
        loop.quit();
      }
    });
    check.start(10);
    QTimer::singleShot(STORM_BOUND, &loop, [&] { loop.quit(); });
    loop.exec();
    settings.stop();
    check.stop();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    storming = false;
    for (auto& p : producers) p.join();
    // The pinger may wait for its last answer: keep the loop turning until it is back.
    auto joined = std::async(std::launch::async, [&] { pinger.join(); });
    while (joined.wait_for(10ms) != std::future_status::ready) QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(dispatch_failures.load(), 0);
    return result;
  }

  // Per producer, shows come in dispatch order, each alert once, with its machine.
  void check_order(int per_thread) {
    EXPECT_EQ(host->off_ui_thread, 0);
    EXPECT_EQ(host->unreadable, 0);
    ASSERT_EQ(host->shown.size(), static_cast<std::size_t>(per_thread) * PRODUCERS);
    std::map<int, int> last;
    int out_of_order = 0, wrong_machine = 0, wrong_kind = 0;
    for (const auto& s : host->shown) {
      auto it = last.find(s.thread);
      if (it != last.end() && s.seq <= it->second) ++out_of_order;
      last[s.thread] = s.seq;
      if (s.machine != machine_for(s.thread, s.seq)) ++wrong_machine;
      if (s.fullscreen != (s.seq % 10 != 0)) ++wrong_kind;
    }
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(wrong_machine, 0);
    EXPECT_EQ(wrong_kind, 0);
    ASSERT_EQ(last.size(), static_cast<std::size_t>(PRODUCERS));
    for (const auto& [thread, seq] : last) EXPECT_EQ(seq, per_thread - 1) << "producer " << thread;
  }

  // The file the saves left is whole JSON, equal to the tree in memory, and
  // no temporary file of a save is left beside it.
  void check_saved_file() {
    std::ifstream in(config_path);
    ASSERT_TRUE(in) << config_path;
    std::stringstream text;
    text << in.rdbuf();
    Json on_disk;
    ASSERT_NO_THROW(on_disk = Json::parse(text.str()));
    EXPECT_EQ(on_disk.dump(), host->cfg.snapshot().dump());
    for (const auto& entry : std::filesystem::directory_iterator(config_path.parent_path())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
  }

  static Json base_config() {
    Json cfg = {{"receiver_mode", "anchor"}, {"alert_display_mode", "bubble"}, {"remote_policy", "notice"}};
    cfg["alert_type_settings"]["violation"] = {{"display_mode", "fullscreen"}};
    return cfg;
  }

  std::filesystem::path config_path;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::unique_ptr<QWidget> root;
  std::unique_ptr<StormHost> host;
  std::unique_ptr<AnchorFeatures> features;
};

// Ten thousand alerts, dispatch only: no remote attempt, the settings saved
// all along.
TEST_F(AlertStorm, TenThousandAlertsWhileTheSettingsAreSaved) {
  start(base_config());
  BubbleWatcher watcher(*host);
  // Warm up what the first bubble and the first dialog build once, so the
  // memory figure is about the storm.
  features->on_alert("warm-up", 30, "storm 99 0", "normal", false, "other");
  save_settings();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  host->shown.clear();
  const long rss_before = stress_support::rss_kib();

  const auto result = storm(1250, true);
  const long rss_after = stress_support::rss_kib();
  // What the allocator kept of the storm's peak (queued calls, bubbles
  // waiting for deletion) against what is still in use.
  malloc_trim(0);
  const long rss_trimmed = stress_support::rss_kib();
  std::printf("storm: %d alerts in %.1f s, %d saves (%.0f ms each), %d pings (slowest %.0f ms, %d unanswered within %lld s), "
              "RSS %ld -> %ld KiB (%+ld KiB; %+ld KiB once the allocator returned its free memory)\n",
              1250 * PRODUCERS, result.seconds, result.saves, result.saves ? result.save_ms / result.saves : 0.0,
              result.pings, result.slowest_ping_ms, result.missed_pings,
              static_cast<long long>(PING_BOUND.count()), rss_before, rss_after, rss_after - rss_before,
              rss_trimmed - rss_before);
  ASSERT_TRUE(result.finished) << "the storm did not end within " << STORM_BOUND.count() << " s: "
                               << host->shown.size() << " shown";
  EXPECT_EQ(result.missed_pings, 0) << "the UI thread stopped answering";
  EXPECT_GT(result.pings, 0);
  EXPECT_GT(result.saves, 0);
  if (stress_support::memory_bounds_hold) {
    EXPECT_LT(rss_after - rss_before, 200 * 1024);
  }
  check_order(1250);
  check_saved_file();
  EXPECT_TRUE(desktop->calls.empty());
}

// A lighter storm in which every alert also starts a remote attempt against a
// relay on loopback: twenty machines, sessions granted once each.
TEST_F(AlertStorm, AlertsWithRemoteAttemptsAgainstALoopbackRelay) {
  FakeRelay relay;
  std::atomic<int> next_sid{0};
  relay.reply_with("/rd/start", [&](const httplib::Request&) {
    return test_support::ScriptedReply{
        200, Json{{"ok", true}, {"sid", "s" + std::to_string(next_sid++)}, {"view_token", "v"}}.dump()};
  });
  Json cfg = base_config();
  cfg["remote_policy"] = "auto";
  cfg["remote_max_windows"] = 0;  // no limit: every machine gets its session
  cfg["cloud"] = {{"server", relay.base()}, {"topic", "room-7"}, {"token", "tok"}};
  start(cfg);
  BubbleWatcher watcher(*host);
  // What the first bubble and dialog start once (Qt's own helpers) is not ours to count.
  features->on_alert("warm-up", 30, "storm 99 0", "normal", true, "other");
  save_settings();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  host->shown.clear();
  const int threads_before = stress_support::thread_count();

  const auto result = storm(250, true);
  std::printf("remote storm: %d alerts in %.1f s, %zu start requests, %zu pages, %d saves, slowest ping %.0f ms\n",
              250 * PRODUCERS, result.seconds, relay.count("/rd/start"), desktop->calls.size(), result.saves,
              result.slowest_ping_ms);
  ASSERT_TRUE(result.finished) << host->shown.size() << " shown";
  EXPECT_EQ(result.missed_pings, 0) << "the UI thread stopped answering";
  check_order(250);

  // Wait for the attempts still running (each is one worker thread).
  features.reset();
  const std::size_t starts = relay.count("/rd/start");
  EXPECT_GE(starts, static_cast<std::size_t>(MACHINES));
  // Every granted attempt opened exactly one page, none more.
  std::lock_guard lock(desktop->calls_mutex);
  EXPECT_EQ(desktop->calls.size(), starts);
  check_saved_file();
  EXPECT_LE(stress_support::wait_for_threads_at_most(threads_before), threads_before) << "worker threads left running";
}

}  // namespace

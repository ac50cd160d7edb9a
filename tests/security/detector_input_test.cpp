// The detector injects a viewer's input only while the relay's grant stands:
// a real viewer (headless chromium) connects through a loopback relay to a
// DetectorService sharing an Xvfb screen, sends input, the relay ends the
// session, the viewer keeps sending -- and nothing of that reaches the injector.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "anchor/anchor_features.h"
#include "launcher/config_tree.h"
#include "platform/input_injector.h"
#include "receiver/detector_service.h"
#include "receiver/remote_input.h"
#include "tests/security/security_support.h"
#include "tests/support/fake_relay.h"
#include "tests/support/program.h"
#include "tests/support/recording_injector.h"
#include "tests/support/wait.h"
#include "webrtc/webrtc_remote.h"
// X headers last: their macros would clash with the others.
#include "tests/webrtc/xvfb_screen.h"
#include <X11/keysym.h>

using live::Json;
using test_support::RecordingInjector;
using test_support::ScriptedReply;
using namespace std::chrono_literals;

namespace {

const std::string SID = "sid-granted-1";
const std::string ROOM_TOKEN = "ROOM-detector-sekrit";
const std::string MACHINE = "检测机-1";

// The relay's detector side on loopback: long polls answered from a queue of
// events, answers handed to whoever waits for them.
class DetectorRelay {
 public:
  DetectorRelay() {
    relay.reply_with("/detector/poll", [this](const httplib::Request& req) {
      Json body = Json::parse(req.body, nullptr, false);
      std::lock_guard lock(mutex_);
      if (!body.is_object() || body.value("token", "") != ROOM_TOKEN || body.value("machine", "") != MACHINE) {
        return ScriptedReply{403, R"({"ok":false,"error":"房间或令牌错误"})"};
      }
      Json events = Json::array();
      while (!queue_.empty()) {
        events.push_back(queue_.front());
        queue_.pop_front();
      }
      // An empty poll is held a little, as the real relay holds it longer.
      ScriptedReply reply{200, Json{{"ok", true}, {"events", events}}.dump()};
      if (events.empty()) reply.delay = 100ms;
      return reply;
    });
    relay.reply_with("/detector/answer", [this](const httplib::Request& req) {
      Json body = Json::parse(req.body, nullptr, false);
      std::lock_guard lock(mutex_);
      if (!body.is_object() || body.value("sid", "") != SID || body.value("token", "") != ROOM_TOKEN || !answer_) {
        return ScriptedReply{404, R"({"ok":false,"error":"没有等待中的连接请求"})"};
      }
      answer_->set_value(body["answer"]);
      answer_.reset();
      return ScriptedReply{200, R"({"ok":true})"};
    });
  }

  void push(Json event) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(event));
  }
  // Queues the viewer's offer for the detector; the future gets its answer.
  std::future<Json> offer(const Json& offer) {
    auto promise = std::make_shared<std::promise<Json>>();
    auto future = promise->get_future();
    std::lock_guard lock(mutex_);
    answer_ = promise;
    queue_.push_back(Json{{"type", "offer"}, {"sid", SID}, {"quality", "smooth"}, {"offer", offer}});
    return future;
  }

  test_support::FakeRelay relay;

 private:
  std::mutex mutex_;
  std::deque<Json> queue_;
  std::shared_ptr<std::promise<Json>> answer_;
};

// Serves the viewer page, carries its offer into the relay, and tells it
// when the session was ended.
class ViewerSite {
 public:
  explicit ViewerSite(DetectorRelay& relay) {
    server_.Get("/viewer.html", [](const httplib::Request&, httplib::Response& res) {
      std::ifstream in(std::string(LIVE_SECURITY_DIR) + "/input_viewer.html");
      std::stringstream s;
      s << in.rdbuf();
      res.set_content(s.str(), "text/html");
    });
    server_.Post("/offer", [&relay](const httplib::Request& req, httplib::Response& res) {
      auto answer = relay.offer(Json::parse(req.body));
      if (answer.wait_for(15s) != std::future_status::ready) {
        res.status = 504;
        return;
      }
      res.set_content(answer.get().dump(), "application/json");
    });
    server_.Get("/phase", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(stopped_ ? "stopped" : "granted", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ViewerSite() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/viewer.html"; }
  void stopped() { stopped_ = true; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

// Runs the viewer to its result (the first line the driver prints).
Json run_viewer(const std::string& url) {
  const std::string command = "node " + std::string(LIVE_BROWSER_DIR) + "/drive_viewer.mjs '" + url + "' 0 chromium 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return Json{{"error", "cannot start node"}};
  char line[8192];
  std::string first;
  if (std::fgets(line, sizeof line, pipe)) first = line;
  ::pclose(pipe);
  try {
    return Json::parse(first);
  } catch (...) {
    return Json{{"error", "no result: " + first}};
  }
}

using test_support::wait_until;

TEST(DetectorInput, NothingReachesTheInjectorAfterTheRelayEndsTheSession) {
  if (!std::filesystem::exists(std::string(LIVE_BROWSER_DIR) + "/node_modules/playwright-core") ||
      !std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "playwright-core or chromium is not installed (scripts/setup installs them)";
  }
  live::webrtc::load_component();
  test_support::XvfbScreen screen(640, 360);  // what the session shares
  security_support::ChannelCapture capture;
  DetectorRelay relay;
  ViewerSite site(relay);
  auto injector = std::make_shared<RecordingInjector>();
  std::mutex states_mutex;
  std::vector<std::string> states;

  receiver::DetectorService service(
      {[&] { return live::anchor::CloudConfig{relay.relay.base(), "room-7", ROOM_TOKEN}; },
       [] { return MACHINE; },
       // Loopback only: nothing of the test may reach a public STUN server.
       [] { return Json::array({"stun:127.0.0.1:3478"}); }},
      [injector] {
        return std::make_shared<receiver::RemoteInput>(injector, live::platform::MonitorRect{0, 0, 1000, 1000});
      },
      [&](const std::string& text) {
        std::lock_guard lock(states_mutex);
        if (states.empty() || states.back() != text) states.push_back(text);
      });
  service.start();
  auto viewer = std::async(std::launch::async, [&] { return run_viewer(site.url()); });
  auto state_text = [&] {
    std::lock_guard lock(states_mutex);
    return testing::PrintToString(states);
  };

  // While granted, the viewer's input arrives: Shift goes down, the pointer moves.
  ASSERT_TRUE(wait_until([&] { return injector->count_starting("move ") >= 5; }, 40s))
      << "no input arrived; detector states: " << state_text();
  EXPECT_EQ(injector->count_starting("key 0xffe1 down"), 1u);
  EXPECT_EQ(service.session_count(), 1u);

  // The relay ends the session; the detector lets go of what the viewer held.
  relay.push(Json{{"type", "stop"}, {"sid", SID}});
  ASSERT_TRUE(wait_until([&] { return service.session_count() == 0; }, 10s));
  ASSERT_TRUE(wait_until([&] { return injector->count_starting("key 0xffe1 up") == 1; }, 10s))
      << "the held key was never released";
  const auto at_release = injector->calls();
  EXPECT_EQ(at_release.back(), "key 0xffe1 up");  // the release comes after every injected event

  // The viewer goes on for a while after it learns the session was ended.
  site.stopped();
  const Json result = viewer.get();
  ASSERT_FALSE(result.contains("error")) << result.dump();
  // Whatever was in flight has landed once the detector has stopped: its
  // threads are joined.
  service.stop();
  const auto at_end = injector->calls();
  EXPECT_EQ(at_end, at_release) << "input was injected after the relay ended the session";
  EXPECT_GT(result["triedAfter"].get<int>(), 0);
  std::printf("viewer: %s; injector calls while granted: %zu\n", result.dump().c_str(), at_release.size());

  // The room token went to the relay with every poll, never into a log record.
  const auto records = capture.records();
  EXPECT_FALSE(records.empty());
  for (const auto& r : records) EXPECT_EQ(r.text.find(ROOM_TOKEN), std::string::npos) << r.channel << ": " << r.text;
}

// The viewer closes its page while holding Shift, with no word from the
// relay: the detector logs that the viewer left, lets go of the key, and its
// window's count drops at once rather than when the next poll returns.
TEST(DetectorInput, AViewerThatLeavesIsOffTheCountAtOnce) {
  if (!std::filesystem::exists(std::string(LIVE_BROWSER_DIR) + "/node_modules/playwright-core") ||
      !std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "playwright-core or chromium is not installed (scripts/setup installs them)";
  }
  live::webrtc::load_component();
  test_support::XvfbScreen screen(640, 360);
  security_support::ChannelCapture capture;
  DetectorRelay relay;
  ViewerSite site(relay);
  auto injector = std::make_shared<RecordingInjector>();
  std::mutex states_mutex;
  std::vector<std::string> states;
  std::mutex watching_mutex;
  std::vector<std::string> watching;  // "<sid> on" / "<sid> off", in order
  receiver::DetectorService service(
      {[&] { return live::anchor::CloudConfig{relay.relay.base(), "room-7", ROOM_TOKEN}; },
       [] { return MACHINE; },
       [] { return Json::array({"stun:127.0.0.1:3478"}); },
       [&](const std::string& sid, bool on) {
         std::lock_guard lock(watching_mutex);
         watching.push_back(sid + (on ? " on" : " off"));
       }},
      [injector] {
        return std::make_shared<receiver::RemoteInput>(injector, live::platform::MonitorRect{0, 0, 1000, 1000});
      },
      [&](const std::string& text) {
        std::lock_guard lock(states_mutex);
        if (states.empty() || states.back() != text) states.push_back(text);
      });
  service.start();
  auto viewer = std::async(std::launch::async, [&] { return run_viewer(site.url()); });
  ASSERT_TRUE(wait_until([&] { return injector->count_starting("key 0xffe1 down") == 1; }, 40s));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(states_mutex);
    return !states.empty() && states.back() == "已连接中继服务器，远程会话 1 个";
  }, 5s));

  // The page ends its run and the driver closes it; the relay says nothing.
  site.stopped();
  const Json result = viewer.get();
  ASSERT_FALSE(result.contains("error")) << result.dump();
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(states_mutex);
    return states.back() == "已连接中继服务器，远程会话 0 个";
  }, 10s));
  std::printf("page closed -> count 0: %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closed).count());
  EXPECT_EQ(service.session_count(), 0u);
  EXPECT_EQ(injector->count_starting("key 0xffe1 up"), 1u) << "the held key was never released";
  {
    // The window, tray and desktop notification follow these: one start and
    // one end of watching.
    std::lock_guard lock(watching_mutex);
    EXPECT_EQ(watching, (std::vector<std::string>{SID + " on", SID + " off"}));
  }
  const auto records = capture.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.level == spdlog::level::info && r.text.rfind("WebRTC viewer left session " + SID + " ", 0) == 0;
  }));
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const auto& r) { return r.text == "remote session " + SID + " ended"; }));
  service.stop();
}

// Whether the X server has the key of `keysym` down.
bool key_down(const std::string& display, KeySym keysym) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  const KeyCode code = XKeysymToKeycode(d, keysym);
  XCloseDisplay(d);
  return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

// The real program in detector mode, ended by SIGTERM while a viewer holds
// Shift down on the desktop: it quits in order, with status 0, and the key
// is up again -- not left pressed for whoever sits at the machine next.
TEST(DetectorInput, AQuitSignalReleasesTheKeysAViewerHolds) {
  if (!std::filesystem::exists(std::string(LIVE_BROWSER_DIR) + "/node_modules/playwright-core") ||
      !std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "playwright-core or chromium is not installed (scripts/setup installs them)";
  }
  test_support::XvfbScreen screen(640, 360);  // the detector's desktop
  DetectorRelay relay;
  ViewerSite site(relay);
  const auto dir = security_support::scratch("detector-signal");
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  std::ofstream(dir / "config.json") << Json{{"receiver_mode", "detector"},
                                             {"machine_name", MACHINE},
                                             {"cloud", {{"server", relay.relay.base()}, {"topic", "room-7"}, {"token", ROOM_TOKEN}}},
                                             // Loopback only: nothing of the test may reach a public STUN server.
                                             {"ice_servers", Json::array({"stun:127.0.0.1:3478"})}}
                                            .dump();
  test_support::Program detector({LIVE_RECEIVER_EXE},
                                 {{"LIVE_RECEIVER_CONFIG", (dir / "config.json").string()},
                                  {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                  {"QT_QPA_PLATFORM", "offscreen"},
                                  {"DISPLAY", screen.display()}},
                                 dir / "detector.log");
  ASSERT_TRUE(detector.wait_for_output("started in detector mode", 30s)) << detector.output();
  auto viewer = std::async(std::launch::async, [&] { return run_viewer(site.url()); });

  ASSERT_TRUE(wait_until([&] { return key_down(screen.display(), XK_Shift_L); }, 40s))
      << "the viewer's Shift never went down; detector log:\n" << detector.output();
  detector.signal(SIGTERM);
  EXPECT_EQ(detector.exit_code(20s), 0) << detector.output();
  EXPECT_FALSE(key_down(screen.display(), XK_Shift_L)) << "Shift is still held on the desktop";
  site.stopped();
  viewer.wait();
}

}  // namespace

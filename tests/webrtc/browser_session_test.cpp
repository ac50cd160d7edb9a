// A real viewer: headless chromium (driven by playwright-core) offers to
// receive video over loopback; a WebRTCSession shares an Xvfb screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "launcher/logging.h"
#include "tests/support/fake_relay.h"
#include "tests/support/log_records.h"
#include "tests/support/wait.h"
#include "tests/tools/relay_process.h"
#include "tests/webrtc/loopback_stun.h"
#include "tests/webrtc/xvfb_screen.h"
#include "webrtc/webrtc_remote.h"

using live::Json;
using live::webrtc::WebRTCSession;
using test_support::CoturnServer;
using test_support::wait_until;
using namespace std::chrono_literals;

namespace {

// Sessions under test never reach beyond loopback: an empty list would mean
// the public STUN defaults.
const Json LOOPBACK_ICE = Json::array({"stun:127.0.0.1:3478"});

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Loopback HTTP: serves the viewer page and carries its offer to the session.
class Signalling {
 public:
  explicit Signalling(WebRTCSession& session) {
    server_.Get("/viewer.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(read_file(std::string(LIVE_BROWSER_DIR) + "/viewer.html"), "text/html");
    });
    server_.Post("/offer", [this, &session](const httplib::Request& req, httplib::Response& res) {
      auto answer = std::make_shared<std::promise<Json>>();
      {
        std::lock_guard lock(mutex_);
        pending_ = answer;
      }
      started_ = std::chrono::steady_clock::now();
      session.start(Json::parse(req.body));
      auto future = answer->get_future();
      if (future.wait_for(10s) != std::future_status::ready) {
        res.status = 504;
        return;
      }
      answer_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
      res.set_content(future.get().dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Signalling() {
    server_.stop();
    thread_.join();
  }
  bool deliver(const Json& answer) {
    std::lock_guard lock(mutex_);
    if (!pending_) return false;
    pending_->set_value(answer);
    pending_.reset();
    return true;
  }
  std::string url(const std::string& query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/viewer.html?" + query;
  }
  double answer_ms = 0;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::shared_ptr<std::promise<Json>> pending_;
  std::chrono::steady_clock::time_point started_;
};

// The session's answer callback exists before the signalling server that
// takes the answer. The server is published atomically: the path from its
// creation to the first answer runs through the browser process, which the
// thread sanitizer cannot follow.
class SignallingSlot {
 public:
  void set(std::unique_ptr<Signalling> signalling) {
    owner_ = std::move(signalling);
    published_.store(owner_.get());
  }
  bool deliver(const Json& answer) {
    Signalling* signalling = published_.load();
    return signalling && signalling->deliver(answer);
  }
  Signalling* operator->() const { return owner_.get(); }

 private:
  std::unique_ptr<Signalling> owner_;
  std::atomic<Signalling*> published_{nullptr};
};

// Runs the viewer to its result in `browser`; the page closes `hold_ms`
// after it.
Json run_viewer(const std::string& browser, const std::string& url, int hold_ms,
                std::future<void>* finished = nullptr) {
  std::string command = "node " + std::string(LIVE_BROWSER_DIR) + "/drive_viewer.mjs '" + url + "' " +
                        std::to_string(hold_ms) + " " + browser + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return Json{{"error", "cannot start node"}};
  char line[8192];
  std::string first;
  if (fgets(line, sizeof line, pipe)) first = line;
  auto close_pipe = [pipe] { pclose(pipe); };
  if (finished) *finished = std::async(std::launch::async, close_pipe);
  else close_pipe();
  try {
    return Json::parse(first);
  } catch (...) {
    return Json{{"error", "no result: " + first}};
  }
}

// Records every distinct `diag` text of a session, polling faster than its
// state can change (the states are DTLS and RTCP round trips apart).
class DiagRecorder {
 public:
  explicit DiagRecorder(const WebRTCSession& session)
      : thread_([this, &session](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::string now = session.diag();
            {
              std::lock_guard lock(mutex_);
              if (texts_.empty() || texts_.back() != now) texts_.push_back(std::move(now));
            }
            std::this_thread::sleep_for(500us);
          }
        }) {}
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  std::jthread thread_;
};

// Each test runs once per browser: Chromium (playwright-core) and Firefox
// ESR (puppeteer-core over WebDriver BiDi). Firefox runs only in a
// loopback-only network namespace (in_loopback_netns.sh), where it gathers
// candidates and can reach nothing else.
class BrowserSession : public testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { live::webrtc::load_component(); }
  void SetUp() override {
    const std::string driver = browser() == "firefox" ? "puppeteer-core" : "playwright-core";
    if (!std::filesystem::exists(std::string(LIVE_BROWSER_DIR) + "/node_modules/" + driver)) {
      GTEST_SKIP() << driver << " is not installed (scripts/setup installs it)";
    }
    if (browser() == "firefox") {
      if (!std::filesystem::exists("/usr/bin/firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed";
      if (!std::getenv("LIVE_LOOPBACK_NETNS")) GTEST_SKIP() << "Firefox runs only under in_loopback_netns.sh";
    }
    screen = std::make_unique<test_support::XvfbScreen>(1920, 1080);
    screen->paint(0x2060A0, 0xE0A020);
  }
  static const std::string& browser() { return GetParam(); }
  Json run(const std::string& url, int hold_ms, std::future<void>* finished = nullptr) {
    return run_viewer(browser(), url, hold_ms, finished);
  }
  std::unique_ptr<test_support::XvfbScreen> screen;
};

TEST_P(BrowserSession, ReceivesTheScreenAsH264AndSendsInput) {
  auto capture = std::make_unique<test_support::LogRecords>(live::WEBRTC_CHANNEL);
  CoturnServer stun;  // answers STUN too, so gathering completes as on a real network
  ASSERT_TRUE(stun.ready()) << "turnserver (coturn) did not start";
  std::mutex events_mutex;
  std::vector<Json> events;
  std::vector<std::string> diags;
  SignallingSlot signalling;
  WebRTCSession session(
      [&](const Json& answer) {
        EXPECT_EQ(answer.begin().key(), "type");
        return signalling.deliver(answer);
      },
      [&](const Json& event) {
        std::lock_guard lock(events_mutex);
        events.push_back(event);
      },
      1280, 20, Json::array({stun.stun_url()}));
  signalling.set(std::make_unique<Signalling>(session));
  DiagRecorder diag(session);

  std::future<void> viewer_done;
  Json result = run(signalling->url("mode=h264"), 1500, &viewer_done);
  ASSERT_FALSE(result.contains("error")) << result.dump();
  ASSERT_TRUE(result["stats"].is_object()) << result.dump();
  EXPECT_GT(result["stats"]["framesDecoded"].get<int>(), 0);
  EXPECT_EQ(result["stats"]["width"], 1280);
  EXPECT_EQ(result["stats"]["height"], 720);
  EXPECT_EQ(result["stats"]["codec"], "video/H264");
  // Chromium offers High 4:4:4 Predictive and decodes it: colour at full
  // resolution. Firefox offers Constrained Baseline only.
  EXPECT_THAT(result["stats"].value("fmtp", ""),
              testing::HasSubstr(browser() == "chromium" ? "profile-level-id=f4001f" : "profile-level-id=42e01f"));
  EXPECT_TRUE(wait_until([&] { return session.connected(); }, 3s));
  EXPECT_EQ(session.diag(), "WebRTC 已连接");
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(events_mutex);
    return events.size() == 4;
  }, 3s));
  {
    std::lock_guard lock(events_mutex);
    ASSERT_EQ(events.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(events[static_cast<std::size_t>(i)]["seq"], i + 1);
  }
  std::printf("stats: %s\n", result["stats"].dump().c_str());
  std::printf("timing: start->answer %.0f ms, answer->first decoded frame %.0f ms\n", signalling->answer_ms,
              result["stats"]["firstFrameMs"].get<double>());

  // The viewer closes its page: the session notices and its run ends.
  viewer_done.wait();
  EXPECT_TRUE(wait_until([&] { return !session.connected(); }, 5s));
  EXPECT_TRUE(wait_until([&] { return session.diag().rfind("WebRTC 已断开", 0) == 0; }, 5s)) << session.diag();
  const auto texts = diag.texts();
  ASSERT_EQ(texts.size(), 4u) << testing::PrintToString(texts);
  EXPECT_EQ(texts[0], "");
  EXPECT_EQ(texts[1], "WebRTC 协商完成，等待P2P连接");
  EXPECT_EQ(texts[2], "WebRTC 已连接");
  EXPECT_THAT(texts[3], testing::StartsWith("WebRTC 已断开: "));

  // The viewer's transport-wide feedback reached the rate control.
  const auto records = capture->texts();
  capture.reset();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string& t) {
    return t == "video rate follows the viewer's transport-wide feedback";
  })) << testing::PrintToString(records);
  // The page's going is on the log, with the session's name.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const std::string& t) {
    return t.rfind("WebRTC viewer left session " + session.id + " ", 0) == 0;
  })) << testing::PrintToString(records);
}

// Ten seconds of a session hold one key frame: the bit-rate rule changes the
// encoder's rate many times in them, in place. Only a viewer's own request
// (PLI/FIR) may add one.
TEST_P(BrowserSession, TheFirstTenSecondsHoldOneKeyFrame) {
  SignallingSlot signalling;
  WebRTCSession session([&](const Json& answer) { return signalling.deliver(answer); }, nullptr, 1280, 20,
                        LOOPBACK_ICE);
  signalling.set(std::make_unique<Signalling>(session));
  // The screen changes all the time meanwhile, like a video playing: a still
  // one would send only a repeat a second.
  std::atomic<bool> painting{true};
  std::jthread painter([&] {
    for (int i = 0; painting; ++i) {
      screen->paint(i % 2 ? 0x2060A0 : 0x30A050, i % 2 ? 0xE0A020 : 0x8020C0);
      std::this_thread::sleep_for(40ms);
    }
  });
  Json result = run(signalling->url("mode=h264&watch=10000"), 0);
  painting = false;
  ASSERT_TRUE(result["watched"].is_object()) << result.dump();
  const Json& watched = result["watched"];
  std::printf("%s, first 10 s: %s\n", browser().c_str(), watched.dump().c_str());
  EXPECT_GT(watched["framesDecoded"].get<int>(), 100);  // 20 fps for 10 s, give or take the start
  ASSERT_TRUE(watched["keyFramesDecoded"].is_number()) << "the browser reports no key frame count";
  const int requests = watched.value("pliCount", 0) + watched.value("firCount", 0);
  EXPECT_GE(watched["keyFramesDecoded"].get<int>(), 1);
  EXPECT_LE(watched["keyFramesDecoded"].get<int>(), 1 + requests);
  if (requests == 0) {
    EXPECT_EQ(watched["keyFramesDecoded"], 1);
  }
  session.close();
}

TEST_P(BrowserSession, ViewerWithoutH264GetsVp8AndCloseEndsTheRun) {
  SignallingSlot signalling;
  WebRTCSession session([&](const Json& answer) { return signalling.deliver(answer); }, nullptr, 1280, 20,
                        LOOPBACK_ICE);
  signalling.set(std::make_unique<Signalling>(session));
  std::future<void> viewer_done;
  Json result = run(signalling->url("mode=vp8"), 4000, &viewer_done);
  ASSERT_TRUE(result["stats"].is_object()) << result.dump();
  EXPECT_EQ(result["stats"]["codec"], "video/VP8");
  EXPECT_GT(result["stats"]["framesDecoded"].get<int>(), 0);
  ASSERT_TRUE(wait_until([&] { return session.connected(); }, 3s));
  const auto closing = std::chrono::steady_clock::now();
  session.close();
  // The page stays open for four more seconds and a silent viewer takes 6 s
  // to count as gone: within this limit only the close can have ended it.
  EXPECT_TRUE(wait_until([&] { return !session.connected(); }, 3s));
  std::printf("close -> not connected: %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closing).count());
  viewer_done.wait();
}

TEST_P(BrowserSession, RelayOnlyViewerThroughLoopbackTurn) {
  CoturnServer turn;
  ASSERT_TRUE(turn.ready()) << "turnserver (coturn) did not start";
  SignallingSlot signalling;
  const Json ice = Json::array({turn.server()});
  WebRTCSession session([&](const Json& answer) { return signalling.deliver(answer); }, nullptr, 1280, 20, ice);
  signalling.set(std::make_unique<Signalling>(session));
  std::future<void> viewer_done;
  const std::string query = "mode=h264&relay=1&turn=" +
                            httplib::detail::encode_query_param(turn.server()["urls"].get<std::string>()) + "&user=" +
                            turn.server()["username"].get<std::string>() +
                            "&pass=" + turn.server()["credential"].get<std::string>();
  Json result = run(signalling->url(query), 500, &viewer_done);
  ASSERT_TRUE(result["stats"].is_object()) << result.dump();
  EXPECT_GT(result["stats"]["framesDecoded"].get<int>(), 0);
  session.close();
  viewer_done.wait();
}

// The relay's own viewer page, behind a real development relay, with a
// detector of the test's making (it polls, answers with a WebRTCSession):
// the page's offer leaves as soon as it holds a server-reflexive candidate,
// while gathering still goes on. One STUN server answers (as a NAT would),
// the other never does, so gathering cannot complete for seconds.
TEST_P(BrowserSession, ViewerPagePostsItsOfferOnceItHoldsAServerReflexiveCandidate) {
  test_support::ScriptedStun nat(1000);
  test_support::ScriptedStun silent(0);
  relay_test::ScratchDir dir;
  const std::string record = (dir.path() / "record.jsonl").string();
  const Json viewer_ice = Json::array({Json{{"urls", nat.url()}}, Json{{"urls", silent.url()}}});
  relay_test::RelayProcess relay({"--listen", "127.0.0.1:0", "--room", "room-page:tok", "--record", record,
                                  "--viewer-ice", viewer_ice.dump()},
                                 dir.path());
  ASSERT_TRUE(relay.started()) << relay.stderr_text();
  const auto room = [](Json fields) {
    fields["topic"] = "room-page";
    fields["token"] = "tok";
    return fields;
  };

  // The detector: one session, answering the first offer its poll brings.
  std::string sid;  // set before any offer can come
  WebRTCSession session(
      [&](const Json& answer) {
        return relay.post("/detector/answer", room({{"machine", "pc-1"}, {"sid", sid}, {"answer", answer}})).status ==
               200;
      },
      nullptr, 1280, 20, Json::array({nat.url()}));
  ASSERT_EQ(relay.post("/detector/poll", room({{"machine", "pc-1"}, {"wait", 0}})).status, 200);
  const auto started = relay.post("/rd/start", room({{"machine", "pc-1"}, {"kind", "detector"}}));
  ASSERT_EQ(started.body.value("ok", false), true) << started;
  sid = started.body["sid"];
  std::jthread detector([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto polled = relay.post("/detector/poll", room({{"machine", "pc-1"}, {"wait", 1}}));
      for (const auto& event : polled.body.value("events", Json::array())) {
        if (event.value("type", "") == "offer") session.start(event["offer"]);
      }
    }
  });

  const std::string url = "http://127.0.0.1:" + std::to_string(relay.port()) + "/rd.html?sid=" + sid +
                          "&view=" + started.body["view_token"].get<std::string>() + "&name=pc-1&quality=balance&auto=1";
  const Json state = run(url, 0);
  detector.request_stop();
  ASSERT_TRUE(state.contains("offer")) << state.dump();
  // Why the offer left when it did, and what the page's gathering was then:
  // as soon as the server-reflexive candidate was in, before gathering
  // completed. On a loaded machine the browser may take longer than the
  // page's cap to gather it; then the offer leaves at the cap, and only then.
  const std::string why = state["offer"].value("why", "");
  const Json& marks = state["marks"];
  EXPECT_EQ(state["offer"]["gathering"], "gathering") << state.dump();
  if (why == "cap") {
    std::printf("%s: the candidate came after the cap: %s\n", browser().c_str(), marks.dump().c_str());
    EXPECT_GE(marks["offerPosted"].get<int>() - marks["offerMade"].get<int>(), 290) << "left before the cap";
    if (marks.contains("srflx")) {
      EXPECT_GE(marks["srflx"].get<int>(), marks["offerPosted"].get<int>());
    }
    session.close();
    return;
  }
  EXPECT_EQ(why, "candidate") << state.dump();
  EXPECT_GE(state["offer"]["candidates"]["srflx"].get<int>(), 1) << state.dump();
  // The offer that reached the relay holds the server-reflexive candidate.
  std::string posted;
  std::ifstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    const Json entry = Json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("path", "") == "/rd/offer") posted = entry.value("body", "");
  }
  const Json body = Json::parse(posted, nullptr, false);
  ASSERT_TRUE(body.is_object()) << posted;
  EXPECT_THAT(body["offer"]["sdp"].get<std::string>(),
              testing::HasSubstr(std::string(" ") + test_support::ScriptedStun::MAPPED_ADDRESS + " "));
  // And the road goes on from there: the page shows the detector's screen.
  EXPECT_GT(state.value("framesDecoded", 0), 0) << state.dump();
  std::printf("%s page marks: %s\n", browser().c_str(), state["marks"].dump().c_str());
  session.close();
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserSession, testing::Values("chromium", "firefox"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace

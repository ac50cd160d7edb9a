// A real viewer: headless chromium (driven by playwright-core) offers to
// receive video over loopback; a WebRTCSession shares an Xvfb screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "launcher/logging.h"
#include "tests/support/fake_relay.h"
#include "tests/support/log_records.h"
#include "tests/support/wait.h"
#include "tests/tools/relay_process.h"
#include "platform/input_injector.h"
#include "tests/webrtc/loopback_stun.h"
#include "tests/webrtc/xvfb_pointer.h"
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

// The relay's own viewer page driven step by step (drive_page.mjs): one
// JSON command a line in, one answer each. Closing it closes the page (the
// viewer leaves) and its browser. Thread: the test's.
class PageDriver {
 public:
  PageDriver(const std::string& browser, const std::string& url) {
    // A driver that died must fail the test, not kill it with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words{"node", std::string(LIVE_BROWSER_DIR) + "/drive_page.mjs", url, browser};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    ready_ = pid_ > 0 ? read_reply() : Json{{"error", "cannot start node"}};
  }
  ~PageDriver() {
    if (to_ >= 0) ::close(to_);
    // The browser closes in a second or two; the limit only notices one that hangs.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (from_ >= 0) ::close(from_);
  }
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  // {"ready": true} once the page is open.
  const Json& ready() const { return ready_; }
  Json ask(const Json& command) {
    const std::string line = command.dump() + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(to_, line.data() + written, line.size() - written);
      if (n <= 0) return Json{{"error", "the driver is gone"}};
      written += static_cast<std::size_t>(n);
    }
    return read_reply();
  }

 private:
  // A command's own wait is bounded by the driver (20 s); this only
  // notices a driver that hangs.
  Json read_reply() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        const Json reply = Json::parse(line, nullptr, false);
        return reply.is_discarded() ? Json{{"error", "not JSON: " + line}} : reply;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd in{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0) {
        return Json{{"error", "no answer from the driver"}};
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return Json{{"error", "the driver ended: " + buffer_}};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  Json ready_;
};

// A real development relay with one room, and a detector of the test's
// making on it: it polls, starts the session with each offer its poll
// brings, and answers through the relay. For the relay's own viewer page.
// Thread: the test's; serve's thread polls.
class RelayedDetector {
 public:
  explicit RelayedDetector(const std::vector<std::string>& extra = {})
      : record_((dir_.path() / "record.jsonl").string()), relay_(arguments(record_, extra), dir_.path()) {}

  bool started() const { return relay_.started(); }
  const relay_test::RelayProcess& relay() const { return relay_; }
  // Every request to /rd/start, /rd/stop and /rd/offer, as sent.
  const std::string& record_path() const { return record_; }

  // Grants a remote session of the machine (online after one poll).
  testing::AssertionResult grant() {
    const auto polled = relay_.post("/detector/poll", room({{"machine", MACHINE}, {"wait", 0}}));
    if (polled.status != 200) return testing::AssertionFailure() << "poll: " << polled;
    const auto started = relay_.post("/rd/start", room({{"machine", MACHINE}, {"kind", "detector"}}));
    if (started.body.value("ok", false) != true) return testing::AssertionFailure() << "start: " << started;
    sid_ = started.body["sid"];
    view_ = started.body["view_token"];
    return testing::AssertionSuccess();
  }
  // The session's answer callback.
  bool answer(const Json& answer) const {
    return relay_.post("/detector/answer", room({{"machine", MACHINE}, {"sid", sid_}, {"answer", answer}})).status ==
           200;
  }
  // Polls for offers until the returned thread is stopped; declare it after
  // the session, so that it goes first.
  std::jthread serve(WebRTCSession& session) const {
    return std::jthread([this, &session](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const auto polled = relay_.post("/detector/poll", room({{"machine", MACHINE}, {"wait", 1}}));
        for (const auto& event : polled.body.value("events", Json::array())) {
          if (event.value("type", "") == "offer") session.start(event["offer"]);
        }
      }
    });
  }
  std::string page_url() const {
    return "http://127.0.0.1:" + std::to_string(relay_.port()) + "/rd.html?sid=" + sid_ + "&view=" + view_ +
           "&name=" + MACHINE + "&quality=balance&auto=1";
  }

 private:
  static constexpr const char* MACHINE = "pc-1";
  static std::vector<std::string> arguments(const std::string& record, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--room", "room-page:tok", "--record", record};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static Json room(Json fields) {
    fields["topic"] = "room-page";
    fields["token"] = "tok";
    return fields;
  }

  relay_test::ScratchDir dir_;
  std::string record_;
  relay_test::RelayProcess relay_;
  std::string sid_;
  std::string view_;
};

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
  const Json viewer_ice = Json::array({Json{{"urls", nat.url()}}, Json{{"urls", silent.url()}}});
  RelayedDetector lab({"--viewer-ice", viewer_ice.dump()});
  ASSERT_TRUE(lab.started()) << lab.relay().stderr_text();
  // The detector: one session, answering the first offer its poll brings.
  WebRTCSession session([&](const Json& answer) { return lab.answer(answer); }, nullptr, 1280, 20,
                        Json::array({nat.url()}));
  ASSERT_TRUE(lab.grant());
  std::jthread detector = lab.serve(session);

  const Json state = run(lab.page_url(), 0);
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
  std::ifstream lines(lab.record_path());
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

// Where the page draws the remote pointer's image: its hotspot at `x`, `y`
// (client pixels), the image at the picture's scale, its own pixels.
void expect_pointer_drawn(const Json& reply, const test_support::PointerShape& shape, double x, double y,
                          int screen_width) {
  ASSERT_FALSE(reply.contains("error")) << reply.dump();
  const Json& drawn = reply["drawn"];
  const Json& overlay = drawn["overlay"];
  ASSERT_TRUE(drawn["picture"].is_object()) << reply.dump();
  EXPECT_EQ(overlay["hidden"], false);
  EXPECT_EQ(overlay["naturalWidth"], shape.width);
  EXPECT_EQ(overlay["naturalHeight"], shape.height);
  const double scale = drawn["picture"]["width"].get<double>() / screen_width;
  EXPECT_NEAR(overlay["width"].get<double>(), shape.width * scale, 0.5) << reply.dump();
  EXPECT_NEAR(overlay["height"].get<double>(), shape.height * scale, 0.5) << reply.dump();
  const double hot_x = overlay["left"].get<double>() + shape.hot_x * overlay["width"].get<double>() / shape.width;
  const double hot_y = overlay["top"].get<double>() + shape.hot_y * overlay["height"].get<double>() / shape.height;
  EXPECT_NEAR(hot_x, x, 1.0) << reply.dump();
  EXPECT_NEAR(hot_y, y, 1.0) << reply.dump();
  const unsigned long rgb = shape.foreground;  // the hotspots below are on the foreground half
  EXPECT_EQ(drawn["hotPixel"], Json::array({(rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, 255})) << reply.dump();
}

// The remote pointer on the relay's own viewer page. The picture holds no
// pointer; the detector sends its image (each once; one shown again goes by
// its serial) and its position, and the page draws the image at the
// picture's scale where the pointer is. While the local pointer moves over
// the picture the image is drawn right at it, also once the remote pointer
// has followed; when the remote pointer moves by itself, where that is.
// The page's input names the remote pixel under the local pointer.
TEST_P(BrowserSession, ViewerPageDrawsTheRemotePointer) {
  using test_support::PointerShape;
  constexpr int WIDTH = 1920, HEIGHT = 1080;  // the fixture's screen
  // Hotspots on the foreground half: the pixel there tells the images apart.
  constexpr PointerShape ARROW{20, 30, 3, 5, 0xFF0000, 0x0000FF};
  constexpr PointerShape BEAM{12, 24, 4, 11, 0x00FF00, 0x000000};
  test_support::PointerDesktop desktop(screen->display());
  const Cursor arrow = desktop.make(ARROW);
  const Cursor beam = desktop.make(BEAM);
  desktop.show(arrow);
  desktop.warp(300, 200);

  // Viewer moves land on the screen as the detector's business module puts
  // them there: the fraction of the shown picture, rounded to a pixel.
  auto injector = live::platform::open_x11_input_injector(screen->display());
  const auto to_pixel = [](double fraction, int size) { return static_cast<int>(std::lround(fraction * (size - 1))); };
  std::mutex moves_mutex;
  std::vector<Json> moves;
  RelayedDetector lab;
  ASSERT_TRUE(lab.started()) << lab.relay().stderr_text();
  WebRTCSession session(
      [&](const Json& answer) { return lab.answer(answer); },
      [&](const Json& event) {
        if (event.value("type", "") != "move") return;
        injector->move_to(to_pixel(event["x"].get<double>(), WIDTH), to_pixel(event["y"].get<double>(), HEIGHT));
        injector->flush();
        std::lock_guard lock(moves_mutex);
        moves.push_back(event);
      },
      1280, 20, LOOPBACK_ICE);
  ASSERT_TRUE(lab.grant());
  std::jthread detector = lab.serve(session);
  PageDriver page(browser(), lab.page_url());
  ASSERT_EQ(page.ready(), (Json{{"ready", true}}));

  const auto cursor = [](const PointerShape& shape, int images) {
    return Json{{"w", shape.width}, {"h", shape.height}, {"hot_x", shape.hot_x}, {"hot_y", shape.hot_y},
                {"images", images}};
  };
  const auto pointer = [&](int x, int y) {
    return Json{{"x", x}, {"y", y}, {"visible", true}, {"screen_w", WIDTH}, {"screen_h", HEIGHT}};
  };
  // The client point of a remote screen pixel, by the picture the page shows.
  const auto client_of = [&](const Json& reply, int x, int y) {
    const Json& picture = reply["drawn"]["picture"];
    return std::pair{picture["left"].get<double>() + x * picture["width"].get<double>() / (WIDTH - 1),
                     picture["top"].get<double>() + y * picture["height"].get<double>() / (HEIGHT - 1)};
  };

  struct Step {
    const char* what;
    std::function<void()> act;
    const PointerShape* shape;
    int images;  // whole images the page has had by then
    int x, y;
  };
  const Step steps[] = {
      {"the pointer as the page opens", [] {}, &ARROW, 1, 300, 200},
      {"it moves", [&] { desktop.warp(1500, 900); }, &ARROW, 1, 1500, 900},
      {"another image", [&] { desktop.show(beam); }, &BEAM, 2, 1500, 900},
      {"the first image again, by its serial alone", [&] { desktop.show(arrow); }, &ARROW, 2, 1500, 900},
  };
  Json arrow_serial;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const Json seen = page.ask({{"wait",
                                 {{"cursor", cursor(*step.shape, step.images)},
                                  {"pointer", pointer(step.x, step.y)},
                                  {"cursorDrawn", {{"by", "remote"}}}}}});
    ASSERT_FALSE(seen.contains("error")) << seen.dump();
    const Json& serial = seen["state"]["cursor"]["serial"];
    if (arrow_serial.is_null()) arrow_serial = serial;
    EXPECT_EQ(serial == arrow_serial, step.shape == &ARROW) << seen.dump();
    const auto [x, y] = client_of(seen, step.x, step.y);
    expect_pointer_drawn(seen, *step.shape, x, y, WIDTH);
  }

  // The local pointer over the picture: the image is drawn at it at once,
  // in place of the local pointer, and stays there when the remote pointer
  // has followed the move.
  const Json moved = page.ask({{"move", {{"fx", 0.25}, {"fy", 0.75}}}});
  ASSERT_FALSE(moved.contains("error")) << moved.dump();
  const double local_x = moved["client"]["x"].get<double>(), local_y = moved["client"]["y"].get<double>();
  EXPECT_EQ(moved["state"]["cursorDrawn"]["by"], "local") << moved.dump();
  EXPECT_EQ(moved["drawn"]["videoCursor"], "none");
  expect_pointer_drawn(moved, ARROW, local_x, local_y, WIDTH);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(moves_mutex);
    return !moves.empty();
  }, 20s));
  Json move;
  {
    std::lock_guard lock(moves_mutex);
    move = moves.back();
  }
  // The move names the frame's pixel under the local pointer, p / (size - 1)
  // (the frame as sent: the stream is scaled to 1280 wide here), which the
  // detector's rounding at the frame's size gives back as p.
  const Json& picture = moved["drawn"]["picture"];
  const int frame_w = picture["frameWidth"].get<int>(), frame_h = picture["frameHeight"].get<int>();
  const auto pixel_under = [](double client, double start, double length, int size) {
    return std::clamp(static_cast<int>(std::floor((client - start) / length * size)), 0, size - 1);
  };
  const int under_x = pixel_under(local_x, picture["left"].get<double>(), picture["width"].get<double>(), frame_w);
  const int under_y = pixel_under(local_y, picture["top"].get<double>(), picture["height"].get<double>(), frame_h);
  const double move_x = move["x"].get<double>(), move_y = move["y"].get<double>();
  EXPECT_NEAR(move_x, static_cast<double>(under_x) / (frame_w - 1), 2e-6) << move.dump() << " " << moved.dump();
  EXPECT_NEAR(move_y, static_cast<double>(under_y) / (frame_h - 1), 2e-6) << move.dump() << " " << moved.dump();
  EXPECT_EQ(to_pixel(move_x, frame_w), under_x);
  EXPECT_EQ(to_pixel(move_y, frame_h), under_y);
  const Json followed =
      page.ask({{"wait", {{"pointer", pointer(to_pixel(move_x, WIDTH), to_pixel(move_y, HEIGHT))}}}});
  ASSERT_FALSE(followed.contains("error")) << followed.dump();
  EXPECT_EQ(followed["state"]["cursorDrawn"]["by"], "local") << followed.dump();
  expect_pointer_drawn(followed, ARROW, local_x, local_y, WIDTH);

  // The remote pointer moves by itself: the image goes where it is.
  const auto warped = std::chrono::steady_clock::now();
  desktop.warp(1000, 500);
  const Json away = page.ask({{"wait", {{"pointer", pointer(1000, 500)}, {"cursorDrawn", {{"by", "remote"}}}}}});
  ASSERT_FALSE(away.contains("error")) << away.dump();
  std::printf("%s: the remote pointer moved -> drawn there on the page (driver's polling included): %.0f ms\n",
              browser().c_str(),
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - warped).count());
  const auto [away_x, away_y] = client_of(away, 1000, 500);
  expect_pointer_drawn(away, ARROW, away_x, away_y, WIDTH);
  session.close();
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserSession, testing::Values("chromium", "firefox"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace

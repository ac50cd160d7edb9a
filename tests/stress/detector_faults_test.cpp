// The real program in detector mode under what viewers and packages do to
// it: a viewer that posts offer after offer for one session and gives each up
// after a moment (a page reloaded, "重新连接" pressed again and again), and a
// WebRTC stack that lacks one of its plugins. The detector keeps answering,
// quits at once on SIGTERM, and never offers sessions it cannot serve.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/wait.h"
#include "tests/tools/relay_process.h"
// X11 last: its macros must not meet the headers above.
#include "tests/webrtc/xvfb_screen.h"

using test_support::Program;
using test_support::wait_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using relay_test::Json;
using relay_test::Reply;

namespace {

constexpr const char* ROOM = "room-det";
constexpr const char* TOKEN = "tok-det-5b21";
constexpr const char* MACHINE = "检测机-storm";

std::string chromium_offer_sdp() { return relay_test::read_file(fs::path(LIVE_WEBRTC_FIXTURES) / "chromium_offer.sdp"); }

Json room(Json fields) { return relay_test::room_body(ROOM, TOKEN, std::move(fields)); }

// A detector of its own, on an Xvfb screen of its own, against a live-relay
// of its own; `environment` is added to the detector's.
class DetectorWorld {
 public:
  explicit DetectorWorld(const std::string& name, std::map<std::string, std::string> environment = {})
      : screen_(640, 360) {
    dir_ = fs::temp_directory_path() / ("live-detector-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    relay_ = std::make_unique<relay_test::RelayProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--room", std::string(ROOM) + ":" + TOKEN, "--verbose"},
        dir_);
    std::ofstream(dir_ / "config.json")
        << Json{{"receiver_mode", "detector"},
                {"machine_name", MACHINE},
                {"cloud", {{"server", "http://127.0.0.1:" + std::to_string(relay_->port())}, {"topic", ROOM}, {"token", TOKEN}}},
                // Loopback only: nothing of the test may reach a public STUN server.
                {"ice_servers", Json::array({"stun:127.0.0.1:3478"})}}
               .dump();
    environment.merge(std::map<std::string, std::string>{{"LIVE_RECEIVER_CONFIG", (dir_ / "config.json").string()},
                                                         {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                                                         {"QT_QPA_PLATFORM", "offscreen"},
                                                         {"DISPLAY", screen_.display()}});
    detector_ = std::make_unique<Program>(std::vector<std::string>{LIVE_RECEIVER_EXE}, environment, dir_ / "detector.log");
  }
  ~DetectorWorld() {
    detector_.reset();
    relay_.reset();
    fs::remove_all(dir_);
  }

  bool relay_started() const { return relay_->started(); }
  Program& detector() { return *detector_; }
  const relay_test::RelayProcess& relay() const { return *relay_; }

  struct Session {
    std::string sid, view;
  };
  // /rd/start for the detector's machine, as the anchor asks for it.
  Reply start_session(Session& session) const {
    Reply reply = relay_->post("/rd/start", room({{"machine", MACHINE}, {"kind", "detector"}}));
    if (reply.body.is_object() && reply.body.value("ok", false)) {
      session = {reply.body["sid"].get<std::string>(), reply.body["view_token"].get<std::string>()};
    }
    return reply;
  }
  // The viewer page's offer, given up after `patience`.
  Reply offer(const Session& session, std::chrono::milliseconds patience) const {
    httplib::Client client("127.0.0.1", relay_->port());
    client.set_connection_timeout(5);
    client.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(patience));
    const Json body = {{"sid", session.sid},
                       {"view", session.view},
                       {"quality", "balance"},
                       {"offer", relay_test::description("offer", chromium_offer_sdp())}};
    return relay_test::to_reply(client.Post("/rd/offer", body.dump(), "application/json"));
  }

 private:
  test_support::XvfbScreen screen_;
  fs::path dir_;
  std::unique_ptr<relay_test::RelayProcess> relay_;
  std::unique_ptr<Program> detector_;
};

bool answered(const Reply& reply) {
  return reply.status == 200 && reply.body.is_object() && reply.body.value("ok", false) &&
         reply.body.contains("answer") &&
         reply.body["answer"].value("sdp", "").find("a=setup:active") != std::string::npos;
}

// Offers replaced every 20-300 ms, each given up by its viewer, then a
// proper one, then a fresh session: each proper offer is answered, and
// SIGTERM then ends the detector at once with status 0. (A session closed
// while it negotiated used to keep its thread for ever, and the detector's
// poll waited for it: nothing more was answered and SIGTERM did not end it.)
TEST(DetectorFaults, AReconnectStormLeavesTheDetectorAnsweringAndQuittingAtOnce) {
  DetectorWorld world("storm");
  ASSERT_TRUE(world.relay_started());
  ASSERT_TRUE(world.detector().wait_for_output("started in detector mode", 30s)) << world.detector().output();
  DetectorWorld::Session session;
  ASSERT_TRUE(wait_until([&] { return world.start_session(session).body.value("ok", false); }, 30s))
      << "the detector never came online\n" << world.detector().output();

  std::mt19937 random(7);
  std::uniform_int_distribution<int> patience_ms(20, 300);
  for (int i = 0; i < 30; ++i) world.offer(session, std::chrono::milliseconds(patience_ms(random)));

  // The storm reached the detector: sessions were started and replaced.
  EXPECT_GE(world.detector().count("remote session " + session.sid + " ended"), 3u) << world.detector().output();

  const Reply proper = world.offer(session, 20s);
  EXPECT_TRUE(answered(proper)) << proper << "\n" << world.detector().output();

  DetectorWorld::Session fresh;
  ASSERT_TRUE(world.start_session(fresh).body.value("ok", false));
  const Reply again = world.offer(fresh, 20s);
  EXPECT_TRUE(answered(again)) << again << "\n" << world.detector().output();

  const auto signalled = std::chrono::steady_clock::now();
  world.detector().signal(SIGTERM);
  EXPECT_EQ(world.detector().exit_code(10s), 0) << world.detector().output();
  const auto took = std::chrono::steady_clock::now() - signalled;
  std::printf("SIGTERM to exit: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 5s) << "the quit waited for the sessions";
  EXPECT_EQ(world.detector().count("left behind"), 0u) << world.detector().output();
}

// A package built without one of the stack's plugins (here libnice's, as
// when gstreamer1.0-nice is missing): the detector says what is missing at
// start, never claims the stack is ready, and does not register with the
// relay, so no anchor is granted a session it cannot serve.
TEST(DetectorFaults, ADetectorWithoutAPluginOfTheStackRefusesToShare) {
  const fs::path plugins = fs::temp_directory_path() / ("live-gst-trimmed-" + std::to_string(::getpid()));
  fs::remove_all(plugins);
  fs::create_directories(plugins);
  int linked = 0;
  for (const auto& entry : fs::directory_iterator(LIVE_GST_PLUGIN_DIR)) {
    if (entry.path().filename() == "libgstnice.so") continue;
    fs::create_symlink(entry.path(), plugins / entry.path().filename());
    ++linked;
  }
  ASSERT_GT(linked, 10);
  DetectorWorld world("trimmed", {{"GST_PLUGIN_SYSTEM_PATH_1_0", plugins.string()},
                                  {"GST_PLUGIN_PATH_1_0", ""},
                                  {"GST_REGISTRY_1_0", (plugins / "registry.bin").string()}});
  ASSERT_TRUE(world.relay_started());
  ASSERT_TRUE(world.detector().wait_for_output("cannot share its screen", 30s)) << world.detector().output();
  const std::string said = world.detector().output();
  EXPECT_THAT(said, testing::HasSubstr("nicesrc、nicesink"));
  EXPECT_THAT(said, testing::HasSubstr("gstreamer1.0-nice"));
  EXPECT_THAT(said, testing::Not(testing::HasSubstr("WebRTC stack ready")));
  // Long enough for a registration that would follow the check at once.
  std::this_thread::sleep_for(2s);
  DetectorWorld::Session session;
  const Reply refused = world.start_session(session);
  EXPECT_FALSE(refused.body.value("ok", true)) << refused;
  EXPECT_THAT(refused.body.value("error", ""), testing::HasSubstr("不在线"));
  world.detector().signal(SIGTERM);
  EXPECT_EQ(world.detector().exit_code(10s), 0) << world.detector().output();
  fs::remove_all(plugins);
}

}  // namespace

// WebRTCSession's rules, with a recorded Chromium offer and a fake screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "webrtc/webrtc_remote.h"

using live::Json;
using live::webrtc::WebRTCSession;
using namespace std::chrono_literals;

namespace {

const Json LOOPBACK_ICE = Json::array({"stun:127.0.0.1:3478"});

Json chromium_offer() {
  std::ifstream in(std::string(LIVE_WEBRTC_FIXTURES) + "/chromium_offer.sdp");
  std::stringstream s;
  s << in.rdbuf();
  return Json{{"type", "offer"}, {"sdp", s.str()}};
}

class StillScreen : public live::platform::ScreenCapture {
 public:
  std::vector<live::platform::MonitorRect> monitors() override { return {{0, 0, 640, 360}}; }
  void grab(const live::platform::MonitorRect& area, const std::function<void(const live::platform::BgraView&)>& use) override {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(area.width) * area.height * 4, 0x80);
    use({pixels.data(), area.width, area.height, area.width * 4});
  }
  void close() override {}
};

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class SessionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { live::webrtc::load_component(); }
  std::unique_ptr<WebRTCSession> make(WebRTCSession::AnswerCallback answer) {
    auto session = std::make_unique<WebRTCSession>(std::move(answer), nullptr, 1280, 20, LOOPBACK_ICE);
    session->capture_factory = [] { return std::make_shared<StillScreen>(); };
    return session;
  }
};

TEST_F(SessionTest, AnswerRecordAndWaitingPhaseThenCloseEndsTheRun) {
  std::atomic<int> answers{0};
  Json answer;
  auto session = make([&](const Json& a) {
    answer = a;
    ++answers;
    return true;
  });
  EXPECT_EQ(session->diag(), "");
  EXPECT_TRUE(session->start(chromium_offer()));
  ASSERT_TRUE(wait_until([&] { return session->diag() == "WebRTC 协商完成，等待P2P连接"; }));
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer.begin().key(), "type");
  EXPECT_EQ(answer["type"], "answer");
  EXPECT_THAT(answer["sdp"].get<std::string>(), testing::HasSubstr("a=setup:active"));
  EXPECT_THAT(answer["sdp"].get<std::string>(), testing::HasSubstr("H264/90000"));
  // A second offer while the run lives is dropped.
  EXPECT_TRUE(session->start(chromium_offer()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(answers.load(), 1);
  EXPECT_FALSE(session->connected());
  session->close();
  session->close();  // twice is harmless
  session.reset();   // joins the run's thread: it ended after close
  EXPECT_EQ(answers.load(), 1);
}

TEST_F(SessionTest, FailuresEndTheRunWithTheirText) {
  struct Row {
    Json offer;
    std::function<bool(const Json&)> answer;
    std::string diag;
  };
  std::vector<Row> rows = {
      {chromium_offer(), [](const Json&) { return false; }, "WebRTC失败: answer callback failed"},
      {chromium_offer(), [](const Json&) -> bool { throw std::runtime_error("viewer unreachable"); },
       "WebRTC失败: viewer unreachable"},
      {Json{{"type", "offer"}}, [](const Json&) { return true; }, "WebRTC失败: the offer is not a usable SDP description"},
      {Json::array({1}), [](const Json&) { return true; }, "WebRTC失败: the offer record is not an object"},
      {Json{{"sdp", 5}}, [](const Json&) { return true; }, "WebRTC失败: the offer's sdp is not a text"},
  };
  for (auto& r : rows) {
    auto session = make(r.answer);
    session->start(r.offer);
    EXPECT_TRUE(wait_until([&] { return session->diag() == r.diag; })) << session->diag();
    EXPECT_FALSE(session->connected());
  }
}

TEST_F(SessionTest, CloseBeforeStartStillAnswersOnceThenEnds) {
  std::atomic<int> answers{0};
  auto session = make([&](const Json&) {
    ++answers;
    return true;
  });
  session->close();
  session->start(chromium_offer());
  EXPECT_TRUE(wait_until([&] { return answers.load() == 1; }));
  // The run ends at the first test of the waiting phase; a new start may run again.
  EXPECT_TRUE(wait_until([&] {
    session->start(chromium_offer());
    return answers.load() == 2;
  }));
}

}  // namespace

namespace {

// A viewer's picture-loss request reaches the encoder as "next frame is a key frame".
TEST_F(SessionTest, KeyframeRequestFromTheViewerMarksTheNextFrame) {
  asio::io_context loop;
  live::webrtc::RTCPeerConnection pc(loop.get_executor(),
                                     {live::webrtc::_build_ice_servers(LOOPBACK_ICE)});
  auto track = std::make_shared<live::webrtc::ScreenVideoTrack>(1280, 20, std::make_shared<StillScreen>());
  pc.addTrack(track);
  std::exception_ptr failure;
  asio::co_spawn(loop, pc.setRemoteDescription({"offer", chromium_offer()["sdp"].get<std::string>()}),
                 [&](std::exception_ptr e) { failure = e; });
  loop.run_for(1500ms);  // the first frame goes out; the stream then waits for "connected"
  ASSERT_FALSE(failure);
  EXPECT_EQ(pc.negotiatedCodec(), "video/H264");
  EXPECT_FALSE(pc.keyframe_pending());  // the first frame took the initial key frame
  EXPECT_TRUE(pc.inject_keyframe_request());
  EXPECT_TRUE(pc.keyframe_pending());
  pc.close_now();
}

}  // namespace

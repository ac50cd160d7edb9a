// WebRTCSession's rules, with a recorded Chromium offer and a fake screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "launcher/logging.h"
#include "tests/support/log_records.h"
#include "tests/support/wait.h"
#include "tests/webrtc/session_fakes.h"
#include "webrtc/webrtc_remote.h"

using live::Json;
using live::webrtc::WebRTCSession;
using test_support::chromium_offer;
using test_support::StillScreen;
using test_support::wait_until;
using namespace std::chrono_literals;

namespace {

const Json LOOPBACK_ICE = Json::array({"stun:127.0.0.1:3478"});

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
  ASSERT_TRUE(wait_until([&] { return session->diag() == "WebRTC 协商完成，等待P2P连接"; }, 5s));
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer.begin().key(), "type");
  EXPECT_EQ(answer["type"], "answer");
  EXPECT_THAT(answer["sdp"].get<std::string>(), testing::HasSubstr("a=setup:active"));
  EXPECT_THAT(answer["sdp"].get<std::string>(), testing::HasSubstr("H264/90000"));
  // A second offer while the run lives is dropped: a run it started would
  // answer once whatever came after (see CloseBeforeStartStillAnswersOnce),
  // so the count after the run's thread is joined tells.
  EXPECT_TRUE(session->start(chromium_offer()));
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
    EXPECT_TRUE(wait_until([&] { return session->diag() == r.diag; }, 5s)) << session->diag();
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
  EXPECT_TRUE(wait_until([&] { return answers.load() == 1; }, 5s));
  // The run ends at the first test of the waiting phase; a new start may run again.
  EXPECT_TRUE(wait_until([&] {
    session->start(chromium_offer());
    return answers.load() == 2;
  }, 5s));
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

namespace {

// The answer names the stream we send (H.264 parameters for the chosen
// payload) and the largest data-channel message we take.
TEST_F(SessionTest, AnswerCarriesOurH264ParametersAndTheMessageBound) {
  Json answer;
  auto session = make([&](const Json& a) {
    answer = a;
    return true;
  });
  session->start(chromium_offer());
  ASSERT_TRUE(wait_until([&] { return session->diag() == "WebRTC 协商完成，等待P2P连接"; }, 5s));
  const std::string sdp = answer["sdp"].get<std::string>();
  EXPECT_THAT(sdp, testing::HasSubstr("a=rtpmap:108 H264/90000"));
  EXPECT_THAT(sdp, testing::HasSubstr(
                       "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"));
  EXPECT_THAT(sdp, testing::HasSubstr("a=max-message-size:65535\r\n"));
  // The bound is in the application section, after its m= line.
  EXPECT_GT(sdp.find("a=max-message-size"), sdp.find("m=application"));
  session->close();
}

// An offer whose video holds nothing we can send fails the run with a text
// and a warning that names what was offered, instead of answering "inactive".
TEST_F(SessionTest, NoUsableVideoCodecFailsWithTextAndWarning) {
  test_support::LogRecords records(live::WEBRTC_CHANNEL);
  std::string sdp = chromium_offer()["sdp"].get<std::string>();
  // Keep only the Main-profile H.264 payload and VP9.
  std::string kept;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("m=video", 0) == 0) line = "m=video 54514 UDP/TLS/RTP/SAVPF 98 116\r";
    kept += line + "\n";
  }
  std::atomic<int> answers{0};
  auto session = make([&](const Json&) {
    ++answers;
    return true;
  });
  session->start(Json{{"type", "offer"}, {"sdp", kept}});
  EXPECT_TRUE(wait_until([&] { return session->diag() == "WebRTC失败: the viewer offers no video codec we can send"; }, 5s))
      << session->diag();
  session.reset();
  EXPECT_EQ(answers.load(), 0);
  bool warned = false;
  for (const auto& [level, text] : records.records()) {
    if (level == spdlog::level::warn && text.find("no video codec we can send") != std::string::npos) {
      warned = true;
      EXPECT_THAT(text, testing::HasSubstr("VP9 PT 98"));
      EXPECT_THAT(text, testing::HasSubstr("H264 PT 116 (level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f)"));
    }
  }
  EXPECT_TRUE(warned);
}

}  // namespace

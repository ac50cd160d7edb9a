// WebRTCSession's rules, with a recorded Chromium offer and a fake screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <spdlog/sinks/base_sink.h>

#include "launcher/logging.h"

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

namespace {

// Collects the webrtc_remote channel's records while it lives.
class RecordCapture : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RecordCapture() = default;
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records_;
};

struct ScopedCapture {
  ScopedCapture() : capture(std::make_shared<RecordCapture>()), logger(live::log_channel(live::WEBRTC_CHANNEL)) {
    level = logger->level();
    logger->set_level(spdlog::level::debug);
    logger->sinks().push_back(capture);
  }
  ~ScopedCapture() {
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), capture), sinks.end());
    logger->set_level(level);
  }
  std::shared_ptr<RecordCapture> capture;
  std::shared_ptr<spdlog::logger> logger;
  spdlog::level::level_enum level;
};

// The answer names the stream we send (H.264 parameters for the chosen
// payload) and the largest data-channel message we take.
TEST_F(SessionTest, AnswerCarriesOurH264ParametersAndTheMessageBound) {
  Json answer;
  auto session = make([&](const Json& a) {
    answer = a;
    return true;
  });
  session->start(chromium_offer());
  ASSERT_TRUE(wait_until([&] { return session->diag() == "WebRTC 协商完成，等待P2P连接"; }));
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
  ScopedCapture records;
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
  EXPECT_TRUE(wait_until([&] { return session->diag() == "WebRTC失败: the viewer offers no video codec we can send"; }))
      << session->diag();
  session.reset();
  EXPECT_EQ(answers.load(), 0);
  bool warned = false;
  for (const auto& [level, text] : records.capture->records()) {
    if (level == spdlog::level::warn && text.find("no video codec we can send") != std::string::npos) {
      warned = true;
      EXPECT_THAT(text, testing::HasSubstr("VP9 PT 98"));
      EXPECT_THAT(text, testing::HasSubstr("H264 PT 116 (level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f)"));
    }
  }
  EXPECT_TRUE(warned);
}

}  // namespace

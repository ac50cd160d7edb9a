// WebRTCSession's rules, with a recorded Chromium offer and a fake screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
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
    session->capture_factory = [](auto&) { return std::make_shared<StillScreen>(); };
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

// A capture whose opening waits, like the desktop's consent dialog, until
// the person answers (never, here) or the opening is cut short.
class ConsentDialogCapture {
 public:
  static std::shared_ptr<live::platform::ScreenCapture> open(const std::shared_ptr<live::platform::OpenAbort>& abort) {
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    abort->on_abort([answered] {
      try {
        answered->set_value();
      } catch (const std::future_error&) {
      }
    });
    done.wait_for(60s);  // a person who never comes
    abort->on_abort(nullptr);
    if (abort->aborted()) throw live::platform::CaptureAborted();
    return std::make_shared<StillScreen>();
  }
};

// A close at any moment of a run ends it quietly and at once: the session
// thread is gone within the bound whatever the run was waiting for (the
// track's capture, webrtcbin's answers, the first frame, the ICE wait, the
// waiting phase), no error is recorded, and an answer is handed on only if
// it was before the close.
TEST_F(SessionTest, CloseAtAnyMomentEndsTheRunQuietly) {
  struct Row {
    int close_after_ms;
    bool consent_dialog;  // the capture's opening waits for a person
  };
  std::vector<Row> rows;
  for (int ms : {0, 1, 2, 5, 10, 20, 50, 100, 300, 600}) rows.push_back({ms, false});
  for (int ms : {0, 50, 300}) rows.push_back({ms, true});
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "close after " << row.close_after_ms << " ms"
                                    << (row.consent_dialog ? ", consent dialog up" : ""));
    test_support::LogRecords records(live::WEBRTC_CHANNEL);
    std::atomic<int> answers{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> answered_after_close{false};
    auto session = make([&](const Json&) {
      if (closed) answered_after_close = true;
      ++answers;
      return true;
    });
    if (row.consent_dialog) session->capture_factory = ConsentDialogCapture::open;
    session->start(chromium_offer());
    // The moment of the close is what is under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(row.close_after_ms));
    closed = true;
    session->close();
    EXPECT_TRUE(wait_until([&] { return !session->running(); }, 3s)) << "the run still goes; diag: " << session->diag();
    const auto began = std::chrono::steady_clock::now();
    session.reset();  // joins the session thread
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << "the destructor waited for the run";
    EXPECT_FALSE(answered_after_close.load());
    EXPECT_LE(answers.load(), 1);
    for (const auto& r : records.records()) {
      EXPECT_LT(r.level, spdlog::level::warn) << r.text;
    }
  }
}

// Closed during the answer callback (the viewer's side is slow to take it),
// the run keeps the answer it delivered and then ends at once.
TEST_F(SessionTest, CloseDuringTheAnswerCallbackKeepsTheDeliveredAnswer) {
  std::promise<void> in_callback;
  auto entered = in_callback.get_future();
  std::atomic<bool> release{false};
  auto session = make([&](const Json&) {
    in_callback.set_value();
    wait_until([&] { return release.load(); }, 5s);
    return true;
  });
  session->start(chromium_offer());
  ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);
  session->close();
  release = true;
  EXPECT_TRUE(wait_until([&] { return !session->running(); }, 3s));
  EXPECT_EQ(session->status().reason, live::webrtc::SessionStatus::EndReason::closed_here);
  EXPECT_EQ(session->diag().rfind("WebRTC失败", 0), std::string::npos) << session->diag();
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
  // Chromium offers High 4:4:4 Predictive (on payload type 41, below the
  // payloaders' range): it gets colour at full resolution.
  EXPECT_THAT(sdp, testing::HasSubstr("a=rtpmap:41 H264/90000"));
  EXPECT_THAT(sdp, testing::HasSubstr(
                       "a=fmtp:41 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=f4001f\r\n"));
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

// The viewer's control channel against a real session and an in-process
// webrtcbin viewer on loopback: the quality in force when the channel
// opens and after each change, a change of quality reaching the running
// video in place (frame spacing on the RTP clock, one key frame for a new
// size, none without), the goodbye a session closed on this side gives
// before its connection goes, and messages the business module sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "launcher/json_text.h"
#include "tests/support/wait.h"
#include "tests/webrtc/viewer_peer.h"
#include "webrtc/webrtc_remote.h"
#include "webrtc/webrtc_session.h"

using live::Json;
using live::webrtc::WebRTCSession;
using test_support::RtpPicture;
using test_support::ViewerPeer;
using test_support::wait_until;
using namespace std::chrono_literals;

namespace {

// A screen whose every grab differs, so that every frame slot sends a picture.
class ChangingScreen : public live::platform::ScreenCapture {
 public:
  ChangingScreen(int width, int height) : width_(width), height_(height) {}
  std::vector<live::platform::MonitorRect> monitors() override { return {{0, 0, width_, height_}}; }
  void grab(const live::platform::MonitorRect& area,
            const std::function<void(const live::platform::BgraView&)>& use) override {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(area.width) * area.height * 4, 0);
    const int bar = (tick_++ * 16) % area.width;
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < area.width; ++x) {
        std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * area.width + x) * 4;
        const bool in_bar = x >= bar && x < bar + 64;
        p[0] = static_cast<std::uint8_t>(in_bar ? 240 : x * 255 / area.width);
        p[1] = static_cast<std::uint8_t>(in_bar ? 30 : y * 255 / area.height);
        p[2] = 128;
        p[3] = 255;
      }
    }
    use({pixels.data(), area.width, area.height, area.width * 4});
  }
  void close() override {}

 private:
  int width_, height_;
  int tick_ = 0;
};

struct Visit {
  std::unique_ptr<ViewerPeer> viewer;
  std::unique_ptr<WebRTCSession> session;  // goes first: its thread ends before the viewer does
  std::mutex mutex;
  std::optional<live::webrtc::SessionStatus> final_status;
  std::optional<live::webrtc::SessionStatus> ended() {
    std::lock_guard lock(mutex);
    return final_status;
  }
};

// The control channel's messages that are JSON objects with `key`.
std::vector<Json> messages_with(const ViewerPeer& viewer, const std::string& key) {
  std::vector<Json> out;
  for (const auto& text : viewer.heard()) {
    if (text == "(closed)") continue;
    Json message = live::parse_json(text);
    if (message.is_object() && message.contains(key)) out.push_back(message);
  }
  return out;
}

// The median gap between the RTP timestamps of pictures [from, to).
std::uint32_t median_gap(const std::vector<RtpPicture>& pictures, std::size_t from, std::size_t to) {
  std::vector<std::uint32_t> gaps;
  for (std::size_t i = from + 1; i < to && i < pictures.size(); ++i) {
    gaps.push_back(pictures[i].timestamp - pictures[i - 1].timestamp);
  }
  if (gaps.empty()) return 0;
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  return gaps[gaps.size() / 2];
}

std::size_t key_frames(const std::vector<RtpPicture>& pictures, std::size_t from) {
  return static_cast<std::size_t>(
      std::count_if(pictures.begin() + std::min(from, pictures.size()), pictures.end(), [](const RtpPicture& p) {
        return p.key;
      }));
}

class ControlChannel : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    live::webrtc::load_component();
    stun_ = new test_support::LoopbackStun();
  }
  static void TearDownTestSuite() {
    delete stun_;
    stun_ = nullptr;
  }

  // "" once the session and the viewer are connected, pictures arrive and
  // the viewer's control channel is open.
  static std::string connect(Visit& visit, int screen_width, int screen_height, int max_width, int fps,
                             std::int64_t max_bitrate, const std::string& level) {
    visit.viewer = std::make_unique<ViewerPeer>(stun_->port(), ViewerPeer::BROWSER_CAPS);
    if (!visit.viewer->failure().empty()) return "viewer: " + visit.viewer->failure();
    auto answer = std::make_shared<std::promise<Json>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto future = answer->get_future();
    visit.session = std::make_unique<WebRTCSession>(
        [answer, answered](const Json& record) {
          if (answered->exchange(true)) return false;
          answer->set_value(record);
          return true;
        },
        nullptr, max_width, fps, Json::array({stun_->url()}));
    visit.session->capture_factory = [screen_width, screen_height](auto&) {
      return std::make_shared<ChangingScreen>(screen_width, screen_height);
    };
    visit.session->max_bitrate = max_bitrate;
    visit.session->quality_level = level;
    visit.session->on_ended = [&visit](const live::webrtc::SessionStatus& status) {
      std::lock_guard lock(visit.mutex);
      visit.final_status = status;
    };
    visit.session->start(Json{{"type", "offer"}, {"sdp", visit.viewer->offer_sdp()}});
    if (future.wait_for(10s) != std::future_status::ready) return "no answer; diag: " + visit.session->diag();
    if (auto error = visit.viewer->apply_answer(future.get()["sdp"].get<std::string>()); !error.empty()) {
      return "answer refused: " + error;
    }
    if (!wait_until([&] { return visit.session->connected() && visit.viewer->connected(); }, 10s)) {
      return "not connected; diag: " + visit.session->diag();
    }
    if (!wait_until([&] { return visit.viewer->pictures().size() >= 3; }, 10s)) return "no pictures";
    if (!visit.viewer->open_listening_channel(live::webrtc::CONTROL_CHANNEL_LABEL)) return "no control channel";
    return "";
  }

  static test_support::LoopbackStun* stun_;
};

test_support::LoopbackStun* ControlChannel::stun_ = nullptr;

Json quality_message(const std::string& level, int fps, std::int64_t max_bitrate) {
  return Json{{"quality", {{"level", level}, {"fps", fps}, {"max_bitrate", max_bitrate}}}};
}

// The quality in force comes as the channel opens; each change in place
// comes after it, with what the track takes (a frame rate out of range is
// clamped), and the frames on the RTP clock follow it without a key frame.
TEST_F(ControlChannel, QualityInForceOnOpenAndEachChangeInPlace) {
  Visit visit;
  ASSERT_EQ(connect(visit, 640, 360, 7680, 20, 4'000'000, "balance"), "");
  ASSERT_TRUE(wait_until([&] { return !messages_with(*visit.viewer, "quality").empty(); }, 5s));
  EXPECT_EQ(messages_with(*visit.viewer, "quality").front(), quality_message("balance", 20, 4'000'000));

  struct Step {
    const char* level;
    int fps;  // asked for
    std::int64_t max_bitrate;
    int fps_in_force;
  };
  const Step steps[] = {
      {"smooth", 5, 1'500'000, 5},
      {"clear", 30, 8'000'000, 30},
      {"silly", 100, 2'000'000, 30},
  };
  std::size_t expected_messages = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.level);
    const std::size_t before = visit.viewer->pictures().size();
    visit.session->set_quality(step.fps, step.max_bitrate, 7680, step.level);
    ++expected_messages;
    ASSERT_TRUE(wait_until([&] { return messages_with(*visit.viewer, "quality").size() >= expected_messages; }, 5s));
    EXPECT_EQ(messages_with(*visit.viewer, "quality").back(),
              quality_message(step.level, step.fps_in_force, step.max_bitrate));
    // Frames of the new rate: the first after the change may still be on the old slot.
    const std::size_t from = before + 2;
    ASSERT_TRUE(wait_until([&] { return visit.viewer->pictures().size() >= from + 12; }, 20s));
    const auto pictures = visit.viewer->pictures();
    const std::uint32_t gap = median_gap(pictures, from, from + 12);
    const std::uint32_t slot = 90000 / step.fps_in_force;
    // Never faster than the level allows; and at 5 fps no faster frames
    // than that, at 30 clearly faster than 5 (a 640x360 frame costs a few ms).
    EXPECT_GE(gap, slot * 9 / 10) << "median RTP gap " << gap;
    if (step.fps_in_force > 5) EXPECT_LT(gap, (90000 / 5) * 9 / 10) << "median RTP gap " << gap;
    EXPECT_EQ(key_frames(pictures, before), 0u) << "the size did not change: no key frame";
  }
  visit.session->close();
}

// A narrower picture goes out at once, with exactly one key frame, and the
// viewer decodes it at the new width.
TEST_F(ControlChannel, ASizeChangeBringsExactlyOneKeyFrame) {
  Visit visit;
  ASSERT_EQ(connect(visit, 1280, 720, 1280, 20, 4'000'000, "balance"), "");
  ASSERT_TRUE(wait_until([&] { return visit.viewer->decoded_width() == 1280; }, 10s));
  const std::size_t before = visit.viewer->pictures().size();
  visit.session->set_quality(20, 4'000'000, 640, "balance");
  ASSERT_TRUE(wait_until([&] { return visit.viewer->decoded_width() == 640; }, 10s))
      << "decoded width " << visit.viewer->decoded_width();
  ASSERT_TRUE(wait_until([&] { return visit.viewer->pictures().size() >= before + 30; }, 20s));
  EXPECT_EQ(key_frames(visit.viewer->pictures(), before), 1u);
  visit.session->close();
}

// A session this side closes tells the viewer why before its connection
// goes; one closed without a reason just closes.
TEST_F(ControlChannel, TheGoodbyeArrivesBeforeTheClose) {
  struct Case {
    const char* what;
    bool with_reason;
  };
  for (const Case c : {Case{"with a reason", true}, Case{"plain close", false}}) {
    SCOPED_TRACE(c.what);
    Visit visit;
    ASSERT_EQ(connect(visit, 640, 360, 7680, 20, 0, "balance"), "");
    ASSERT_TRUE(wait_until([&] { return !messages_with(*visit.viewer, "quality").empty(); }, 5s));
    if (c.with_reason) {
      visit.session->close("acknowledged", "主播已处理该报警，远程会话已结束");
    } else {
      visit.session->close();
    }
    ASSERT_TRUE(wait_until([&] { return visit.ended().has_value(); }, 5s));
    EXPECT_EQ(visit.ended()->reason, live::webrtc::SessionStatus::EndReason::closed_here);
    const auto byes = messages_with(*visit.viewer, "bye");
    if (!c.with_reason) {
      EXPECT_TRUE(byes.empty());
      continue;
    }
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(byes[0], (Json{{"bye", {{"reason", "acknowledged"}, {"text", "主播已处理该报警，远程会话已结束"}}}}));
    // Whatever else the viewer heard, the goodbye came before the channel closed.
    const auto heard = visit.viewer->heard();
    const auto bye_at = std::find_if(heard.begin(), heard.end(), [](const std::string& t) { return t.find("\"bye\"") != std::string::npos; });
    const auto closed_at = std::find(heard.begin(), heard.end(), "(closed)");
    EXPECT_LT(bye_at - heard.begin(), closed_at - heard.begin());
  }
}

// What the business module sends reaches the viewer in order; sent while
// no run is there, it is dropped without harm.
TEST_F(ControlChannel, MessagesOfTheBusinessModuleReachTheViewer) {
  Visit visit;
  ASSERT_EQ(connect(visit, 640, 360, 7680, 20, 0, "balance"), "");
  ASSERT_TRUE(wait_until([&] { return !messages_with(*visit.viewer, "quality").empty(); }, 5s));
  const std::vector<Json> sent = {
      Json{{"clipboard", {{"text", "剪贴板 ✓ 😀"}, {"truncated", false}}}},
      Json{{"clipboard", {{"error", "远程剪贴板里没有文本"}}}},
  };
  for (const auto& message : sent) visit.session->send_control(message);
  ASSERT_TRUE(wait_until([&] { return messages_with(*visit.viewer, "clipboard").size() >= sent.size(); }, 5s));
  EXPECT_EQ(messages_with(*visit.viewer, "clipboard"), sent);
  visit.session->close();
  ASSERT_TRUE(wait_until([&] { return visit.ended().has_value(); }, 5s));
  visit.session->send_control(sent[0]);  // no loop any more
  EXPECT_EQ(messages_with(*visit.viewer, "clipboard").size(), sent.size());
}

}  // namespace

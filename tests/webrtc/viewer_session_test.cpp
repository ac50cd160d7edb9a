// A real WebRTCSession against an in-process webrtcbin viewer on loopback:
// which codec arrives for hand-edited offers, how many key frames a session
// sends when nobody asks for one, the NAL units of a key frame as they go
// over RTP, that only whole input messages reach the input callback, that
// the first picture decoded is captured after connecting, and what a still
// X screen sends (repeats, a key frame when asked, a change at once).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "launcher/logging.h"
#include "tests/support/log_records.h"
#include "tests/support/wait.h"
#include "tests/webrtc/session_fakes.h"
#include "tests/webrtc/viewer_peer.h"
#include "tests/webrtc/xvfb_screen.h"
#include "webrtc/webrtc_remote.h"

using live::Json;
using live::webrtc::WebRTCSession;
using test_support::RtpPicture;
using test_support::ViewerPeer;
using test_support::wait_until;
using namespace std::chrono_literals;

namespace {

// A screen whose picture changes with every grab (a bar moving over a
// pattern), so that the encoder has something to spend a rising rate on.
class MovingScreen : public live::platform::ScreenCapture {
 public:
  std::vector<live::platform::MonitorRect> monitors() override { return {{0, 0, 640, 360}}; }
  void grab(const live::platform::MonitorRect& area,
            const std::function<void(const live::platform::BgraView&)>& use) override {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(area.width) * area.height * 4);
    const int bar = (tick_++ * 8) % area.width;
    std::uint32_t noise = 2463534242u + static_cast<std::uint32_t>(tick_);
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < area.width; ++x) {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * area.width + x) * 4;
        const bool in_bar = x >= bar && x < bar + 40;
        p[0] = static_cast<std::uint8_t>(in_bar ? 250 : (x * 255 / area.width) ^ (noise & 0x1F));
        p[1] = static_cast<std::uint8_t>(in_bar ? 40 : (y * 255 / area.height) ^ ((noise >> 8) & 0x1F));
        p[2] = static_cast<std::uint8_t>(in_bar ? 40 : 128);
        p[3] = 255;
      }
    }
    use({pixels.data(), area.width, area.height, area.width * 4});
  }
  void close() override {}

 private:
  int tick_ = 0;
};

const std::string VP8_CAPS =
    "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000,rtcp-fb-nack-pli=(boolean)true";

std::string h264_caps(int payload, const std::string& profile_level_id, const std::string& mode, bool asymmetry) {
  return "application/x-rtp,media=video,encoding-name=H264,payload=" + std::to_string(payload) +
         ",clock-rate=90000,packetization-mode=(string)" + mode + ",profile-level-id=(string)" + profile_level_id +
         (asymmetry ? ",level-asymmetry-allowed=(string)1" : "") + ",rtcp-fb-nack-pli=(boolean)true";
}

// A browser's usual offer: VP8 listed first, H.264 Constrained Baseline.
const std::string BROWSER_CAPS = ViewerPeer::BROWSER_CAPS;

// One viewer and one session, connected.
struct Visit {
  // First, so that they outlive the session whose input callback fills them.
  std::mutex inputs_mutex;
  std::vector<Json> inputs;
  std::unique_ptr<ViewerPeer> viewer;
  // The screen the session shares; a MovingScreen when empty.
  std::function<std::shared_ptr<live::platform::ScreenCapture>()> screen;
  std::unique_ptr<WebRTCSession> session;  // goes first: its thread ends before the viewer does
  std::string answer_sdp;
  // What the session's end notice said, once it came.
  std::optional<live::webrtc::SessionStatus> final_status;

  std::vector<Json> input_events() {
    std::lock_guard lock(inputs_mutex);
    return inputs;
  }
  std::optional<live::webrtc::SessionStatus> ended() {
    std::lock_guard lock(inputs_mutex);
    return final_status;
  }
  // The end notice's reason, once the run is over.
  std::optional<live::webrtc::SessionStatus::EndReason> end_reason(std::chrono::milliseconds limit = 5s) {
    if (!wait_until([&] { return ended().has_value(); }, limit)) return std::nullopt;
    return ended()->reason;
  }
};

class ViewerSession : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    live::webrtc::load_component();
    stun_ = new test_support::LoopbackStun();
  }
  static void TearDownTestSuite() {
    delete stun_;
    stun_ = nullptr;
  }

  // "" once the session answered and the viewer applied the answer. A
  // viewer the test made beforehand (offering `caps`) is used as it is.
  static std::string start(Visit& visit, const std::string& caps, std::size_t message_bound = 0,
                           live::webrtc::SilenceLimits silence = {}) {
    if (!visit.viewer) visit.viewer = std::make_unique<ViewerPeer>(stun_->port(), caps);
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
        [&visit](const Json& event) {
          std::lock_guard lock(visit.inputs_mutex);
          visit.inputs.push_back(event);
        },
        640, 20, Json::array({stun_->url()}));
    visit.session->capture_factory = [screen = visit.screen](auto&) -> std::shared_ptr<live::platform::ScreenCapture> {
      return screen ? screen() : std::make_shared<MovingScreen>();
    };
    visit.session->silence_limits = silence;
    visit.session->on_ended = [&visit](const live::webrtc::SessionStatus& final_status) {
      std::lock_guard lock(visit.inputs_mutex);
      visit.final_status = final_status;
    };
    visit.session->start(Json{{"type", "offer"}, {"sdp", visit.viewer->offer_sdp()}});
    // A run that fails never answers: stop waiting as soon as it says so.
    wait_until([&] {
      return future.wait_for(0s) == std::future_status::ready || visit.session->diag().rfind("WebRTC失败", 0) == 0;
    }, 10s);
    if (future.wait_for(0s) != std::future_status::ready) return "no answer; diag: " + visit.session->diag();
    visit.answer_sdp = future.get()["sdp"].get<std::string>();
    if (auto error = visit.viewer->apply_answer(visit.answer_sdp, message_bound); !error.empty()) {
      return "the viewer refused the answer: " + error;
    }
    return "";
  }

  // "" once both sides are connected and `pictures` pictures arrived.
  static std::string connect(Visit& visit, const std::string& caps, int pictures = 1, std::size_t message_bound = 0,
                             live::webrtc::SilenceLimits silence = {}) {
    if (auto error = start(visit, caps, message_bound, silence); !error.empty()) return error;
    if (!wait_until([&] { return visit.session->connected() && visit.viewer->connected(); }, 10s)) {
      return "not connected; diag: " + visit.session->diag();
    }
    if (pictures > 0 && !wait_until([&] { return static_cast<int>(visit.viewer->pictures().size()) >= pictures; }, 10s)) {
      return "no pictures; codec '" + visit.viewer->codec() + "'";
    }
    return "";
  }

  static test_support::LoopbackStun* stun_;
};

test_support::LoopbackStun* ViewerSession::stun_ = nullptr;

// The NAL unit types of a picture as text, "7,8,6,5,5".
std::string nal_text(const RtpPicture& picture) {
  std::string text;
  for (int t : picture.nal_types) text += (text.empty() ? "" : ",") + std::to_string(t);
  return text;
}

TEST_F(ViewerSession, OfferedCodecsArriveOverRtpAndDecode) {
  struct Row {
    std::string name;
    std::string caps;
    std::string codec;
    std::string answer_fmtp;  // "" for VP8
  };
  const Row rows[] = {
      {"only Baseline 42001f", h264_caps(102, "42001f", "1", false), "H264",
       "a=fmtp:102 packetization-mode=1;profile-level-id=42001f"},
      {"only Constrained Baseline 42c01f", h264_caps(104, "42c01f", "1", true), "H264",
       "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42c01f"},
      {"level 4.0 with asymmetry beside VP8", VP8_CAPS + ";" + h264_caps(106, "42e028", "1", true), "H264",
       "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
      {"H.264 mode 0 only beside VP8", VP8_CAPS + ";" + h264_caps(108, "42e01f", "0", true), "VP8", ""},
  };
  for (const auto& row : rows) {
    Visit visit;
    ASSERT_EQ(connect(visit, row.caps, 3), "") << row.name << "\nanswer:\n" << visit.answer_sdp;
    EXPECT_EQ(visit.viewer->codec(), row.codec) << row.name;
    if (!row.answer_fmtp.empty()) {
      EXPECT_THAT(visit.answer_sdp, testing::HasSubstr(row.answer_fmtp + "\r\n")) << row.name;
    }
    EXPECT_TRUE(wait_until([&] { return visit.viewer->decoded() >= 2; }, 5s)) << row.name << ": nothing decoded";
    visit.session->close();
  }
}

// The offer holds only High: the run fails with a text, nothing is answered.
TEST_F(ViewerSession, OfferWithNothingWeCanSendFails) {
  Visit visit;
  EXPECT_THAT(start(visit, h264_caps(102, "640c1f", "1", true)), testing::HasSubstr("no answer"));
  EXPECT_EQ(visit.session->diag(), "WebRTC失败: the viewer offers no video codec we can send");
  EXPECT_EQ(visit.end_reason(), live::webrtc::SessionStatus::EndReason::run_failed);
}

// Key frames go out at the start and when a viewer asks (PLI/FIR), not
// whenever the bit-rate rule moves the target: ten seconds of a session
// whose rate climbs from its start, for H.264 and for VP8 side by side.
TEST_F(ViewerSession, OneKeyFrameInTheFirstTenSecondsWhenNobodyAsks) {
  test_support::LogRecords records(live::WEBRTC_CHANNEL);
  Visit h264, vp8;
  ASSERT_EQ(connect(h264, BROWSER_CAPS), "");
  ASSERT_EQ(connect(vp8, VP8_CAPS), "");
  ASSERT_EQ(h264.viewer->codec(), "H264");
  ASSERT_EQ(vp8.viewer->codec(), "VP8");
  std::this_thread::sleep_for(10s);  // the time under test: what ten seconds of a session hold
  const int requests = records.count("asked for a key frame");
  const int rate_steps = records.count("video bit rate ");
  for (Visit* visit : {&h264, &vp8}) {
    const auto pictures = visit->viewer->pictures();
    const auto keys = std::count_if(pictures.begin(), pictures.end(), [](const RtpPicture& p) { return p.key; });
    std::printf("%s: %zu pictures, %ld key frames, %d key frame requests, %d rate steps\n",
                visit->viewer->codec().c_str(), pictures.size(), static_cast<long>(keys), requests, rate_steps);
    if (requests == 0) {
      EXPECT_EQ(keys, 1) << visit->viewer->codec();
    } else {
      EXPECT_LE(keys, 1 + requests) << visit->viewer->codec();
    }
    ASSERT_FALSE(pictures.empty());
    EXPECT_TRUE(pictures.front().key) << "the first picture is a key frame";
    EXPECT_GT(pictures.size(), 50u) << visit->viewer->codec();
    if (visit == &h264) {
      // SPS and PPS once, before the first slice; an SEI may sit between.
      for (const auto& p : pictures) {
        if (p.key) {
          EXPECT_TRUE(std::regex_match(nal_text(p), std::regex("7,8,(6,)?5(,5)*"))) << nal_text(p);
        }
      }
    }
  }
  // The rule did move the rate meanwhile (a viewer on loopback loses nothing).
  EXPECT_GE(rate_steps, 10);
  h264.session->close();
  vp8.session->close();
}

// A capture that breaks mid-session does not leave the viewer on a frozen
// picture without a word: one error record says why, and the connection
// counts as failed, which ends the run.
TEST_F(ViewerSession, ABrokenCaptureEndsTheSessionWithARecord) {
  class BreakingScreen : public MovingScreen {
   public:
    void grab(const live::platform::MonitorRect& area,
              const std::function<void(const live::platform::BgraView&)>& use) override {
      if (++grabs_ > 30) throw live::platform::CaptureError("the X server went away");
      MovingScreen::grab(area, use);
    }

   private:
    int grabs_ = 0;
  };
  test_support::LogRecords records(live::WEBRTC_CHANNEL);
  Visit visit;
  visit.screen = [] { return std::make_shared<BreakingScreen>(); };
  ASSERT_EQ(connect(visit, BROWSER_CAPS), "");
  EXPECT_TRUE(wait_until([&] { return visit.session->diag() == "WebRTC 已断开: failed"; }, 10s)) << visit.session->diag();
  EXPECT_EQ(records.count("video stopped, the session ends: the X server went away"), 1);
  EXPECT_EQ(records.count("WebRTC viewer left session"), 0) << "the viewer did not leave";
  EXPECT_EQ(visit.end_reason(), live::webrtc::SessionStatus::EndReason::video_stopped);
  EXPECT_EQ(visit.ended()->detail, "the X server went away");
  visit.session->close();
}

// A viewer that offers the playout-delay extension is asked, on every
// packet, to show each picture as soon as it is decoded (a browser would
// otherwise hold a still screen's sparse frames for its smoothing).
TEST_F(ViewerSession, EveryPacketAsksForNoPlayoutDelay) {
  Visit visit;
  const std::string caps =
      h264_caps(102, "42e01f", "1", true) + ",extmap-5=(string)http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  visit.viewer = std::make_unique<ViewerPeer>(stun_->port(), caps);
  visit.viewer->watch_playout_delay(5);
  ASSERT_EQ(connect(visit, caps, 5), "");
  EXPECT_THAT(visit.answer_sdp, testing::HasSubstr("a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"));
  EXPECT_GT(visit.viewer->video_packets(), 0);
  EXPECT_EQ(visit.viewer->no_playout_delay_packets(), visit.viewer->video_packets());
  visit.session->close();
}

// A packet lost on the way is sent again (RTX, on the viewer's NACK) within
// the session's first seconds, and the picture goes on; the answer carries
// what makes that work: plain NACK feedback and an rtx payload for the
// video, tied to it by apt.
TEST_F(ViewerSession, ALostPacketIsResentWhenTheViewerAsks) {
  Visit visit;
  const std::string caps = h264_caps(102, "42e01f", "1", true) + ",rtcp-fb-nack=(boolean)true";
  ASSERT_EQ(connect(visit, caps, 3), "") << visit.answer_sdp;
  EXPECT_THAT(visit.answer_sdp, testing::HasSubstr("a=rtcp-fb:102 nack\r\n"));
  const std::regex rtx("a=fmtp:(\\d+) apt=102\r\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(visit.answer_sdp, match, rtx)) << visit.answer_sdp;
  EXPECT_THAT(visit.answer_sdp, testing::HasSubstr("a=rtpmap:" + match[1].str() + " rtx/90000"));
  ASSERT_TRUE(visit.viewer->lose_next_video_packet(102));
  EXPECT_TRUE(wait_until([&] { return visit.viewer->lost_packet_resent(); }, 5s)) << "no retransmission";
  const int decoded = visit.viewer->decoded();
  EXPECT_TRUE(wait_until([&] { return visit.viewer->decoded() > decoded + 10; }, 5s));
  visit.session->close();
}

// webrtcbin announces a viewer's channel from its own task thread, which a
// busy machine can hold up; a channel's messages must not wait for that
// announcement (the first messages of one channel would come after later
// ones of another). Here the announcement of a channel the viewer opens
// once connected is held until its first message has arrived (10 s at most).
TEST_F(ViewerSession, AChannelsMessagesDoNotWaitForWebrtcbinToAnnounceIt) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool release = false;
    int held = 0;
  };
  static Gate gate;
  Visit visit;
  ASSERT_EQ(connect(visit, BROWSER_CAPS), "");
  ASSERT_TRUE(wait_until([&] { return visit.viewer->channel_open(); }, 5s));
  GstElement* probe = gst_element_factory_make("webrtcbin", nullptr);
  ASSERT_NE(probe, nullptr);
  const guint signal = g_signal_lookup("on-data-channel", G_OBJECT_TYPE(probe));
  gst_object_unref(probe);
  // The viewer makes its channels itself, so only the detector's webrtcbin
  // emits this signal.
  const gulong hook = g_signal_add_emission_hook(
      signal, 0,
      +[](GSignalInvocationHint*, guint, const GValue*, gpointer) -> gboolean {
        std::unique_lock lock(gate.mutex);
        ++gate.held;
        gate.opened.wait_for(lock, 10s, [] { return gate.release; });
        return TRUE;
      },
      nullptr, nullptr);
  const bool sent = visit.viewer->send_on_new_channel("later", R"({"events":[{"seq":1}]})");
  const bool arrived = sent && wait_until([&] { return visit.input_events().size() == 1; }, 5s);
  int held = 0;
  {
    std::lock_guard lock(gate.mutex);
    held = gate.held;
    gate.release = true;
  }
  gate.opened.notify_all();
  g_signal_remove_emission_hook(signal, hook);
  ASSERT_TRUE(sent);
  EXPECT_EQ(held, 1) << "webrtcbin announced the channel while its message waited";
  EXPECT_TRUE(arrived);
  // Once webrtcbin catches up, both channels carry on.
  visit.viewer->send_text(R"({"events":[{"seq":2}]})");
  ASSERT_TRUE(wait_until([&] { return visit.input_events().size() == 2; }, 5s));
  EXPECT_EQ(visit.input_events().back().value("seq", -1), 2);
  visit.session->close();
}

// Only whole messages reach the input callback: a text message with a NUL
// byte, and messages over the bound (larger ones arrive in pieces, the last
// of which parses on its own), are dropped; the channel carries on, and a
// message exactly at the bound arrives whole and counts.
TEST_F(ViewerSession, OnlyWholeMessagesReachTheInputCallback) {
  test_support::LogRecords records(live::WEBRTC_CHANNEL);
  Visit visit;
  // The viewer ignores our bound, as a hostile one would.
  ASSERT_EQ(connect(visit, BROWSER_CAPS, 1, 4 * 1024 * 1024), "");
  EXPECT_THAT(visit.answer_sdp, testing::HasSubstr("a=max-message-size:" +
                                                   std::to_string(live::webrtc::MAX_INPUT_MESSAGE_BYTES) + "\r\n"));
  ASSERT_TRUE(wait_until([&] { return visit.viewer->channel_open(); }, 5s));
  ViewerPeer& viewer = *visit.viewer;
  auto padded = [](std::size_t size, int seq) {
    // The padding sits inside a string, so no piece of the message parses
    // on its own. (The stack also hands a message up in pieces smaller than
    // SCTP_PIECE_SIZE when its receive buffer fills, as on a loaded
    // machine; such pieces cannot be told from messages, and a piece that
    // is valid JSON by itself would be acted on. Only a viewer that ignores
    // the advertised bound sends a message that large, and what it gets
    // acted on is text it could have sent as a message of its own.)
    const std::string head = R"({"events":[{"seq":)" + std::to_string(seq) + R"(}],"pad":")";
    return head + std::string(size - head.size() - 2, ' ') + "\"}";
  };
  viewer.send_text(R"({"events":[{"seq":1}]})");
  ASSERT_TRUE(wait_until([&] { return visit.input_events().size() == 1; }, 5s));
  // One refused message at a time, each followed by small probes until one
  // gets through: a probe right after an over-bound message may be taken
  // for its last piece (see WholeMessages), and the viewer's own SCTP
  // splits a large message that meets a full send buffer.
  int probe = 100;
  auto settle = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const int seq = probe++;
      viewer.send_text(R"({"events":[{"seq":)" + std::to_string(seq) + "}]}");
      if (wait_until([&] {
            const auto events = visit.input_events();
            return !events.empty() && events.back().value("seq", -1) == seq;
          }, 300ms)) {
        return true;
      }
    }
    return false;
  };
  viewer.send_raw(std::string(R"({"events":[{"seq":2}]})") + std::string(1, '\0') + "junk", false);
  ASSERT_TRUE(settle());
  for (std::size_t size : {live::webrtc::MAX_INPUT_MESSAGE_BYTES + 1, std::size_t{100 * 1024}, std::size_t{300 * 1024}}) {
    for (bool binary : {false, true}) {
      viewer.send_raw(padded(size, 3), binary);
      ASSERT_TRUE(settle()) << size;
    }
  }
  viewer.send_text(R"({"events":[{"seq":4}]})");
  viewer.send_raw(padded(live::webrtc::MAX_INPUT_MESSAGE_BYTES, 5), false);
  viewer.send_raw(padded(live::webrtc::MAX_INPUT_MESSAGE_BYTES, 6), true);
  viewer.send_text(R"({"events":[{"seq":7}]})");
  ASSERT_TRUE(wait_until([&] { return !visit.input_events().empty() && visit.input_events().back().value("seq", -1) == 7; },
                       10s));
  std::vector<int> seqs;
  for (const auto& e : visit.input_events()) {
    if (e.value("seq", -1) < 100) seqs.push_back(e.value("seq", -1));
  }
  EXPECT_THAT(seqs, testing::ElementsAre(1, 4, 5, 6, 7));
  // One debug record for the NUL message and one at least for each of the six too large.
  EXPECT_GE(records.count("WebRTC input parse failed"), 7);
  visit.session->close();
}

// A viewer that goes is on the log with the session's name and how it went,
// and `diag` keeps the state that ended the run ("failed" for a viewer that
// fell silent), not the "closed" of the run's own close afterwards.
// Closed while a viewer watches: the run ends quietly as closed here, and
// the destructor that joins its thread does not wait for more than the close.
TEST_F(ViewerSession, CloseWhileConnectedEndsTheRunQuietly) {
  test_support::LogRecords records(live::WEBRTC_CHANNEL);
  Visit visit;
  ASSERT_EQ(connect(visit, BROWSER_CAPS, 3), "");
  visit.session->close();
  EXPECT_TRUE(wait_until([&] { return !visit.session->running(); }, 3s)) << visit.session->diag();
  EXPECT_EQ(visit.end_reason(), live::webrtc::SessionStatus::EndReason::closed_here);
  const auto began = std::chrono::steady_clock::now();
  visit.session.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  for (const auto& [level, text] : records.records()) EXPECT_LT(level, spdlog::level::warn) << text;
}

TEST_F(ViewerSession, SilentViewerEndsTheRunAsFailedAndIsRecorded) {
  test_support::LogRecords records(live::WEBRTC_CHANNEL);
  Visit visit;
  ASSERT_EQ(connect(visit, BROWSER_CAPS, 1, 0, {1000ms, 2000ms}), "");
  ASSERT_TRUE(visit.viewer->mute_rtcp());
  const std::string left = "WebRTC viewer left session " + visit.session->id;
  ASSERT_TRUE(wait_until([&] { return records.count(left) == 1; }, 10s)) << visit.session->diag();
  EXPECT_TRUE(wait_until([&] { return !visit.session->running(); }, 5s));
  EXPECT_FALSE(visit.session->connected());
  EXPECT_EQ(visit.session->diag(), "WebRTC 已断开: failed");
  EXPECT_EQ(visit.end_reason(), live::webrtc::SessionStatus::EndReason::viewer_silent);
  for (const auto& [level, text] : records.records()) {
    if (text.find(left) == 0) {
      EXPECT_EQ(level, spdlog::level::info);
      EXPECT_THAT(text, testing::HasSubstr("nothing heard from it for 2 s"));
    }
  }
}

// Silent network outages between the viewer and the session, with the
// silence bounds shortened to 1 s (disconnected) and 8 s (failed): one
// shorter than the failure bound is ridden out without a new offer (the
// session says "disconnected", then connected again, and pictures flow
// again); a longer one ends the run as a silent viewer, within the bound,
// and the next viewer is served as usual.
TEST_F(ViewerSession, SilentOutagesAreRiddenOutOrEndTheRunWithinTheBound) {
  const live::webrtc::SilenceLimits limits{1000ms, 8000ms};
  {
    test_support::LogRecords records(live::WEBRTC_CHANNEL);
    Visit visit;
    ASSERT_EQ(connect(visit, BROWSER_CAPS, 1, 0, limits), "");
    visit.viewer->set_network_cut(true);
    ASSERT_TRUE(wait_until([&] { return visit.session->diag() == "WebRTC 已断开: disconnected"; }, 10s))
        << visit.session->diag();
    EXPECT_FALSE(visit.session->connected());
    // The network returns as soon as the session has called the viewer
    // disconnected: the outage is longer than that bound and far shorter
    // than the failed one (and than the viewer's own RTP source timeout,
    // after which it would stop reporting until media came again).
    const std::size_t before = visit.viewer->pictures().size();
    visit.viewer->set_network_cut(false);
    ASSERT_TRUE(wait_until([&] { return visit.session->connected(); }, 10s)) << visit.session->diag();
    EXPECT_TRUE(wait_until([&] { return visit.viewer->pictures().size() > before + 3; }, 10s))
        << "no pictures after the network came back";
    EXPECT_TRUE(visit.session->running());
    EXPECT_EQ(records.count("WebRTC viewer left session"), 0);
    visit.session->close();
  }
  {
    test_support::LogRecords records(live::WEBRTC_CHANNEL);
    Visit visit;
    ASSERT_EQ(connect(visit, BROWSER_CAPS, 1, 0, limits), "");
    visit.viewer->set_network_cut(true);  // and it never comes back
    EXPECT_EQ(visit.end_reason(std::chrono::seconds(15)), live::webrtc::SessionStatus::EndReason::viewer_silent);
    EXPECT_EQ(visit.session->diag(), "WebRTC 已断开: failed");
    EXPECT_EQ(records.count("WebRTC viewer left session " + visit.session->id), 1);
  }
  Visit next;
  EXPECT_EQ(connect(next, BROWSER_CAPS, 2), "") << "the next viewer after an outage";
  next.session->close();
}

TEST_F(ViewerSession, ViewerThatGoesAwayIsRecorded) {
  test_support::LogRecords records(live::WEBRTC_CHANNEL);
  Visit visit;
  ASSERT_EQ(connect(visit, BROWSER_CAPS, 1, 0, {1000ms, 2000ms}), "");
  ASSERT_TRUE(wait_until([&] { return visit.viewer->channel_open(); }, 5s));
  visit.viewer->vanish();
  const std::string left = "WebRTC viewer left session " + visit.session->id;
  ASSERT_TRUE(wait_until([&] { return records.count(left) == 1; }, 10s)) << visit.session->diag();
  EXPECT_TRUE(wait_until([&] { return !visit.session->running(); }, 5s));
  std::string how;
  for (const auto& [level, text] : records.records()) {
    if (text.find(left) == 0) how = text;
  }
  std::printf("%s; diag %s\n", how.c_str(), visit.session->diag().c_str());
  EXPECT_THAT(how, testing::HasSubstr("(viewer session "));
  EXPECT_THAT(visit.session->diag(), testing::StartsWith("WebRTC 已断开: "));
  // The end notice's reason says what the record says: a viewer stopped
  // this way may or may not get its goodbye out.
  using Reason = live::webrtc::SessionStatus::EndReason;
  const Reason expected = how.find("nothing heard from it") != std::string::npos ? Reason::viewer_silent
                          : how.find("its connection") != std::string::npos   ? Reason::connection_lost
                                                                              : Reason::viewer_left;
  EXPECT_EQ(visit.end_reason(), expected) << how;
  // Closed by the business module instead: nobody left, nothing recorded.
  Visit closed;
  ASSERT_EQ(connect(closed, BROWSER_CAPS), "");
  closed.session->close();
  EXPECT_TRUE(wait_until([&] { return !closed.session->running(); }, 5s));
  EXPECT_EQ(closed.session->diag(), "WebRTC 已断开: closed");
  EXPECT_EQ(records.count("WebRTC viewer left session " + closed.session->id), 0);
  EXPECT_EQ(closed.end_reason(), live::webrtc::SessionStatus::EndReason::closed_here);
}

// A screen that shows which grab it is, as two grey levels: the left half
// says grab % 7, the right half (grab / 7) % 7. It notes, for each grab,
// when it was taken and whether the session said "connected" then.
class NumberedScreen : public live::platform::ScreenCapture {
 public:
  explicit NumberedScreen(std::function<bool()> connected) : connected_(std::move(connected)) {}
  static int grey(int digit) { return 24 + 36 * digit; }  // 24 .. 240
  // The digit a decoded luma sample shows (BT.601 limited range).
  static int digit(int luma) { return static_cast<int>(std::lround(((luma - 16) * 255.0 / 219 - 24) / 36)); }

  std::vector<live::platform::MonitorRect> monitors() override { return {{0, 0, 640, 360}}; }
  void grab(const live::platform::MonitorRect& area,
            const std::function<void(const live::platform::BgraView&)>& use) override {
    int index;
    {
      std::lock_guard lock(mutex_);
      index = static_cast<int>(connected_at_grab_.size());
      connected_at_grab_.push_back(connected_());
      grabbed_at_.push_back(std::chrono::steady_clock::now());
    }
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(area.width) * area.height * 4);
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < area.width; ++x) {
        const auto level = static_cast<std::uint8_t>(grey(x < area.width / 2 ? index % 7 : (index / 7) % 7));
        std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * area.width + x) * 4;
        p[0] = p[1] = p[2] = level;
        p[3] = 255;
      }
    }
    use({pixels.data(), area.width, area.height, area.width * 4});
  }
  void close() override {}
  std::vector<bool> connected_at_grab() const {
    std::lock_guard lock(mutex_);
    return connected_at_grab_;
  }
  std::chrono::steady_clock::time_point grabbed_at(int index) const {
    std::lock_guard lock(mutex_);
    return grabbed_at_.at(static_cast<std::size_t>(index));
  }

 private:
  std::function<bool()> connected_;
  mutable std::mutex mutex_;
  std::vector<bool> connected_at_grab_;
  std::vector<std::chrono::steady_clock::time_point> grabbed_at_;
};

// The viewer's first decoded picture was captured after the connection
// stood, not the frame made before the answer (which webrtcbin would hold
// and send first, a second or more old by then).
TEST_F(ViewerSession, FirstDecodedPictureIsCapturedAfterConnecting) {
  for (const std::string& caps : {BROWSER_CAPS, VP8_CAPS}) {
    Visit visit;
    auto screen = std::make_shared<NumberedScreen>([&visit] { return visit.session && visit.session->connected(); });
    visit.screen = [screen] { return screen; };
    visit.viewer = std::make_unique<ViewerPeer>(stun_->port(), caps);
    visit.viewer->sample_luma_at({{0.25, 0.5}, {0.75, 0.5}});
    ASSERT_EQ(connect(visit, caps, 1), "") << caps;
    // The frame made for the answer still names our stream in it.
    EXPECT_THAT(visit.answer_sdp, testing::ContainsRegex("a=ssrc:[0-9]+ ")) << visit.answer_sdp;
    ASSERT_TRUE(wait_until([&] { return !visit.viewer->decoded_luma().empty(); }, 10s)) << caps;
    const auto first = visit.viewer->decoded_luma().front();
    const int grab = NumberedScreen::digit(first.luma[0]) + 7 * NumberedScreen::digit(first.luma[1]);
    const auto connected_at_grab = screen->connected_at_grab();
    ASSERT_FALSE(connected_at_grab.empty());
    EXPECT_FALSE(connected_at_grab[0]) << "the frame for the answer is taken before connecting";
    ASSERT_GE(grab, 0);
    ASSERT_LT(grab, static_cast<int>(connected_at_grab.size())) << caps;
    // For the record only: the benchmarks, not this test, hold the figure.
    std::printf("%s: first decoded picture is grab %d of %zu, %.0f ms old when decoded\n",
                visit.viewer->codec().c_str(), grab, connected_at_grab.size(),
                std::chrono::duration<double, std::milli>(first.at - screen->grabbed_at(grab)).count());
    EXPECT_TRUE(connected_at_grab[static_cast<std::size_t>(grab)])
        << visit.viewer->codec() << ": the first decoded picture was grabbed before the connection stood";
    visit.session->close();
  }
}

// A still X screen (Xvfb): nothing is grabbed, only the last picture goes
// out again about once a second; a viewer's PLI gets a key frame from a
// fresh grab at once (the repeat would have reused the old picture); a
// change goes out in the very next picture.
TEST_F(ViewerSession, StillScreenSendsRepeatsAKeyFrameWhenAskedAndAChangeAtOnce) {
  test_support::XvfbScreen xvfb(1280, 720);
  xvfb.paint(0x202020, 0x202020);
  auto capture = std::make_shared<test_support::CountingCapture>();
  Visit visit;
  visit.screen = [capture] { return capture; };
  visit.viewer = std::make_unique<ViewerPeer>(stun_->port(), BROWSER_CAPS);
  visit.viewer->sample_luma_at({{0.25, 0.5}, {0.75, 0.5}});
  ASSERT_EQ(connect(visit, BROWSER_CAPS, 1), "");
  ASSERT_EQ(visit.viewer->codec(), "H264");
  ViewerPeer& viewer = *visit.viewer;
  auto keys = [&] {
    const auto pictures = viewer.pictures();
    return std::count_if(pictures.begin(), pictures.end(), [](const RtpPicture& p) { return p.key; });
  };
  auto next_picture = [&] {
    const std::size_t seen = viewer.decoded_luma().size();
    return wait_until([&] { return viewer.decoded_luma().size() > seen; }, 5s);
  };

  // The first key frame is followed by a second picture at once, not at the
  // next repeat: a viewer that waits for a second packet to trust a new
  // stream (RTP probation, as this one does) shows the first at once.
  ASSERT_TRUE(wait_until([&] { return viewer.pictures().size() >= 2; }, 5s));
  {
    const auto first = viewer.pictures();
    EXPECT_TRUE(first[0].key);
    // The bound is the behaviour: a repeat comes a second after its picture
    // (90000 on the media clock); half of that is a generous "at once".
    EXPECT_LT(first[1].timestamp - first[0].timestamp, 90000u / 2) << "the second picture waited for a repeat";
  }
  ASSERT_TRUE(next_picture());  // the stream is going; the screen has not moved since the first grabs
  // The fresh picture's top-off (a repeat at every slot) runs out first.
  std::this_thread::sleep_for(live::webrtc::ScreenVideoTrack::TOP_OFF + 300ms);
  const int grabs = capture->grabs();
  const std::size_t pictures = viewer.pictures().size();
  std::this_thread::sleep_for(3s);  // the time under test: three seconds of a still screen
  const std::size_t still = viewer.pictures().size() - pictures;
  std::printf("3 s of a still screen: %zu pictures, %d grabs\n", still, capture->grabs() - grabs);
  EXPECT_EQ(capture->grabs(), grabs) << "a still screen is not grabbed";
  EXPECT_GE(still, 2u) << "repeats keep the stream going";
  EXPECT_LE(still, 4u) << "one repeat a second, not 20 pictures";

  const auto keys_before = keys();
  ASSERT_TRUE(viewer.request_keyframe());
  ASSERT_TRUE(wait_until([&] { return keys() > keys_before; }, 5s)) << "no key frame after the viewer's PLI";
  // On a still screen only a request grabs: the PLI woke the track for a
  // fresh picture (the key frame itself may be the repeat that was already
  // on its way when the request came).
  EXPECT_TRUE(wait_until([&] { return capture->grabs() > grabs; }, 2s)) << "the PLI did not wake the track";

  // Right after a picture, none is due for a second: the next one is the change's.
  ASSERT_TRUE(next_picture());
  const std::size_t before_change = viewer.decoded_luma().size();
  xvfb.paint(0xE0E0E0, 0xE0E0E0);
  ASSERT_TRUE(wait_until([&] { return viewer.decoded_luma().size() > before_change; }, 5s));
  const auto after = viewer.decoded_luma()[before_change].luma;
  const int expected = 16 + 219 * 0xE0 / 255;
  EXPECT_NEAR(after[0], expected, 12) << "the next picture after a change shows it";
  EXPECT_NEAR(after[1], expected, 12);
  visit.session->close();
}

}  // namespace

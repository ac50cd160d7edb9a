// The ICE list, the input messages and the codec preference.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "webrtc/codecs.h"
#include "webrtc/ice_servers.h"
#include "webrtc/input_messages.h"
#include "webrtc/peer_connection.h"
#include "webrtc/rate_control.h"
#include "webrtc/webrtc_session.h"

using live::Json;
using namespace live::webrtc;
using testing::ElementsAre;

namespace {

std::string show(const std::vector<RTCIceServer>& servers) {
  Json out = Json::array();
  for (const auto& s : servers) {
    Json item = {{"urls", s.urls}};
    if (s.username) item["username"] = *s.username;
    if (s.credential) item["credential"] = *s.credential;
    out.push_back(item);
  }
  return out.dump();
}

const char* DEFAULT_LIST =
    R"([{"urls":["stun:stun.miwifi.com:3478","stun:stun.chat.bilibili.com:3478","stun:stun.l.google.com:19302",)"
    R"("stun:stun1.l.google.com:19302","stun:stun.cloudflare.com:3478"]}])";

TEST(IceServers, TableOfCases) {
  struct Row {
    const char* items;
    std::string servers;
  };
  const Row rows[] = {
      {"null", DEFAULT_LIST},
      {"[]", DEFAULT_LIST},
      {R"("stun:x:1")", DEFAULT_LIST},  // not a list: nothing usable
      {R"(["stun:127.0.0.1:3478"])", R"([{"urls":["stun:127.0.0.1:3478"]}])"},
      {R"([{"urls":"","url":"stun:a:1"}])", R"([{"urls":"stun:a:1"}])"},
      {R"([{"urls":["stun:a:1"],"url":"stun:b:2"}])", R"([{"urls":["stun:a:1"]}])"},
      {R"([{"urls":"turn:127.0.0.1:3478","username":"u","credential":"p"}])",
       R"([{"urls":"turn:127.0.0.1:3478","username":"u","credential":"p"}])"},
      {R"([{"urls":"turn:h:1","username":"","credential":12345}])", R"([{"urls":"turn:h:1","credential":"12345"}])"},
      {"[1, true, null, [2]]", DEFAULT_LIST},
      {R"([{"username":"u"}])", DEFAULT_LIST},
      {R"([""])", R"([{"urls":[""]}])"},
      {R"(["stun:a:1", {"urls":"stun:b:2"}, 7, {"url":["stun:c:3"]}])",
       R"([{"urls":["stun:a:1"]},{"urls":"stun:b:2"},{"urls":["stun:c:3"]}])"},
  };
  for (const auto& r : rows) EXPECT_EQ(show(_build_ice_servers(Json::parse(r.items))), r.servers) << r.items;
  EXPECT_EQ(DEFAULT_ICE_SERVERS.dump(), DEFAULT_LIST);
}

TEST(IceServers, MappingToWebrtcbin) {
  auto ice = webrtcbin_ice(_build_ice_servers(Json::parse(
      R"(["stun:127.0.0.1:3478", "stun:127.0.0.2:1",
          {"urls":["turn:127.0.0.1:3478?transport=udp","turns:127.0.0.1:5349"],"username":"1700000000:anchor","credential":"p@ss/w"},
          {"urls":"turn:127.0.0.1:9"}])")));
  EXPECT_EQ(ice.stun_server, "stun://127.0.0.1:3478");
  EXPECT_THAT(ice.turn_servers, ElementsAre("turn://1700000000%3Aanchor:p%40ss%2Fw@127.0.0.1:3478?transport=udp",
                                            "turns://1700000000%3Aanchor:p%40ss%2Fw@127.0.0.1:5349"));
}

TEST(InputMessages, RulesTable) {
  struct Row {
    std::string payload;
    bool binary;
    std::size_t handed;
  };
  std::string many = R"({"events":[)";
  for (int i = 0; i < 250; ++i) many += (i ? "," : "") + std::to_string(i);
  many += "]}";
  const Row rows[] = {
      {R"({"events":[{"type":"key","key":"a"},{"type":"move","x":1}]})", false, 2},
      {R"({"events":[{"type":"key","key":"主"}]})", true, 1},
      {"{\"events\":[\"\xff\"]}", true, 0},  // invalid UTF-8 bytes
      {"{\"events\":[1,2", false, 0},        // invalid JSON
      {many, false, 200},
      {R"({"events":{"a":1}})", false, 0},
      {R"([{"events":[1]}])", false, 0},
      {R"("text")", false, 0},
      {"{\"events\":[\"" + std::string(70 * 1024, 'x') + "\"]}", false, 0},  // too large
      // 60 KB, under the size bound, nested 30 000 levels: refused before
      // it is a value (copying it would overflow the stack).
      {R"({"events":[)" + std::string(30000, '[') + std::string(30000, ']') + "]}", false, 0},
      // The parser would stop at a NUL and take what comes before it for the
      // whole message, in binary messages as in text ones.
      {std::string("{\"events\":[1]}\0[2]", 18), false, 0},
      {std::string("{\"events\":[1]}\0[2]", 18), true, 0},
  };
  for (const auto& r : rows) {
    std::vector<Json> seen;
    on_input_message(r.payload, r.binary, [&](const Json& e) { seen.push_back(e); });
    EXPECT_EQ(seen.size(), r.handed) << r.payload.substr(0, 40);
  }
  std::vector<Json> seen;
  on_input_message(many, false, [&](const Json& e) { seen.push_back(e); });
  EXPECT_EQ(seen.front(), Json(0));
  EXPECT_EQ(seen.back(), Json(199));
}

TEST(InputMessages, FailingCallbackDropsTheRestOfThatMessageOnly) {
  std::vector<int> seen;
  auto callback = [&](const Json& e) {
    if (e.get<int>() == 3) throw std::runtime_error("cannot press");
    seen.push_back(e.get<int>());
  };
  on_input_message(R"({"events":[1,2,3,4,5]})", false, callback);
  on_input_message(R"({"events":[6]})", false, callback);
  EXPECT_THAT(seen, ElementsAre(1, 2, 6));
  EXPECT_NO_THROW(on_input_message(R"({"events":[1]})", false, nullptr));
}

// What SCTP hands up, buffer by buffer, becomes whole messages or nothing.
TEST(WholeMessagesRule, PiecesBoundsAndNulTable) {
  struct Step {
    std::uint32_t ppid;
    std::size_t size;
    bool nul;
    bool deliver;
  };
  const std::size_t piece = SCTP_PIECE_SIZE;
  const Step steps[] = {
      {PPID_STRING, 22, false, true},
      {PPID_BINARY, 22, false, true},
      {PPID_STRING, 27, true, false},                       // a NUL in a text message
      {PPID_BINARY, 27, true, true},                        // bytes may hold one (UTF-8 and JSON decide)
      {PPID_STRING, MAX_INPUT_MESSAGE_BYTES, false, true},  // at the bound: whole, taken
      {PPID_CONTROL, 17, false, false},                     // the channel's own protocol
      {PPID_STRING, piece + 768, false, false},             // a first piece...
      {PPID_STRING, piece + 1000, false, false},            // ...a middle one...
      {PPID_STRING, 36096, false, false},                   // ...and the last, which would parse alone
      {PPID_STRING, 22, false, true},                       // the next message is whole again
      {PPID_STRING_PARTIAL, 1000, false, false},            // the old way of sending pieces
      {PPID_STRING, 200, false, false},                     // its last piece
      {PPID_STRING_EMPTY, 0, false, true},
      {PPID_BINARY_EMPTY, 0, false, true},
      {99, 10, false, false},                               // not a data-channel identifier
      {PPID_BINARY, 22, false, true},
  };
  WholeMessages stream;
  int i = 0;
  for (const auto& step : steps) {
    const auto verdict = stream.take(step.ppid, step.size, step.nul);
    EXPECT_EQ(verdict.deliver, step.deliver) << "step " << i;
    if (verdict.deliver) {
      EXPECT_EQ(verdict.binary, step.ppid == PPID_BINARY || step.ppid == PPID_BINARY_EMPTY) << "step " << i;
    } else {
      EXPECT_STRNE(verdict.why, "") << "step " << i;
    }
    ++i;
  }
  EXPECT_LT(MAX_INPUT_MESSAGE_BYTES, SCTP_PIECE_SIZE);
}

TEST(InputMessages, TextWithANulIsNotActedOnUpToTheNul) {
  std::vector<Json> seen;
  const std::string message = std::string(R"({"events":[1,2]})") + std::string(1, '\0') + "junk";
  on_input_message(message, false, [&](const Json& e) { seen.push_back(e); });
  EXPECT_TRUE(seen.empty());
  on_input_message(R"({"events":[3]})", false, [&](const Json& e) { seen.push_back(e); });
  EXPECT_THAT(seen, ElementsAre(Json(3)));
}

// A link with a rate cap and a queue in front of it, fed by an encoder that
// sends what the rate control asks for (or less, when the screen gives
// less), reporting what transport-wide feedback would: windows of 300 ms,
// one every 100 ms.
struct ModelLink {
  ModelLink(double cap, double random_loss, double content) : cap_bps(cap), loss(random_loss), content_bps(content) {}
  double cap_bps;      // 0: no cap
  double loss;         // random loss, each packet
  double content_bps;  // what the screen gives the encoder at most
  double queue_bits = 0;
  struct Step {
    double sent, received, queue_delay_ms;
    int packets, lost;
  };
  std::deque<Step> steps;
  std::mt19937 random{7};

  // Runs `seconds` against the controller; gives the mean queue delay (ms)
  // and the largest target over the last `tail` seconds.
  std::pair<double, std::int64_t> run(live::webrtc::RateController& control, double seconds, double tail,
                                      live::webrtc::RateController::Clock::time_point& now) {
    constexpr double DT = 0.1;
    double delay_sum = 0;
    int delay_steps = 0;
    std::int64_t top = 0;
    for (double t = 0; t < seconds; t += DT) {
      now += std::chrono::milliseconds(100);
      const double sent = std::min(static_cast<double>(control.target()), content_bps) * DT;
      const int packets = std::max(1, static_cast<int>(sent / (1200 * 8)));
      int lost = 0;
      std::bernoulli_distribution drop(loss);
      for (int i = 0; i < packets; ++i) lost += drop(random) ? 1 : 0;
      const double delay_before = cap_bps > 0 ? queue_bits / cap_bps * 1000 : 0;
      double received = sent * (packets - lost) / packets;
      if (cap_bps > 0) {
        queue_bits += received;
        received = std::min(queue_bits, cap_bps * DT);
        queue_bits -= received;
      }
      const double delay_after = cap_bps > 0 ? queue_bits / cap_bps * 1000 : 0;
      steps.push_back({sent, received, delay_after, packets, lost});
      if (steps.size() > 3) steps.pop_front();
      live::webrtc::TransportWindow window;
      double s = 0, r = 0;
      for (const auto& step : steps) {
        s += step.sent;
        r += step.received;
        window.packets_sent += step.packets;
        window.packets_received += step.packets - step.lost;
      }
      window.sent_bps = static_cast<std::int64_t>(s / (DT * steps.size()));
      window.received_bps = static_cast<std::int64_t>(r / (DT * steps.size()));
      window.loss = 1.0 - static_cast<double>(window.packets_received) / window.packets_sent;
      window.delta_of_delta_ns = static_cast<std::int64_t>((delay_after - delay_before) * 1e6 / packets);
      control.on_transport_window(window, now);
      if (t >= seconds - tail) {
        delay_sum += delay_after;
        ++delay_steps;
        top = std::max(top, control.target());
      }
    }
    return {delay_steps ? delay_sum / delay_steps : 0.0, top};
  }
};

// Behind a 2 Mbit/s cap the rate settles under the cap within seconds and
// the queue stays short (no creeping delay); on a clean link it climbs to
// the ceiling; 2 % random loss does not drag it down; a still screen does
// not walk it up.
TEST(RateControl, HoldsACappedLinkAndUsesAFreeOne) {
  using live::webrtc::RateController;
  struct Row {
    const char* name;
    double cap_bps, loss, content_bps;
    std::int64_t least_top, most_top;  // the highest target over the last 60 s
    double most_delay_ms;              // the mean queue delay over the last 60 s
  };
  const Row rows[] = {
      // Finding the cap means going a little over it now and then.
      {"2 Mbit/s cap", 2e6, 0, 1e12, 1'600'000, 2'200'000, 50},
      {"1 Mbit/s cap", 1e6, 0, 1e12, 800'000, 1'100'000, 50},
      {"no cap", 0, 0, 1e12, live::webrtc::MAX_BITRATE, live::webrtc::MAX_BITRATE, 0},
      {"no cap, 2 % loss", 0, 0.02, 1e12, 3'000'000, live::webrtc::MAX_BITRATE, 0},
      {"still screen", 0, 0, 100'000, 0, live::webrtc::START_BITRATE, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RateController control;
    ModelLink link{row.cap_bps, row.loss, row.content_bps};
    auto now = RateController::Clock::time_point{} + std::chrono::hours(1);
    link.run(control, 5, 0, now);
    if (row.cap_bps > 0) {
      EXPECT_LE(control.target(), row.cap_bps) << "over the cap 5 s in";
    }
    const auto [delay_ms, top] = link.run(control, 180, 60, now);
    EXPECT_GE(top, row.least_top);
    EXPECT_LE(top, row.most_top);
    EXPECT_LE(delay_ms, row.most_delay_ms);
  }
}

// A link with a rate cap and a first-in first-out queue, packet by packet:
// the encoder sends its target as 20 frames a second, each frame's packets
// leaving together; every 100 ms the viewer reports each packet's arrival
// (on a clock of its own, offset from ours) as packet feedback does.
struct PacketLink {
  PacketLink(double cap, double content) : cap_bps(cap), content_bps(content) {}
  double cap_bps;
  double content_bps;  // what the screen gives the encoder at most
  std::int64_t one_way_ns = 20'000'000;
  std::int64_t clock_offset_ns = 123'456'789'000;
  std::int64_t link_free_ns = 0;  // when the link has sent everything queued
  std::vector<live::webrtc::TransportPacket> unreported;
  std::vector<double> queue_ms;  // each packet's wait, over the measured tail

  // Sends one frame of `bits` at `at_ns`; gives its last packet's wait.
  void send_frame(double bits, std::int64_t at_ns, bool measured) {
    const int packets = std::max(1, static_cast<int>(bits / (1200 * 8)));
    for (int i = 0; i < packets; ++i) {
      const double size = bits / packets / 8;
      const auto transmit = static_cast<std::int64_t>(size * 8 / cap_bps * 1e9);
      const std::int64_t start = std::max(at_ns, link_free_ns);
      link_free_ns = start + transmit;
      const std::int64_t arrival = link_free_ns + one_way_ns;
      if (measured) queue_ms.push_back(static_cast<double>(start - at_ns) / 1e6);
      unreported.push_back({at_ns, arrival + clock_offset_ns, false, static_cast<int>(size)});
    }
  }
  // Runs `seconds`; the packets' waits are kept over the last `tail` seconds.
  void run(live::webrtc::RateController& control, double seconds, double tail, std::int64_t& now_ns,
           live::webrtc::RateController::Clock::time_point& now, double extra_frame_bits = 0) {
    const auto end_ns = now_ns + static_cast<std::int64_t>(seconds * 1e9);
    const auto tail_from = end_ns - static_cast<std::int64_t>(tail * 1e9);
    std::int64_t next_frame = now_ns;
    for (; now_ns < end_ns; now_ns += 10'000'000, now += std::chrono::milliseconds(10)) {
      if (now_ns >= next_frame) {
        const double bits = std::min(static_cast<double>(control.target()), content_bps) / 20 + extra_frame_bits;
        extra_frame_bits = 0;
        send_frame(bits, now_ns, now_ns >= tail_from);
        next_frame += 50'000'000;
      }
      if (now_ns % 100'000'000 != 0) continue;
      // The report holds what has arrived by now, and comes one way later.
      std::vector<live::webrtc::TransportPacket> report;
      std::erase_if(unreported, [&](const live::webrtc::TransportPacket& p) {
        if (p.received_ns - clock_offset_ns > now_ns - one_way_ns) return false;
        report.push_back(p);
        return true;
      });
      if (!report.empty()) control.on_transport_packets(report, now);
    }
  }
  double percentile(double share) const {
    if (queue_ms.empty()) return 0;
    std::vector<double> sorted = queue_ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1))];
  }
};

// With packet feedback the queue is measured: behind a 1 or 2 Mbit/s cap
// the rate settles close under the cap and packets wait little more than
// their own frame's burst; an uncapped link is used up to the ceiling; one
// big frame on a quiet link does not cut the rate.
TEST(RateControl, PacketFeedbackKeepsTheQueueShort) {
  using live::webrtc::RateController;
  struct Row {
    const char* name;
    double cap_bps, content_bps;
    std::int64_t least_target, most_target;  // the target at the end
    double most_p95_ms;                      // packets' waits over the last 60 s
  };
  const Row rows[] = {
      {"1 Mbit/s cap", 1e6, 1e12, 700'000, 1'000'000, 100},
      {"2 Mbit/s cap", 2e6, 1e12, 1'400'000, 2'000'000, 100},
      {"no cap to speak of", 1e9, 1e12, live::webrtc::MAX_BITRATE, live::webrtc::MAX_BITRATE, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RateController control;
    PacketLink link{row.cap_bps, row.content_bps};
    std::int64_t now_ns = 1'000'000'000'000;
    auto now = RateController::Clock::time_point{} + std::chrono::hours(1);
    link.run(control, 120, 60, now_ns, now);
    EXPECT_GE(control.target(), row.least_target);
    EXPECT_LE(control.target(), row.most_target);
    EXPECT_LE(link.percentile(0.95), row.most_p95_ms);
    EXPECT_GE(control.standing_queue_ms(), 0);
  }
  // A quiet stream (a still screen) whose one changed frame is big: its
  // burst queues, drains, and is not taken for a link that is too slow.
  RateController control;
  PacketLink link{1e6, 50'000};
  std::int64_t now_ns = 1'000'000'000'000;
  auto now = RateController::Clock::time_point{} + std::chrono::hours(1);
  link.run(control, 10, 0, now_ns, now);
  const std::int64_t before = control.target();
  link.run(control, 3, 0, now_ns, now, 150'000);
  EXPECT_GE(control.target(), before);
}

// One window that reads as heavy loss (its feedback packet was lost) does
// not cut the rate; loss that lasts does.
TEST(RateControl, OnlyLastingHeavyLossCutsTheRate) {
  using live::webrtc::RateController;
  using live::webrtc::TransportWindow;
  RateController control;
  auto now = RateController::Clock::time_point{} + std::chrono::hours(1);
  const TransportWindow clean{1'000'000, 1'000'000, 30, 30, 0.0, 0};
  const TransportWindow lossy{1'000'000, 400'000, 30, 12, 0.6, 0};
  for (int i = 0; i < 10; ++i) control.on_transport_window(clean, now += std::chrono::milliseconds(100));
  const std::int64_t before = control.target();
  EXPECT_EQ(control.on_transport_window({1'000'000, 1'000'000, 30, 12, 0.6, 0}, now += std::chrono::milliseconds(100)),
            "");
  // A window nobody acknowledged says nothing.
  EXPECT_EQ(control.on_transport_window({1'000'000, 0, 30, 0, 1.0, 0}, now += std::chrono::milliseconds(100)), "");
  EXPECT_GE(control.target(), before);
  std::string why;
  for (int i = 0; i < 6 && why.find("loss") == std::string::npos; ++i) {
    why = control.on_transport_window(lossy, now += std::chrono::milliseconds(100));
  }
  EXPECT_LT(control.target(), before) << why;
}

// Random loss is not a queue: packets the viewer reports lost are not
// counted as packets still on their way, so a lossy link keeps its rate.
TEST(RateControl, LostPacketsAreNotTakenForAQueue) {
  using live::webrtc::RateController;
  RateController control;
  auto now = RateController::Clock::time_point{} + std::chrono::hours(1);
  // 6 % lost, and a little less arriving than the rest (window edges).
  const live::webrtc::TransportWindow lossy{1'000'000, 890'000, 40, 38, 0.06, 0};
  const std::int64_t start = control.target();
  for (int i = 0; i < 50; ++i) {
    const std::string why = control.on_transport_window(lossy, now += std::chrono::milliseconds(100));
    EXPECT_EQ(why.find("delay"), std::string::npos) << why;
  }
  EXPECT_EQ(control.target(), start) << "between light and heavy loss the rate holds";
}

// Without transport feedback the receiver reports steer: one lost packet
// among a few is not a third of the stream; loss over enough packets cuts,
// a clean run climbs, and both stay within the bounds.
TEST(RateControl, ReceiverReportsCountEnoughPacketsBeforeTheyJudge) {
  using live::webrtc::RateController;
  RateController control;
  auto now = RateController::Clock::time_point{} + std::chrono::hours(1);
  const auto tick = std::chrono::milliseconds(250);
  EXPECT_EQ(control.on_receiver_report(0, 0, now), "");
  // A quiet stream: 3 packets a look, one report saying 1 of 3 was lost.
  std::int64_t sent = 0;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(control.on_receiver_report(sent += 3, 0.33, now += tick), "");
  for (int i = 0; i < 20; ++i) control.on_receiver_report(sent += 3, 0.0, now += tick);
  EXPECT_GE(control.target(), live::webrtc::START_BITRATE);
  for (int i = 0; i < 400; ++i) control.on_receiver_report(sent += 50, 0.3, now += tick);
  EXPECT_EQ(control.target(), live::webrtc::MIN_BITRATE);
  for (int i = 0; i < 400; ++i) control.on_receiver_report(sent += 50, 0.005, now += tick);
  EXPECT_EQ(control.target(), live::webrtc::MAX_BITRATE);
  // While transport feedback comes, receiver reports do not move the rate.
  for (int i = 0; i < 20; ++i) {
    control.on_transport_window({4'000'000, 4'000'000, 30, 30, 0.0, 0}, now += tick);
    EXPECT_EQ(control.on_receiver_report(sent += 50, 0.5, now), "");
  }
}

// Each phase of a session: its text for people (what `diag` shows), and
// whether the run is over for good (its place goes back to other viewers).
TEST(SessionStatus, TextsAndWhichPhasesEndTheRun) {
  using Phase = live::webrtc::SessionStatus::Phase;
  struct Row {
    live::webrtc::SessionStatus status;
    const char* text;
    bool ended;
  };
  const Row rows[] = {
      {{Phase::idle, ""}, "", false},
      {{Phase::negotiated, ""}, "WebRTC 协商完成，等待P2P连接", false},
      {{Phase::connected, ""}, "WebRTC 已连接", false},
      {{Phase::disconnected, ""}, "WebRTC 已断开: disconnected", false},  // may recover
      {{Phase::closed, ""}, "WebRTC 已断开: closed", true},
      {{Phase::failed, ""}, "WebRTC 已断开: failed", true},
      {{Phase::run_failed, "answer callback failed"}, "WebRTC失败: answer callback failed", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.status.text(), row.text);
    EXPECT_EQ(row.status.ended(), row.ended) << row.text;
  }
}

class CodecPreference : public testing::Test {
 protected:
  void SetUp() override {
    saved_codecs = video_codecs();
    saved_factory = encoder_factory();
  }
  void TearDown() override {
    video_codecs() = saved_codecs;
    encoder_factory() = saved_factory;
  }
  std::vector<CodecDescription> saved_codecs;
  EncoderFactory saved_factory;
};

TEST_F(CodecPreference, H264EntriesMoveFirstInPlace) {
  video_codecs() = {{"video/VP8"}, {"video/H264", 90000, "h1"}, {"video/VP9"}, {"video/h264", 90000, "h2"}};
  auto* storage = video_codecs().data();
  (void)storage;
  _install_h264_preference();
  std::vector<std::string> order;
  for (const auto& c : video_codecs()) order.push_back(c.mime_type + (c.fmtp.empty() ? "" : "/" + c.fmtp));
  EXPECT_THAT(order, ElementsAre("video/H264/h1", "video/h264/h2", "video/VP8", "video/VP9"));
  EXPECT_NE(dynamic_cast<HardwareH264Encoder*>(encoder_factory()({"VIDEO/H264"}).get()), nullptr);
}

TEST_F(CodecPreference, WithoutH264TheListStaysButTheFactoryIsReplaced) {
  int old_calls = 0;
  video_codecs() = {{"video/VP8"}, {"video/VP9"}};
  encoder_factory() = [&](const CodecDescription& c) {
    ++old_calls;
    return stack_encoder(c);
  };
  _install_h264_preference();
  EXPECT_EQ(video_codecs().size(), 2u);
  EXPECT_EQ(video_codecs()[0].mime_type, "video/VP8");
  auto vp8 = encoder_factory()({"video/VP8"});
  EXPECT_EQ(old_calls, 1);  // other codecs still come from the factory in place before
  EXPECT_NE(vp8, nullptr);
  auto h264 = encoder_factory()({"video/H264"});
  EXPECT_EQ(old_calls, 1);
  EXPECT_NE(dynamic_cast<HardwareH264Encoder*>(h264.get()), nullptr);
}

}  // namespace

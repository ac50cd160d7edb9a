// How long an answer waits for ICE candidates, and what it holds: real
// sessions (webrtcbin, libnice) against STUN servers on loopback that the
// test scripts (answering as a NAT would, or not at all).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "launcher/logging.h"
#include "tests/support/log_records.h"
#include "tests/support/wait.h"
#include "tests/webrtc/session_fakes.h"
#include "tests/webrtc/loopback_stun.h"
#include "webrtc/ice_servers.h"
#include "webrtc/webrtc_remote.h"

using live::Json;
using live::webrtc::WebRTCSession;
using namespace std::chrono_literals;
using test_support::chromium_offer;
using test_support::CoturnServer;
using test_support::ScriptedStun;
using test_support::StillScreen;
using test_support::wait_until;

namespace {

std::vector<std::string> candidate_lines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("a=candidate:", 0) == 0) lines.push_back(line);
  }
  return lines;
}

class IceGathering : public testing::Test {
 protected:
  static void SetUpTestSuite() { live::webrtc::load_component(); }

  struct Answered {
    Json answer;
    std::string timing;  // the session's "WebRTC timing" record
  };
  // One session answering `offer` with `ice`; gives its answer record and
  // the record of where its time went.
  Answered answer(const Json& ice, const Json& offer = chromium_offer()) {
    auto records = std::make_unique<test_support::LogRecords>(live::WEBRTC_CHANNEL);
    std::mutex mutex;
    Answered answered;
    auto session = std::make_unique<WebRTCSession>(
        [&](const Json& record) {
          std::lock_guard lock(mutex);
          answered.answer = record;
          return true;
        },
        nullptr, 640, 20, ice);
    session->capture_factory = [](auto&) { return std::make_shared<StillScreen>(); };
    session->start(offer);
    const std::string prefix = "WebRTC timing " + session->id + ": ";
    EXPECT_TRUE(wait_until([&] { return !records->find(prefix).empty(); }, 10s)) << session->diag();
    answered.timing = records->find(prefix);
    session.reset();
    records.reset();
    std::lock_guard lock(mutex);
    return answered;
  }
};

// An offer whose sections are not bundled: each gets a transport of its own,
// and so a STUN request of its own.
Json unbundled_offer() {
  Json offer = chromium_offer();
  std::string sdp = offer["sdp"];
  const auto at = sdp.find("a=group:BUNDLE");
  sdp.erase(at, sdp.find('\n', at) - at + 1);
  offer["sdp"] = sdp;
  return offer;
}

// Each row: the ICE servers a session is given, what ends its ICE wait, and
// what its answer holds then. Gathering is kept going in the first two rows
// by a request that is never answered: the second transport's STUN request
// in the first, the STUN server in the second (the TURN allocation answers).
TEST_F(IceGathering, TheAnswerLeavesAsSoonAsItHoldsWhatTheServersGive) {
  ScriptedStun first_client_only(1);
  ScriptedStun nat(1000);
  ScriptedStun silent(0);
  CoturnServer turn;
  ASSERT_TRUE(turn.ready()) << "turnserver (coturn) did not start";
  struct Row {
    const char* name;
    Json ice;
    Json offer;
    std::vector<std::string> ended;  // one of these in the timing record
    bool still_gathering;            // the record says gathering went on
    std::string held;                // a candidate of the answer has this
    const char* not_held;            // no candidate of the answer has this
  };
  // The server-reflexive address the NAT-like server gives.
  const std::string mapped = std::string(" ") + ScriptedStun::MAPPED_ADDRESS + " ";
  const std::vector<Row> rows = {
      {"STUN, one of two transports mapped", Json::array({first_client_only.url()}), unbundled_offer(),
       {"ICE wait ended: a server-reflexive candidate is in"}, true, mapped, " typ relay "},
      {"TURN, STUN silent", Json::array({silent.url(), turn.server()}), chromium_offer(),
       {"ICE wait ended: a relayed candidate is in"}, true, " typ relay ", " typ srflx "},
      {"STUN mapping every client", Json::array({nat.url()}), chromium_offer(),
       {"ICE wait ended: a server-reflexive candidate is in"}, false, mapped, " typ relay "},
      {"STUN silent", Json::array({silent.url()}), chromium_offer(),
       {"ICE wait ended: gathering complete", "ICE wait ended: the 0.8 s cap"}, false, " 127.0.0.1 ", " typ srflx "},
      // A TURN server without credentials is no server: host candidates only.
      {"no usable server", Json::array({"turn:127.0.0.1:9"}), chromium_offer(), {"ICE wait ended: gathering complete"},
       false, " typ host", " typ srflx "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Answered answered = answer(row.ice, row.offer);
    ASSERT_TRUE(answered.answer.is_object());
    EXPECT_TRUE(std::any_of(row.ended.begin(), row.ended.end(), [&](const std::string& text) {
      return answered.timing.find(text) != std::string::npos;
    })) << answered.timing;
    if (row.still_gathering) {
      EXPECT_THAT(answered.timing, testing::HasSubstr("; gathering gathering)"));
    }
    const auto candidates = candidate_lines(answered.answer["sdp"].get<std::string>());
    EXPECT_THAT(candidates, testing::Contains(testing::HasSubstr(" typ host")));
    // Each transport (both, when the offer is not bundled) has its way in.
    const auto counts = live::webrtc::count_candidates(answered.answer["sdp"].get<std::string>());
    EXPECT_EQ(counts.transports_with_host, counts.transports);
    EXPECT_EQ(counts.transports, row.offer["sdp"].get<std::string>().find("a=group:BUNDLE") == std::string::npos ? 2 : 1);
    EXPECT_THAT(candidates, testing::Contains(testing::HasSubstr(row.held)));
    EXPECT_THAT(candidates, testing::Not(testing::Contains(testing::HasSubstr(row.not_held))));
  }
  // The silent server was asked, and gave nothing.
  EXPECT_GT(silent.requests(), 0);
}

TEST(CandidateGoal, WhatEndsTheWaitForEachServerMix) {
  using live::webrtc::CandidateCounts;
  struct Row {
    bool stun, turn;
    CandidateCounts gathered;
    bool enough;
  };
  // host, srflx, prflx, relay, transports, transports with a host candidate
  const Row rows[] = {
      {false, false, {3, 0, 0, 0, 1, 1}, false},  // no server: gathering complete is the sign
      {true, false, {3, 0, 0, 0, 1, 1}, false},
      {true, false, {3, 1, 0, 0, 1, 1}, true},
      {true, false, {0, 1, 0, 0, 1, 0}, false},   // never without a host candidate
      {true, false, {3, 1, 0, 0, 2, 1}, false},   // nor before every transport has one
      {true, false, {6, 1, 0, 0, 2, 2}, true},
      {true, false, {2, 0, 1, 0, 1, 1}, false},   // a peer-reflexive one is no server's answer
      {false, true, {2, 1, 0, 0, 1, 1}, false},   // TURN: the relayed candidate is the one
      {false, true, {2, 0, 0, 1, 1, 1}, true},
      {true, true, {2, 1, 0, 0, 1, 1}, false},
      {true, true, {2, 0, 0, 1, 1, 1}, true},
  };
  for (const auto& row : rows) {
    const auto goal = live::webrtc::candidate_goal(row.stun, row.turn);
    EXPECT_EQ(live::webrtc::candidates_enough(goal, row.gathered), row.enough)
        << "stun " << row.stun << " turn " << row.turn << " host " << row.gathered.host << " srflx "
        << row.gathered.srflx << " prflx " << row.gathered.prflx << " relay " << row.gathered.relay;
  }
}

TEST(CandidateGoal, CountsTheCandidatesOfAnSdpByType) {
  const std::string sdp =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host\r\n"
      "a=candidate:2 1 TCP 1015021823 127.0.0.1 9 typ host tcptype active\r\n"
      "a=candidate:3 1 UDP 1679819775 203.0.113.7 40000 typ srflx raddr 127.0.0.1 rport 40000\r\n"
      "a=candidate:4 1 UDP 505414655 198.51.100.2 50000 typ relay raddr 203.0.113.7 rport 40000\r\n"
      "a=candidate:5 1 UDP 1845501695 203.0.113.8 40001 typ prflx raddr 127.0.0.1 rport 40000\r\n"
      "a=ice-ufrag:typ\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=ice-ufrag:typ\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 97\r\na=ice-ufrag:other\r\n"
      "a=candidate:6 1 UDP 1679819775 203.0.113.7 40002 typ srflx raddr 127.0.0.1 rport 40002\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:third\r\n"
      "a=candidate:7 1 UDP 2015363327 127.0.0.1 40004 typ host\r\n";
  const auto counts = live::webrtc::count_candidates(sdp);
  EXPECT_EQ(counts.host, 3);
  EXPECT_EQ(counts.srflx, 2);
  EXPECT_EQ(counts.prflx, 1);
  EXPECT_EQ(counts.relay, 1);
  // Three transports (a bundle of two sections is one); "other" has no host
  // candidate yet.
  EXPECT_EQ(counts.transports, 3);
  EXPECT_EQ(counts.transports_with_host, 2);
  EXPECT_EQ(live::webrtc::candidate_type("candidate:4 1 UDP 505414655 198.51.100.2 50000 typ relay raddr 1.2.3.4"),
            "relay");
  EXPECT_EQ(live::webrtc::candidate_type("candidate:9 1 UDP 1 127.0.0.1 1"), "");
}

}  // namespace

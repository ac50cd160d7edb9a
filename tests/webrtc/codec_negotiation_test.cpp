// What a session sends for a viewer's offer: real offers (the recorded
// Chromium one, Firefox with and without H.264, Safari-style H.264 lists)
// and hand-edited ones for each rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/webrtc/session_fakes.h"
#include "webrtc/codec_negotiation.h"

using namespace live::webrtc;
using Outcome = VideoNegotiation::Outcome;
using test_support::chromium_offer_sdp;
using testing::HasSubstr;

namespace {

// One entry of the m=video line. The number in pt ties together the format list and the a=rtpmap,
// a=fmtp and a=rtcp-fb lines that describe the payload.
struct Payload {
  int pt;
  std::string rtpmap;  // "H264/90000"
  std::string fmtp;    // "" for none
};

// A browser-shaped offer: receive-only video with these payloads, then a
// data channel.
std::string offer_with(const std::vector<Payload>& payloads, const std::string& direction = "recvonly",
                       int port = 9) {
  // Each number brings its own leading space, so the list can follow "SAVPF" directly. The order
  // of the vector becomes the viewer's order of preference, which some rows of the table depend
  // on.
  std::string formats;
  for (const auto& p : payloads) formats += " " + std::to_string(p.pt);
  // Port 0 marks a section as rejected in SDP. Together with the direction, it lets a row build a
  // video section that must not be sent on while its payloads are otherwise fine.
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=video " + std::to_string(port) + " UDP/TLS/RTP/SAVPF" + formats + "\r\nc=IN IP4 0.0.0.0\r\n"
      "a=mid:0\r\na=" + direction + "\r\na=rtcp-mux\r\n";
  for (const auto& p : payloads) {
    sdp += "a=rtpmap:" + std::to_string(p.pt) + " " + p.rtpmap + "\r\n";
    // Without parameters the whole a=fmtp line is left out, not written empty, so the row "H.264
    // without parameters" tests a payload that has none at all.
    if (!p.fmtp.empty()) sdp += "a=fmtp:" + std::to_string(p.pt) + " " + p.fmtp + "\r\n";
    sdp += "a=rtcp-fb:" + std::to_string(p.pt) + " nack pli\r\n";
  }
  // The data channel comes second, so the video stays m-section 0, the index OffersTable expects
  // for each row that sends.
  sdp += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
         "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
  return sdp;
}

// Firefox 115 asking to receive video; its a=fmtp lines come before the
// a=rtpmap ones.
std::string firefox_offer(bool with_h264) {
  // VP8 (120) stands ahead of H.264 (126) here, yet the table expects 126: between codec families
  // the viewer's order does not decide, only within one.
  std::string formats = with_h264 ? "120 124 121 125 126 127 97 98 123 122 119" : "120 124 121 125 123 122 119";
  std::string sdp =
      "v=0\r\no=mozilla...THIS_IS_SDPARTA-115.3.1 4906251464358036386 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "a=fingerprint:sha-256 2E:92:F3:20:7D:3F:19:53:37:F5:0E:AB:2B:4B:C9:6A:59:C6:E1:D0:1F:EB:7C:C2:00:E2:CB:05:6C:C1:9A:19\r\n"
      "a=group:BUNDLE 0 1\r\na=ice-options:trickle\r\na=msid-semantic:WMS *\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF " + formats + "\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\n"
      "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
      "a=extmap:7 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";
  if (with_h264) {
    // Payload 97 names no packetization-mode, and H.264 then means mode 0. That is why the table
    // expects 97 among the payloads passed over while 126, with the same profile and level, is
    // chosen.
    sdp += "a=fmtp:126 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1\r\n"
           "a=fmtp:97 profile-level-id=42e01f;level-asymmetry-allowed=1\r\n";
  }
  // These parameters name payloads whose codec is known only from the a=rtpmap lines further down.
  // Parsing that drops a=fmtp for a payload it has not met yet would fail the Firefox rows.
  sdp += "a=fmtp:120 max-fs=12288;max-fr=60\r\na=fmtp:124 apt=120\r\na=fmtp:121 max-fs=12288;max-fr=60\r\n"
         "a=fmtp:125 apt=121\r\n";
  if (with_h264) sdp += "a=fmtp:127 apt=126\r\na=fmtp:98 apt=97\r\n";
  sdp += "a=fmtp:119 apt=122\r\na=ice-pwd:4b45b3ac9d6cba1a8d9e9bd54b2e1ba1\r\na=ice-ufrag:4c5ef0a4\r\na=mid:0\r\n"
         "a=rtcp-fb:120 nack\r\na=rtcp-fb:120 nack pli\r\na=rtcp-fb:120 ccm fir\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
         "a=rtpmap:120 VP8/90000\r\na=rtpmap:124 rtx/90000\r\na=rtpmap:121 VP9/90000\r\na=rtpmap:125 rtx/90000\r\n";
  if (with_h264) {
    sdp += "a=rtpmap:126 H264/90000\r\na=rtpmap:127 rtx/90000\r\na=rtpmap:97 H264/90000\r\na=rtpmap:98 rtx/90000\r\n";
  }
  sdp += "a=rtpmap:123 ulpfec/90000\r\na=rtpmap:122 red/90000\r\na=rtpmap:119 rtx/90000\r\na=setup:actpass\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=sendrecv\r\na=mid:1\r\n"
         "a=setup:actpass\r\na=sctp-port:5000\r\na=max-message-size:1073741823\r\n";
  return sdp;
}

// Safari lists High first (640c1f is Constrained High), then Baseline kinds.
std::vector<Payload> safari_payloads(const std::vector<std::string>& h264_profiles, bool vp8) {
  std::vector<Payload> payloads;
  // H.264 payloads get even numbers from 96 and their rtx the odd one after: three profiles give
  // 96, 98 and 100 with rtx on 97, 99 and 101. Up to four profiles fit; a fifth would take 104,
  // which red uses below.
  int pt = 96;
  for (const auto& profile : h264_profiles) {
    payloads.push_back({pt, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + profile});
    payloads.push_back({pt + 1, "rtx/90000", "apt=" + std::to_string(pt)});
    pt += 2;
  }
  // H265 is always in the list, so the rows without a usable H.264 or VP8 also show that a real
  // video codec we do not send still ends in no_usable_codec.
  payloads.push_back({110, "H265/90000", "level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST"});
  if (vp8) payloads.push_back({127, "VP8/90000", ""});
  payloads.push_back({104, "red/90000", ""});
  return payloads;
}

// One offer and what negotiate_video must make of it. When nothing is sent, the expected codec and
// answer_fmtp are empty and payload_type is -1, so a refused offer is also checked for leftovers
// of a half-made choice.
struct Row {
  std::string name;
  std::string sdp;
  Outcome outcome;
  std::string codec;
  int payload_type;
  std::string answer_fmtp;
  // Compared as a part of the recorded reasons, not as the whole text, so a row can name only the
  // words that matter to it.
  std::string passed_over_mentions;  // a reason that must be recorded ("" to skip)
};

// The keys stand in a fixed order: Firefox writes profile-level-id first in its offer and still
// expects exactly this text. The last byte is the level times ten, 0x1f = 31 for level 3.1.
const std::string CB_ANSWER = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

// Builds the rows afresh on each call. Two tests walk them: one checks the expected values, the
// other only that both kinds of line ending give the same result, so a new row is covered by both.
std::vector<Row> table() {
  // VP8 on 96 is the fallback in the mixed offers. A row that expects 96 thereby proves that the
  // H.264 payload beside it was refused, and one that expects H.264 proves that listing VP8 first
  // does not win.
  const Payload vp8{96, "VP8/90000", ""};
  auto h264 = [](int pt, const std::string& fmtp) { return Payload{pt, "H264/90000", fmtp}; };
  // Levels: without level-asymmetry-allowed both directions share the lower one. 42e028 is 0x28 =
  // 40, level 4.0, so the answer says 42e01f; 42e00d is 13, level 1.3, under our 3.1, so the
  // payload is refused. With asymmetry 42e00d is taken and the answer names our own level. The
  // answer repeats level-asymmetry-allowed only where the offer had it. Order: of 102 (42001f),
  // 108 (42e01f) and 110 (42c01f), 108 wins, because Constrained Baseline goes before Baseline and
  // 108 is listed before 110.
  return {
      {"chromium recorded offer: the Constrained Baseline mode-1 payload", chromium_offer_sdp(), Outcome::send, "H264", 108,
       CB_ANSWER, "H264 PT 116: profile Main (4d001f)"},
      {"firefox with H.264", firefox_offer(true), Outcome::send, "H264", 126, CB_ANSWER, "H264 PT 97: packetization-mode 0"},
      {"firefox without H.264", firefox_offer(false), Outcome::send, "VP8", 120, "", ""},
      {"safari 640c1f then 42e01f", offer_with(safari_payloads({"640c1f", "42e01f", "42001f"}, true)), Outcome::send,
       "H264", 98, CB_ANSWER, "Constrained High"},
      {"safari 640c1f then 42001f only", offer_with(safari_payloads({"640c1f", "42001f"}, true)), Outcome::send,
       "H264", 98, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", ""},
      {"safari High only, with VP8", offer_with(safari_payloads({"640c1f"}, true)), Outcome::send, "VP8", 127, "",
       "H264 PT 96: profile Constrained High (640c1f)"},
      {"safari High only, no VP8", offer_with(safari_payloads({"640c1f"}, false)), Outcome::no_usable_codec, "", -1,
       "", "Constrained High"},
      {"only 42001f (Baseline)", offer_with({h264(102, "packetization-mode=1;profile-level-id=42001f")}), Outcome::send,
       "H264", 102, "packetization-mode=1;profile-level-id=42001f", ""},
      {"only 42c01f (Constrained Baseline)", offer_with({h264(102, "packetization-mode=1;profile-level-id=42c01f")}),
       Outcome::send, "H264", 102, "packetization-mode=1;profile-level-id=42c01f", ""},
      {"4de01f is Constrained Baseline too", offer_with({h264(35, "packetization-mode=1;profile-level-id=4de01f")}),
       Outcome::send, "H264", 35, "packetization-mode=1;profile-level-id=4de01f", ""},
      {"level 4.0 with asymmetry beside VP8: H.264 at our level",
       offer_with({vp8, h264(102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e028")}),
       Outcome::send, "H264", 102, CB_ANSWER, ""},
      {"level 4.0 without asymmetry: the lower level, ours",
       offer_with({vp8, h264(102, "packetization-mode=1;profile-level-id=42e028")}), Outcome::send, "H264", 102,
       "packetization-mode=1;profile-level-id=42e01f", ""},
      {"level 1.3 without asymmetry: below what we send",
       offer_with({vp8, h264(102, "packetization-mode=1;profile-level-id=42e00d")}), Outcome::send, "VP8", 96, "",
       "level 1.3 is below the 3.1 we send"},
      {"level 1.3 with asymmetry: each side names its own level",
       offer_with({h264(102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e00d")}),
       Outcome::send, "H264", 102, CB_ANSWER, ""},
      {"mode 0 only beside VP8: VP8, and why",
       offer_with({vp8, h264(102, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f")}),
       Outcome::send, "VP8", 96, "", "H264 PT 102: packetization-mode 0"},
      {"H.264 without parameters is mode 0", offer_with({h264(102, ""), vp8}), Outcome::send, "VP8", 96, "",
       "packetization-mode 0"},
      {"mode 0 only, no VP8", offer_with({h264(102, "packetization-mode=0;profile-level-id=42e01f")}),
       Outcome::no_usable_codec, "", -1, "", "packetization-mode 0"},
      {"mode 1 preferred over mode 0 whatever the order",
       offer_with({h264(104, "packetization-mode=0;profile-level-id=42e01f"),
                   h264(102, "packetization-mode=1;profile-level-id=42e01f")}),
       Outcome::send, "H264", 102, "packetization-mode=1;profile-level-id=42e01f", ""},
      {"Constrained Baseline before Baseline, then the viewer's order",
       offer_with({h264(102, "packetization-mode=1;profile-level-id=42001f"),
                   h264(108, "packetization-mode=1;profile-level-id=42e01f"),
                   h264(110, "packetization-mode=1;profile-level-id=42c01f")}),
       Outcome::send, "H264", 108, "packetization-mode=1;profile-level-id=42e01f", ""},
      {"Main and High only", offer_with({h264(102, "packetization-mode=1;profile-level-id=4d001f"),
                                         h264(104, "packetization-mode=1;profile-level-id=640c1f")}),
       Outcome::no_usable_codec, "", -1, "", "profile Main"},
      {"Main plus Constrained Baseline", offer_with({h264(102, "packetization-mode=1;profile-level-id=4d001f"),
                                                     h264(104, "packetization-mode=1;profile-level-id=42e01f")}),
       Outcome::send, "H264", 104, "packetization-mode=1;profile-level-id=42e01f", ""},
      {"a profile-level-id that is not hex", offer_with({h264(102, "packetization-mode=1;profile-level-id=42e0zz"), vp8}),
       Outcome::send, "VP8", 96, "", "not six hex digits"},
      {"names and keys in any case", offer_with({Payload{102, "h264/90000", "Packetization-Mode=1; PROFILE-LEVEL-ID=42E01F"}}),
       Outcome::send, "H264", 102, "packetization-mode=1;profile-level-id=42e01f", ""},
      {"VP9 and AV1 only", offer_with({{98, "VP9/90000", "profile-id=0"}, {45, "AV1/90000", ""}}),
       Outcome::no_usable_codec, "", -1, "", ""},
      {"no video section", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n",
       Outcome::no_video, "", -1, "", ""},
      {"rejected video section", offer_with({vp8}, "recvonly", 0), Outcome::no_video, "", -1, "", ""},
      {"video the viewer only sends", offer_with({vp8}, "sendonly"), Outcome::no_video, "", -1, "", ""},
      {"video both ways", offer_with({vp8}, "sendrecv"), Outcome::send, "VP8", 96, "", ""},
  };
}

// Uses EXPECT and puts the row's name in each message, so one run reports every row that fails and
// not just the first.
TEST(CodecNegotiation, OffersTable) {
  for (const auto& row : table()) {
    const auto result = negotiate_video(row.sdp);
    EXPECT_EQ(result.outcome, row.outcome) << row.name;
    EXPECT_EQ(result.codec, row.codec) << row.name;
    EXPECT_EQ(result.payload_type, row.payload_type) << row.name;
    EXPECT_EQ(result.answer_fmtp, row.answer_fmtp) << row.name;
    if (!row.passed_over_mentions.empty()) {
      std::string all;
      // The reasons are joined so that their order does not matter; the line break keeps a match
      // from running across two of them.
      for (const auto& p : result.passed_over) all += p + "\n";
      EXPECT_THAT(all, HasSubstr(row.passed_over_mentions)) << row.name;
    }
    // The index is checked only for offers we send on; the rows say nothing about its value in the
    // other outcomes.
    if (row.outcome == Outcome::send) {
      EXPECT_EQ(result.media_index, 0) << row.name;
    }
  }
}

// The header extensions the session uses are found by their URI, whatever
// id the offer gives them; transport-wide feedback also needs the chosen
// payload to ask for it.
TEST(CodecNegotiation, HeaderExtensionsOfTheOffer) {
  // The recorded offer uses id 4 for transport-wide feedback and the hand-made one below uses 7
  // for it, so a fixed id in the code could not pass both.
  const auto chromium = negotiate_video(chromium_offer_sdp());
  EXPECT_EQ(chromium.transport_cc_extension, 4);
  EXPECT_EQ(chromium.playout_delay_extension, 5);
  const std::string bare =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
      "a=extmap:7 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";
  // 0 stands for "do not use": RTP header extensions reserve that id for padding, so it cannot
  // clash with an id from an offer. Here the a=extmap line is present and only the feedback line
  // is lacking.
  EXPECT_EQ(negotiate_video(bare).transport_cc_extension, 0) << "no a=rtcp-fb:102 transport-cc";
  // The video section is the last one in bare, so a line added at the end still belongs to it. A
  // section placed after it would take the line away from payload 102.
  EXPECT_EQ(negotiate_video(bare + "a=rtcp-fb:102 transport-cc\r\n").transport_cc_extension, 7);
  // Without an a=extmap line for playout delay there is no id to use, whatever the other
  // extensions are.
  EXPECT_EQ(negotiate_video(bare).playout_delay_extension, 0);
}

// Compares the two parses with each other only; the right values are pinned by OffersTable. SDP
// asks for CRLF, but an offer with bare line feeds must negotiate the same payload and answer.
TEST(CodecNegotiation, LineEndingsDoNotMatter) {
  for (const auto& row : table()) {
    std::string lf;
    for (char c : row.sdp) {
      if (c != '\r') lf += c;
    }
    const auto a = negotiate_video(row.sdp), b = negotiate_video(lf);
    EXPECT_EQ(a.outcome, b.outcome) << row.name;
    EXPECT_EQ(a.payload_type, b.payload_type) << row.name;
    EXPECT_EQ(a.answer_fmtp, b.answer_fmtp) << row.name;
  }
}

// The offer holds 96 (H264), 97 (rtx), 110 (H265) and 104 (red). The list must keep 96 and 110
// with their parameters as offered, so whoever reads it sees why nothing fitted, even for a codec
// we never send.
TEST(CodecNegotiation, NothingUsableNamesWhatWasOffered) {
  const auto result = negotiate_video(offer_with(safari_payloads({"640c1f"}, false)));
  // The text below matters only in this outcome, so the test stops here if another one comes back.
  ASSERT_EQ(result.outcome, Outcome::no_usable_codec);
  // Every codec, helpers (rtx, red) left out.
  EXPECT_EQ(result.offered,
            "H264 PT 96 (level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f), "
            "H265 PT 110 (level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST)");
}

TEST(CodecNegotiation, TheStacksOrderDecidesBetweenFamilies) {
  // Before the H.264 preference is installed the stack lists VP8 first.
  const std::string_view vp8_first[] = {"VP8", "H264"};
  // The same offer gives H264 on 108 with the default order, so only the list passed in moves the
  // choice to VP8 on 96.
  const auto result = negotiate_video(chromium_offer_sdp(), vp8_first);
  EXPECT_EQ(result.codec, "VP8");
  EXPECT_EQ(result.payload_type, 96);
  const std::string_view h264_only[] = {"H264"};
  // The list is a limit as well as an order: this offer has VP8, but a family that is not listed
  // is not used even when nothing else is left.
  EXPECT_EQ(negotiate_video(firefox_offer(false), h264_only).outcome, Outcome::no_usable_codec);
}

// 4:4:4 goes to viewers that offer H.264 High 4:4:4 Predictive with
// packetization-mode 1, and only when an encoder here can make it; every
// other viewer gets what it got before.
TEST(CodecNegotiation, FullChromaWhereTheViewerOffersItAndWeCanMakeIt) {
  // The flag says whether a 4:4:4 encoder is available. The Chromium offer is tried with both
  // values, which shows that the capability alone moves the choice between payloads 41 and 108.
  const SendCapabilities can{true};
  const SendCapabilities cannot{false};
  // Hides the outer Row inside this test. It has no outcome field, since every offer here has a
  // payload to fall back on and must end in send.
  struct Row {
    std::string name;
    std::string sdp;
    SendCapabilities capabilities;
    std::string codec;
    int payload_type;
    bool full_chroma;
    std::string answer_fmtp;  // "" for VP8
  };
  // A usable f4 payload goes before Constrained Baseline, but it meets the same mode and level
  // rules. f40028 is level 4.0 and is answered with the lower f4001f; f4001e is 0x1e = 30, level
  // 3.0, under the 3.1 we send, so 102 is taken instead. Mode 0 on payload 43 likewise leads back
  // to 102.
  const Row rows[] = {
      {"Chromium, 4:4:4 possible", chromium_offer_sdp(), can, "H264", 41, true,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=f4001f"},
      {"Chromium, no 4:4:4 encoder", chromium_offer_sdp(), cannot, "H264", 108, false,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
      {"Firefox: no f4 payload", firefox_offer(true), can, "H264", 126, false,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
      {"Firefox without H.264", firefox_offer(false), can, "VP8", 120, false, ""},
      {"f4 only in packetization-mode 0",
       offer_with({{102, "H264/90000", "packetization-mode=1;profile-level-id=42e01f"},
                   {43, "H264/90000", "packetization-mode=0;profile-level-id=f4001f"}}),
       can, "H264", 102, false, "packetization-mode=1;profile-level-id=42e01f"},
      {"f4 at level 4.0 without asymmetry",
       offer_with({{41, "H264/90000", "packetization-mode=1;profile-level-id=f40028"},
                   {102, "H264/90000", "packetization-mode=1;profile-level-id=42e01f"}}),
       can, "H264", 41, true, "packetization-mode=1;profile-level-id=f4001f"},
      {"f4 at level 3.0 without asymmetry: too low",
       offer_with({{41, "H264/90000", "packetization-mode=1;profile-level-id=f4001e"},
                   {102, "H264/90000", "packetization-mode=1;profile-level-id=42e01f"}}),
       can, "H264", 102, false, "packetization-mode=1;profile-level-id=42e01f"},
  };
  for (const auto& row : rows) {
    const auto result = negotiate_video(row.sdp, DEFAULT_VIDEO_PREFERENCE, row.capabilities);
    EXPECT_EQ(result.outcome, Outcome::send) << row.name;
    EXPECT_EQ(result.codec, row.codec) << row.name;
    EXPECT_EQ(result.payload_type, row.payload_type) << row.name;
    // Checked apart from the payload number, because the flag and the chosen profile must agree:
    // true goes only with the f4 answers, and false with both 42e01f and VP8.
    EXPECT_EQ(result.full_chroma, row.full_chroma) << row.name;
    EXPECT_EQ(result.answer_fmtp, row.answer_fmtp) << row.name;
  }
  // Whatever the capabilities, a 4:4:4 payload alone is no Constrained Baseline one.
  const auto only_444 = offer_with({{41, "H264/90000", "packetization-mode=1;profile-level-id=f4001f"}});
  EXPECT_EQ(negotiate_video(only_444, DEFAULT_VIDEO_PREFERENCE, cannot).outcome, Outcome::no_usable_codec);
}

TEST(CodecNegotiation, TheVideoSectionIsTheFirstWeCanSendOn) {
  // An audio section first, then a rejected video one: the video goes out on m-section 2.
  std::string sdp = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
                    "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n"
                    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n"
                    "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";
  const auto result = negotiate_video(sdp);
  EXPECT_EQ(result.outcome, Outcome::send);
  // The index counts every m= line, the audio one and the rejected one too: audio is 0, the port 0
  // video 1, the usable video 2. None of the sections has a direction line, which in SDP means
  // sendrecv, so the last one may be sent on.
  EXPECT_EQ(result.media_index, 2);
  EXPECT_EQ(result.payload_type, 102);
}

// The six hex digits are three bytes: profile, constraint flags, level. The profile follows from
// the first two together, so the same first byte can give different profiles.
TEST(H264ProfileLevelIdRules, ProfilesAndLevels) {
  struct Row {
    std::string text;
    H264Profile profile;
    std::string level;
  };
  // For 42 the flag 0x40 makes it Constrained Baseline: c0 and e0 have it, 00 and a0 do not. For
  // 4d it is 0x80, so 4de01f is Constrained Baseline and 4d401f stays Main. 640c1f has 0x0c set,
  // which turns High into Constrained High. Level byte 0x0b is 1.1, but with flag 0x10, as in
  // 42f00b, it means 1b. 6e parses and gives unknown, so a profile without a name of its own is
  // not a parse error.
  const Row rows[] = {
      {"42e01f", H264Profile::constrained_baseline, "3.1"}, {"42c01f", H264Profile::constrained_baseline, "3.1"},
      {"4de01f", H264Profile::constrained_baseline, "3.1"}, {"58f01f", H264Profile::constrained_baseline, "3.1"},
      {"42001f", H264Profile::baseline, "3.1"},             {"42a01f", H264Profile::baseline, "3.1"},
      {"4d001f", H264Profile::main, "3.1"},                 {"4d401f", H264Profile::main, "3.1"},
      {"64001f", H264Profile::high, "3.1"},                 {"640c1f", H264Profile::constrained_high, "3.1"},
      {"f4001f", H264Profile::predictive_high_444, "3.1"},  {"42e028", H264Profile::constrained_baseline, "4.0"},
      {"42f00b", H264Profile::constrained_baseline, "1b"},  {"42e00b", H264Profile::constrained_baseline, "1.1"},
      {"6e001f", H264Profile::unknown, "3.1"},              {"42E01F", H264Profile::constrained_baseline, "3.1"},
  };
  for (const auto& r : rows) {
    auto id = parse_profile_level_id(r.text);
    // Must be ASSERT: the lines below dereference the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(id) << r.text;
    EXPECT_EQ(h264_profile(*id), r.profile) << r.text;
    EXPECT_EQ(level_name(*id), r.level) << r.text;
  }
  // Level 1b lies between 1 and 1.1 but shares the byte 0x0b with 1.1. Comparing level bytes alone
  // would call the two equal, so the order has to take the constraint flag into account.
  EXPECT_LT(level_order(*parse_profile_level_id("42e00a")), level_order(*parse_profile_level_id("42f00b")));
  EXPECT_LT(level_order(*parse_profile_level_id("42f00b")), level_order(*parse_profile_level_id("42e00b")));
  // Wrong lengths and a wrong digit, then two six-character texts with a leading space or plus
  // sign. The usual number parsers skip or accept those, so every character has to be checked as a
  // hex digit.
  for (const char* bad : {"", "42e01", "42e01f0", "42e0g1", " 42e01", "+2e01f"}) {
    EXPECT_FALSE(parse_profile_level_id(bad)) << bad;
  }
  // Upper-case input is accepted, but the text written back is lower case, which is why the offer
  // with 42E01F is answered with 42e01f.
  EXPECT_EQ(to_text({0x42, 0xE0, 0x1F}), "42e01f");
}

// Keys match in any case, and spaces around the key, the equals sign and the value are dropped, as
// in " packetization-mode = 1 ".
TEST(H264ProfileLevelIdRules, FmtpParameters) {
  const std::string fmtp = " level-asymmetry-allowed=1; packetization-mode = 1 ;profile-level-id=42e01f;flag";
  EXPECT_EQ(fmtp_parameter(fmtp, "PACKETIZATION-MODE"), "1");
  EXPECT_EQ(fmtp_parameter(fmtp, "profile-level-id"), "42e01f");
  // A key without a value reads the same as one that is absent, so callers cannot tell the two
  // apart.
  EXPECT_EQ(fmtp_parameter(fmtp, "flag"), std::nullopt);
  EXPECT_EQ(fmtp_parameter("", "x"), std::nullopt);
}

}  // namespace

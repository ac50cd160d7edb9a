// The codec choice for a viewer's offer over arbitrary SDP text. Beyond "does
// not crash": the choice is the same twice and with other line endings; an
// H.264 choice answers packetization-mode 1, a profile our stream fits and
// our level; a VP8 choice means no offered H.264 payload was usable (asking
// for H.264 alone then finds nothing); the families asked for one at a time
// agree with the combined choice; and profile-level-id texts read back as
// they were written.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "webrtc/codec_negotiation.h"

using namespace live::webrtc;
using Outcome = VideoNegotiation::Outcome;

namespace {

bool same(const VideoNegotiation& a, const VideoNegotiation& b) {
  return a.outcome == b.outcome && a.codec == b.codec && a.payload_type == b.payload_type &&
         a.media_index == b.media_index && a.answer_fmtp == b.answer_fmtp && a.passed_over == b.passed_over &&
         a.offered == b.offered;
}

std::string without_cr(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sdp = fuzz::as_view(data, size);
  const VideoNegotiation both = negotiate_video(sdp);
  FUZZ_CHECK(same(both, negotiate_video(sdp)));

  // Line endings: a CR only ever ends a line here, so dropping every CR
  // changes nothing but where the lines end.
  if (sdp.find('\r') != std::string_view::npos) {
    const std::string lf = without_cr(sdp);
    // A lone CR inside a line would join what it separated; only inputs whose
    // CRs all come before a LF are comparable.
    bool only_crlf = true;
    for (std::size_t i = 0; i < sdp.size(); ++i) {
      if (sdp[i] == '\r' && (i + 1 >= sdp.size() || sdp[i + 1] != '\n')) only_crlf = false;
    }
    if (only_crlf) {
      const VideoNegotiation plain = negotiate_video(lf);
      FUZZ_CHECK(plain.outcome == both.outcome && plain.payload_type == both.payload_type &&
                 plain.answer_fmtp == both.answer_fmtp);
    }
  }

  switch (both.outcome) {
    case Outcome::no_video:
      FUZZ_CHECK(both.payload_type == -1 && both.media_index == -1 && both.codec.empty());
      break;
    case Outcome::no_usable_codec:
      FUZZ_CHECK(both.payload_type == -1 && both.media_index >= 0 && both.codec.empty());
      break;
    case Outcome::send:
      FUZZ_CHECK(both.payload_type >= 0 && both.payload_type <= 127 && both.media_index >= 0);
      FUZZ_CHECK(both.codec == "H264" || both.codec == "VP8");
      break;
  }
  for (const auto& why : both.passed_over) {
    FUZZ_CHECK(why.rfind("H264 PT ", 0) == 0 || why.rfind("VP8 PT ", 0) == 0);
  }

  const std::string_view h264_only[] = {"H264"};
  const std::string_view vp8_only[] = {"VP8"};
  const VideoNegotiation h264 = negotiate_video(sdp, h264_only);
  const VideoNegotiation vp8 = negotiate_video(sdp, vp8_only);
  FUZZ_CHECK(h264.media_index == both.media_index && vp8.media_index == both.media_index);
  if (both.codec == "H264") {
    FUZZ_CHECK(h264.outcome == Outcome::send && h264.payload_type == both.payload_type);
    FUZZ_CHECK(h264.answer_fmtp == both.answer_fmtp);
    // What the answer says is something our stream is.
    FUZZ_CHECK(fmtp_parameter(both.answer_fmtp, "packetization-mode") == "1");
    const auto id_text = fmtp_parameter(both.answer_fmtp, "profile-level-id");
    FUZZ_CHECK(id_text.has_value());
    const auto id = parse_profile_level_id(*id_text);
    FUZZ_CHECK(id.has_value());
    const H264Profile profile = h264_profile(*id);
    FUZZ_CHECK(profile == H264Profile::constrained_baseline || profile == H264Profile::baseline);
    FUZZ_CHECK(id->level_idc == OUR_H264_LEVEL_IDC);
  } else if (both.codec == "VP8") {
    // VP8 only when no H.264 payload could take our stream.
    FUZZ_CHECK(h264.outcome != Outcome::send);
    FUZZ_CHECK(vp8.outcome == Outcome::send && vp8.payload_type == both.payload_type);
    FUZZ_CHECK(both.answer_fmtp.empty());
  } else if (both.outcome == Outcome::no_usable_codec) {
    FUZZ_CHECK(h264.outcome != Outcome::send && vp8.outcome != Outcome::send);
  }

  // profile-level-id texts: six hex digits read back as written (lower case).
  if (size >= 6) {
    const std::string_view six = sdp.substr(0, 6);
    if (const auto id = parse_profile_level_id(six)) {
      std::string lower(six);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      FUZZ_CHECK(to_text(*id) == lower);
      FUZZ_CHECK(level_order(*id) >= 0);
      (void)level_name(*id);
    }
  }
  (void)fmtp_parameter(sdp, "profile-level-id");
  return 0;
}

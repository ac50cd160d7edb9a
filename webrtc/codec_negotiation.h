#pragma once
// Which video codec and payload type a session sends, read from the viewer's
// offer: SDP text in, the chosen payload and the H.264 parameters for the
// answer out. Pure: no GStreamer, no I/O, no logging, so the rules can be
// table-tested and fuzzed on their own.
//
// H.264 follows RFC 6184: a payload is matched by its profile (profile_idc
// with the constraint flags, not the exact text), its packetization-mode and
// its level. Our stream is Constrained Baseline at OUR_H264_LEVEL_IDC, sent
// with packetization-mode 1 (FU-A): a receiver that decodes Constrained
// Baseline or Baseline can take it, one that only offers Main or High cannot,
// and mode 0 (one NAL unit per packet) is not something our packetizer keeps.
//
// Thread: free functions over values; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace live::webrtc {

// The level every H.264 encoder of ours is opened at (libx264's "level"
// option "31"): 3.1.
inline constexpr std::uint8_t OUR_H264_LEVEL_IDC = 31;

// The three bytes of an H.264 profile-level-id.
struct H264ProfileLevelId {
  std::uint8_t profile_idc = 0;
  std::uint8_t profile_iop = 0;  // constraint_set0..5 flags, then two reserved zero bits
  std::uint8_t level_idc = 0;
};

enum class H264Profile { constrained_baseline, baseline, main, constrained_high, high, predictive_high_444, unknown };

// Exactly six hex digits, any case; nullopt otherwise.
std::optional<H264ProfileLevelId> parse_profile_level_id(std::string_view text);
std::string to_text(const H264ProfileLevelId& id);  // six lower-case hex digits
H264Profile h264_profile(const H264ProfileLevelId& id);
const char* profile_name(H264Profile profile);
// Orders levels; level 1b (level_idc 11 with constraint_set3 in the baseline
// family, or level_idc 9) sits between 1 and 1.1.
int level_order(const H264ProfileLevelId& id);
std::string level_name(const H264ProfileLevelId& id);  // "3.1", "1b"

// One payload type of the offer's video section.
struct OfferedPayload {
  int payload_type = -1;
  std::string encoding;  // upper case: "H264", "VP8", "RTX"; "" without an a=rtpmap
  int clock_rate = 0;
  std::string fmtp;      // the a=fmtp parameters as written
};

struct VideoNegotiation {
  enum class Outcome {
    send,             // `codec` on `payload_type`
    no_video,         // the offer has no video section we could send on
    no_usable_codec,  // it has one, but nothing in it we can send
  };
  Outcome outcome = Outcome::no_video;
  std::string codec;          // "H264" or "VP8" when sending
  int payload_type = -1;
  int media_index = -1;       // the m-section (0-based) the video goes out on
  // The a=fmtp parameters the answer must carry for `payload_type` (H.264
  // only; empty for VP8).
  std::string answer_fmtp;
  // H.264 High 4:4:4 Predictive: colour at full resolution, so that small
  // coloured text (a red warning line) keeps its edges; 4:2:0 halves the
  // colour planes and smears it.
  bool full_chroma = false;
  // The chosen payload's a=fmtp parameters as the offer wrote them.
  std::string offered_fmtp;
  // The offer's a=extmap id for transport-wide sequence numbers, when it
  // also asks for transport-cc feedback on the chosen payload; 0 otherwise.
  // With it, the viewer reports when each packet arrived, which is what the
  // sender's delay-based rate control reads.
  int transport_cc_extension = 0;
  // The offer's a=extmap id for the playout delay the sender may ask for;
  // 0 when not offered.
  int playout_delay_extension = 0;
  // Why offered payloads were passed over, for an info record, in offer
  // order, e.g. "H264 PT 104: packetization-mode 0 only".
  std::vector<std::string> passed_over;
  // The offered video codecs, for a warning when nothing fits, e.g.
  // "H264 PT 96 (profile-level-id=640c1f;packetization-mode=1), VP9 PT 98".
  std::string offered;
};

inline constexpr std::string_view TRANSPORT_CC_EXTENSION =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

inline constexpr std::string_view PLAYOUT_DELAY_EXTENSION = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The codec families we can send, in our order of preference (upper case).
inline constexpr std::string_view DEFAULT_VIDEO_PREFERENCE[] = {"H264", "VP8"};

// What this side can send beyond H.264 Constrained Baseline and VP8.
struct SendCapabilities {
  bool h264_full_chroma = false;  // an encoder here makes High 4:4:4 Predictive
};

// Chooses what to send for the offer. `preference`: codec families, most
// preferred first; families other than H264 and VP8 are ignored. Within one
// family the viewer's order decides, except that an H.264 payload that is
// Constrained Baseline itself goes before a Baseline one, and, when
// `capabilities` allow it, a High 4:4:4 Predictive payload goes before both.
VideoNegotiation negotiate_video(std::string_view offer_sdp,
                                 std::span<const std::string_view> preference = DEFAULT_VIDEO_PREFERENCE,
                                 SendCapabilities capabilities = {});

// Whether one offered H.264 payload can take our stream (Constrained
// Baseline, or with `full_chroma` High 4:4:4 Predictive); when not, `why`
// (if given) says what stands in the way.
bool h264_payload_usable(const OfferedPayload& payload, std::string* why = nullptr, bool full_chroma = false);
// The answer's a=fmtp for a usable H.264 payload: packetization-mode 1, the
// offer's profile, and a level the viewer can decode: with
// level-asymmetry-allowed=1 our own level (each side names what it can take),
// without it the lower of the two.
std::string h264_answer_fmtp(const OfferedPayload& payload);

// The value of one a=fmtp parameter (key matched without regard to case,
// blanks around values dropped); nullopt when absent.
std::optional<std::string> fmtp_parameter(std::string_view fmtp, std::string_view key);

}  // namespace live::webrtc

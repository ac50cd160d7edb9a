/*
 * Chooses the codec a connection sends and later corrects the SDP answer to match. choose_codec
 * passes the stack's codec order and the 4:4:4 capability to negotiate_video, turns the outcome
 * into a ChosenCodec, nothing or an exception, and logs why payloads were passed over.
 * complete_answer then edits webrtcbin's answer in place, using the payload type, section index
 * and fmtp kept in that ChosenCodec, so the choice has to come first.
 */
#include "webrtc/chosen_codec.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "launcher/logging.h"
#include "webrtc/codec_negotiation.h"
#include "webrtc/h264_encoder.h"
#include "webrtc/input_messages.h"

namespace live::webrtc {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F may be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Codec families in the stack's order of preference (its codec list, which
// the H.264 preference reorders at component load).
std::vector<std::string_view> codec_preference() {
  // The views point at string literals, so they stay valid after `mime` is gone. Each family
  // appears once, at its first place: H264, H264, VP8 gives H264, VP8.
  std::vector<std::string_view> families;
  for (const auto& c : video_codecs()) {
    const std::string mime = lower(c.mime_type);
    std::string_view family = mime == "video/h264" ? "H264" : mime == "video/vp8" ? "VP8" : "";
    if (!family.empty() && std::find(families.begin(), families.end(), family) == families.end()) {
      families.push_back(family);
    }
  }
  return families;
}

}  // namespace

std::optional<ChosenCodec> choose_codec(const std::string& offer_sdp) {
  const auto preference = codec_preference();
  const VideoNegotiation negotiation =
      negotiate_video(offer_sdp, preference, SendCapabilities{h264_full_chroma_available()});
  auto log = log_channel(WEBRTC_CHANNEL);
  std::string passed_over;
  for (const auto& why : negotiation.passed_over) passed_over += (passed_over.empty() ? "" : "; ") + why;
  switch (negotiation.outcome) {
    case VideoNegotiation::Outcome::no_video:
      // No video is a normal case, such as a connection with data channels only, so it is not
      // logged.
      return std::nullopt;
    case VideoNegotiation::Outcome::no_usable_codec:
      log->warn("WebRTC offer has no video codec we can send; offered: {}{}{}",
                negotiation.offered.empty() ? "nothing" : negotiation.offered,
                passed_over.empty() ? "" : "; passed over: ", passed_over);
      throw std::runtime_error("the viewer offers no video codec we can send");
    case VideoNegotiation::Outcome::send:
      break;
  }
  ChosenCodec chosen;
  const std::string mime = "video/" + lower(negotiation.codec);
  // Takes the first entry of the stack's list with this MIME type; the fallback below fills in
  // only the type when none matches.
  for (const auto& c : video_codecs()) {
    if (lower(c.mime_type) == mime) {
      chosen.codec = c;
      break;
    }
  }
  if (chosen.codec.mime_type.empty()) chosen.codec = {negotiation.codec == "H264" ? "video/H264" : "video/VP8"};
  chosen.payload_type = negotiation.payload_type;
  chosen.media_index = negotiation.media_index;
  chosen.answer_fmtp = negotiation.answer_fmtp;
  chosen.transport_cc_extension = negotiation.transport_cc_extension;
  chosen.playout_delay_extension = negotiation.playout_delay_extension;
  chosen.full_chroma = negotiation.full_chroma;
  if (negotiation.codec == "H264") {
    chosen.offered_profile_level_id = fmtp_parameter(negotiation.offered_fmtp, "profile-level-id");
  }
  // The search relies on describe() writing "H264 PT 102": encoding, then a space.
  const bool h264_offered = negotiation.offered.find("H264 ") != std::string::npos;
  if (negotiation.codec == "VP8" && h264_offered) {
    // The viewer did offer H.264: say why it does not get it.
    log->info("video: VP8 PT {}, H.264 not usable ({})", chosen.payload_type, passed_over);
  } else {
    log->info("video: {} PT {}{}{}{}", negotiation.codec, chosen.payload_type,
              chosen.answer_fmtp.empty() ? "" : " ", chosen.answer_fmtp, chosen.full_chroma ? " (4:4:4)" : "");
    if (!passed_over.empty()) log->debug("video: passed over {}", passed_over);
  }
  return chosen;
}

// The answer as webrtcbin made it, with what webrtcbin does not know: the
// H.264 parameters of the stream we send, and the largest data-channel
// message we take.
void complete_answer(GstSDPMessage* answer, const std::optional<ChosenCodec>& codec) {
  // The getter returns a const pointer into the message itself; the cast lets the changes below
  // land in `answer` without a copy.
  for (guint m = 0; m < gst_sdp_message_medias_len(answer); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, m));
    const std::string kind = gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
    // Replaces the first attribute with this key whose value starts with `prefix`, or adds one if
    // there is none, so a second call leaves no duplicate.
    auto set_attribute = [media](const char* key, const std::string& prefix, const std::string& value) {
      for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
        if (std::string(attr->key) != key || !attr->value || std::string(attr->value).rfind(prefix, 0) != 0) continue;
        // gst_sdp_attribute_set copies the strings and the media takes them over on replace, so
        // `replacement` must not be cleared here.
        GstSDPAttribute replacement;
        gst_sdp_attribute_set(&replacement, key, value.c_str());
        gst_sdp_media_replace_attribute(media, a, &replacement);
        return;
      }
      gst_sdp_media_add_attribute(media, key, value.c_str());
    };
    if (kind == "application") {
      // The empty prefix matches any value, so a limit webrtcbin wrote is overwritten.
      set_attribute("max-message-size", "", std::to_string(MAX_INPUT_MESSAGE_BYTES));
    } else if (codec && static_cast<int>(m) == codec->media_index && !codec->answer_fmtp.empty()) {
      // The space after the number belongs to the match: prefix "10 " does not hit the line "102
      // packetization-mode=1", while "10" alone would.
      const std::string pt = std::to_string(codec->payload_type);
      set_attribute("fmtp", pt + " ", pt + " " + codec->answer_fmtp);
    }
  }
}

}  // namespace live::webrtc

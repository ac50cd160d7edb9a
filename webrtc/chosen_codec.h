#pragma once
// The video a connection sends, chosen from the viewer's offer, and what the
// answer webrtcbin made must say about it that webrtcbin does not know.
//
// Thread: the session thread.
#include <gst/sdp/sdp.h>

#include <optional>
#include <string>

#include "webrtc/codecs.h"

namespace live::webrtc {

struct ChosenCodec {
  CodecDescription codec;
  int payload_type = -1;
  int media_index = -1;      // the answer's m-section the video goes out on
  std::string answer_fmtp;   // H.264: what the answer says about our stream
  // H.264: the chosen payload's profile-level-id as the offer wrote it.
  std::optional<std::string> offered_profile_level_id;
  int transport_cc_extension = 0;  // the offer's extmap id; 0: no such feedback
  int playout_delay_extension = 0;  // the offer's extmap id; 0: not offered
  // H.264 High 4:4:4 Predictive from I444 pictures (see VideoNegotiation).
  bool full_chroma = false;
};

// The codec to send for the offer, from the raw a=rtpmap / a=fmtp lines (the
// caps view rewrites the H.264 profile and loses the level). Nothing for an
// offer without video; throws when the offer has video but nothing in it we
// can send: answering such a section "inactive" would leave the viewer
// without a picture and without a word.
std::optional<ChosenCodec> choose_codec(const std::string& offer_sdp);

// Puts into the answer the H.264 parameters of the stream we send and the
// largest data-channel message we take.
void complete_answer(GstSDPMessage* answer, const std::optional<ChosenCodec>& codec);

}  // namespace live::webrtc

#pragma once
// An in-process viewer for session tests: a second webrtcbin that offers the
// way a browser does (receive-only video with the codecs it is given, a data
// channel, every candidate in the offer), applies the session's answer and
// records what arrives over RTP: per picture (RTP timestamp) its NAL unit
// types or whether it is a VP8 key frame, and on request the luma of
// decoded pictures at a few points; it can ask for a key frame (PLI). Nothing leaves loopback: both sides
// ask the STUN responder on 127.0.0.1, the viewer gathers on 127.0.0.1 only
// and keeps only the answer's 127.0.0.1 candidates.
//
// Threads: the test's thread builds it and calls it; GStreamer's streaming
// threads record packets under a lock.
#define GST_USE_UNSTABLE_API
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
#include "tests/webrtc/loopback_stun.h"
#include "webrtc/data_channels.h"

namespace test_support {

// wait_until under the name the benchmarks that drive this viewer use.
inline bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return wait_until(condition, limit, std::chrono::milliseconds(10));
}

// One decoded picture's luma samples, with the time it left the decoder.
struct DecodedLuma {
  std::chrono::steady_clock::time_point at;
  std::vector<int> luma;  // one per point given to sample_luma_at
};

// One picture as it came over RTP.
struct RtpPicture {
  std::uint32_t timestamp = 0;
  std::vector<int> nal_types;  // H.264: in order; FU-A counted once, at its start
  bool key = false;            // H.264: has an IDR slice; VP8: key frame
  int packets = 0;
};

class ViewerPeer {
 public:
  // A browser's usual receive-only video: VP8 listed first, as browsers do
  // (a session has to pick H.264 by its own preference), and H.264
  // Constrained Baseline.
  static constexpr const char* BROWSER_CAPS =
      "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000,rtcp-fb-nack-pli=(boolean)true;"
      "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,"
      "rtcp-fb-nack-pli=(boolean)true";

  // `video_caps`: the receive-only transceiver's codecs as GStreamer caps
  // (";"-separated structures, each with encoding-name and payload); "" for
  // no video at all. The offer waits for gathering to complete (no trickle,
  // as a page that waits for icegatheringstate "complete"), at most
  // `gather_limit`; gathered() tells whether it did.
  ViewerPeer(int stun_port, const std::string& video_caps,
             std::chrono::milliseconds gather_limit = std::chrono::seconds(3)) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) {
      failure_ = "no webrtcbin";
      return;
    }
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    const std::string stun = "stun://127.0.0.1:" + std::to_string(stun_port);
    // A browser's jitter buffer starts small on a clean path; webrtcbin's
    // default of 200 ms would only lengthen every visit.
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "stun-server", stun.c_str(), "latency",
                 20u, nullptr);
    loopback_only();
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad_added), this);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      failure_ = "the viewer pipeline does not start";
      return;
    }
    if (!video_caps.empty()) {
      GstCaps* caps = gst_caps_from_string(video_caps.c_str());
      if (!caps) {
        failure_ = "bad caps: " + video_caps;
        return;
      }
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                            &transceiver);
      gst_caps_unref(caps);
      if (!transceiver) {
        failure_ = "add-transceiver failed";
        return;
      }
      // Caps that ask for NACK make a viewer that asks for lost packets
      // again, as browsers do: its offer carries an rtx payload and its
      // jitter buffer sends NACKs.
      if (video_caps.find("rtcp-fb-nack=(boolean)true") != std::string::npos) {
        g_object_set(transceiver, "do-nack", TRUE, nullptr);
      }
      gst_object_unref(transceiver);
    }
    g_signal_emit_by_name(webrtc_, "create-data-channel", "input", nullptr, &channel_);
    if (!channel_) {
      failure_ = "create-data-channel failed";
      return;
    }
    g_signal_connect(channel_, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
                       static_cast<ViewerPeer*>(self)->channel_open_ = true;
                     }),
                     this);
    GstStructure* reply = nullptr;
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    failure_ = wait_promise(promise, &reply);
    GstWebRTCSessionDescription* offer = nullptr;
    if (failure_.empty() &&
        (!reply || !gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr) || !offer)) {
      failure_ = "no offer";
    }
    if (reply) gst_structure_free(reply);
    if (!failure_.empty()) return;
    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, promise);
    failure_ = wait_promise(promise);
    gst_webrtc_session_description_free(offer);
    if (!failure_.empty()) return;
    gathered_ = wait_until(
        [this] {
          GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
          g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
          return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
        },
        gather_limit, std::chrono::milliseconds(10));
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (!local) {
      failure_ = "no local description";
      return;
    }
    gchar* text = gst_sdp_message_as_text(local->sdp);
    offer_sdp_ = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(local);
  }

  ~ViewerPeer() { vanish(); }
  ViewerPeer(const ViewerPeer&) = delete;
  ViewerPeer& operator=(const ViewerPeer&) = delete;

  const std::string& failure() const { return failure_; }
  const std::string& offer_sdp() const { return offer_sdp_; }
  bool gathered() const { return gathered_; }

  // Applies the session's answer, keeping only its 127.0.0.1 candidates.
  // `message_bound`: when not 0, the answer's a=max-message-size is replaced
  // by it, so that this viewer sends what a conforming one would refuse to.
  // "" or what went wrong.
  std::string apply_answer(const std::string& sdp, std::size_t message_bound = 0) {
    std::istringstream lines(sdp);
    std::string kept;
    int candidates = 0;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("a=candidate:", 0) == 0) {
        if (line.find(" 127.0.0.1 ") == std::string::npos) continue;
        ++candidates;
      }
      if (message_bound && line.rfind("a=max-message-size:", 0) == 0) {
        line = "a=max-message-size:" + std::to_string(message_bound);
      }
      kept += line + "\r\n";
    }
    if (candidates == 0) return "the answer has no 127.0.0.1 candidate";
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(kept.c_str(), &message) != GST_SDP_OK) return "the answer does not parse";
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", answer, promise);
    std::string error = wait_promise(promise);
    gst_webrtc_session_description_free(answer);
    return error;
  }

  bool connected() const {
    if (!webrtc_) return false;
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc_, "connection-state", &state, nullptr);
    return state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
  }
  bool channel_open() const { return channel_open_; }
  std::string codec() const {
    std::lock_guard lock(mutex_);
    return codec_;
  }
  int decoded() const { return decoded_; }
  // From now on, each decoded picture's luma (0..255, the mean of an 8 x 8
  // block) at these points, given as fractions of the width and height.
  void sample_luma_at(std::vector<std::pair<double, double>> points) {
    std::lock_guard lock(mutex_);
    luma_points_ = std::move(points);
  }
  // Per decoded picture since sample_luma_at, in decoding order.
  std::vector<DecodedLuma> decoded_luma() const {
    std::lock_guard lock(mutex_);
    return decoded_luma_;
  }
  // Asks the session for a key frame the way a browser's decoder does: a
  // force-key-unit event upstream, which the viewer's RTP session sends on
  // as RTCP feedback (PLI). False before video arrived.
  bool request_keyframe() {
    GstPad* pad = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (video_pad_) pad = GST_PAD(gst_object_ref(video_pad_));
    }
    if (!pad) return false;
    const bool sent = gst_pad_send_event(
        pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, ++keyframe_requests_));
    gst_object_unref(pad);
    return sent;
  }
  std::vector<RtpPicture> pictures() const {
    std::lock_guard lock(mutex_);
    return pictures_;
  }

  void send_text(const std::string& text) { gst_webrtc_data_channel_send_string(channel_, text.c_str()); }
  // Opens one more channel on the connection that is up (its SCTP
  // association carries it without a new offer) and sends this text on it
  // once it is open. False if it does not open within 5 s.
  bool send_on_new_channel(const std::string& label, const std::string& text) {
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &channel);
    if (!channel) return false;
    later_channels_.push_back(channel);
    const bool open = wait_until(
        [channel] {
          GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
          g_object_get(channel, "ready-state", &state, nullptr);
          return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(5));
    if (!open) return false;
    gst_webrtc_data_channel_send_string(channel, text.c_str());
    return true;
  }
  // Opens a channel on the connection that is up and keeps every text
  // message that comes on it, and a "(closed)" mark once it closes. False if
  // it does not open within 5 s.
  bool open_listening_channel(const std::string& label) {
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &channel);
    if (!channel) return false;
    later_channels_.push_back(channel);
    g_signal_connect(channel, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer self) {
                       auto* viewer = static_cast<ViewerPeer*>(self);
                       std::lock_guard lock(viewer->mutex_);
                       viewer->heard_.push_back(text ? text : "");
                     }),
                     this);
    g_signal_connect(channel, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
                       auto* viewer = static_cast<ViewerPeer*>(self);
                       std::lock_guard lock(viewer->mutex_);
                       viewer->heard_.push_back("(closed)");
                     }),
                     this);
    return wait_until(
        [channel] {
          GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
          g_object_get(channel, "ready-state", &state, nullptr);
          return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(5));
  }
  // What came on the listening channel, in order.
  std::vector<std::string> heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  // The width of the last decoded picture (0 before one).
  int decoded_width() const { return decoded_width_; }

  void send_bytes(const std::string& bytes) {
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    gst_webrtc_data_channel_send_data(channel_, data);
    g_bytes_unref(data);
  }
  // A message of any bytes and any size, as a viewer that ignores the rules
  // would send it: the sending API takes C strings and refuses messages over
  // the bound, so a placeholder goes in and its bytes are swapped on the way
  // into SCTP (keeping its text or binary identifier).
  void send_raw(const std::string& bytes, bool binary) {
    install_swapper();
    std::string token;
    {
      std::lock_guard lock(swap_mutex_);
      token = "\x02swap:" + std::to_string(swaps_.size());
      swaps_.push_back(bytes);
    }
    if (binary) send_bytes(token);
    else send_text(token);
  }

  // Drops the next video packet that arrives (after decryption, before the
  // jitter buffer) and then watches for its retransmission: an RTX packet
  // whose original sequence number is the dropped one. False if the RTP
  // session is not there yet.
  bool lose_next_video_packet(int payload_type) {
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    if (!rtpbin) return false;
    GstPad* pad = gst_element_get_static_pad(rtpbin, "recv_rtp_sink_0");
    gst_object_unref(rtpbin);
    if (!pad) return false;
    lose_payload_type_ = payload_type;
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          auto* self = static_cast<ViewerPeer*>(data);
          GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
          if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
          const int pt = gst_rtp_buffer_get_payload_type(&rtp);
          const int seq = gst_rtp_buffer_get_seq(&rtp);
          const auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
          // RTX (RFC 4588): the original sequence number leads the payload.
          const int original = gst_rtp_buffer_get_payload_len(&rtp) >= 2 ? (payload[0] << 8) | payload[1] : -1;
          gst_rtp_buffer_unmap(&rtp);
          if (pt == self->lose_payload_type_ && self->lost_seq_ < 0) {
            self->lost_seq_ = seq;
            return GST_PAD_PROBE_DROP;
          }
          if (pt != self->lose_payload_type_ && self->lost_seq_ >= 0 && original == self->lost_seq_) {
            self->resent_ = true;
          }
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    gst_object_unref(pad);
    return true;
  }
  bool lost_packet_resent() const { return resent_; }
  int rtcp_dropped() const { return rtcp_dropped_; }

  // From now on, counts the video packets that ask for no playout delay
  // (header extension `id`: minimum and maximum 0).
  void watch_playout_delay(int id) { playout_delay_id_ = id; }
  int no_playout_delay_packets() const { return no_playout_delay_packets_; }
  int video_packets() const { return video_packets_; }

  // From now on this viewer's RTCP never leaves (SRTCP keeps its header in
  // clear: version 2, packet type 192..223), as if it went before its first
  // receiver report. False without an ICE sender. rtcp_dropped() counts
  // the packets held back.
  bool mute_rtcp() {
    bool found = false;
    for_each_element("nicesink", [&](GstElement* element) {
      GstPad* sink = gst_element_get_static_pad(element, "sink");
      gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), drop_rtcp,
                        this, nullptr);
      gst_object_unref(sink);
      found = true;
    });
    return found;
  }

  // A silent network outage between the viewer and the session (Wi-Fi gone,
  // a laptop asleep): while `cut` holds, every packet the viewer sends and
  // every packet that reaches it is dropped, without a word to either side.
  // Installs its probes on the first call.
  void set_network_cut(bool cut) {
    cut_ = cut;
    if (cut_probes_) return;
    cut_probes_ = true;
    auto drop_while_cut = [](GstPad*, GstPadProbeInfo*, gpointer data) {
      return static_cast<ViewerPeer*>(data)->cut_.load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    };
    const auto types = GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
    for_each_element("nicesink", [&](GstElement* element) {
      GstPad* sink = gst_element_get_static_pad(element, "sink");
      gst_pad_add_probe(sink, types, drop_while_cut, this, nullptr);
      gst_object_unref(sink);
    });
    for_each_element("nicesrc", [&](GstElement* element) {
      GstPad* src = gst_element_get_static_pad(element, "src");
      gst_pad_add_probe(src, types, drop_while_cut, this, nullptr);
      gst_object_unref(src);
    });
  }

  // Gone without a word: the pipeline just stops. Nothing leaves from here
  // on; the channels are closed (unheard) before the pipeline stops, as
  // webrtcbin cannot take a channel close while its SCTP elements stop.
  void vanish() {
    if (!pipeline_) return;
    for_each_element("nicesink", [](GstElement* element) {
      GstPad* sink = gst_element_get_static_pad(element, "sink");
      gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
      gst_object_unref(sink);
    });
    std::vector<GstWebRTCDataChannel*> open = later_channels_;
    if (channel_) open.push_back(channel_);
    for (auto* c : open) gst_webrtc_data_channel_close(c);
    if (!open.empty()) live::webrtc::drain_webrtcbin_tasks(webrtc_, std::chrono::milliseconds(500));
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    {
      std::lock_guard lock(mutex_);
      if (video_pad_) gst_object_unref(video_pad_);
      video_pad_ = nullptr;
    }
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    if (channel_) {
      g_signal_handlers_disconnect_by_data(channel_, this);
      g_object_unref(channel_);
      channel_ = nullptr;
    }
    for (auto* c : later_channels_) g_object_unref(c);
    later_channels_.clear();
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    webrtc_ = nullptr;
  }
  // A page that closes its connection: the data channel and the transport
  // go down in order (SCTP says so to the other side).
  void close_channel() {
    if (channel_) gst_webrtc_data_channel_close(channel_);
  }

 private:
  static std::string wait_promise(GstPromise* promise, GstStructure** reply_copy = nullptr) {
    const GstPromiseResult result = gst_promise_wait(promise);
    std::string error;
    if (result != GST_PROMISE_RESULT_REPLIED) {
      error = "promise not replied";
    } else if (const GstStructure* reply = gst_promise_get_reply(promise)) {
      GError* failure = nullptr;
      if (gst_structure_get(reply, "error", G_TYPE_ERROR, &failure, nullptr) && failure) {
        error = failure->message;
        g_error_free(failure);
      } else if (reply_copy) {
        *reply_copy = gst_structure_copy(reply);
      }
    }
    gst_promise_unref(promise);
    return error;
  }

  void loopback_only() {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return;
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      NiceAddress address;
      nice_address_init(&address);
      if (nice_address_set_from_string(&address, "127.0.0.1")) nice_agent_add_local_address(agent, &address);
      g_object_set(agent, "upnp", FALSE, nullptr);
      g_object_unref(agent);
    }
    gst_object_unref(ice);
  }

  static bool is_rtcp(GstBuffer* buffer) {
    std::uint8_t head[2] = {0, 0};
    return gst_buffer_extract(buffer, 0, head, 2) == 2 && (head[0] & 0xC0) == 0x80 && head[1] >= 192 && head[1] <= 223;
  }
  static GstPadProbeReturn drop_rtcp(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<ViewerPeer*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
      if (!is_rtcp(GST_PAD_PROBE_INFO_BUFFER(info))) return GST_PAD_PROBE_OK;
      ++self->rtcp_dropped_;
      return GST_PAD_PROBE_DROP;
    }
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    gst_buffer_list_foreach(
        list,
        [](GstBuffer** buffer, guint, gpointer data) -> gboolean {
          if (is_rtcp(*buffer)) {
            gst_buffer_unref(*buffer);
            *buffer = nullptr;  // taken out of the list
            ++static_cast<ViewerPeer*>(data)->rtcp_dropped_;
          }
          return TRUE;
        },
        self);
    return GST_PAD_PROBE_OK;
  }

  // Finds the viewer's SCTP encoder and swaps placeholders for their bytes.
  void install_swapper() {
    if (swapper_) return;
    for_each_element("sctpenc", [&](GstElement* element) {
      GstIterator* pads = gst_element_iterate_sink_pads(element);
      GValue pad = G_VALUE_INIT;
      while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
        gst_pad_add_probe(GST_PAD(g_value_get_object(&pad)), GST_PAD_PROBE_TYPE_BUFFER, swap_placeholder, this,
                          nullptr);
        swapper_ = true;
        g_value_reset(&pad);
      }
      g_value_unset(&pad);
      gst_iterator_free(pads);
    });
  }

  // Calls `use` on each element inside webrtcbin made by the factory of that name.
  void for_each_element(const std::string& factory_name, const std::function<void(GstElement*)>& use) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    for (bool more = true; more;) {
      switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK: {
          auto* element = GST_ELEMENT(g_value_get_object(&item));
          GstElementFactory* factory = gst_element_get_factory(element);
          if (factory && gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) == factory_name) use(element);
          g_value_reset(&item);
          break;
        }
        case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
        default: more = false;
      }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  static GstPadProbeReturn swap_placeholder(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<ViewerPeer*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    char head[16] = {};
    const gsize got = gst_buffer_extract(buffer, 0, head, sizeof head - 1);
    const std::string text(head, got);
    if (text.rfind("\x02swap:", 0) != 0) return GST_PAD_PROBE_OK;
    std::string bytes;
    {
      std::lock_guard lock(self->swap_mutex_);
      const std::size_t index = std::stoul(text.substr(6));
      if (index >= self->swaps_.size()) return GST_PAD_PROBE_OK;
      bytes = self->swaps_[index];
    }
    GstBuffer* swapped = gst_buffer_new_memdup(bytes.data(), bytes.size());
    gst_buffer_copy_into(swapped, buffer, GST_BUFFER_COPY_META, 0, static_cast<gsize>(-1));
    gst_buffer_unref(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = swapped;
    return GST_PAD_PROBE_OK;
  }

  // Streaming thread: one RTP packet of the session's video.
  void record_packet(GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
    ++video_packets_;
    if (const int id = playout_delay_id_; id > 0) {
      gpointer data = nullptr;
      guint length = 0;
      if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, static_cast<guint8>(id), 0, &data, &length) &&
          length == 3) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        if (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0) ++no_playout_delay_packets_;
      }
    }
    const std::uint32_t timestamp = gst_rtp_buffer_get_timestamp(&rtp);
    const auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
    const guint size = gst_rtp_buffer_get_payload_len(&rtp);
    std::lock_guard lock(mutex_);
    if (pictures_.empty() || pictures_.back().timestamp != timestamp) pictures_.push_back({timestamp, {}, false, 0});
    RtpPicture& picture = pictures_.back();
    ++picture.packets;
    if (codec_ == "H264" && size >= 1) {
      const int type = payload[0] & 0x1F;
      if (type >= 1 && type <= 23) {
        picture.nal_types.push_back(type);
      } else if (type == 24) {  // STAP-A: 16-bit sizes, each followed by a NAL unit
        for (guint at = 1; at + 2 < size;) {
          const guint length = (payload[at] << 8) | payload[at + 1];
          if (at + 2 + length > size || length == 0) break;
          picture.nal_types.push_back(payload[at + 2] & 0x1F);
          at += 2 + length;
        }
      } else if (type == 28 && size >= 2 && (payload[1] & 0x80)) {  // FU-A, first fragment
        picture.nal_types.push_back(payload[1] & 0x1F);
      }
      picture.key = std::find(picture.nal_types.begin(), picture.nal_types.end(), 5) != picture.nal_types.end();
    } else if (codec_ == "VP8" && size >= 1) {
      // RFC 7741 payload descriptor, then the VP8 frame tag of a partition start.
      guint at = 1;
      const bool extended = payload[0] & 0x80;
      const bool start = payload[0] & 0x10;
      const int partition = payload[0] & 0x07;
      if (extended && size > 1) {
        const std::uint8_t x = payload[1];
        at = 2;
        if (x & 0x80) at += (size > at && (payload[at] & 0x80)) ? 2 : 1;  // picture id
        if (x & 0x40) at += 1;                                           // TL0PICIDX
        if (x & 0x30) at += 1;                                           // TID / KEYIDX
      }
      if (start && partition == 0 && at < size && (payload[at] & 0x01) == 0) picture.key = true;
    }
  }

  static void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<ViewerPeer*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    std::string codec;
    if (caps && gst_caps_get_size(caps) > 0) {
      const char* name = gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
      codec = name ? name : "";
    }
    if (caps) gst_caps_unref(caps);
    {
      std::lock_guard lock(self->mutex_);
      self->codec_ = codec;
      if (!self->video_pad_) self->video_pad_ = GST_PAD(gst_object_ref(pad));
    }
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          auto* self = static_cast<ViewerPeer*>(data);
          if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            for (guint i = 0; i < gst_buffer_list_length(list); ++i) self->record_packet(gst_buffer_list_get(list, i));
          } else {
            self->record_packet(GST_PAD_PROBE_INFO_BUFFER(info));
          }
          return GST_PAD_PROBE_OK;
        },
        self, nullptr);
    // Decoders never ask for key frames here (no PLI of their own): what the
    // test counts is what the session chose to send.
    const char* description =
        codec == "H264"  ? "rtph264depay ! avdec_h264 max-threads=1 ! fakesink name=pictures sync=false async=false"
        : codec == "VP8" ? "rtpvp8depay ! vp8dec threads=1 ! fakesink name=pictures sync=false async=false"
                         : "fakesink name=pictures sync=false async=false";
    GError* error = nullptr;
    GstElement* branch = gst_parse_bin_from_description(description, TRUE, &error);
    if (error) g_error_free(error);
    if (!branch) return;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(branch), "pictures");
    GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        sink_pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* pad, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          auto* self = static_cast<ViewerPeer*>(data);
          self->sample_luma(pad, GST_PAD_PROBE_INFO_BUFFER(info));
          if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
            int width = 0;
            if (gst_caps_get_size(caps) > 0 && gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width)) {
              self->decoded_width_ = width;
            }
            gst_caps_unref(caps);
          }
          ++self->decoded_;
          return GST_PAD_PROBE_OK;
        },
        self, nullptr);
    gst_object_unref(sink_pad);
    gst_object_unref(sink);
    gst_bin_add(GST_BIN(self->pipeline_), branch);
    gst_element_sync_state_with_parent(branch);
    GstPad* branch_sink = gst_element_get_static_pad(branch, "sink");
    gst_pad_link(pad, branch_sink);
    gst_object_unref(branch_sink);
  }

  // Streaming thread: the luma samples of one decoded picture.
  void sample_luma(GstPad* pad, GstBuffer* buffer) {
    std::vector<std::pair<double, double>> points;
    {
      std::lock_guard lock(mutex_);
      points = luma_points_;
    }
    if (points.empty() || !buffer) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo info;
    const bool known = caps && gst_video_info_from_caps(&info, caps);
    if (caps) gst_caps_unref(caps);
    GstVideoFrame frame;
    if (!known || !gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return;
    const auto* luma = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    const int width = GST_VIDEO_FRAME_WIDTH(&frame), height = GST_VIDEO_FRAME_HEIGHT(&frame);
    const auto at = std::chrono::steady_clock::now();
    std::vector<int> samples;
    for (const auto& [fx, fy] : points) {
      const int x0 = std::clamp(static_cast<int>(fx * width) - 4, 0, std::max(0, width - 8));
      const int y0 = std::clamp(static_cast<int>(fy * height) - 4, 0, std::max(0, height - 8));
      int sum = 0, count = 0;
      for (int y = y0; y < std::min(height, y0 + 8); ++y) {
        for (int x = x0; x < std::min(width, x0 + 8); ++x, ++count) sum += luma[y * stride + x];
      }
      samples.push_back(count ? sum / count : -1);
    }
    gst_video_frame_unmap(&frame);
    std::lock_guard lock(mutex_);
    decoded_luma_.push_back({at, std::move(samples)});
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstWebRTCDataChannel* channel_ = nullptr;
  std::vector<GstWebRTCDataChannel*> later_channels_;
  std::atomic<int> lose_payload_type_{-1};
  std::atomic<int> lost_seq_{-1};
  std::atomic<bool> resent_{false};
  std::atomic<bool> cut_{false};  // set_network_cut
  bool cut_probes_ = false;
  std::atomic<int> playout_delay_id_{0};
  std::atomic<int> no_playout_delay_packets_{0};
  std::atomic<int> video_packets_{0};
  std::string failure_;
  std::string offer_sdp_;
  bool gathered_ = false;
  std::atomic<int> rtcp_dropped_{0};
  bool swapper_ = false;
  std::mutex swap_mutex_;
  std::vector<std::string> swaps_;
  std::atomic<bool> channel_open_{false};
  std::atomic<int> decoded_{0};
  std::atomic<int> decoded_width_{0};
  std::vector<std::string> heard_;  // guarded by mutex_
  mutable std::mutex mutex_;
  std::string codec_;
  std::vector<RtpPicture> pictures_;
  GstPad* video_pad_ = nullptr;  // webrtcbin's pad the video comes out of
  std::vector<std::pair<double, double>> luma_points_;
  std::vector<DecodedLuma> decoded_luma_;
  std::atomic<guint> keyframe_requests_{0};
};

}  // namespace test_support

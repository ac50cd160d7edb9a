// RTCPeerConnection over GStreamer 1.22 webrtcbin, answering a viewer's offer.
#define GST_USE_UNSTABLE_API
#include "webrtc/peer_connection.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sctp/sctpreceivemeta.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <fmt/format.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "launcher/logging.h"
#include "launcher/thread_rules.h"
#include "webrtc/chosen_codec.h"
#include "webrtc/codec_negotiation.h"
#include "webrtc/codecs.h"
#include "webrtc/gst_promise.h"
#include "webrtc/input_messages.h"
#include "webrtc/nice_agent.h"
#include "webrtc/rate_control.h"

// At the top of a member of the connection that belongs to the session loop.
#define LIVE_EXPECT_SESSION_LOOP()                                                              \
  do {                                                                                          \
    if (!on_loop()) ::live::thread_rule_broken("the session loop", __FILE__, __LINE__, __func__); \
  } while (0)

namespace live::webrtc {
namespace {

using Clock = std::chrono::steady_clock;

// The viewer's RTCP (receiver reports, about one a second) is our sign of
// life: without consent freshness in this libnice, its silence is how we
// learn that the viewer went away without a word.
constexpr auto STATE_TICK = std::chrono::milliseconds(250);

// Bounds the wait for the first frame before the answer (a capture that hangs).
constexpr auto FIRST_FRAME_WAIT = std::chrono::milliseconds(1500);
// Frames the encoder may fail in a row (three seconds at 20 fps) before the
// video, and with it the session, ends.
constexpr int MAX_FAILED_FRAMES = 60;
// Messages of a stream that arrive before its channel is announced.
constexpr std::size_t MAX_HELD_BUFFERS = 64;

// A counter of a stats structure, whichever integer type this GStreamer
// gives it.
std::optional<std::int64_t> integer_field(const GstStructure* s, const char* name) {
  const GValue* value = gst_structure_get_value(s, name);
  if (!value) return std::nullopt;
  switch (G_VALUE_TYPE(value)) {
    case G_TYPE_INT: return g_value_get_int(value);
    case G_TYPE_UINT: return g_value_get_uint(value);
    case G_TYPE_INT64: return g_value_get_int64(value);
    case G_TYPE_UINT64: return static_cast<std::int64_t>(g_value_get_uint64(value));
    default: return std::nullopt;
  }
}


// Every packet asks the viewer to show its picture as soon as it is
// decoded: a playout delay of at most 0 (RFC-less but widely spoken:
// 12 bits of minimum and 12 of maximum delay, in 10 ms units). Browsers
// otherwise smooth a stream's playout, and a still screen's sparse frames
// (one a second, then a change) were held hundreds of milliseconds before
// they were shown.
GstPadProbeReturn write_playout_delay(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto id = static_cast<guint8>(GPOINTER_TO_UINT(data));
  auto stamp = [id](GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) return;
    const guint8 none[3] = {0, 0, 0};
    gst_rtp_buffer_add_extension_onebyte_header(&rtp, id, none, sizeof none);
    gst_rtp_buffer_unmap(&rtp);
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
      GstBuffer* buffer = gst_buffer_list_get_writable(list, i);
      stamp(buffer);
    }
  } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    stamp(buffer);
  }
  return GST_PAD_PROBE_OK;
}

void ask_for_no_playout_delay(GstElement* branch, int extension_id) {
  GstPad* src = gst_element_get_static_pad(branch, "src");
  if (!src) return;
  gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    write_playout_delay, GUINT_TO_POINTER(static_cast<guint>(extension_id)), nullptr);
  gst_object_unref(src);
}

}  // namespace

struct RTCPeerConnection::Impl : std::enable_shared_from_this<Impl> {
  asio::any_io_executor loop;
  RTCPeerConnection* owner = nullptr;  // cleared when the owner goes
  GstElement* pipeline = nullptr;
  GstElement* webrtcbin = nullptr;
  GstElement* appsrc = nullptr;
  std::shared_ptr<VideoTrackBase> track;
  std::optional<ChosenCodec> codec;
  std::vector<std::shared_ptr<RTCDataChannel>> channels;
  std::vector<GstWebRTCDataChannel*> gst_channels;
  // Per SCTP stream: the viewer's channel on it, and how its buffers become
  // whole messages. Buffers that come before the channel is announced wait.
  std::map<int, std::weak_ptr<RTCDataChannel>> channel_by_stream;
  std::map<int, WholeMessages> reassembly;
  struct HeldBuffer {
    std::uint32_t ppid;
    std::size_t size;
    bool holds_nul;
    std::string bytes;
  };
  std::map<int, std::vector<HeldBuffer>> held_buffers;
  std::weak_ptr<Impl>* signal_context = nullptr;  // handed to GStreamer callbacks
  std::atomic<bool> force_keyframe{false};
  // Whether encoded video may reach webrtcbin: false until "connected".
  // Shared with the branch's probe, which must not keep the connection alive.
  std::shared_ptr<std::atomic<bool>> video_open = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::int64_t> last_rtcp_ns{0};  // steady clock, 0: none yet
  std::atomic<bool> peer_said_bye{false};
  std::atomic<bool> sctp_failed{false};
  std::string derived_state = "new";
  // How the viewer went, once it has ("" while it has not, or when we closed).
  std::string departure;
  // Why our video stopped, when it did ("" while it runs): the connection
  // then counts as failed.
  std::string video_failure;
  SilenceLimits silence;
  bool closed = false;
  std::unique_ptr<asio::steady_timer> tick;
  std::unique_ptr<VideoEncoder> encoder;
  int failed_frames = 0;  // in a row
  RateController rate;
  bool feedback_watched = false;
  bool feedback_seen = false;
  // The media loop's wait for "connected", cut short when webrtcbin's
  // connection state moves.
  asio::steady_timer* video_wait = nullptr;

  // Runs `fn` on the session loop if the connection still exists.
  // The members below the callbacks' context run on the session loop only.
  bool on_loop() const {
    const auto* executor = loop.target<asio::io_context::executor_type>();
    return !executor || executor->running_in_this_thread();
  }

  static void post(gpointer data, std::function<void(Impl&)> fn) {
    auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
    if (!self) return;
    asio::post(self->loop, [weak = std::weak_ptr<Impl>(self), fn = std::move(fn)] {
      if (auto s = weak.lock(); s && !s->closed) fn(*s);
    });
  }

  std::string webrtcbin_state() const {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtcbin, "connection-state", &state, nullptr);
    switch (state) {
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
      case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
      case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
      case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
      default: return "new";
    }
  }

  std::chrono::nanoseconds rtcp_silence() const {
    const std::int64_t last = last_rtcp_ns;
    if (last == 0) return std::chrono::nanoseconds::zero();
    return Clock::now().time_since_epoch() - std::chrono::nanoseconds(last);
  }

  std::string compute_state() const {
    if (closed) return "closed";
    if (!video_failure.empty()) return "failed";
    if (peer_said_bye || sctp_failed) return "closed";
    std::string base = webrtcbin_state();
    if (base != "connected") return base;
    const auto quiet = rtcp_silence();
    if (quiet > quiet.zero() && quiet > silence_failed()) return "failed";
    if (quiet > quiet.zero() && quiet > silence_disconnected()) return "disconnected";
    return base;
  }
  std::chrono::nanoseconds silence_failed() const { return silence.failed; }
  std::chrono::nanoseconds silence_disconnected() const { return silence.disconnected; }

  // Why the state went to `state`, when that means the viewer is gone.
  std::string departure_for(const std::string& state) const {
    if (state != "failed" && state != "closed") return "";
    if (!video_failure.empty()) return "";  // we ended it, not the viewer
    if (peer_said_bye) return "it said goodbye (RTCP BYE)";
    if (sctp_failed) return "it closed its connection";
    if (state == "failed" && webrtcbin_state() == "connected") {
      return "nothing heard from it for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silence_failed()).count()) + " s";
    }
    return "its connection " + state;
  }

  // Recomputes the W3C state on the loop and tells the session about changes.
  void refresh_state() {
    LIVE_EXPECT_SESSION_LOOP();
    // A viewer that goes before its first receiver report must fall silent
    // too, or its session never ends: while video goes out, reaching
    // "connected" counts as its first sign of life.
    if (appsrc && last_rtcp_ns == 0 && webrtcbin_state() == "connected") {
      std::int64_t none = 0;
      last_rtcp_ns.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    }
    std::string now = compute_state();
    if (now == derived_state) return;
    derived_state = now;
    if (departure.empty()) departure = departure_for(now);
    if (owner && owner->on_connectionstatechange) owner->on_connectionstatechange();
  }

  void start_tick() {
    tick = std::make_unique<asio::steady_timer>(loop);
    schedule_tick();
  }
  void schedule_tick() {
    tick->expires_after(STATE_TICK);
    tick->async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed) return;
      self->refresh_state();
      self->adjust_bitrate();
      self->schedule_tick();
    });
  }

  // The receiver reports' loss totals for our stream: the rate's guide for
  // viewers that send no transport-wide feedback.
  void adjust_bitrate() {
    if (!encoder || !webrtcbin) return;
    watch_transport_feedback();
    // get-stats is asynchronous; the reply comes back through the loop.
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          const GstStructure* reply = gst_promise_get_reply(p);
          struct Totals {
            std::int64_t sent = -1;
            double fraction_lost = -1;
          } totals;
          if (reply) {
            gst_structure_foreach(
                reply,
                [](GQuark, const GValue* value, gpointer out) -> gboolean {
                  if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
                  const GstStructure* s = gst_value_get_structure(value);
                  auto& t = *static_cast<Totals*>(out);
                  GstWebRTCStatsType type;
                  if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
                  if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
                    double lost = 0;
                    if (gst_structure_get_double(s, "fraction-lost", &lost)) t.fraction_lost = lost;
                  } else if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
                    if (auto sent = integer_field(s, "packets-sent")) t.sent = std::max(t.sent, *sent);
                  }
                  return TRUE;
                },
                &totals);
          }
          post(data, [totals](Impl& self) {
            if (totals.sent < 0 || totals.fraction_lost < 0) return;
            self.apply_rate(self.rate.on_receiver_report(totals.sent, totals.fraction_lost, Clock::now()));
          });
        },
        new std::weak_ptr<Impl>(weak_from_this()), [](gpointer d) { delete static_cast<std::weak_ptr<Impl>*>(d); });
    g_signal_emit_by_name(webrtcbin, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
  }

  // Transport-wide feedback, when the viewer sends it: each report of the
  // RTP session goes to the rate control as it comes.
  void watch_transport_feedback() {
    if (feedback_watched || !codec || codec->transport_cc_extension == 0) return;
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtcbin), "rtpbin");
    if (!rtpbin) return;
    // With BUNDLE every stream shares the session of the first bundled
    // section; the video's own section is tried first.
    GstElement* session = nullptr;
    for (guint id : {static_cast<guint>(std::max(0, codec->media_index)), 0u}) {
      g_signal_emit_by_name(rtpbin, "get-session", id, &session);
      if (session) break;
    }
    gst_object_unref(rtpbin);
    if (!session) return;  // not made yet: the next tick looks again
    g_signal_connect_data(
        session, "notify::twcc-stats", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
          GstStructure* stats = nullptr;
          g_object_get(object, "twcc-stats", &stats, nullptr);
          if (!stats) return;
          TransportWindow window;
          guint value = 0;
          if (gst_structure_get_uint(stats, "bitrate-sent", &value)) window.sent_bps = value;
          if (gst_structure_get_uint(stats, "bitrate-recv", &value)) window.received_bps = value;
          if (gst_structure_get_uint(stats, "packets-sent", &value)) window.packets_sent = static_cast<int>(value);
          if (gst_structure_get_uint(stats, "packets-recv", &value)) window.packets_received = static_cast<int>(value);
          gdouble loss_pct = 0;
          if (gst_structure_get_double(stats, "packet-loss-pct", &loss_pct)) window.loss = loss_pct / 100.0;
          gint64 delta = 0;
          if (gst_structure_get_int64(stats, "avg-delta-of-delta", &delta)) window.delta_of_delta_ns = delta;
          gst_structure_free(stats);
          post(data, [window](Impl& self) {
            if (!std::exchange(self.feedback_seen, true)) {
              log_channel(WEBRTC_CHANNEL)->debug("video rate follows the viewer's transport-wide feedback");
            }
            self.apply_rate(self.rate.on_transport_window(window, Clock::now()));
          });
        }),
        new std::weak_ptr<Impl>(weak_from_this()),
        [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(d); }, GConnectFlags(0));
    gst_object_unref(session);
    feedback_watched = true;
  }

  // Rate changes take effect in place, with the next frame: no new encoder
  // and no key frame.
  void apply_rate(const std::string& why) {
    LIVE_EXPECT_SESSION_LOOP();
    if (why.empty() || !encoder) return;
    const std::int64_t before = encoder->target_bitrate;
    encoder->target_bitrate = rate.target();
    if (encoder->target_bitrate != before) {
      log_channel(WEBRTC_CHANNEL)->debug("video bit rate {} -> {} bit/s ({})", before, encoder->target_bitrate, why);
    }
  }

  // One buffer of a data channel's SCTP stream, in stream order.
  void take_channel_buffer(int stream, HeldBuffer buffer) {
    LIVE_EXPECT_SESSION_LOOP();
    auto channel = channel_by_stream.find(stream);
    if (channel == channel_by_stream.end()) {
      // A stream the viewer never opens as a channel must not make us hold
      // whatever it sends.
      auto& held = held_buffers[stream];
      if (buffer.ppid == PPID_CONTROL) return;
      if (held.size() < MAX_HELD_BUFFERS) held.push_back(std::move(buffer));
      else on_refused_input_message("a message on a stream no channel was opened on");
      return;
    }
    const WholeMessages::Verdict verdict = reassembly[stream].take(buffer.ppid, buffer.size, buffer.holds_nul);
    if (buffer.ppid == PPID_CONTROL) return;
    if (!verdict.deliver) {
      on_refused_input_message(verdict.why);
      return;
    }
    if (auto c = channel->second.lock(); c && c->on_message) c->on_message(buffer.bytes, verdict.binary);
  }

  // The viewer opened a channel on this stream: announced once, whichever
  // of its DCEP open message and webrtcbin's signal comes first. An open
  // message on a stream that had a channel is a new channel on a reused
  // stream; the signal only ever follows its own open message.
  void open_channel(int stream, const std::string& label, bool open_message) {
    LIVE_EXPECT_SESSION_LOOP();
    if (stream < 0 || (!open_message && channel_by_stream.count(stream))) return;
    auto wrapper = std::make_shared<RTCDataChannel>();
    wrapper->label = label;
    channels.push_back(wrapper);
    if (owner && owner->on_datachannel) owner->on_datachannel(wrapper);
    register_channel(stream, wrapper);
  }

  void register_channel(int stream, const std::shared_ptr<RTCDataChannel>& channel) {
    channel_by_stream[stream] = channel;
    reassembly.erase(stream);
    auto held = held_buffers.find(stream);
    if (held == held_buffers.end()) return;
    auto buffers = std::move(held->second);
    held_buffers.erase(held);
    for (auto& b : buffers) take_channel_buffer(stream, std::move(b));
  }

  void shutdown() {
    if (closed) return;
    closed = true;
    if (tick) tick->cancel();
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      for (auto* c : gst_channels) g_object_unref(c);
      gst_channels.clear();
      gst_object_unref(pipeline);
      pipeline = nullptr;
      webrtcbin = nullptr;
      appsrc = nullptr;
    }
    if (track) track->close();
  }

  void push(const EncodedFrame& out) {
    if (!appsrc || out.data.empty()) return;
    if (is_h264(codec->codec)) {
      GstBuffer* buffer = gst_buffer_new_memdup(out.data.data(), out.data.size());
      gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
    } else {
      for (std::size_t i = 0; i < out.nal_units.size(); ++i) {
        auto unit = out.nal(i);
        gst_app_src_push_buffer(GST_APP_SRC(appsrc), gst_buffer_new_memdup(unit.data(), unit.size()));
      }
    }
  }

  void encode_and_push(AVFrame& frame) {
    LIVE_EXPECT_SESSION_LOOP();
    if (!encoder) {
      encoder = encoder_factory()(codec->codec);
      if (!encoder) throw std::runtime_error("no encoder for " + codec->codec.mime_type);
      encoder->target_bitrate = rate.target();
    }
    const bool key = force_keyframe.exchange(false);
    try {
      push(encoder->_encode_frame(frame, key));
      if (failed_frames > 0) {
        log_channel(WEBRTC_CHANNEL)->info("video frames go out again after {} failed", failed_frames);
        failed_frames = 0;
      }
    } catch (const std::exception& e) {
      // The frame is lost; the next one tries again (with a key frame if
      // this one was to be one). One record for a run of failures, and an
      // encoder that keeps failing ends the video.
      if (key) force_keyframe = true;
      if (failed_frames++ == 0) log_channel(WEBRTC_CHANNEL)->warn("video frame not sent: {}", e.what());
      if (failed_frames >= MAX_FAILED_FRAMES) {
        throw std::runtime_error(fmt::format("{} frames in a row not encoded: {}", failed_frames, e.what()));
      }
    }
  }

  // Pulls frames while the connection lives. The first frame, a key frame,
  // goes into the video branch before the answer: its caps carry the
  // payloader's SSRC to webrtcbin, which the answer must name. Its buffers
  // are dropped before webrtcbin (video_open is still false): held there
  // until the connection stood, they would give the viewer a first picture
  // a second or more old. At "connected" the stream starts with a fresh
  // capture as its key frame, at once, whatever the screen does.
  asio::awaitable<void> media_loop() {
    auto self = shared_from_this();
    try {
      {
        AVFramePtr first = co_await track->recv();
        force_keyframe = true;
        encode_and_push(*first);
      }
      {
        asio::steady_timer wait(loop);
        video_wait = &wait;
        struct Forget {
          asio::steady_timer*& wait;
          ~Forget() { wait = nullptr; }
        } forget{video_wait};
        while (!closed && derived_state != "connected") {
          // Woken by the state change; the bound only re-checks.
          wait.expires_after(std::chrono::milliseconds(250));
          asio::error_code woken;
          co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        }
      }
      *video_open = true;
      force_keyframe = true;
      track->request_frame();
      // A second picture follows at the next slot, whatever the screen does:
      // receivers that hold a new stream's first packet until a second one
      // confirms the source (RTP probation, as GStreamer's rtpsession does)
      // would otherwise sit on a one-packet key frame of a still screen
      // until the next repeat, a second later.
      bool followed_up = false;
      while (!closed) {
        AVFramePtr frame = co_await track->recv();
        if (closed) break;
        encode_and_push(*frame);
        if (!std::exchange(followed_up, true)) track->request_frame();
      }
    } catch (const TrackEnded&) {
    } catch (const std::exception& e) {
      // The capture broke or no encoder can be had: the viewer would watch
      // a frozen picture for good. Say so once and end the connection.
      if (!closed) {
        video_failure = e.what();
        log_channel(WEBRTC_CHANNEL)->error("video stopped, the session ends: {}", video_failure);
        refresh_state();
      }
    }
    if (appsrc) gst_app_src_end_of_stream(GST_APP_SRC(appsrc));
  }

  // True once caps (with the payloader's SSRC) sit on webrtcbin's video pad.
  bool sender_ready() const {
    GstPad* sink = gst_element_get_static_pad(webrtcbin, "sink_0");
    if (!sink) return true;
    const bool ready = gst_pad_has_current_caps(sink);
    gst_object_unref(sink);
    return ready;
  }

  void build_sender(const ChosenCodec& chosen) {
    LIVE_EXPECT_SESSION_LOOP();
    const bool h264 = is_h264(chosen.codec);
    std::string caps = h264 ? "video/x-h264,stream-format=byte-stream,alignment=au" : "video/x-vp8";
    std::string rtp_caps = std::string("application/x-rtp,media=video,encoding-name=") + (h264 ? "H264" : "VP8") +
                           ",payload=" + std::to_string(chosen.payload_type) + ",clock-rate=90000";
    // The payloader writes transport-wide sequence numbers when its caps
    // name the extension; webrtcbin then answers with it, and the viewer
    // reports each packet's arrival.
    if (chosen.transport_cc_extension != 0) {
      rtp_caps += ",extmap-" + std::to_string(chosen.transport_cc_extension) + "=(string)" +
                  std::string(TRANSPORT_CC_EXTENSION);
    }
    // Naming the playout-delay extension puts it in the answer; the probe
    // below writes it (GStreamer has no writer of its own for it).
    if (chosen.playout_delay_extension != 0) {
      rtp_caps += ",extmap-" + std::to_string(chosen.playout_delay_extension) + "=(string)" +
                  std::string(PLAYOUT_DELAY_EXTENSION);
    }
    std::string description =
        "appsrc name=video_src is-live=true format=time do-timestamp=true caps=\"" + caps + "\" ! " +
        // config-interval=0: the encoder puts SPS and PPS once before the first
        // slice of every key frame; the payloader's own insertion would repeat
        // them before each IDR slice of the same picture.
        (h264 ? "h264parse ! rtph264pay config-interval=0 aggregate-mode=zero-latency"
              : "rtpvp8pay picture-id-mode=15-bit") +
        " ! capsfilter caps=\"" + rtp_caps + "\"";
    GError* error = nullptr;
    GstElement* branch = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    if (!branch) {
      std::string message = error ? error->message : "cannot build the video branch";
      if (error) g_error_free(error);
      throw std::runtime_error(message);
    }
    gst_bin_add(GST_BIN(pipeline), branch);
    if (chosen.playout_delay_extension != 0) ask_for_no_playout_delay(branch, chosen.playout_delay_extension);
    appsrc = gst_bin_get_by_name(GST_BIN(branch), "video_src");
    gst_object_unref(appsrc);  // the pipeline keeps it
    g_object_set(appsrc, "max-bytes", static_cast<guint64>(8 * 1024 * 1024), nullptr);
    // A picture-loss or full-intra request arrives as an upstream force-key-unit event.
    GstPad* src_pad = gst_element_get_static_pad(appsrc, "src");
    gst_pad_add_probe(
        src_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
          const GstStructure* s = gst_event_get_structure(event);
          if (s && gst_structure_has_name(s, "GstForceKeyUnit")) {
            if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) {
              if (!self->force_keyframe.exchange(true)) {
                log_channel(WEBRTC_CHANNEL)->debug("the viewer asked for a key frame (PLI/FIR)");
              }
              // A still screen sends nothing new: the track is woken so
              // that the key frame goes out now, not at its next repeat.
              post(data, [](Impl& impl) {
                if (impl.track) impl.track->request_frame();
              });
            }
          }
          return GST_PAD_PROBE_OK;
        },
        new std::weak_ptr<Impl>(weak_from_this()), [](gpointer d) { delete static_cast<std::weak_ptr<Impl>*>(d); });
    gst_object_unref(src_pad);
    if (h264) {
      // webrtcbin answers a section only when the offered caps and the caps
      // on its pad intersect, and it compares profile-level-id as text
      // unless the viewer allows level asymmetry: our stream calls itself
      // 42c01f, which is no match for 42001f or 42e028. The payload we chose
      // is known to take our stream (its rules are applied above), so the
      // pad is told the offer's value; the answer then gets our own
      // parameters (complete_answer).
      GstPad* out = gst_element_get_static_pad(branch, "src");
      auto* wanted = new std::optional<std::string>(chosen.offered_profile_level_id);
      gst_pad_add_probe(
          out, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
          [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
            GstCaps* caps = nullptr;
            gst_event_parse_caps(event, &caps);
            GstCaps* told = gst_caps_copy(caps);
            for (guint i = 0; i < gst_caps_get_size(told); ++i) {
              GstStructure* s = gst_caps_get_structure(told, i);
              const auto& value = *static_cast<std::optional<std::string>*>(data);
              if (value) gst_structure_set(s, "profile-level-id", G_TYPE_STRING, value->c_str(), nullptr);
              else gst_structure_remove_field(s, "profile-level-id");
              gst_structure_remove_field(s, "profile");
            }
            GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(told);
            gst_caps_unref(told);
            gst_event_unref(event);
            return GST_PAD_PROBE_OK;
          },
          wanted, [](gpointer d) { delete static_cast<std::optional<std::string>*>(d); });
      gst_object_unref(out);
    }
    {
      // Until "connected", encoded video stops here; caps and other events
      // pass, so webrtcbin learns the stream (and its SSRC) for the answer.
      GstPad* out = gst_element_get_static_pad(branch, "src");
      gst_pad_add_probe(
          out, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
            return **static_cast<std::shared_ptr<std::atomic<bool>>*>(data) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
          },
          new std::shared_ptr<std::atomic<bool>>(video_open),
          [](gpointer d) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(d); });
      gst_object_unref(out);
    }
    // The first fresh frame goes out as soon as the connection stands. This
    // handler runs after the one that updates the state (connected first,
    // both post to the loop), so the media loop finds the new state.
    g_signal_connect_data(
        webrtcbin, "notify::connection-state", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
          post(data, [](Impl& impl) {
            if (impl.video_wait) impl.video_wait->cancel();
          });
        }),
        new std::weak_ptr<Impl>(weak_from_this()),
        [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(d); }, GConnectFlags(0));
    if (!gst_element_link(branch, webrtcbin)) throw std::runtime_error("cannot link the video branch to webrtcbin");
    // Send only: we never receive the viewer's media.
    GstPad* sink = gst_element_get_static_pad(webrtcbin, "sink_0");
    if (sink) {
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      g_object_get(sink, "transceiver", &transceiver, nullptr);
      if (transceiver) {
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE, nullptr);
        gst_object_unref(transceiver);
      }
      gst_object_unref(sink);
    }
    gst_element_sync_state_with_parent(branch);
  }
};

namespace {

// Runs on a GStreamer thread when the viewer opens a channel. Its messages
// are not taken from the channel's own signals: those hand a text message
// over as a C string (cut at its first NUL byte) and cannot tell a piece of
// a larger message from a message. They come from sctpdec's pads instead
// (on_sctp_buffer), whole bytes with their payload protocol identifier.
//
// Usually the channel is known before this: its DCEP open message, which
// comes first on its stream, announced it (see on_sctp_buffer). webrtcbin
// emits this signal from its own task thread, which can lag the stream by
// a few hundred milliseconds on a busy machine; waiting for it would hold
// the first messages of one channel behind later ones of another.
void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  gchar* label = nullptr;
  gint id = -1;
  g_object_get(channel, "label", &label, "id", &id, nullptr);
  std::string name = label ? label : "";
  g_free(label);
  g_object_ref(channel);
  RTCPeerConnection::Impl::post(data, [channel, name = std::move(name), id](RTCPeerConnection::Impl& self) {
    self.gst_channels.push_back(channel);
    self.open_channel(id, name, false);
  });
}

// The label of a DCEP DATA_CHANNEL_OPEN message (RFC 8832: type 0x03, then
// channel type, priority, reliability, label and protocol lengths, label),
// or nothing if the bytes are not one.
std::optional<std::string> dcep_open_label(const std::string& bytes) {
  constexpr std::size_t HEADER = 12;
  if (bytes.size() < HEADER || static_cast<unsigned char>(bytes[0]) != 0x03) return std::nullopt;
  const std::size_t label_length =
      (static_cast<std::size_t>(static_cast<unsigned char>(bytes[8])) << 8) | static_cast<unsigned char>(bytes[9]);
  if (bytes.size() < HEADER + label_length) return std::nullopt;
  return bytes.substr(HEADER, label_length);
}

// A GStreamer streaming thread: one buffer that SCTP hands up for a stream.
GstPadProbeReturn on_sctp_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const GstSctpReceiveMeta* meta = buffer ? gst_sctp_buffer_get_receive_meta(buffer) : nullptr;
  if (!meta) return GST_PAD_PROBE_OK;
  gchar* name = gst_pad_get_name(pad);
  const int stream = name ? std::atoi(name + std::strcspn(name, "0123456789")) : -1;
  g_free(name);
  RTCPeerConnection::Impl::HeldBuffer held{meta->ppid, gst_buffer_get_size(buffer), false, {}};
  // Only what can become a message, or announces a channel, is copied; its
  // size is all the rest needs.
  std::optional<std::string> opened;
  if (held.size < SCTP_PIECE_SIZE) {
    std::string bytes(held.size, '\0');
    gst_buffer_extract(buffer, 0, bytes.data(), held.size);
    if (held.ppid == PPID_CONTROL) {
      opened = dcep_open_label(bytes);
    } else {
      held.holds_nul = bytes.find('\0') != std::string::npos;
      held.bytes = std::move(bytes);
    }
  }
  RTCPeerConnection::Impl::post(data, [stream, opened = std::move(opened),
                                       held = std::move(held)](RTCPeerConnection::Impl& self) mutable {
    // Posted in stream order, so the channel is open before its first message.
    if (opened) self.open_channel(stream, *opened, true);
    self.take_channel_buffer(stream, std::move(held));
  });
  return GST_PAD_PROBE_OK;
}

void on_sctp_pad_added(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  // The probe is in place before sctpdec pushes the stream's first buffer
  // (pad-added is emitted while the pad is being added).
  auto* context = new std::weak_ptr<RTCPeerConnection::Impl>(*static_cast<std::weak_ptr<RTCPeerConnection::Impl>*>(data));
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_sctp_buffer, context,
                    [](gpointer d) { delete static_cast<std::weak_ptr<RTCPeerConnection::Impl>*>(d); });
}

// webrtcbin makes its SCTP elements when it applies a description with a
// data-channel section; they are found as they are added.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::string(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) != "sctpdec") return;
  auto* context = new std::weak_ptr<RTCPeerConnection::Impl>(*static_cast<std::weak_ptr<RTCPeerConnection::Impl>*>(data));
  g_signal_connect_data(element, "pad-added", G_CALLBACK(on_sctp_pad_added), context,
                        [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<RTCPeerConnection::Impl>*>(d); },
                        GConnectFlags(0));
}

// webrtcbin emits a local candidate after it has added it to the local
// description; its gathering state follows each stream's "gathering done".
void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  RTCIceCandidate gathered{candidate ? candidate : "", mline, candidate_type(candidate ? candidate : "")};
  RTCPeerConnection::Impl::post(data, [gathered = std::move(gathered)](RTCPeerConnection::Impl& self) {
    if (self.owner && self.owner->on_icecandidate) self.owner->on_icecandidate(gathered);
  });
}

void on_gathering_notify(GObject*, gpointer /* property */, gpointer data) {
  RTCPeerConnection::Impl::post(data, [](RTCPeerConnection::Impl& self) {
    if (self.owner && self.owner->on_icegatheringstatechange) self.owner->on_icegatheringstatechange();
  });
}

void on_state_notify(GObject*, gpointer /* property */, gpointer data) {
  RTCPeerConnection::Impl::post(data, [](RTCPeerConnection::Impl& self) { self.refresh_state(); });
}

void on_ssrc_active(GstElement*, guint, guint, gpointer data) {
  if (auto self = static_cast<std::weak_ptr<RTCPeerConnection::Impl>*>(data)->lock()) {
    self->last_rtcp_ns = Clock::now().time_since_epoch().count();
  }
}

void on_bye(GstElement*, guint, guint, gpointer data) {
  if (auto self = static_cast<std::weak_ptr<RTCPeerConnection::Impl>*>(data)->lock()) self->peer_said_bye = true;
  RTCPeerConnection::Impl::post(data, [](RTCPeerConnection::Impl& self) { self.refresh_state(); });
}

GstBusSyncReply on_bus(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = error ? error->message : "";
    if (error) g_error_free(error);
    const std::string source = GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "";
    // The viewer closed its connection: SCTP reports it as an error.
    if (text.find("SCTP") != std::string::npos || source.find("sctp") != std::string::npos) {
      if (auto self = static_cast<std::weak_ptr<RTCPeerConnection::Impl>*>(data)->lock()) self->sctp_failed = true;
    } else {
      log_channel(WEBRTC_CHANNEL)->warn("WebRTC pipeline error from {}: {}", source, text);
    }
    RTCPeerConnection::Impl::post(data, [](RTCPeerConnection::Impl& self) { self.refresh_state(); });
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace

RTCPeerConnection::RTCPeerConnection(asio::any_io_executor loop, RTCConfiguration configuration)
    : impl_(std::make_shared<Impl>()) {
  impl_->loop = loop;
  impl_->owner = this;
  impl_->signal_context = new std::weak_ptr<Impl>(impl_);
  // A constructor that throws runs no destructor: the pipeline and the
  // callbacks' context would be left behind for every refused configuration.
  try {
    build(configuration);
  } catch (...) {
    release();
    throw;
  }
}

void RTCPeerConnection::build(const RTCConfiguration& configuration) {
  impl_->pipeline = gst_pipeline_new(nullptr);
  impl_->webrtcbin = gst_element_factory_make("webrtcbin", "webrtc");
  if (!impl_->pipeline || !impl_->webrtcbin) {
    if (impl_->webrtcbin) gst_object_unref(gst_object_ref_sink(impl_->webrtcbin));
    impl_->webrtcbin = nullptr;
    throw std::runtime_error("webrtcbin is not available");
  }
  gst_bin_add(GST_BIN(impl_->pipeline), impl_->webrtcbin);
  g_object_set(impl_->webrtcbin, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  const WebrtcbinIce ice = webrtcbin_ice(configuration.iceServers);
  if (!ice.stun_server.empty()) {
    g_object_set(impl_->webrtcbin, "stun-server", ice.stun_server.c_str(), nullptr);
    ice_kinds_.stun = true;
  }
  for (const auto& turn : ice.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(impl_->webrtcbin, "add-turn-server", turn.c_str(), &added);
    if (added) ice_kinds_.turn = true;
  }
  add_local_addresses(impl_->webrtcbin);

  gpointer context = impl_->signal_context;
  g_signal_connect(impl_->webrtcbin, "on-data-channel", G_CALLBACK(on_data_channel), context);
  g_signal_connect(impl_->pipeline, "deep-element-added", G_CALLBACK(on_element_added), context);
  g_signal_connect(impl_->webrtcbin, "notify::connection-state", G_CALLBACK(on_state_notify), context);
  g_signal_connect(impl_->webrtcbin, "on-ice-candidate", G_CALLBACK(on_ice_candidate), context);
  g_signal_connect(impl_->webrtcbin, "notify::ice-gathering-state", G_CALLBACK(on_gathering_notify), context);
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(impl_->webrtcbin), "rtpbin")) {
    g_signal_connect(rtpbin, "on-ssrc-active", G_CALLBACK(on_ssrc_active), context);
    g_signal_connect(rtpbin, "on-bye-ssrc", G_CALLBACK(on_bye), context);
    gst_object_unref(rtpbin);
  }
  GstBus* bus = gst_element_get_bus(impl_->pipeline);
  gst_bus_set_sync_handler(bus, on_bus, context, nullptr);
  gst_object_unref(bus);
}

RTCPeerConnection::~RTCPeerConnection() { release(); }

void RTCPeerConnection::release() {
  impl_->owner = nullptr;
  impl_->shutdown();
  // GStreamer is stopped: no callback can read the context any more.
  delete impl_->signal_context;
  impl_->signal_context = nullptr;
}

void RTCPeerConnection::addTrack(std::shared_ptr<VideoTrackBase> track) { impl_->track = std::move(track); }

namespace {
struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;
struct SdpFree {
  void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
using SdpPtr = std::unique_ptr<GstSDPMessage, SdpFree>;

SdpPtr parse_sdp(const std::string& text) {
  GstSDPMessage* raw = nullptr;
  gst_sdp_message_new(&raw);
  SdpPtr sdp(raw);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   sdp.get()) != GST_SDP_OK) {
    return nullptr;
  }
  return sdp;
}
}  // namespace

asio::awaitable<void> RTCPeerConnection::setRemoteDescription(RTCSessionDescription offer) {
  SdpPtr sdp = parse_sdp(offer.sdp);
  if (!sdp || gst_sdp_message_medias_len(sdp.get()) == 0) {
    throw std::runtime_error("the offer is not a usable SDP description");
  }
  impl_->codec = choose_codec(offer.sdp);
  if (impl_->codec && impl_->track) impl_->build_sender(*impl_->codec);
  if (gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    throw std::runtime_error("the WebRTC pipeline does not start");
  }
  impl_->start_tick();
  if (impl_->codec && impl_->track) {
    // Posted, not spawned here: the first capture and encode then run while
    // webrtcbin applies the offer on its own thread instead of before it.
    asio::post(impl_->loop, [impl = impl_] {
      if (!impl->closed) asio::co_spawn(impl->loop, impl->media_loop(), asio::detached);
    });
  }
  // No try/catch around co_await here: GCC 12 mis-destroys coroutine frames
  // that rethrow across a suspension point. The guard frees on every path.
  DescriptionPtr description(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp.release()));
  co_await await_promise(impl_->webrtcbin, "set-remote-description", description.get());
}

asio::awaitable<RTCSessionDescription> RTCPeerConnection::createAnswer() {
  // The answer names our SSRC only when the first frame's caps have reached
  // webrtcbin; the viewer needs it to bind the stream at once.
  if (impl_->appsrc) {
    asio::steady_timer wait(impl_->loop);
    const auto began = Clock::now();
    const auto deadline = began + FIRST_FRAME_WAIT;
    while (!impl_->closed && !impl_->sender_ready() && Clock::now() < deadline) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(asio::use_awaitable);
    }
    log_channel(WEBRTC_CHANNEL)->debug(
        "WebRTC timing: the first frame's caps reached webrtcbin {} ms after the answer was asked for",
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
  }
  auto waiter = co_await await_promise(impl_->webrtcbin, "create-answer", static_cast<GstStructure*>(nullptr));
  GstWebRTCSessionDescription* raw = nullptr;
  if (!waiter->reply ||
      !gst_structure_get(waiter->reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr) || !raw) {
    throw std::runtime_error("webrtcbin gave no answer");
  }
  const DescriptionPtr answer(raw);
  complete_answer(answer->sdp, impl_->codec);
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  RTCSessionDescription out{"answer", text ? text : ""};
  g_free(text);
  co_return out;
}

asio::awaitable<void> RTCPeerConnection::setLocalDescription(RTCSessionDescription answer) {
  SdpPtr sdp = parse_sdp(answer.sdp);
  if (!sdp) throw std::runtime_error("the answer is not a usable SDP description");
  DescriptionPtr description(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp.release()));
  co_await await_promise(impl_->webrtcbin, "set-local-description", description.get());
}

IceServerKinds RTCPeerConnection::iceServerKinds() const { return ice_kinds_; }

int RTCPeerConnection::gatheredCandidateCount() const {
  return impl_->webrtcbin ? agent_candidate_count(impl_->webrtcbin) : 0;
}

std::string RTCPeerConnection::iceGatheringState() const {
  if (!impl_->webrtcbin) return "complete";
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(impl_->webrtcbin, "ice-gathering-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return "gathering";
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return "complete";
    default: return "new";
  }
}

std::optional<RTCSessionDescription> RTCPeerConnection::localDescription() const {
  if (!impl_->webrtcbin) return std::nullopt;
  GstWebRTCSessionDescription* description = nullptr;
  g_object_get(impl_->webrtcbin, "local-description", &description, nullptr);
  if (!description) return std::nullopt;
  gchar* text = gst_sdp_message_as_text(description->sdp);
  RTCSessionDescription out{"answer", text ? text : ""};
  g_free(text);
  gst_webrtc_session_description_free(description);
  return out;
}

std::string RTCPeerConnection::connectionState() const {
  return impl_->closed ? "closed" : impl_->compute_state();
}

bool RTCPeerConnection::keyframe_pending() const { return impl_->force_keyframe; }

bool RTCPeerConnection::inject_keyframe_request() {
  if (!impl_->appsrc) return false;
  GstPad* src = gst_element_get_static_pad(impl_->appsrc, "src");
  GstPad* peer = src ? gst_pad_get_peer(src) : nullptr;
  bool sent = false;
  if (peer) {
    GstStructure* request = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr);
    // appsrc does not answer the event itself (FALSE); the probe on its pad acts on it.
    gst_pad_push_event(peer, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, request));
    sent = true;
    gst_object_unref(peer);
  }
  if (src) gst_object_unref(src);
  return sent;
}

std::string RTCPeerConnection::viewer_departure() const {
  // The state may be read before its change reached refresh_state.
  if (!impl_->departure.empty() || impl_->closed) return impl_->departure;
  return impl_->departure_for(impl_->compute_state());
}

void RTCPeerConnection::set_silence_limits(SilenceLimits limits) { impl_->silence = limits; }

std::string RTCPeerConnection::negotiatedCodec() const { return impl_->codec ? impl_->codec->codec.mime_type : ""; }

asio::awaitable<void> RTCPeerConnection::close() {
  close_now();
  co_return;
}

void RTCPeerConnection::close_now() {
  if (impl_->closed) return;
  impl_->shutdown();
  impl_->derived_state = "closed";
  if (on_connectionstatechange) on_connectionstatechange();
}

}  // namespace live::webrtc

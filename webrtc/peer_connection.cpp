// RTCPeerConnection over GStreamer 1.22 webrtcbin, answering a viewer's offer.
#define GST_USE_UNSTABLE_API
#include "webrtc/peer_connection.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <utility>

#include "launcher/logging.h"
#include "launcher/thread_rules.h"
#include "webrtc/chosen_codec.h"
#include "webrtc/codec_negotiation.h"
#include "webrtc/data_channels.h"
#include "webrtc/gst_promise.h"
#include "webrtc/nice_agent.h"
#include "webrtc/rate_control.h"
#include "webrtc/video_sender.h"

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
// webrtcbin's thread runs a close in a few milliseconds; a thread stuck on
// something else must not hold the session's end up for long.
constexpr auto CHANNEL_CLOSE_WAIT = std::chrono::milliseconds(500);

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

}  // namespace

struct RTCPeerConnection::Impl : std::enable_shared_from_this<Impl> {
  asio::any_io_executor loop;
  RTCPeerConnection* owner = nullptr;  // cleared when the owner goes
  GstElement* pipeline = nullptr;
  GstElement* webrtcbin = nullptr;
  std::shared_ptr<VideoTrackBase> track;
  std::optional<ChosenCodec> codec;
  std::shared_ptr<VideoSender> sender;        // with a track and a codec
  std::shared_ptr<DataChannels> channels;
  std::weak_ptr<Impl>* signal_context = nullptr;  // handed to GStreamer callbacks
  std::atomic<std::int64_t> last_rtcp_ns{0};  // steady clock, 0: none yet
  std::atomic<bool> peer_said_bye{false};
  std::atomic<bool> sctp_failed{false};
  RTCPeerConnectionState derived_state = RTCPeerConnectionState::new_;
  // How the viewer went, once it has (stayed while it has not, or when we closed).
  ViewerDeparture departure;
  // Why our video stopped, when it did ("" while it runs): the connection
  // then counts as failed.
  std::string video_failure;
  SilenceLimits silence;
  bool closed = false;
  PromiseWaiters promises;  // webrtcbin's answers still awaited
  std::unique_ptr<asio::steady_timer> tick;
  RateController rate;
  bool feedback_watched = false;
  bool feedback_seen = false;
  bool packet_feedback_seen = false;

  // The members below the callbacks' context run on the session loop only.
  bool on_loop() const {
    const auto* executor = loop.target<asio::io_context::executor_type>();
    return !executor || executor->running_in_this_thread();
  }

  // Runs `fn` on the session loop if the connection still exists.
  static void post(gpointer data, std::function<void(Impl&)> fn) {
    auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
    if (!self) return;
    asio::post(self->loop, [weak = std::weak_ptr<Impl>(self), fn = std::move(fn)] {
      if (auto s = weak.lock(); s && !s->closed) fn(*s);
    });
  }

  RTCPeerConnectionState webrtcbin_state() const {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtcbin, "connection-state", &state, nullptr);
    switch (state) {
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return RTCPeerConnectionState::connecting;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return RTCPeerConnectionState::connected;
      case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return RTCPeerConnectionState::disconnected;
      case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return RTCPeerConnectionState::failed;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return RTCPeerConnectionState::closed;
      default: return RTCPeerConnectionState::new_;
    }
  }

  std::chrono::nanoseconds rtcp_silence() const {
    const std::int64_t last = last_rtcp_ns;
    if (last == 0) return std::chrono::nanoseconds::zero();
    return Clock::now().time_since_epoch() - std::chrono::nanoseconds(last);
  }

  RTCPeerConnectionState compute_state() const {
    using State = RTCPeerConnectionState;
    if (closed) return State::closed;
    if (!video_failure.empty()) return State::failed;
    if (peer_said_bye || sctp_failed) return State::closed;
    const State base = webrtcbin_state();
    if (base != State::connected) return base;
    const auto quiet = rtcp_silence();
    if (quiet > quiet.zero() && quiet > silence.failed) return State::failed;
    if (quiet > quiet.zero() && quiet > silence.disconnected) return State::disconnected;
    return base;
  }

  // Why the state went to `state`, when that means the viewer is gone.
  ViewerDeparture departure_for(RTCPeerConnectionState state) const {
    using How = ViewerDeparture::How;
    if (!is_final(state) || !video_failure.empty()) return {};  // not gone, or we ended it
    if (peer_said_bye) return {How::said_goodbye};
    if (sctp_failed) return {How::closed_connection};
    if (state == RTCPeerConnectionState::failed && webrtcbin_state() == RTCPeerConnectionState::connected) {
      return {How::went_silent, silence.failed};
    }
    return {state == RTCPeerConnectionState::failed ? How::connection_failed : How::connection_closed};
  }

  // Recomputes the W3C state on the loop and tells the session about changes.
  void refresh_state() {
    LIVE_EXPECT_SESSION_LOOP();
    // A viewer that goes before its first receiver report must fall silent
    // too, or its session never ends: while video goes out, reaching
    // "connected" counts as its first sign of life.
    if (sender && last_rtcp_ns == 0 && webrtcbin_state() == RTCPeerConnectionState::connected) {
      std::int64_t none = 0;
      last_rtcp_ns.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    }
    const RTCPeerConnectionState now = compute_state();
    if (now == derived_state) return;
    derived_state = now;
    if (!departure.gone()) departure = departure_for(now);
    // The first fresh frame goes out as soon as the connection stands.
    if (now == RTCPeerConnectionState::connected && sender) sender->open();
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
    if (!sender || !sender->encoding() || !webrtcbin) return;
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
    if (why.empty() || !sender || !sender->encoding()) return;
    const std::int64_t before = sender->target_bitrate();
    // What the rate buys (the frame rate first, the size last), then the
    // encoder's share of it for that frame rate.
    if (track) track->adapt_to_rate(rate.target());
    sender->set_target_bitrate(rate.target());
    if (sender->target_bitrate() != before) {
      log_channel(WEBRTC_CHANNEL)->debug("video bit rate {} -> {} bit/s ({})", before, sender->target_bitrate(), why);
    }
  }

  void shutdown() {
    if (closed) return;
    closed = true;
    promises.close_all();  // nothing waits for webrtcbin after this
    if (tick) tick->cancel();
    if (pipeline) {
      // The channels close while the SCTP association still stands, not as
      // a side effect of the elements stopping under them.
      if (channels && webrtcbin && !channels->close_before_stop(webrtcbin, CHANNEL_CLOSE_WAIT)) {
        log_channel(WEBRTC_CHANNEL)->warn("the data channels' close did not finish within {} ms",
                                          CHANNEL_CLOSE_WAIT.count());
      }
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
      pipeline = nullptr;
      webrtcbin = nullptr;
    }
    if (channels) channels->close();
    if (sender) sender->close();
    if (track) track->close();
  }
};

namespace {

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
  if (configuration.maxBitrate > 0) {
    RateController::Limits limits;
    limits.max = std::max(limits.min, configuration.maxBitrate);
    limits.start = std::min(limits.start, limits.max);
    impl_->rate = RateController(limits);
  }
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
  impl_->channels = std::make_shared<DataChannels>(impl_->loop, [impl = std::weak_ptr<Impl>(impl_)](const auto& channel) {
    if (auto self = impl.lock(); self && self->owner && self->owner->on_datachannel) self->owner->on_datachannel(channel);
  });
  impl_->channels->watch(impl_->pipeline, impl_->webrtcbin);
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
  if (impl_->closed) throw ConnectionClosed("the connection is closed");
  SdpPtr sdp = parse_sdp(offer.sdp);
  if (!sdp || gst_sdp_message_medias_len(sdp.get()) == 0) {
    throw std::runtime_error("the offer is not a usable SDP description");
  }
  impl_->codec = choose_codec(offer.sdp);
  if (impl_->codec && impl_->track) {
    impl_->sender = std::make_shared<VideoSender>(impl_->loop, impl_->track, *impl_->codec, impl_->rate.target());
    impl_->sender->on_failure = [impl = std::weak_ptr<Impl>(impl_)](const std::string& why) {
      if (auto self = impl.lock(); self && !self->closed) {
        self->video_failure = why;
        self->refresh_state();
      }
    };
    impl_->sender->on_transport_packets = [impl = std::weak_ptr<Impl>(impl_)](const std::vector<TransportPacket>& packets) {
      if (auto self = impl.lock(); self && !self->closed) {
        if (!std::exchange(self->packet_feedback_seen, true)) {
          log_channel(WEBRTC_CHANNEL)->debug("video rate follows the viewer's feedback packet by packet");
        }
        self->apply_rate(self->rate.on_transport_packets(packets, Clock::now()));
      }
    };
    impl_->sender->build(impl_->pipeline, impl_->webrtcbin);
    impl_->track->adapt_to_rate(impl_->rate.target());
  }
  if (gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    throw std::runtime_error("the WebRTC pipeline does not start");
  }
  impl_->start_tick();
  if (impl_->sender) impl_->sender->start();
  // No try/catch around co_await here: GCC 12 mis-destroys coroutine frames
  // that rethrow across a suspension point. The guard frees on every path.
  DescriptionPtr description(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp.release()));
  co_await await_promise(impl_->promises, impl_->webrtcbin, "set-remote-description", description.get());
}

asio::awaitable<RTCSessionDescription> RTCPeerConnection::createAnswer() {
  // The answer names our SSRC only when the first frame's caps have reached
  // webrtcbin; the viewer needs it to bind the stream at once.
  if (impl_->sender) co_await impl_->sender->caps_reached(FIRST_FRAME_WAIT);
  if (impl_->closed) throw ConnectionClosed("the connection closed before create-answer");
  auto waiter = co_await await_promise(impl_->promises, impl_->webrtcbin, "create-answer", static_cast<GstStructure*>(nullptr));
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
  co_await await_promise(impl_->promises, impl_->webrtcbin, "set-local-description", description.get());
}

IceServerKinds RTCPeerConnection::iceServerKinds() const { return ice_kinds_; }

int RTCPeerConnection::gatheredCandidateCount() const {
  return impl_->webrtcbin ? agent_candidate_count(impl_->webrtcbin) : 0;
}

RTCIceGatheringState RTCPeerConnection::iceGatheringState() const {
  if (!impl_->webrtcbin) return RTCIceGatheringState::complete;
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(impl_->webrtcbin, "ice-gathering-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return RTCIceGatheringState::gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return RTCIceGatheringState::complete;
    default: return RTCIceGatheringState::new_;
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

RTCPeerConnectionState RTCPeerConnection::connectionState() const {
  return impl_->closed ? RTCPeerConnectionState::closed : impl_->compute_state();
}

void RTCPeerConnection::setMaxBitrate(std::int64_t max_bitrate) {
  impl_->rate.set_max(max_bitrate > 0 ? max_bitrate : MAX_BITRATE);
  if (impl_->track) impl_->track->adapt_to_rate(impl_->rate.target());
  if (impl_->sender && impl_->sender->encoding()) {
    const std::int64_t before = impl_->sender->target_bitrate();
    impl_->sender->set_target_bitrate(impl_->rate.target());
    log_channel(WEBRTC_CHANNEL)->debug("video bit rate {} -> {} bit/s (ceiling now {} bit/s)", before,
                                       impl_->sender->target_bitrate(), max_bitrate > 0 ? max_bitrate : MAX_BITRATE);
  }
}

bool RTCPeerConnection::keyframe_pending() const { return impl_->sender && impl_->sender->keyframe_pending(); }

bool RTCPeerConnection::inject_keyframe_request() { return impl_->sender && impl_->sender->inject_keyframe_request(); }

ViewerDeparture RTCPeerConnection::viewer_departure() const {
  // The state may be read before its change reached refresh_state.
  if (impl_->departure.gone() || impl_->closed) return impl_->departure;
  return impl_->departure_for(impl_->compute_state());
}

const std::string& RTCPeerConnection::video_failure() const { return impl_->video_failure; }

void RTCPeerConnection::set_silence_limits(SilenceLimits limits) { impl_->silence = limits; }

std::string RTCPeerConnection::negotiatedCodec() const { return impl_->codec ? impl_->codec->codec.mime_type : ""; }

asio::awaitable<void> RTCPeerConnection::close() {
  close_now();
  co_return;
}

void RTCPeerConnection::close_now() {
  if (impl_->closed) return;
  impl_->shutdown();
  impl_->derived_state = RTCPeerConnectionState::closed;
  if (on_connectionstatechange) on_connectionstatechange();
}

}  // namespace live::webrtc

#include "webrtc/vp8_encoder.h"

#include <gst/gst.h>
#include <gst/video/video.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace live::webrtc {

// The encoder element with a source pad that feeds it and a sink pad that
// collects what it gives back; all of it runs inside gst_pad_push.
struct Vp8Encoder::Impl {
  GstElement* encoder = nullptr;
  GstPad* feed = nullptr;     // ours, linked to vp8enc's sink
  GstPad* collect = nullptr;  // ours, linked from vp8enc's src
  int width = 0;
  int height = 0;
  GstVideoInfo info{};
  guint key_requests = 0;
  EncodedFrame out;  // what the current frame gave

  static GstFlowReturn on_buffer(GstPad* pad, GstObject*, GstBuffer* buffer) {
    auto* self = static_cast<Impl*>(gst_pad_get_element_private(pad));
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      self->out.nal_units.emplace_back(self->out.data.size(), map.size);
      self->out.data.insert(self->out.data.end(), map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  static gboolean on_event(GstPad*, GstObject*, GstEvent* event) {
    gst_event_unref(event);  // caps, segment, tags: nothing to keep
    return TRUE;
  }
  static gboolean on_query(GstPad* pad, GstObject* parent, GstQuery* query) {
    switch (GST_QUERY_TYPE(query)) {
      case GST_QUERY_CAPS: {
        GstCaps* filter = nullptr;
        gst_query_parse_caps(query, &filter);
        GstCaps* any = gst_caps_new_any();
        gst_query_set_caps_result(query, filter ? filter : any);
        gst_caps_unref(any);
        return TRUE;
      }
      case GST_QUERY_ACCEPT_CAPS:
        gst_query_set_accept_caps_result(query, TRUE);
        return TRUE;
      default:
        return gst_pad_query_default(pad, parent, query);
    }
  }
};

Vp8Encoder::Vp8Encoder() {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
}

Vp8Encoder::~Vp8Encoder() { stop(); }

void Vp8Encoder::stop() {
  if (!impl_) return;
  if (impl_->encoder) {
    gst_element_set_state(impl_->encoder, GST_STATE_NULL);
    gst_object_unref(impl_->encoder);
  }
  if (impl_->feed) {
    gst_pad_set_active(impl_->feed, FALSE);
    gst_object_unref(impl_->feed);
  }
  if (impl_->collect) {
    gst_pad_set_active(impl_->collect, FALSE);
    gst_object_unref(impl_->collect);
  }
  impl_.reset();
}

void Vp8Encoder::start(int width, int height) {
  stop();
  auto impl = std::make_unique<Impl>();
  impl->width = width;
  impl->height = height;
  impl->encoder = gst_element_factory_make("vp8enc", nullptr);
  if (!impl->encoder) throw EncoderUnavailable("VP8 encoder unavailable: vp8enc missing");
  gst_object_ref_sink(impl->encoder);
  impl_ = std::move(impl);  // from here on stop() frees what there is
  const gint rate = static_cast<gint>(std::clamp<std::int64_t>(target_bitrate, 1, INT_MAX));
  // Real time and constant bit rate with small client buffers (what
  // libvpx's own real-time examples use), no key frame unless asked for,
  // and the motion threshold meant for screen content. One thread: a second
  // one made each frame slower, not faster, on a busy two-core machine.
  g_object_set(impl_->encoder, "deadline", static_cast<gint64>(1), "cpu-used", 8, "lag-in-frames", 0, "threads", 1,
               "target-bitrate", rate, "buffer-size", 1000, "buffer-initial-size", 500, "buffer-optimal-size", 600,
               "static-threshold", 100, nullptr);
  gst_util_set_object_arg(G_OBJECT(impl_->encoder), "end-usage", "cbr");
  gst_util_set_object_arg(G_OBJECT(impl_->encoder), "keyframe-mode", "disabled");
  gst_util_set_object_arg(G_OBJECT(impl_->encoder), "error-resilient", "default");

  impl_->feed = gst_pad_new("feed", GST_PAD_SRC);
  impl_->collect = gst_pad_new("collect", GST_PAD_SINK);
  gst_object_ref_sink(impl_->feed);
  gst_object_ref_sink(impl_->collect);
  gst_pad_set_element_private(impl_->collect, impl_.get());
  gst_pad_set_chain_function(impl_->collect, Impl::on_buffer);
  gst_pad_set_event_function(impl_->collect, Impl::on_event);
  gst_pad_set_query_function(impl_->collect, Impl::on_query);
  GstPad* encoder_sink = gst_element_get_static_pad(impl_->encoder, "sink");
  GstPad* encoder_src = gst_element_get_static_pad(impl_->encoder, "src");
  const bool linked = gst_pad_link(impl_->feed, encoder_sink) == GST_PAD_LINK_OK &&
                      gst_pad_link(encoder_src, impl_->collect) == GST_PAD_LINK_OK;
  gst_object_unref(encoder_sink);
  gst_object_unref(encoder_src);
  if (!linked) throw EncoderUnavailable("VP8 encoder unavailable: cannot link vp8enc");
  gst_pad_set_active(impl_->feed, TRUE);
  gst_pad_set_active(impl_->collect, TRUE);
  if (gst_element_set_state(impl_->encoder, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    throw EncoderUnavailable("VP8 encoder unavailable: vp8enc does not start");
  }
  gst_video_info_set_format(&impl_->info, GST_VIDEO_FORMAT_I420, static_cast<guint>(width), static_cast<guint>(height));
  impl_->info.fps_n = 30;
  impl_->info.fps_d = 1;
  GstCaps* caps = gst_video_info_to_caps(&impl_->info);
  gst_pad_push_event(impl_->feed, gst_event_new_stream_start("vp8"));
  const bool accepted = gst_pad_push_event(impl_->feed, gst_event_new_caps(caps));
  gst_caps_unref(caps);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(impl_->feed, gst_event_new_segment(&segment));
  if (!accepted) throw EncoderUnavailable("VP8 encoder unavailable: vp8enc refuses I420");
  running_bitrate_ = rate;
  ++started_;
}

EncodedFrame Vp8Encoder::_encode_frame(AVFrame& frame, bool force_keyframe) {
  const int width = frame.width & ~1, height = frame.height & ~1;
  bool key = force_keyframe;
  if (!impl_ || impl_->width != width || impl_->height != height) {
    start(width, height);
    key = true;  // a new encoder starts with one anyway; the request keeps the count honest
  }
  if (target_bitrate != running_bitrate_) {
    // Taken by the running libvpx encoder before the next frame: no new
    // encoder, no key frame.
    const gint rate = static_cast<gint>(std::clamp<std::int64_t>(target_bitrate, 1, INT_MAX));
    g_object_set(impl_->encoder, "target-bitrate", rate, nullptr);
    running_bitrate_ = rate;
  }
  AVFrame& yuv = converter_.convert(frame, width, height);
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&impl_->info), nullptr);
  GstVideoFrame mapped;
  if (!gst_video_frame_map(&mapped, &impl_->info, buffer, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    throw std::runtime_error("VP8 encoding failed: cannot map a picture");
  }
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? height : height / 2;
    const int bytes = plane == 0 ? width : width / 2;
    auto* dst = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, plane));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, plane);
    for (int y = 0; y < rows; ++y) std::memcpy(dst + y * stride, yuv.data[plane] + y * yuv.linesize[plane], bytes);
  }
  gst_video_frame_unmap(&mapped);
  converter_.release();  // copied: the track may reuse its buffer
  GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(static_cast<guint64>(frame_index_), GST_SECOND, 30);
  GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
  ++frame_index_;
  if (key) {
    gst_pad_push_event(impl_->feed, gst_video_event_new_downstream_force_key_unit(
                                        GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, TRUE,
                                        ++impl_->key_requests));
  }
  impl_->out = {};
  const GstFlowReturn flow = gst_pad_push(impl_->feed, buffer);
  if (flow != GST_FLOW_OK) throw std::runtime_error(std::string("VP8 encoding failed: ") + gst_flow_get_name(flow));
  return std::move(impl_->out);
}

}  // namespace live::webrtc

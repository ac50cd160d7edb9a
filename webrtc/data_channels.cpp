#define GST_USE_UNSTABLE_API
#include "webrtc/data_channels.h"

#include <gst/sctp/sctpreceivemeta.h>
#include <gst/webrtc/webrtc.h>

#include <asio/post.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "launcher/logging.h"
#include "webrtc/peer_connection.h"

namespace live::webrtc {
namespace {

// Messages of a stream that arrive before its channel is announced.
constexpr std::size_t MAX_HELD_BUFFERS = 64;

using Context = std::weak_ptr<DataChannels>;

Context* new_context(gpointer data) { return new Context(*static_cast<Context*>(data)); }
void free_context(gpointer data) { delete static_cast<Context*>(data); }
void free_context_closure(gpointer data, GClosure*) { free_context(data); }

void post(gpointer data, std::function<void(DataChannels&)> fn) {
  if (auto self = static_cast<Context*>(data)->lock()) self->post(std::move(fn));
}

// A GStreamer streaming thread: one buffer that SCTP hands up for a stream.
GstPadProbeReturn on_sctp_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const GstSctpReceiveMeta* meta = buffer ? gst_sctp_buffer_get_receive_meta(buffer) : nullptr;
  if (!meta) return GST_PAD_PROBE_OK;
  gchar* name = gst_pad_get_name(pad);
  const int stream = name ? std::atoi(name + std::strcspn(name, "0123456789")) : -1;
  g_free(name);
  DataChannels::Buffer held{meta->ppid, gst_buffer_get_size(buffer), false, {}};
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
  post(data, [stream, opened = std::move(opened), held = std::move(held)](DataChannels& self) mutable {
    // Posted in stream order, so the channel is open before its first message.
    if (opened) self.open(stream, *opened, true);
    self.take(stream, std::move(held));
  });
  return GST_PAD_PROBE_OK;
}

void on_sctp_pad_added(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  // The probe is in place before sctpdec pushes the stream's first buffer
  // (pad-added is emitted while the pad is being added).
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_sctp_buffer, new_context(data), free_context);
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpdec") != 0) return;
  g_signal_connect_data(element, "pad-added", G_CALLBACK(on_sctp_pad_added), new_context(data), free_context_closure,
                        GConnectFlags(0));
}

// webrtcbin's own announcement of a channel, from its task thread: usually
// the channel's open message announced it already.
void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  gchar* label = nullptr;
  gint id = -1;
  g_object_get(channel, "label", &label, "id", &id, nullptr);
  std::string name = label ? label : "";
  g_free(label);
  // Kept at once, not from the loop: a close before the pipeline stops must
  // find every channel webrtcbin made, also one whose announcement is still
  // on its way to the loop.
  std::shared_ptr<GObject> object(G_OBJECT(g_object_ref(channel)), g_object_unref);
  if (auto self = static_cast<Context*>(data)->lock()) self->keep(object);
  // Posted after the channel's open message was (that came through sctpdec
  // before webrtcbin saw it), so the loop meets the channel first.
  post(data, [name = std::move(name), id, object = std::move(object)](DataChannels& channels) mutable {
    channels.open(id, name, false);
    channels.attach(id, std::move(object));
  });
}

}  // namespace

std::optional<std::string> dcep_open_label(const std::string& bytes) {
  // Type 0x03, then channel type, priority, reliability, label and protocol
  // lengths, then the label.
  constexpr std::size_t HEADER = 12;
  if (bytes.size() < HEADER || static_cast<unsigned char>(bytes[0]) != 0x03) return std::nullopt;
  const std::size_t label_length =
      (static_cast<std::size_t>(static_cast<unsigned char>(bytes[8])) << 8) | static_cast<unsigned char>(bytes[9]);
  if (bytes.size() < HEADER + label_length) return std::nullopt;
  return bytes.substr(HEADER, label_length);
}

DataChannels::DataChannels(asio::any_io_executor loop, Announce announce)
    : loop_(std::move(loop)), announce_(std::move(announce)) {}

void DataChannels::watch(GstElement* pipeline, GstElement* webrtcbin) {
  // Each handler holds its own weak reference, freed with the element.
  Context self(weak_from_this());
  g_signal_connect_data(webrtcbin, "on-data-channel", G_CALLBACK(on_data_channel), new_context(&self),
                        free_context_closure, GConnectFlags(0));
  g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(on_element_added), new_context(&self),
                        free_context_closure, GConnectFlags(0));
}

bool DataChannels::close_before_stop(GstElement* webrtcbin, std::chrono::milliseconds bound) {
  std::vector<std::shared_ptr<GObject>> channels;
  {
    std::lock_guard lock(gst_channels_mutex_);
    channels = gst_channels_;
  }
  if (channels.empty() || !webrtcbin) return true;
  for (const auto& channel : channels) gst_webrtc_data_channel_close(GST_WEBRTC_DATA_CHANNEL(channel.get()));
  return drain_webrtcbin_tasks(webrtcbin, bound);
}

void DataChannels::close() {
  {
    std::lock_guard lock(gst_channels_mutex_);
    closed_ = true;
    gst_channels_.clear();
  }
  held_.clear();
  sendable_.clear();
  unsent_.clear();
}

bool drain_webrtcbin_tasks(GstElement* webrtcbin, std::chrono::milliseconds bound) {
  struct Drain {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  using Shared = std::shared_ptr<Drain>;
  auto drain = std::make_shared<Drain>();
  // Answered (or refused, once webrtcbin is closed) on webrtcbin's thread,
  // after the tasks queued before it.
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) {
        const Shared& d = *static_cast<Shared*>(data);
        {
          std::lock_guard lock(d->mutex);
          d->done = true;
        }
        d->done_cv.notify_all();
      },
      new Shared(drain), [](gpointer data) { delete static_cast<Shared*>(data); });
  g_signal_emit_by_name(webrtcbin, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
  std::unique_lock lock(drain->mutex);
  return drain->done_cv.wait_for(lock, bound, [&] { return drain->done; });
}

void DataChannels::post(std::function<void(DataChannels&)> fn) {
  asio::post(loop_, [weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock(); self && !self->closed_) fn(*self);
  });
}

void DataChannels::keep(std::shared_ptr<GObject> channel) {
  std::lock_guard lock(gst_channels_mutex_);
  if (!closed_) gst_channels_.push_back(std::move(channel));
}

void DataChannels::take(int stream, Buffer buffer) {
  auto channel = channel_by_stream_.find(stream);
  if (channel == channel_by_stream_.end()) {
    // A stream the viewer never opens as a channel must not make us hold
    // whatever it sends.
    auto& held = held_[stream];
    if (buffer.ppid == PPID_CONTROL) return;
    if (held.size() < MAX_HELD_BUFFERS) held.push_back(std::move(buffer));
    else on_refused_input_message("a message on a stream no channel was opened on");
    return;
  }
  const WholeMessages::Verdict verdict = reassembly_[stream].take(buffer.ppid, buffer.size, buffer.holds_nul);
  if (buffer.ppid == PPID_CONTROL) return;
  if (!verdict.deliver) {
    on_refused_input_message(verdict.why);
    return;
  }
  if (auto c = channel->second.lock(); c && c->on_message) c->on_message(buffer.bytes, verdict.binary);
}

void DataChannels::open(int stream, const std::string& label, bool open_message) {
  if (closed_ || stream < 0 || (!open_message && channel_by_stream_.count(stream))) return;
  auto wrapper = std::make_shared<RTCDataChannel>();
  wrapper->label = label;
  // A new channel on a reused stream: webrtcbin's object of the old one is
  // closed, and what was meant for the old one is not for this one.
  if (open_message) {
    sendable_.erase(stream);
    unsent_.erase(stream);
  }
  // Only the channel that holds the stream now sends on it: a wrapper kept
  // from before the stream was reused sends nothing.
  const RTCDataChannel* self = wrapper.get();
  auto holds_stream = [stream, self](DataChannels& channels) {
    auto at = channels.channel_by_stream_.find(stream);
    return at != channels.channel_by_stream_.end() && at->second.lock().get() == self;
  };
  wrapper->set_transport(
      [weak = weak_from_this(), stream, holds_stream](const std::string& text) {
        auto channels = weak.lock();
        return channels && holds_stream(*channels) && channels->send(stream, text);
      },
      [weak = weak_from_this(), stream, holds_stream]() -> std::uint64_t {
        auto channels = weak.lock();
        return channels && holds_stream(*channels) ? channels->buffered(stream) : 0;
      });
  channels_.push_back(wrapper);
  // It holds the stream before it is announced: whoever takes it may send
  // on it from the announcement on (the control channel says the quality
  // at once).
  channel_by_stream_[stream] = wrapper;
  if (announce_) announce_(wrapper);
  register_channel(stream, wrapper);
}

void DataChannels::attach(int stream, std::shared_ptr<GObject> channel) {
  if (closed_ || stream < 0 || !channel) return;
  sendable_[stream] = std::move(channel);
  auto waiting = unsent_.find(stream);
  if (waiting == unsent_.end()) return;
  auto texts = std::move(waiting->second);
  unsent_.erase(waiting);
  for (const auto& text : texts) {
    if (!send(stream, text)) break;
  }
}

bool DataChannels::send(int stream, const std::string& text) {
  if (closed_) return false;
  auto channel = sendable_.find(stream);
  if (channel == sendable_.end()) {
    auto& waiting = unsent_[stream];
    if (waiting.size() >= MAX_UNSENT) return false;
    waiting.push_back(text);
    return true;
  }
  GError* error = nullptr;
  const bool sent =
      gst_webrtc_data_channel_send_string_full(GST_WEBRTC_DATA_CHANNEL(channel->second.get()), text.c_str(), &error);
  if (!sent) {
    log_channel(WEBRTC_CHANNEL)->debug("a message to the viewer on stream {} was refused: {}", stream,
                                       error ? error->message : "no reason given");
  }
  if (error) g_error_free(error);
  return sent;
}

std::uint64_t DataChannels::buffered(int stream) {
  auto channel = sendable_.find(stream);
  if (channel == sendable_.end()) {
    std::uint64_t bytes = 0;
    if (auto waiting = unsent_.find(stream); waiting != unsent_.end()) {
      for (const auto& text : waiting->second) bytes += text.size();
    }
    return bytes;
  }
  guint64 amount = 0;
  g_object_get(channel->second.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

void DataChannels::register_channel(int stream, const std::shared_ptr<RTCDataChannel>& channel) {
  channel_by_stream_[stream] = channel;
  reassembly_.erase(stream);
  auto held = held_.find(stream);
  if (held == held_.end()) return;
  auto buffers = std::move(held->second);
  held_.erase(held);
  for (auto& b : buffers) take(stream, std::move(b));
}

}  // namespace live::webrtc

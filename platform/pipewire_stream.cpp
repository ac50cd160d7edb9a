/*
 * Receives video frames from one PipeWire node and lends the newest to readers. connect() starts a
 * loop thread and offers formats; on that thread on_process moves each usable buffer into held_
 * and raises serial_, and read() passes its pixels to a callback. mutex_ guards the held buffer,
 * the size, the serial and the end reason, while the loop lock guards the PipeWire objects. Where
 * both are needed the loop lock comes first, since the callbacks already run with it held.
 * teardown() undoes connect() from whatever point it reached.
 */
#include "platform/pipewire_stream.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace live::platform {
namespace {

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Takes the thread loop's lock for a scope: PipeWire objects are touched only
// under it (or on the loop's own thread).
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

}  // namespace

// PipeWire keeps pointers to both members rather than copies, so they must stay at one address
// until teardown() has removed the hook.
struct PipeWireStream::Listener {
  pw_stream_events events{};
  spa_hook hook{};
};

PipeWireStream::PipeWireStream(int fd, std::uint32_t node) {
  init_once();
  try {
    connect(fd, node);
  } catch (...) {
    // A constructor that throws gets no destructor call, so what connect() had made is released
    // here.
    teardown();
    throw;
  }
}

PipeWireStream::~PipeWireStream() { teardown(); }

void PipeWireStream::connect(int fd, std::uint32_t node) {
  loop_ = pw_thread_loop_new("live-screen-cast", nullptr);
  if (!loop_) throw std::runtime_error("no PipeWire loop");
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (!context_) throw std::runtime_error("no PipeWire context");
  if (pw_thread_loop_start(loop_) < 0) throw std::runtime_error("no PipeWire thread");
  listener_ = new Listener;
  listener_->events.version = PW_VERSION_STREAM_EVENTS;
  // The event passes enums while on_state_changed takes ints, which lets the header do without
  // PipeWire's own; the lambda converts between them.
  listener_->events.state_changed = [](void* self, pw_stream_state old_state, pw_stream_state state,
                                       const char* error) {
    on_state_changed(self, old_state, state, error);
  };
  listener_->events.param_changed = on_param_changed;
  listener_->events.process = on_process;

  // The loop thread is already running. Holding its lock to the end of connect() keeps stream
  // callbacks from running on a half-made object.
  LoopLock lock(loop_);
  // Takes the lowest free descriptor from 3 up, so the duplicate never lands on standard input,
  // output or error.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) throw std::runtime_error("cannot use the portal's PipeWire connection");
  // The core owns (and on failure closes) the duplicate from here.
  core_ = pw_context_connect_fd(context_, own, nullptr, 0);
  if (!core_) throw std::runtime_error("cannot connect to PipeWire through the portal");
  stream_ = pw_stream_new(core_, "live-receiver screen",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                            PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!stream_) throw std::runtime_error("no PipeWire stream");
  pw_stream_add_listener(stream_, &listener_->hook, &listener_->events, this);
  listening_ = true;

  // BGRx and BGRA are what X11 hands over too: the pixels go to the
  // converter as they are. Any size, any rate.
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_rectangle default_size = SPA_RECTANGLE(1920, 1080), min_size = SPA_RECTANGLE(1, 1),
                      max_size = SPA_RECTANGLE(16384, 16384);
  const spa_fraction default_rate = SPA_FRACTION(30, 1), min_rate = SPA_FRACTION(0, 1),
                     max_rate = SPA_FRACTION(1000, 1);
  // The pod is built inside `buffer` on the stack, which must outlive the pw_stream_connect call
  // below.
  const spa_pod* params[1];
  // The first value of a choice is its default and the alternatives follow, so BGRx is named
  // twice: three values for two formats. The minimum rate of 0/1 admits streams without a fixed
  // rate.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&default_size, &min_size, &max_size),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&default_rate, &min_rate, &max_rate)));
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, node, flags, params, 1) < 0)
    throw std::runtime_error("cannot connect to the screen-cast stream");
}

// Also runs after a connect() that failed halfway, hence the null checks. The held buffer goes
// back while its stream still exists, and the hook is removed first so that our own disconnect
// records no end reason through on_state_changed. Stopping waits for the loop thread, which may
// need the lock, so it comes after the lock's scope; the context goes once that thread is gone.
void PipeWireStream::teardown() {
  if (loop_) {
    {
      LoopLock lock(loop_);
      {
        std::lock_guard frame_lock(mutex_);
        if (held_ && stream_) pw_stream_queue_buffer(stream_, held_);
        held_ = nullptr;
      }
      if (stream_) {
        if (listening_) spa_hook_remove(&listener_->hook);
        pw_stream_disconnect(stream_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
      }
      if (core_) pw_core_disconnect(core_);
      core_ = nullptr;
    }
    pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    context_ = nullptr;
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
  }
  delete listener_;
  listener_ = nullptr;
}

void PipeWireStream::on_state_changed(void* self, int, int state, const char* error) {
  auto* stream = static_cast<PipeWireStream*>(self);
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    {
      std::lock_guard frame_lock(stream->mutex_);
      // The first reason stays: an error followed by a disconnect still reads as the error.
      if (stream->ended_.empty())
        stream->ended_ = state == PW_STREAM_STATE_ERROR ? std::string("画面流出错（") + (error ? error : "") + "）"
                                                        : "画面流结束了";
    }
    stream->arrived_.notify_all();
  }
}

void PipeWireStream::on_param_changed(void* self, std::uint32_t id, const spa_pod* param) {
  auto* stream = static_cast<PipeWireStream*>(self);
  // A null param means the format was cleared; the last known size is kept.
  if (id != SPA_PARAM_Format || !param) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  {
    std::lock_guard frame_lock(stream->mutex_);
    stream->width_ = static_cast<int>(info.size.width);
    stream->height_ = static_cast<int>(info.size.height);
  }
  // Shared memory mapped by PipeWire (MAP_BUFFERS): mapped once per buffer,
  // not once per frame.
  std::uint8_t buffer[256];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1];
  // Prefers four buffers and accepts two to eight: one stays in held_ between frames, so PipeWire
  // needs at least one more to fill.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  pw_stream_update_params(stream->stream_, params, 1);
}

void PipeWireStream::on_process(void* self) {
  auto* stream = static_cast<PipeWireStream*>(self);
  // Only the newest frame matters; older ones go straight back.
  pw_buffer* newest = nullptr;
  // With A, B and C waiting, A and B are requeued and C is kept.
  while (pw_buffer* b = pw_stream_dequeue_buffer(stream->stream_)) {
    if (newest) pw_stream_queue_buffer(stream->stream_, newest);
    newest = b;
  }
  if (!newest) return;
  const spa_data& data = newest->buffer->datas[0];
  // An unusable buffer goes back without touching held_ or serial_, so the previous frame stays
  // readable and no waiter is woken.
  if (!data.data || !data.chunk || data.chunk->size == 0 || (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
    pw_stream_queue_buffer(stream->stream_, newest);
    return;
  }
  {
    std::lock_guard frame_lock(stream->mutex_);
    if (stream->held_) pw_stream_queue_buffer(stream->stream_, stream->held_);
    stream->held_ = newest;
    ++stream->serial_;
  }
  stream->arrived_.notify_all();
}

// `use` must not call back into this object: mutex_ is not recursive, so even serial() would
// deadlock. The frame's data pointer is good only during the call.
bool PipeWireStream::read(const std::function<void(const Frame&)>& use, std::uint64_t* serial) {
  std::lock_guard frame_lock(mutex_);
  if (!held_) return false;
  const spa_data& data = held_->buffer->datas[0];
  // Without a positive stride the rows are taken as packed, 4 bytes a pixel: a width of 1920 gives
  // 7680.
  const int stride = data.chunk->stride > 0 ? data.chunk->stride : width_ * 4;
  const std::uint32_t offset = data.chunk->offset % (data.maxsize ? data.maxsize : 1);
  // Added up in 64 bits so that the product cannot wrap. Stride 7680, height 1080 and offset 0
  // need 8294400 bytes; a smaller maxsize throws before `use` can read past the buffer.
  if (static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(stride) * height_ > data.maxsize)
    throw std::runtime_error("a frame larger than its buffer");
  if (serial) *serial = serial_;
  // Read under the lock: the loop thread waits to hand this buffer back.
  use(Frame{static_cast<const std::uint8_t*>(data.data) + offset, width_, height_, stride});
  return true;
}

std::uint64_t PipeWireStream::serial() {
  std::lock_guard frame_lock(mutex_);
  return serial_;
}

bool PipeWireStream::wait_for_frame(std::uint64_t after, int ms) {
  std::unique_lock frame_lock(mutex_);
  // The condition is tested before sleeping, so a frame already above `after` returns at once. The
  // end of the stream wakes the wait too, and the second test tells the two apart: with `after` 7,
  // serial_ 7 and ended_ set, the result is false before `ms` is up.
  return arrived_.wait_for(frame_lock, std::chrono::milliseconds(ms),
                           [&] { return serial_ > after || !ended_.empty(); }) &&
         serial_ > after;
}

std::string PipeWireStream::ended() {
  std::lock_guard frame_lock(mutex_);
  return ended_;
}

}  // namespace live::platform

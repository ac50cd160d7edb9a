#include "webrtc/cursor_sender.h"

#include <algorithm>
#include <exception>

#include "launcher/logging.h"
#include "webrtc/cursor_messages.h"

namespace live::webrtc {

CursorSender::CursorSender(std::shared_ptr<platform::CursorSource> source, std::shared_ptr<RTCDataChannel> channel,
                           MonitorLookup monitor)
    : source_(std::move(source)), channel_(std::move(channel)), monitor_(std::move(monitor)) {}

void CursorSender::start(asio::any_io_executor loop) {
  timer_ = std::make_unique<asio::steady_timer>(loop);
  next_ = std::chrono::steady_clock::now();
  schedule();
}

void CursorSender::stop() {
  stopped_ = true;
  if (timer_) timer_->cancel();
}

void CursorSender::schedule() {
  if (stopped_) return;
  const auto now = std::chrono::steady_clock::now();
  next_ += INTERVAL;
  // A loop held up for a while (a negotiation step) does not make up for it
  // with a burst of ticks.
  if (next_ < now) next_ = now + INTERVAL;
  timer_->expires_at(next_);
  timer_->async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->stopped_) return;
    try {
      if (!self->tick()) {
        log_channel(WEBRTC_CHANNEL)->debug("the viewer's cursor channel took no more messages");
        self->stopped_ = true;
        return;
      }
    } catch (const std::exception& e) {
      // The session goes on without the pointer; the viewer keeps its own.
      log_channel(WEBRTC_CHANNEL)->warn("the pointer is no longer sent to the viewer: {}", e.what());
      self->stopped_ = true;
      return;
    }
    self->schedule();
  });
}

bool CursorSender::differs(const Told& before, const Told& now) {
  if (!before.visible && !now.visible) {
    return before.screen_w != now.screen_w || before.screen_h != now.screen_h;
  }
  return !(before == now);
}

bool CursorSender::tick() {
  if (channel_->bufferedAmount() > MAX_BUFFERED) return true;
  const std::optional<platform::MonitorRect> monitor = monitor_ ? monitor_() : std::nullopt;
  if (!monitor || monitor->width <= 0 || monitor->height <= 0) return true;
  const platform::PointerState now = source_->pointer(*monitor);
  if (now.serial != told_serial_) {
    // The image comes with the serial that pointer() read; one without an
    // image (the server gave none) is tried again at the next tick.
    const auto image = source_->image();
    if (image && image->serial == now.serial) {
      const bool known = std::find(known_.begin(), known_.end(), now.serial) != known_.end();
      if (!channel_->send(known ? cursor_again_message(now.serial) : cursor_image_message(*image))) return false;
      if (!known) {
        known_.push_back(now.serial);
        if (known_.size() > KNOWN_IMAGES) known_.pop_front();
      }
      told_serial_ = now.serial;
    }
  }
  const Told pointer{now.x, now.y, now.on_monitor, monitor->width, monitor->height};
  if (!told_pointer_ || differs(*told_pointer_, pointer)) {
    if (!channel_->send(pointer_message(now, *monitor))) return false;
    told_pointer_ = pointer;
  }
  return true;
}

}  // namespace live::webrtc

#pragma once
// Keeps a viewer told of the remote pointer over its "cursor" channel: each
// image once (by serial; one the viewer had before goes again as its serial
// alone), and the position whenever it moved, at most once a tick. A still
// pointer sends nothing.
//
// Owned by the session; thread: the session loop (start, stop, tick and the
// timer's steps).
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "platform/cursor_source.h"
#include "webrtc/peer_connection.h"

namespace live::webrtc {

class CursorSender : public std::enable_shared_from_this<CursorSender> {
 public:
  // Where the shared monitor is in the desktop's pixels; nothing while it
  // is not known.
  using MonitorLookup = std::function<std::optional<platform::MonitorRect>()>;

  // About a display refresh: the pointer is drawn by the page, so it moves
  // as smoothly as the messages come, and no faster than a screen shows.
  static constexpr std::chrono::milliseconds INTERVAL{16};
  // Bytes waiting in the channel above which a tick sends nothing: on a
  // link that cannot keep up the positions in between are skipped (the
  // next tick sends the latest), instead of queueing up behind each other.
  static constexpr std::uint64_t MAX_BUFFERED = 64 * 1024;
  // Images the viewer is taken to still have; the page keeps more.
  static constexpr std::size_t KNOWN_IMAGES = 64;

  CursorSender(std::shared_ptr<platform::CursorSource> source, std::shared_ptr<RTCDataChannel> channel,
               MonitorLookup monitor);
  CursorSender(const CursorSender&) = delete;
  CursorSender& operator=(const CursorSender&) = delete;

  // Ticks every INTERVAL on `loop` until stop, until the channel refuses a
  // message (it closed), or until the source fails (logged once).
  void start(asio::any_io_executor loop);
  void stop();
  // One look at the pointer; sends what the viewer has not heard yet. False
  // when the channel refused a message.
  bool tick();

 private:
  void schedule();

  struct Told {
    int x = 0;
    int y = 0;
    bool visible = false;
    int screen_w = 0;
    int screen_h = 0;
    bool operator==(const Told&) const = default;
  };
  // Whether `now` tells the viewer anything `before` did not: positions off
  // the shared monitor are all alike to it.
  static bool differs(const Told& before, const Told& now);

  std::shared_ptr<platform::CursorSource> source_;
  std::shared_ptr<RTCDataChannel> channel_;
  MonitorLookup monitor_;
  std::unique_ptr<asio::steady_timer> timer_;
  std::chrono::steady_clock::time_point next_{};
  bool stopped_ = false;
  std::optional<std::uint64_t> told_serial_;  // the image the viewer shows now
  std::deque<std::uint64_t> known_;           // images sent whole, oldest first
  std::optional<Told> told_pointer_;
};

}  // namespace live::webrtc

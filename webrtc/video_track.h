#pragma once
// The stack's video track base: identity, kind, and the timing service that
// stamps each frame on the 90 kHz media clock.
//
// Thread: recv and next_timestamp run on the owning session's loop; close
// may be called from any thread.
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "webrtc/video_frame.h"

namespace live::webrtc {

// The end of a track: what recv gives once the track was closed.
struct TrackEnded : std::runtime_error {
  TrackEnded() : std::runtime_error("track ended") {}
};

struct FrameTiming {
  std::int64_t pts;        // in 1/90000 s
  int time_base_den;       // 90000
};

// Frames are never stamped closer together than this: the fastest rate a
// track may send (30 fps), as W3C/RTP video pacing expects.
inline constexpr std::chrono::microseconds MIN_FRAME_SPACING{33'333};

class VideoTrackBase {
 public:
  using Clock = std::chrono::steady_clock;
  VideoTrackBase();
  virtual ~VideoTrackBase() = default;

  const std::string& id() const { return id_; }
  virtual const char* kind() const = 0;

  virtual asio::awaitable<AVFramePtr> recv() = 0;
  virtual void close() = 0;
  // Asks for a frame at the next slot the track's rate allows, whatever the
  // picture did: a viewer that lost the picture (PLI/FIR) or has just
  // connected must not wait for the next change. Wakes a recv that waits for
  // one. Thread: the loop that runs recv.
  virtual void request_frame() {}
  // The bit rate the encoder aims at now: a track may send fewer frames, or
  // smaller ones, when it cannot carry its own. Thread: the loop that runs
  // recv.
  virtual void adapt_to_rate(std::int64_t bits_per_second) { (void)bits_per_second; }
  // Pictures with colour at full resolution (I444) from the next capture
  // on, for an encoder that sends 4:4:4; I420 otherwise. Before the first
  // recv.
  virtual void use_full_chroma(bool full) { (void)full; }
  // Frames a second the track sends at most now; 0: not known.
  virtual int frame_rate() const { return 0; }

  // The next frame's timestamp: elapsed media time since the first frame, at
  // 90 kHz, strictly increasing; waits when called sooner than
  // MIN_FRAME_SPACING after the previous frame.
  asio::awaitable<FrameTiming> next_timestamp();

  // Test seam: the clock the timing service reads.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  std::string id_;
  bool started_ = false;
  Clock::time_point start_{};
  Clock::time_point last_{};
  std::int64_t last_pts_ = -1;
};

// How long to wait after a frame so that frames are at least `interval`
// apart, measured from the start of the capture; never negative.
std::chrono::nanoseconds pacing_delay(std::chrono::nanoseconds interval, VideoTrackBase::Clock::time_point capture_start,
                                      VideoTrackBase::Clock::time_point now);

}  // namespace live::webrtc

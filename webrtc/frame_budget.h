#pragma once
// What a bit rate buys a screen picture. Small text on a remote screen is
// lost to scaling long before it is lost to the encoder (a 1920 px dialog
// sent at 1280 px reads about 80 %, at its own size 98 %), so the picture
// keeps the screen's own size and a link that carries less gets fewer
// frames first: a dialog needs to be sharp, not smooth. Only when even
// MIN_FPS frames at full size would starve each frame does the size step
// down, to a few fixed widths (every new size costs the viewer a key frame),
// and it steps back up once the rate has room for the larger size again.
//
// Thread: any; plain values.
#include <cstdint>

namespace live::webrtc {

// Bits a frame of changing screen content is given per pixel before frames
// are dropped: 1280 x 720 keeps 20 fps at 1 Mbit/s, 1920 x 1080 gets 9. A
// setting to tune against the legibility benchmark, not a measured limit.
inline constexpr double USEFUL_BITS_PER_PIXEL = 0.05;
inline constexpr int MIN_FPS = 5;
// The widths the picture steps down to, largest first.
inline constexpr int STEP_WIDTHS[] = {1600, 1280, 960};
// A larger size comes back only with this much room above what it needs,
// so that a rate moving about the boundary does not flip the size.
inline constexpr double STEP_UP_ROOM = 1.25;

struct FrameBudget {
  int fps;
  int width;  // the widest the picture may be sent at
  bool operator==(const FrameBudget&) const = default;
};

// For `bits_per_second` and a screen of `screen_width` x `screen_height`
// sent at most `max_fps` a second, now at most `current_width` wide.
FrameBudget frame_budget(std::int64_t bits_per_second, int screen_width, int screen_height, int max_fps,
                         int current_width);

}  // namespace live::webrtc

#include "webrtc/frame_budget.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace live::webrtc {
namespace {

// Bits a second `width` wide frames of the screen need at `fps`.
double needed(int width, int screen_width, int screen_height, int fps) {
  const double height = static_cast<double>(screen_height) * width / std::max(1, screen_width);
  return width * height * USEFUL_BITS_PER_PIXEL * fps;
}

int fps_for(std::int64_t bits_per_second, int width, int screen_width, int screen_height, int max_fps) {
  const double per_frame = needed(width, screen_width, screen_height, 1);
  const int fps = static_cast<int>(std::floor(static_cast<double>(bits_per_second) / std::max(1.0, per_frame)));
  return std::clamp(fps, std::min(MIN_FPS, max_fps), max_fps);
}

}  // namespace

FrameBudget frame_budget(std::int64_t bits_per_second, int screen_width, int screen_height, int max_fps,
                         int current_width) {
  const double rate = static_cast<double>(bits_per_second);
  const int current = std::min(current_width > 0 ? current_width : screen_width, screen_width);
  // Largest first: the screen's own width, then the steps below it.
  int widths[1 + std::size(STEP_WIDTHS)];
  int count = 0;
  widths[count++] = screen_width;
  for (int step : STEP_WIDTHS) {
    if (step < screen_width) widths[count++] = step;
  }
  int width = widths[count - 1];  // the smallest, when nothing fits
  for (int i = 0; i < count; ++i) {
    // A size wider than the one sent now must fit with room to spare.
    const double room = widths[i] > current ? STEP_UP_ROOM : 1.0;
    if (needed(widths[i], screen_width, screen_height, std::min(MIN_FPS, max_fps)) * room <= rate) {
      width = widths[i];
      break;
    }
  }
  return {fps_for(bits_per_second, width, screen_width, screen_height, max_fps), width};
}

}  // namespace live::webrtc

#pragma once
// The screen-capture facility: list the monitors, grab one as 32-bit BGRA,
// tell whether it changed since the last grab. One backend per system (X11
// here; a Windows backend would sit beside it).
//
// Thread: any. One lock covers grabbing and closing, so the release never
// overlaps a grab in progress and no grab starts on a closed facility.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace live::platform {

struct MonitorRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const MonitorRect&) const = default;
};

// Pixels of one grab: `height` rows of `width` BGRA pixels, `stride` bytes
// apart. Valid only inside the grab callback.
struct BgraView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

struct CaptureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Entry 0 covers all monitors together; then each monitor, the primary first.
  virtual std::vector<MonitorRect> monitors() = 0;
  // Grabs `area` and hands its pixels to `use` while the facility is locked.
  // Throws CaptureError when the grab fails or the facility is closed.
  virtual void grab(const MonitorRect& area, const std::function<void(const BgraView&)>& use) = 0;
  // Whether the pixels of `area` may differ from what the last grab saw:
  // cheap enough to ask at every frame slot, so that a still screen costs no
  // grab. A true answer may be a false alarm (drawing next to the area, a
  // backend that cannot tell: the default); a false one is never wrong.
  // True before the first grab and on a closed facility.
  virtual bool changed_since_grab(const MonitorRect& area) { return true; }
  // Releases the capture; later grabs fail. Safe to call twice.
  virtual void close() = 0;
};

// Opens this system's capture of the default display. Throws CaptureError.
std::shared_ptr<ScreenCapture> open_screen_capture();

}  // namespace live::platform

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
#include <mutex>
#include <stdexcept>
#include <string>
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

// Cuts an opening capture short from another thread: a session closed while
// the desktop's consent dialog is up (or its first frame awaited) must not
// wait for the person at the screen. Thread: any.
class OpenAbort {
 public:
  // Sets the flag and runs the opening's hook, once.
  void abort();
  bool aborted() const;
  // What cuts the opening's current wait short; runs at once when the abort
  // came already. Empty: nothing to cut.
  void on_abort(std::function<void()> hook);

 private:
  mutable std::mutex mutex_;
  bool aborted_ = false;
  std::function<void()> hook_;
};

// An opening cut short by OpenAbort.
struct CaptureAborted : CaptureError {
  CaptureAborted() : CaptureError("the capture's opening was cut short") {}
};

// Opens this desktop's capture: the ScreenCast portal on a Wayland session,
// X11 otherwise. Throws CaptureError, whose message on Wayland starts with
// CAPTURE_FAILED_PREFIX and says what the desktop refused, and
// CaptureAborted when `abort` came first.
std::shared_ptr<ScreenCapture> open_screen_capture(const std::shared_ptr<OpenAbort>& abort = nullptr);

// What open_screen_capture would use here, checked without capturing (no
// permission asked, nothing streamed): "X11 (XShm)", "桌面门户 ScreenCast v4".
// Throws CaptureError with the reason when no capture can work here.
std::string describe_screen_capture();

inline constexpr const char* CAPTURE_FAILED_PREFIX = "无法捕获屏幕：";

// The default display's X server: XRandR monitors, XShm grabs, DAMAGE.
std::shared_ptr<ScreenCapture> open_x11_screen_capture();

// How the Wayland capture keeps its permission and gets its first picture.
// Process-wide, set once by the program before sessions start.
struct ScreenCastSettings {
  // Where the portal's restore token is kept between runs (written
  // owner-only); with it a restarted detector captures without a person at
  // the screen, where the portal allows persistence. Empty: not kept.
  std::string token_file;
  // Called while the first frame is awaited: a compositor sends frames only
  // for damage, so a still screen gives a new stream nothing until something
  // repaints (InputInjector::nudge_pointer). May be empty.
  std::function<void()> wake_screen;
};
void configure_screen_cast(ScreenCastSettings settings);

// The org.freedesktop.portal.ScreenCast capture of one monitor (cursor drawn
// in) over PipeWire. Returns once the first frame is in: a capture that
// stays open keeps the last frame, so a still screen is never waited on.
std::shared_ptr<ScreenCapture> open_portal_screen_capture(const std::shared_ptr<OpenAbort>& abort = nullptr);
// The portal's ScreenCast interface version; 0 when the desktop has no
// screen-cast portal. Throws CaptureError without a session bus.
unsigned screen_cast_portal_version();

}  // namespace live::platform

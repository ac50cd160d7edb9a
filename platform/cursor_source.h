#pragma once
// The pointer as a remote viewer should see it: its image, its hotspot, a
// serial that changes only when the image does, and where it is on the
// shared monitor. The captured picture carries no pointer (X11's grabs never
// hold one); the viewer draws it over the video itself, sharp at any scale
// and without the video's delay.
//
// One backend per system: X11 (XFixes) here. On Wayland the desktop portal
// draws the pointer into the picture itself, so there is no source there.
//
// Thread: one thread at a time (the session loop); a source owns a display
// connection of its own, used by nobody else.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/screen_capture.h"

namespace live::platform {

struct CursorImage {
  std::uint64_t serial = 0;
  int width = 0;
  int height = 0;
  int hot_x = 0;  // the pixel of the image that points, from its top left
  int hot_y = 0;
  // width * height pixels, row after row, four bytes each: red, green, blue
  // and alpha, not premultiplied (as PNG keeps them).
  std::vector<std::uint8_t> rgba;
};

struct PointerState {
  std::uint64_t serial = 0;  // of the image the pointer shows now
  // The hotspot in pixels of the monitor asked about, its top left at 0, 0.
  int x = 0;
  int y = 0;
  bool on_monitor = false;  // false: the pointer is on another monitor
  bool operator==(const PointerState&) const = default;
};

struct CursorError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // Where the pointer is relative to `monitor`, and the serial of the image
  // it shows. One round trip to the display server; the image itself is
  // fetched only when the server said it changed.
  virtual PointerState pointer(const MonitorRect& monitor) = 0;
  // The image of the serial the last `pointer` reported (null before the
  // first call). The same object until the image changes.
  virtual std::shared_ptr<const CursorImage> image() = 0;
};

// The X server `display_name` names (empty: $DISPLAY): the image from
// XFixes (its change events tell when to fetch it again), the position from
// XQueryPointer. Throws CursorError when the display cannot be opened or
// lacks XFixes.
std::shared_ptr<CursorSource> open_x11_cursor_source(const std::string& display_name = {});

// This desktop's source: X11's; null on a Wayland session, where the portal
// capture keeps the pointer in the picture (its cursor mode "embedded").
// Sending the pointer apart there needs the portal's metadata mode, which
// hands its image and position beside each frame. Throws CursorError when
// the X display cannot be used.
std::shared_ptr<CursorSource> open_cursor_source();

}  // namespace live::platform

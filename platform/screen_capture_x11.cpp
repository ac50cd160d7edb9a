// Screen capture on X11: XRandR lists the monitors, XShm grabs without a copy
// through the socket, plain XGetImage when shared memory is unavailable (a
// remote X server, a container without IPC). The DAMAGE extension tells
// which parts of the root window were drawn on since the last grab, so a
// still screen is never grabbed; without it every area counts as changed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/screen_capture.h"

namespace live::platform {
namespace {

class X11Capture final : public ScreenCapture {
 public:
  X11Capture() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw CaptureError("cannot open the X display");
    root_ = DefaultRootWindow(display_);
    int major = 0, minor = 0;
    Bool pixmaps = False;
    use_shm_ = XShmQueryVersion(display_, &major, &minor, &pixmaps) == True;
    int damage_errors = 0;
    if (XDamageQueryExtension(display_, &damage_event_base_, &damage_errors)) {
      // Root damage covers drawing into every window on the screen. A
      // bounding box per event (not every rectangle) keeps a busy screen
      // from flooding the connection with events.
      damage_ = XDamageCreate(display_, root_, XDamageReportBoundingBox);
      XFlush(display_);
    }
  }
  ~X11Capture() override { close(); }

  std::vector<MonitorRect> monitors() override {
    std::lock_guard lock(mutex_);
    if (!display_) throw CaptureError("capture is closed");
    Screen* screen = DefaultScreenOfDisplay(display_);
    std::vector<MonitorRect> list{{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)}};
    int count = 0;
    int event_base = 0, error_base = 0;
    if (!XRRQueryExtension(display_, &event_base, &error_base)) return list;
    XRRMonitorInfo* info = XRRGetMonitors(display_, root_, True, &count);
    if (!info) return list;
    std::vector<MonitorRect> singles;
    for (int i = 0; i < count; ++i) {
      MonitorRect rect{info[i].x, info[i].y, info[i].width, info[i].height};
      if (info[i].primary) singles.insert(singles.begin(), rect);
      else singles.push_back(rect);
    }
    XRRFreeMonitors(info);
    if (!singles.empty()) {
      // Entry 0 is the box around all of them.
      int left = singles[0].left, top = singles[0].top, right = left + singles[0].width, bottom = top + singles[0].height;
      for (const auto& m : singles) {
        left = std::min(left, m.left);
        top = std::min(top, m.top);
        right = std::max(right, m.left + m.width);
        bottom = std::max(bottom, m.top + m.height);
      }
      list[0] = {left, top, right - left, bottom - top};
    }
    list.insert(list.end(), singles.begin(), singles.end());
    return list;
  }

  void grab(const MonitorRect& area, const std::function<void(const BgraView&)>& use) override {
    std::lock_guard lock(mutex_);
    if (!display_) throw CaptureError("capture is closed");
    if (area.width <= 0 || area.height <= 0) throw CaptureError("empty capture area");
    forget_damage();
    // A grab that fails saw nothing: the next question is answered "changed".
    struct Unseen {
      bool& grabbed;
      bool done = false;
      ~Unseen() {
        if (!done) grabbed = false;
      }
    } unseen{grabbed_};
    if (use_shm_ && ensure_shm(area.width, area.height)) {
      if (XShmGetImage(display_, root_, shm_image_, area.left, area.top, AllPlanes)) {
        unseen.done = true;
        use(view_of(shm_image_, area));
        return;
      }
      // The server refused shared memory after all: fall back for good.
      release_shm();
      use_shm_ = false;
    }
    XImage* image = XGetImage(display_, root_, area.left, area.top, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (!image) throw CaptureError("XGetImage failed");
    struct Destroy {
      XImage* image;
      ~Destroy() { XDestroyImage(image); }
    } destroy{image};
    if (image->bits_per_pixel != 32) throw CaptureError("unsupported screen depth");
    unseen.done = true;
    use(view_of(image, area));
  }

  bool changed_since_grab(const MonitorRect& area) override {
    std::lock_guard lock(mutex_);
    if (!display_ || !damage_ || !grabbed_) return true;
    take_damage_events();
    for (const auto& box : damaged_) {
      if (box.left < area.left + area.width && area.left < box.left + box.width && box.top < area.top + area.height &&
          area.top < box.top + box.height) {
        return true;
      }
    }
    return false;
  }

  void close() override {
    std::lock_guard lock(mutex_);
    if (!display_) return;
    if (damage_) XDamageDestroy(display_, damage_);
    damage_ = 0;
    release_shm();
    XCloseDisplay(display_);
    display_ = nullptr;
  }

 private:
  static BgraView view_of(XImage* image, const MonitorRect& area) {
    return {reinterpret_cast<const std::uint8_t*>(image->data), area.width, area.height, image->bytes_per_line};
  }

  bool ensure_shm(int width, int height) {
    if (shm_image_ && shm_image_->width == width && shm_image_->height == height) return true;
    release_shm();
    int screen = DefaultScreen(display_);
    shm_image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), static_cast<unsigned>(DefaultDepth(display_, screen)),
                                 ZPixmap, nullptr, &shm_info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!shm_image_) return false;
    if (shm_image_->bits_per_pixel != 32) {
      release_shm();
      return false;
    }
    shm_info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(shm_image_->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm_info_.shmid < 0) {
      release_shm();
      return false;
    }
    shm_info_.shmaddr = shm_image_->data = static_cast<char*>(shmat(shm_info_.shmid, nullptr, 0));
    shm_info_.readOnly = False;
    if (shm_info_.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(display_, &shm_info_)) {
      release_shm();
      return false;
    }
    XSync(display_, False);
    // Marked for removal now: the segment goes away with the last detach, even after a crash.
    shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    attached_ = true;
    return true;
  }

  void release_shm() {
    if (!shm_image_) return;
    if (attached_) {
      XShmDetach(display_, &shm_info_);
      XSync(display_, False);
    }
    if (shm_info_.shmaddr && shm_info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_info_.shmaddr);
    if (!attached_ && shm_info_.shmid >= 0) shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
    shm_info_ = {};
    shm_info_.shmid = -1;
    attached_ = false;
  }

  // Moves the damage the server reported into damaged_ and re-arms the
  // report. Reads only what already arrived: never waits for the server.
  void take_damage_events() {
    bool seen = false;
    while (XEventsQueued(display_, QueuedAfterReading) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      // Drawing from before the last grab's subtraction is in that grab (the
      // server reports the whole root, too, when the report is created).
      if (event.type != damage_event_base_ + XDamageNotify || event.xany.serial < grabbed_from_) continue;
      const auto& notice = reinterpret_cast<const XDamageNotifyEvent&>(event);
      const MonitorRect box{notice.area.x, notice.area.y, notice.area.width, notice.area.height};
      if (damaged_.size() < MAX_DAMAGE_BOXES) {
        damaged_.push_back(box);
      } else {
        // Many small changes: one box around them all is enough to answer with.
        MonitorRect& all = damaged_.back();
        const int right = std::max(all.left + all.width, box.left + box.width);
        const int bottom = std::max(all.top + all.height, box.top + box.height);
        all.left = std::min(all.left, box.left);
        all.top = std::min(all.top, box.top);
        all.width = right - all.left;
        all.height = bottom - all.top;
      }
      seen = true;
    }
    if (seen) {
      // A bounding-box report comes only when the damaged region grows:
      // emptying it makes the next drawing anywhere report again. Whatever
      // was drawn before the subtraction lies inside a box taken above.
      XDamageSubtract(display_, damage_, None, None);
      XFlush(display_);
    }
  }

  // Called before each grab: what was drawn so far is in the picture about
  // to be taken. The subtraction reaches the server before the image
  // request, so drawing after it is reported again. A report's serial is
  // the last request the server had processed when it was made: one older
  // than the subtraction speaks of drawing the grab already has.
  void forget_damage() {
    if (!damage_) return;
    take_damage_events();
    grabbed_from_ = NextRequest(display_);
    XDamageSubtract(display_, damage_, None, None);
    damaged_.clear();
    grabbed_ = true;
  }

  static constexpr std::size_t MAX_DAMAGE_BOXES = 32;

  std::mutex mutex_;
  Display* display_ = nullptr;
  Window root_ = 0;
  bool use_shm_ = false;
  XImage* shm_image_ = nullptr;
  XShmSegmentInfo shm_info_{0, -1, nullptr, False};
  bool attached_ = false;
  int damage_event_base_ = 0;
  Damage damage_ = 0;                // 0: the server has no DAMAGE extension
  bool grabbed_ = false;             // before the first grab everything counts as changed
  unsigned long grabbed_from_ = 0;   // serial of the last grab's subtraction
  std::vector<MonitorRect> damaged_;  // root-window boxes drawn on since the last grab
};

}  // namespace

std::shared_ptr<ScreenCapture> open_x11_screen_capture() { return std::make_shared<X11Capture>(); }

}  // namespace live::platform

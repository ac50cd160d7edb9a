// Screen capture on X11: XRandR lists the monitors, XShm grabs without a copy
// through the socket, plain XGetImage when shared memory is unavailable (a
// remote X server, a container without IPC).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <mutex>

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
    if (use_shm_ && ensure_shm(area.width, area.height)) {
      if (XShmGetImage(display_, root_, shm_image_, area.left, area.top, AllPlanes)) {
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
    use(view_of(image, area));
  }

  void close() override {
    std::lock_guard lock(mutex_);
    if (!display_) return;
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

  std::mutex mutex_;
  Display* display_ = nullptr;
  Window root_ = 0;
  bool use_shm_ = false;
  XImage* shm_image_ = nullptr;
  XShmSegmentInfo shm_info_{0, -1, nullptr, False};
  bool attached_ = false;
};

}  // namespace

std::shared_ptr<ScreenCapture> open_screen_capture() { return std::make_shared<X11Capture>(); }

}  // namespace live::platform

// The CLIPBOARD selection on X11, read as UTF8_STRING through a display
// connection and a hidden window of our own: the selection owner (the
// program the person copied in) writes the text into a property of that
// window and tells us with SelectionNotify. Large texts come in pieces
// (INCR); we take pieces only up to the bound and then let the owner time
// out, so a huge clipboard never costs more than the bound.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "platform/clipboard.h"

namespace live::platform {

namespace {

// Length of the valid UTF-8 sequence at `at`, or 0 (overlongs, surrogates
// and code points above U+10FFFF are invalid). The platform layer keeps its
// own: it links nothing of the program's.
std::size_t sequence_length(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  char32_t point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, point = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, point = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, point = lead & 0x07;
  else return 0;
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF))) return 0;
  if (point >= 0xD800 && point <= 0xDFFF) return 0;
  return length;
}

}  // namespace

std::string bounded_utf8(const std::string& text, std::size_t max_bytes, bool& truncated) {
  std::string clean;
  clean.reserve(std::min(text.size(), max_bytes + 4));
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(text, at);
    if (length == 0) {
      ++at;  // an owner's stray byte: dropped, the rest kept
      continue;
    }
    if (clean.size() + length > max_bytes) {
      truncated = true;
      break;
    }
    clean.append(text, at, length);
    at += length;
  }
  return clean;
}

ClipboardText ClipboardText::of_bytes(const std::string& bytes, std::size_t max_bytes, bool more) {
  ClipboardText out;
  out.outcome = Outcome::text;
  out.truncated = more;
  out.text = bounded_utf8(bytes, max_bytes, out.truncated);
  return out;
}

namespace {

// Where no clipboard can be read at all: every read says why.
class UnavailableClipboard final : public ClipboardReader {
 public:
  UnavailableClipboard(std::string reason, std::string detail)
      : reason_(std::move(reason)), detail_(std::move(detail)) {}
  ClipboardText read_text(std::size_t, std::chrono::milliseconds) override { return ClipboardText::failure(reason_, detail_); }
  void cancel() override {}

 private:
  std::string reason_, detail_;
};

// Thread: any; reads one at a time (read_mutex_), cancel from any thread.
class X11ClipboardReader final : public ClipboardReader {
 public:
  explicit X11ClipboardReader(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!display_) throw std::runtime_error("cannot open the X display");
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      XCloseDisplay(display_);
      throw std::runtime_error("no eventfd for the clipboard reader");
    }
    new_window();
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    incr_ = XInternAtom(display_, "INCR", False);
    property_ = XInternAtom(display_, "LIVE_RECEIVER_CLIPBOARD", False);
    XFlush(display_);
  }

  ~X11ClipboardReader() override {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
    ::close(wake_);
  }

  // A window for the owners to write into. INCR pieces are announced as
  // changes of its property.
  void new_window() {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
  }

  ClipboardText read_text(std::size_t max_bytes, std::chrono::milliseconds wait) override {
    std::lock_guard lock(read_mutex_);
    if (cancelled_) return ClipboardText::failure("读取已取消", "the read was cancelled");
    const auto deadline = std::chrono::steady_clock::now() + wait;
    drain();
    if (XGetSelectionOwner(display_, clipboard_) == None) return ClipboardText::none();
    XDeleteProperty(display_, window_, property_);
    XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
    XFlush(display_);
    XEvent event;
    const Wait got = wait_for(deadline, event, [this](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.selection == clipboard_;
    });
    if (got != Wait::event) return waited_in_vain(got);
    // The owner has no text to give (an image, a file list).
    if (event.xselection.property == None) return ClipboardText::none();

    // Enough to see that there is more than the bound, and to finish the
    // character the bound cuts.
    const std::size_t wanted = max_bytes + 4;
    Property first = read_property(wanted, true);
    std::string bytes;
    bool more = false;
    if (first.type == incr_) {
      // Deleting the INCR property (done by the read) asks for the first
      // piece; each piece is a new value of the property, read and deleted
      // in turn, until an empty one.
      for (;;) {
        const Wait piece = wait_for(deadline, event, [this](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
                 e.xproperty.state == PropertyNewValue;
        });
        if (piece != Wait::event) {
          if (!bytes.empty() && piece == Wait::timed_out) break;  // what came in time
          return waited_in_vain(piece);
        }
        Property part = read_property(wanted - bytes.size(), true);
        if (part.bytes.empty() && !part.more) break;
        bytes += part.bytes;
        if (bytes.size() >= wanted || part.more) {
          // Enough: the owner's remaining pieces are never asked for. It
          // may still write into this window when a later read deletes the
          // property, so the window goes: what it writes then fails on its
          // own connection, and the next read starts clean.
          more = true;
          XDestroyWindow(display_, window_);
          new_window();
          break;
        }
      }
    } else {
      if (first.format != 8) return ClipboardText::none();
      bytes = std::move(first.bytes);
      more = first.more;
    }
    return ClipboardText::of_bytes(bytes, max_bytes, more);
  }

  void cancel() override {
    cancelled_ = true;
    const std::uint64_t one = 1;
    // The eventfd's counter cannot overflow from a few cancels; a failed
    // write only means a wait already woke.
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  }

 private:
  enum class Wait { event, timed_out, cancelled, broken };
  struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;
    bool more = false;  // bytes left in the property beyond what was read
  };

  static ClipboardText waited_in_vain(Wait why) {
    switch (why) {
      case Wait::timed_out: return ClipboardText::failure("拥有剪贴板的程序没有应答", "the clipboard's owner did not answer in time");
      case Wait::cancelled: return ClipboardText::failure("读取已取消", "the read was cancelled");
      default: return ClipboardText::failure("与桌面的连接中断", "the X connection broke");
    }
  }

  // Up to `limit` bytes of our property, deleted when `remove` and all of it
  // was read.
  Property read_property(std::size_t limit, bool remove) {
    Property out;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units, whatever the format.
    const long units = static_cast<long>((limit + 3) / 4);
    if (XGetWindowProperty(display_, window_, property_, 0, units, remove ? True : False, AnyPropertyType, &out.type,
                           &out.format, &items, &after, &data) != Success) {
      return out;
    }
    if (data && out.format == 8) out.bytes.assign(reinterpret_cast<const char*>(data), items);
    if (data) XFree(data);
    if (out.bytes.size() > limit) {
      out.bytes.resize(limit);
      out.more = true;
    }
    out.more = out.more || after > 0;
    return out;
  }

  // Events that came while no read ran (a late answer to a read that gave up).
  void drain() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }

  template <typename Match>
  Wait wait_for(std::chrono::steady_clock::time_point deadline, XEvent& event, Match match) {
    for (;;) {
      while (XPending(display_) > 0) {
        XNextEvent(display_, &event);
        if (match(event)) return Wait::event;
      }
      if (cancelled_) return Wait::cancelled;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return Wait::timed_out;
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left)) < 0) continue;  // a signal: look again
      if (fds[1].revents & POLLIN) return Wait::cancelled;
      if (fds[0].revents & (POLLERR | POLLHUP)) return Wait::broken;
    }
  }

  std::mutex read_mutex_;
  std::atomic<bool> cancelled_{false};
  int wake_ = -1;
  Display* display_ = nullptr;
  Window window_ = None;
  Atom clipboard_ = None, utf8_ = None, incr_ = None, property_ = None;
};

}  // namespace

std::shared_ptr<ClipboardReader> open_x11_clipboard_reader(const std::string& display_name) {
  return std::make_shared<X11ClipboardReader>(display_name);
}

std::shared_ptr<ClipboardReader> open_clipboard_reader() {
  // On a Wayland session the compositor's own clipboard comes first: XWayland
  // mirrors it only while it runs, and some sessions start it on demand.
  std::string wayland_detail;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    try {
      return open_wayland_clipboard_reader();
    } catch (const std::exception& e) {
      wayland_detail = e.what();  // no data-control here (GNOME, KDE): XWayland's copy, if any
    }
  }
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    return std::make_shared<UnavailableClipboard>(
        "此桌面不支持读取剪贴板", wayland_detail.empty() ? "no X display (a Wayland desktop without XWayland)"
                                                         : "no X display, and " + wayland_detail);
  }
  try {
    return open_x11_clipboard_reader();
  } catch (const std::exception& e) {
    return std::make_shared<UnavailableClipboard>("无法连接桌面的剪贴板", e.what());
  }
}

}  // namespace live::platform

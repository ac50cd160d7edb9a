// Input injection on X11 through the XTest extension, on a display connection
// of its own so that it never competes with the toolkit's or the capture's.
//
// Keys are looked up in the server's current XKB map on every press, with the
// current modifier state and group: layouts change while a session runs, and
// the map Xlib caches is only refreshed when someone reads MappingNotify.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/input_injector.h"

namespace live::platform {
namespace {

// One snapshot of the server's keyboard map; empty without XKB.
class XkbSnapshot {
 public:
  XkbSnapshot(Display* display, bool have_xkb)
      : desc_(have_xkb ? XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd) : nullptr) {}
  ~XkbSnapshot() {
    if (desc_) XkbFreeKeyboard(desc_, 0, True);
  }
  XkbSnapshot(const XkbSnapshot&) = delete;
  XkbSnapshot& operator=(const XkbSnapshot&) = delete;
  XkbDescPtr get() const { return desc_; }

 private:
  XkbDescPtr desc_;
};

// The keysym `code` types when pressed with the modifiers and group in `state`
// (core event state bits).
KeySym typed_by(XkbDescPtr xkb, KeyCode code, unsigned state) {
  unsigned consumed = 0;
  KeySym sym = NoSymbol;
  if (!XkbTranslateKeyCode(xkb, code, state, &consumed, &sym)) return NoSymbol;
  // Lock that the key's type does not consume still upper-cases, as for core clients.
  if ((state & LockMask) && !(consumed & LockMask)) {
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(sym, &lower, &upper);
    sym = upper;
  }
  return sym;
}

// A keycode that has `sym` anywhere in its map, whatever level it needs.
KeyCode carrying(XkbDescPtr xkb, KeySym sym) {
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    const int count = XkbKeyNumSyms(xkb, code);
    const KeySym* syms = XkbKeySymsPtr(xkb, code);
    for (int i = 0; i < count; ++i)
      if (syms[i] == sym) return static_cast<KeyCode>(code);
  }
  return 0;
}

class X11InputInjector final : public InputInjector {
 public:
  explicit X11InputInjector(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!display_) throw InputError("cannot open the X display");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
      XCloseDisplay(display_);
      throw InputError("the X display has no XTest extension");
    }
    // Our events must still arrive while another client holds a server grab
    // (menus and drag-and-drop in some toolkits do).
    XTestGrabControl(display_, True);
    int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    have_xkb_ = XkbLibraryVersion(&xkb_major, &xkb_minor) &&
                XkbQueryExtension(display_, nullptr, nullptr, nullptr, &xkb_major, &xkb_minor);
    unsigned char map[256];
    buttons_ = XGetPointerMapping(display_, map, static_cast<int>(sizeof map));
    find_spare_keycodes();
  }

  ~X11InputInjector() override {
    std::lock_guard lock(mutex_);
    // Nothing this connection pressed may stay down after it is gone.
    for (const auto& [sym, held] : held_) XTestFakeKeyEvent(display_, held.code, False, CurrentTime);
    held_.clear();
    for (const auto& [code, sym] : borrowed_) {
      // A layout loaded meanwhile may have put a key of its own there.
      if (!carries_only(code, sym)) continue;
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(display_, code, 1, &none, 1);
    }
    XSync(display_, False);
    XCloseDisplay(display_);
  }

  void move_to(int x, int y) override {
    std::lock_guard lock(mutex_);
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  }

  void button(int x11_button, bool down) override {
    // A button the XTest pointer lacks would be a BadValue error, and Xlib's
    // default error handler ends the process.
    if (x11_button < 1 || x11_button > 7 || x11_button > buttons_) return;
    std::lock_guard lock(mutex_);
    XTestFakeButtonEvent(display_, static_cast<unsigned>(x11_button), down ? True : False, CurrentTime);
  }

  void key(unsigned long keysym, bool down) override {
    if (keysym == NoSymbol) return;
    std::lock_guard lock(mutex_);
    if (!down) {
      auto it = held_.find(keysym);
      if (it == held_.end()) return;
      XTestFakeKeyEvent(display_, it->second.code, False, CurrentTime);
      held_.erase(it);
      return;
    }
    drain_events();
    XkbSnapshot xkb(display_, have_xkb_);
    const unsigned state = current_state();
    Held press;
    if (auto it = held_.find(keysym); it != held_.end()) {
      // Auto-repeat: the same keycode again, so the release still matches.
      press = it->second;
    } else {
      press = look_up(xkb.get(), keysym, state);
      if (!press.code) press.code = borrow_spare(keysym);
      if (!press.code) return;
      held_[keysym] = press;
    }
    KeyCode shift = 0;
    if (press.needs_shift && !(state & ShiftMask)) {
      shift = xkb.get() ? carrying(xkb.get(), XK_Shift_L) : XKeysymToKeycode(display_, XK_Shift_L);
    }
    // Shift only around the press: the viewer's own modifiers stay as they are.
    if (shift) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
    XTestFakeKeyEvent(display_, press.code, True, CurrentTime);
    if (shift) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
  }

  void type_keysyms(const std::vector<unsigned long>& keysyms) override {
    std::lock_guard lock(mutex_);
    drain_events();
    auto xkb = std::make_unique<XkbSnapshot>(display_, have_xkb_);
    const unsigned state = current_state();
    // Keys down now, whoever holds them (the viewer through key(), the
    // person at the screen): pressing one of them again as text would
    // release it at the end of the tap.
    char down[32] = {};
    XQueryKeymap(display_, down);
    auto is_down = [&](KeyCode code) {
      if (down[code / 8] & (1 << (code % 8))) return true;
      for (const auto& [sym, held] : held_) {
        if (held.code == code) return true;
      }
      return false;
    };
    // The key each character of this text goes on, looked up once.
    std::map<unsigned long, Held> chosen;
    for (unsigned long sym : keysyms) {
      if (sym == NoSymbol) continue;
      Held press;
      if (auto it = chosen.find(sym); it != chosen.end()) {
        press = it->second;
      } else {
        press = free_key(xkb->get(), sym, state, is_down);
        if (!press.code) {
          press.code = borrow_spare(sym);
          if (!press.code) continue;
          // The spare typed something else for an earlier character of this
          // text, and the map we look in is out of date.
          std::erase_if(chosen, [&](const auto& entry) { return entry.second.code == press.code; });
          xkb = std::make_unique<XkbSnapshot>(display_, have_xkb_);
        }
        chosen[sym] = press;
      }
      KeyCode shift = 0;
      if (press.needs_shift) shift = xkb->get() ? carrying(xkb->get(), XK_Shift_L) : XKeysymToKeycode(display_, XK_Shift_L);
      if (shift) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
      XTestFakeKeyEvent(display_, press.code, True, CurrentTime);
      XTestFakeKeyEvent(display_, press.code, False, CurrentTime);
      if (shift) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
    }
  }

  void flush() override {
    std::lock_guard lock(mutex_);
    XSync(display_, False);
    drain_events();
  }

 private:
  struct Held {
    KeyCode code = 0;
    bool needs_shift = false;
  };

  // Mouse buttons and modifiers as a core event state would carry them, group included.
  unsigned current_state() {
    if (!have_xkb_) return 0;
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return 0;
    return XkbBuildCoreState(state.mods, state.group);
  }

  // The key to press for `sym`: first one that types it with the modifiers as
  // they are; then one that types it with Shift added; then any key that
  // carries it (the viewer's modifiers pick the level, as on a real keyboard).
  Held look_up(XkbDescPtr xkb, KeySym sym, unsigned state) {
    if (!xkb) return {XKeysymToKeycode(display_, sym), false};
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code)
      if (typed_by(xkb, static_cast<KeyCode>(code), state) == sym) return {static_cast<KeyCode>(code), false};
    if (!(state & ShiftMask)) {
      for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code)
        if (typed_by(xkb, static_cast<KeyCode>(code), state | ShiftMask) == sym) return {static_cast<KeyCode>(code), true};
    }
    return {carrying(xkb, sym), false};
  }

  // For text: a key that is not down and types `sym` with the modifiers as
  // they are, or with Shift added when Shift is up; none (0) when only a
  // spare keycode can type it whatever is held.
  template <typename IsDown>
  Held free_key(XkbDescPtr xkb, KeySym sym, unsigned state, const IsDown& is_down) {
    if (!xkb) {
      const KeyCode code = XKeysymToKeycode(display_, sym);
      return code && !is_down(code) ? Held{code, false} : Held{};
    }
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      const auto key = static_cast<KeyCode>(code);
      if (!is_down(key) && typed_by(xkb, key, state) == sym) return {key, false};
    }
    if (!(state & ShiftMask)) {
      for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
        const auto key = static_cast<KeyCode>(code);
        if (!is_down(key) && typed_by(xkb, key, state | ShiftMask) == sym) return {key, true};
      }
    }
    return {};
  }

  // Keycodes without any symbol: free to carry characters the layout lacks.
  // Highest first: keycode 8 is evdev's "no key" (0), which some toolkits drop.
  void find_spare_keycodes() {
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (!syms) return;
    for (int code = max_code; code >= min_code; --code) {
      bool empty = true;
      for (int i = 0; i < per_code; ++i) empty = empty && syms[(code - min_code) * per_code + i] == NoSymbol;
      if (empty) spares_.push_back(static_cast<KeyCode>(code));
    }
    XFree(syms);
  }

  // Maps `sym` onto a spare keycode (both levels, so Shift does not change
  // it) and returns that keycode, or 0 when every spare is held down. The
  // mapping stays until the keycode is needed for another character or the
  // injector closes: taking it back right after the release could overtake a
  // client still reading the press.
  KeyCode borrow_spare(KeySym sym) {
    for (std::size_t tries = 0; tries < spares_.size(); ++tries) {
      KeyCode code = spares_[next_spare_++ % spares_.size()];
      bool in_use = false;
      for (const auto& [held_sym, held] : held_) in_use = in_use || held.code == code;
      if (in_use) continue;
      auto mine = borrowed_.find(code);
      if (!carries_only(code, mine == borrowed_.end() ? NoSymbol : mine->second)) continue;
      // A client reads a key event with the map as it is when it reads it:
      // one that lags behind a fast run of characters must still find this
      // keycode carrying the character it was pressed for.
      if (auto used = borrowed_at_.find(code); used != borrowed_at_.end()) {
        const auto ready = used->second + SPARE_REUSE_GAP;
        if (std::chrono::steady_clock::now() < ready) {
          XSync(display_, False);
          std::this_thread::sleep_until(ready);
        }
      }
      KeySym both[2] = {sym, sym};
      XChangeKeyboardMapping(display_, code, 2, both, 1);
      borrowed_at_[code] = std::chrono::steady_clock::now();
      // The server applies the mapping before it sees our press.
      XSync(display_, False);
      borrowed_[code] = sym;
      return code;
    }
    return 0;
  }

  // Whether `code` has no symbol but `sym` (NoSymbol: none at all) in the
  // server's map now: the user may have loaded another layout since we looked.
  bool carries_only(KeyCode code, KeySym sym) {
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(display_, code, 1, &per_code);
    if (!syms) return false;
    bool only = true;
    for (int i = 0; i < per_code; ++i) only = only && (syms[i] == NoSymbol || syms[i] == sym);
    XFree(syms);
    return only;
  }

  // Keyboard mapping changes reach every client; without reading them they
  // pile up in Xlib's queue, and the core lookup would go stale.
  void drain_events() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  bool have_xkb_ = false;
  int buttons_ = 0;
  std::map<unsigned long, Held> held_;
  std::vector<KeyCode> spares_;
  std::size_t next_spare_ = 0;
  std::map<KeyCode, KeySym> borrowed_;  // spare keycodes we mapped, and to what
  std::map<KeyCode, std::chrono::steady_clock::time_point> borrowed_at_;  // when each was mapped last
  static constexpr std::chrono::milliseconds SPARE_REUSE_GAP{50};
};

}  // namespace

std::shared_ptr<InputInjector> open_x11_input_injector(const std::string& display_name) {
  return std::make_shared<X11InputInjector>(display_name);
}

}  // namespace live::platform

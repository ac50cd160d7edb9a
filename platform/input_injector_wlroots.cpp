// Input injection on wlroots compositors (sway, Hyprland, labwc, river...)
// through the virtual-pointer and virtual-keyboard protocols, on a Wayland
// connection of its own.
//
// A virtual keyboard types with the keymap its client uploads, not with the
// user's layout, and the compositor takes its modifier state only from our
// `modifiers` requests (wlroots does not run the keymap's actions for it). So
// the keymap is ours: every keysym gets a keycode of its own on a single
// level, and a keysym is typed by exactly one key whatever the modifiers,
// Shift included; a character no layout has is just one more key.
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input_injector.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace live::platform {
namespace {

// Real modifier masks as every XKB keymap numbers them.
constexpr std::uint32_t SHIFT = 1u << 0, LOCK = 1u << 1, CONTROL = 1u << 2, MOD1 = 1u << 3, MOD4 = 1u << 6,
                        MOD5 = 1u << 7;

struct ModifierKey {
  xkb_keysym_t keysym;
  std::uint32_t mask;
  const char* map_name;  // the keymap's modifier_map that carries the key
};

// Keysyms that are modifiers: held, they are depressed modifiers; Caps_Lock
// toggles its lock on each press.
constexpr ModifierKey MODIFIER_KEYS[] = {
    {XKB_KEY_Shift_L, SHIFT, "Shift"},       {XKB_KEY_Shift_R, SHIFT, "Shift"},
    {XKB_KEY_Caps_Lock, LOCK, "Lock"},       {XKB_KEY_Control_L, CONTROL, "Control"},
    {XKB_KEY_Control_R, CONTROL, "Control"}, {XKB_KEY_Alt_L, MOD1, "Mod1"},
    {XKB_KEY_Alt_R, MOD1, "Mod1"},           {XKB_KEY_Meta_L, MOD1, "Mod1"},
    {XKB_KEY_Meta_R, MOD1, "Mod1"},          {XKB_KEY_Super_L, MOD4, "Mod4"},
    {XKB_KEY_Super_R, MOD4, "Mod4"},         {XKB_KEY_Hyper_L, MOD4, "Mod4"},
    {XKB_KEY_Hyper_R, MOD4, "Mod4"},         {XKB_KEY_ISO_Level3_Shift, MOD5, "Mod5"},
};

const ModifierKey* modifier_key(xkb_keysym_t sym) {
  for (const auto& m : MODIFIER_KEYS)
    if (m.keysym == sym) return &m;
  return nullptr;
}

// What the first keymap carries besides the modifiers: printable ASCII and
// the keys of a plain keyboard. Every keysym not in the keymap costs an
// upload that the compositor and every client with a keyboard compile before
// the press arrives, so ordinary typing should never need one.
constexpr xkb_keysym_t COMMON_KEYS[] = {
    XKB_KEY_Return, XKB_KEY_BackSpace, XKB_KEY_Tab,  XKB_KEY_Escape, XKB_KEY_Delete, XKB_KEY_Insert, XKB_KEY_Home,
    XKB_KEY_End,    XKB_KEY_Prior,     XKB_KEY_Next, XKB_KEY_Left,   XKB_KEY_Up,     XKB_KEY_Right,  XKB_KEY_Down,
    XKB_KEY_F1,     XKB_KEY_F2,        XKB_KEY_F3,   XKB_KEY_F4,     XKB_KEY_F5,     XKB_KEY_F6,     XKB_KEY_F7,
    XKB_KEY_F8,     XKB_KEY_F9,        XKB_KEY_F10,  XKB_KEY_F11,    XKB_KEY_F12,
};

// XKB keycodes we hand out: 8 is evdev's "no key" (0), which some clients
// drop, and X clients behind XWayland take nothing above 255.
constexpr std::uint32_t FIRST_KEYCODE = 9, LAST_KEYCODE = 255;
constexpr std::size_t KEY_SLOTS = LAST_KEYCODE - FIRST_KEYCODE + 1;

// One notch of a wheel, in the units libinput reports for a mouse wheel.
constexpr int WHEEL_NOTCH = 15;

// How long flush() waits for the compositor's answer: far beyond any busy
// moment, short of hanging the caller with a compositor that froze.
constexpr std::chrono::seconds FLUSH_LIMIT{5};

std::uint32_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A compositor output and its place in the layout, in layout (logical) pixels.
struct Output {
  std::uint32_t name = 0;  // the registry's name of the global
  wl_output* proxy = nullptr;
  std::uint32_t version = 0;
  // Its xdg-output, where the compositor offers the protocol.
  zxdg_output_v1* xdg = nullptr;
  // What the events since the last `done` said; the rectangle takes it at `done`.
  int x = 0, y = 0, mode_width = 0, mode_height = 0, scale = 1, transform = 0;
  // xdg-output's word on the same: the box in the layout as the compositor
  // keeps it, rotation and any fractional scale applied. Zero size: not said.
  int logical_x = 0, logical_y = 0, logical_width = 0, logical_height = 0;
  bool known = false;
  MonitorRect rect;
};

// How a keysym stands in our keymap text: as its number, which xkbcommon
// reads for every keysym, where some names do not parse (3270_Enter and the
// other names that start with a digit). The compositor hands clients its own
// rendering of the keymap, with names.
std::string keysym_text(xkb_keysym_t sym) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", sym);
  return text;
}

struct XkbContextFree {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct XkbKeymapFree {
  void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};

// Thread: any. One mutex serialises every call on the connection, which only
// the caller's thread touches; nothing runs in the background, so events from
// the compositor (outputs coming and going) are read at the start of each call.
class WlrootsInputInjector final : public InputInjector {
 public:
  explicit WlrootsInputInjector(const std::string& wayland_display) {
    xkb_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!xkb_) throw InputError("cannot start xkbcommon");
    // A keymap that does not compile only means a keysym we cannot type.
    xkb_context_set_log_level(xkb_.get(), XKB_LOG_LEVEL_CRITICAL);
    display_ = wl_display_connect(wayland_display.empty() ? nullptr : wayland_display.c_str());
    if (!display_) {
      throw InputError("cannot connect to the Wayland compositor" +
                       (wayland_display.empty() ? std::string() : " " + wayland_display));
    }
    try {
      open_devices();
    } catch (...) {
      release_proxies();
      wl_display_disconnect(display_);
      throw;
    }
  }

  ~WlrootsInputInjector() override {
    std::lock_guard lock(mutex_);
    if (!broken_) {
      // Nothing this connection pressed may stay down after it is gone.
      // wlroots would release keys of a destroyed keyboard itself, but not
      // buttons, and the focused window would keep our modifiers.
      if (keyboard_) {
        for (const auto& [sym, slot] : held_keys_)
          zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), evdev_code(slot), WL_KEYBOARD_KEY_STATE_RELEASED);
        if (depressed_ || locked_) zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
      }
      if (pointer_) {
        for (std::uint32_t code : held_buttons_) {
          zwlr_virtual_pointer_v1_button(pointer_, now_ms(), code, WL_POINTER_BUTTON_STATE_RELEASED);
          zwlr_virtual_pointer_v1_frame(pointer_);
        }
      }
    }
    held_keys_.clear();
    held_buttons_.clear();
    release_proxies();
    // libwayland's server drops a client at its hang-up without reading
    // what is still queued, releases included: wait until the compositor has
    // handled it all, though not for long if it stopped answering.
    if (!broken_) roundtrip_within(std::chrono::seconds(1));
    wl_display_disconnect(display_);
  }

  WlrootsInputInjector(const WlrootsInputInjector&) = delete;
  WlrootsInputInjector& operator=(const WlrootsInputInjector&) = delete;

  void move_to(int x, int y) override {
    std::lock_guard lock(mutex_);
    pump();
    if (!pointer_) return;
    const MonitorRect box = layout_box();
    if (box.width <= 0 || box.height <= 0) return;  // no output to point at
    // Clamped like the X server does; x_extent is the box's width, so the
    // last addressable column is width - 1.
    x = std::clamp(x, box.left, box.left + box.width - 1);
    y = std::clamp(y, box.top, box.top + box.height - 1);
    zwlr_virtual_pointer_v1_motion_absolute(
        pointer_, now_ms(), static_cast<std::uint32_t>(x - box.left), static_cast<std::uint32_t>(y - box.top),
        static_cast<std::uint32_t>(box.width), static_cast<std::uint32_t>(box.height));
    zwlr_virtual_pointer_v1_frame(pointer_);
    last_x_ = x;
    have_last_ = true;
    send();
  }

  void button(int x11_button, bool down) override {
    if (x11_button < 1 || x11_button > 7) return;
    std::lock_guard lock(mutex_);
    pump();
    if (!pointer_) return;
    if (x11_button >= 4) {
      // A wheel "button" is one notch when pressed; its release is nothing.
      if (!down) return;
      const bool vertical = x11_button <= 5;
      const int sign = (x11_button == 4 || x11_button == 6) ? -1 : 1;
      const std::uint32_t axis = vertical ? WL_POINTER_AXIS_VERTICAL_SCROLL : WL_POINTER_AXIS_HORIZONTAL_SCROLL;
      // wlroots gives axis_source to the axis named last, not to the next
      // one; wheel is also its default, so either order ends as a wheel.
      zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
      zwlr_virtual_pointer_v1_axis_discrete(pointer_, now_ms(), axis, wl_fixed_from_int(sign * WHEEL_NOTCH), sign);
      zwlr_virtual_pointer_v1_frame(pointer_);
      send();
      return;
    }
    static constexpr std::uint32_t CODES[] = {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT};
    const std::uint32_t code = CODES[x11_button - 1];
    // The seat counts presses: a second press without release, or a release
    // without press, would leave it believing a button is down.
    if (down == held_buttons_.contains(code)) return;
    zwlr_virtual_pointer_v1_button(pointer_, now_ms(), code,
                                   down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer_);
    if (down) {
      held_buttons_.insert(code);
    } else {
      held_buttons_.erase(code);
    }
    send();
  }

  void key(unsigned long keysym, bool down) override {
    if (keysym == XKB_KEY_NoSymbol || keysym > 0x1fffffffUL) return;
    const auto sym = static_cast<xkb_keysym_t>(keysym);
    std::lock_guard lock(mutex_);
    pump();
    if (!keyboard_) return;
    if (!down) {
      auto it = held_keys_.find(sym);
      if (it == held_keys_.end()) return;
      zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), evdev_code(it->second), WL_KEYBOARD_KEY_STATE_RELEASED);
      held_keys_.erase(it);
      if (const ModifierKey* mod = modifier_key(sym)) {
        if (mod->mask != LOCK) update_modifiers();
      }
      send();
      return;
    }
    std::size_t slot = 0;
    if (auto it = held_keys_.find(sym); it != held_keys_.end()) {
      // Auto-repeat: the same keycode again, so the release still matches.
      slot = it->second;
    } else {
      const auto found = slot_of(sym);
      if (!found) return;
      slot = *found;
      held_keys_[sym] = slot;
    }
    slots_[slot].used = ++use_clock_;
    zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), evdev_code(slot), WL_KEYBOARD_KEY_STATE_PRESSED);
    if (const ModifierKey* mod = modifier_key(sym)) {
      if (mod->mask == LOCK) locked_ ^= LOCK;
      update_modifiers();
    }
    send();
  }

  void flush() override {
    std::lock_guard lock(mutex_);
    check();
    roundtrip();
  }

  std::optional<MonitorRect> primary_monitor() override {
    std::lock_guard lock(mutex_);
    pump();
    // The compositor announces outputs in layout order: the first is the
    // one a screen cast of "the" monitor shows.
    for (const auto& output : outputs_)
      if (output->known) return output->rect;
    return std::nullopt;
  }

  void nudge_pointer() override {
    std::lock_guard lock(mutex_);
    pump();
    if (!pointer_) return;
    // Away from the right edge and back: at the edge a step right would be
    // clamped, and the way back would end a pixel off.
    const MonitorRect box = layout_box();
    const int step = (have_last_ && last_x_ >= box.left + box.width - 1) ? -1 : 1;
    zwlr_virtual_pointer_v1_motion(pointer_, now_ms(), wl_fixed_from_int(step), 0);
    zwlr_virtual_pointer_v1_frame(pointer_);
    zwlr_virtual_pointer_v1_motion(pointer_, now_ms(), wl_fixed_from_int(-step), 0);
    zwlr_virtual_pointer_v1_frame(pointer_);
    send();
  }

 private:
  struct Slot {
    xkb_keysym_t keysym = XKB_KEY_NoSymbol;
    std::uint64_t used = 0;  // use_clock_ at the last press
  };

  static std::uint32_t evdev_code(std::size_t slot) { return static_cast<std::uint32_t>(FIRST_KEYCODE + slot - 8); }

  // --- set-up --------------------------------------------------------------

  void open_devices() {
    registry_ = wl_display_get_registry(display_);
    if (!registry_) fail_from_display();
    wl_registry_add_listener(registry_, &REGISTRY_LISTENER, this);
    // The globals, then what the bound outputs (and their xdg-outputs) say
    // about themselves.
    roundtrip();
    roundtrip();
    if (!pointer_manager_ && !(keyboard_manager_ && seat_)) {
      throw InputError("the Wayland compositor offers neither the wlroots virtual pointer nor the virtual keyboard");
    }
    // One device each for the whole life of the injector: a device made for
    // an event joins the seat after its first events have gone.
    if (pointer_manager_) pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager_, seat_);
    if (keyboard_manager_ && seat_) {
      keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager_, seat_);
      for (const auto& m : MODIFIER_KEYS) add_slot(m.keysym);
      for (xkb_keysym_t sym = 0x20; sym <= 0x7e; ++sym) add_slot(sym);
      for (xkb_keysym_t sym : COMMON_KEYS) add_slot(sym);
      if (!upload_keymap()) throw InputError("cannot make a keyboard map (is the XKB data, xkb-data, missing?)");
    }
    // A compositor that refuses a device (a virtual keyboard for an
    // untrusted client) says so with a protocol error.
    roundtrip();
  }

  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                        std::uint32_t version) {
    auto* self = static_cast<WlrootsInputInjector*>(data);
    const std::string_view iface(interface);
    if (iface == wl_seat_interface.name && !self->seat_) {
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (iface == wl_output_interface.name) {
      auto output = std::make_unique<Output>();
      output->name = name;
      // Version 4 at most: its events are the ones OUTPUT_LISTENER handles.
      output->version = std::min<std::uint32_t>(version, 4);
      output->proxy = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, output->version));
      wl_output_add_listener(output->proxy, &OUTPUT_LISTENER, output.get());
      self->watch_layout(*output);
      self->outputs_.push_back(std::move(output));
    } else if (iface == zxdg_output_manager_v1_interface.name && !self->xdg_manager_) {
      // Version 3 at most: the events XDG_OUTPUT_LISTENER handles. From 3 on
      // the compositor closes a change with wl_output.done, before that with
      // the xdg_output's own done; settle() runs at either.
      self->xdg_manager_ = static_cast<zxdg_output_manager_v1*>(
          wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
      // Outputs announced before the manager.
      for (auto& known : self->outputs_) self->watch_layout(*known);
    } else if (iface == zwlr_virtual_pointer_manager_v1_interface.name && !self->pointer_manager_) {
      self->pointer_manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(wl_registry_bind(
          registry, name, &zwlr_virtual_pointer_manager_v1_interface, std::min<std::uint32_t>(version, 2)));
    } else if (iface == zwp_virtual_keyboard_manager_v1_interface.name && !self->keyboard_manager_) {
      self->keyboard_manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
          wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
  }

  static void on_global_remove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<WlrootsInputInjector*>(data);
    auto& outputs = self->outputs_;
    for (auto it = outputs.begin(); it != outputs.end(); ++it) {
      if ((*it)->name != name) continue;
      destroy_output(**it);
      outputs.erase(it);
      return;
    }
  }

  // Asks xdg-output where `output` lies in the layout, once both are bound.
  void watch_layout(Output& output) {
    if (!xdg_manager_ || output.xdg || !output.proxy) return;
    output.xdg = zxdg_output_manager_v1_get_xdg_output(xdg_manager_, output.proxy);
    zxdg_output_v1_add_listener(output.xdg, &XDG_OUTPUT_LISTENER, &output);
  }

  static void destroy_output(Output& output) {
    if (output.xdg) zxdg_output_v1_destroy(output.xdg);
    output.xdg = nullptr;
    if (output.version >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
      wl_output_release(output.proxy);
    } else {
      wl_output_destroy(output.proxy);
    }
    output.proxy = nullptr;
  }

  static void on_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                          std::int32_t, const char*, const char*, std::int32_t transform) {
    auto* output = static_cast<Output*>(data);
    output->x = x;
    output->y = y;
    output->transform = transform;
    if (output->version < 2) settle(*output);
  }

  static void on_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
                      std::int32_t) {
    auto* output = static_cast<Output*>(data);
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    output->mode_width = width;
    output->mode_height = height;
    if (output->version < 2) settle(*output);
  }

  static void on_done(void* data, wl_output*) { settle(*static_cast<Output*>(data)); }

  static void on_scale(void* data, wl_output*, std::int32_t factor) {
    static_cast<Output*>(data)->scale = std::max(1, factor);
  }

  static void on_name(void*, wl_output*, const char*) {}
  static void on_description(void*, wl_output*, const char*) {}

  // A wl_output of version 1 has no done event to close xdg-output's changes
  // with (version 3 of xdg-output sends that instead of its own): each event
  // stands alone then, as wl_output's own do.
  static void on_logical_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    auto* output = static_cast<Output*>(data);
    output->logical_x = x;
    output->logical_y = y;
    if (output->version < 2) settle(*output);
  }

  static void on_logical_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
    auto* output = static_cast<Output*>(data);
    output->logical_width = width;
    output->logical_height = height;
    if (output->version < 2) settle(*output);
  }

  static void on_xdg_done(void* data, zxdg_output_v1*) { settle(*static_cast<Output*>(data)); }
  static void on_xdg_name(void*, zxdg_output_v1*, const char*) {}
  static void on_xdg_description(void*, zxdg_output_v1*, const char*) {}

  // Layout pixels. xdg-output gives them as they are; without it they are
  // worked out from wl_output, whose mode is in the output's own pixels,
  // before its rotation and scale. That scale is a whole number: at a
  // fractional one (1.5) the compositor rounds it up and the sum comes out
  // wrong, which is why xdg-output comes first.
  static void settle(Output& output) {
    if (output.logical_width > 0 && output.logical_height > 0) {
      output.rect = {output.logical_x, output.logical_y, output.logical_width, output.logical_height};
      output.known = true;
      return;
    }
    if (output.mode_width <= 0 || output.mode_height <= 0) return;
    int width = output.mode_width / output.scale;
    int height = output.mode_height / output.scale;
    if (output.transform % 2 == 1) std::swap(width, height);  // 90 and 270, flipped or not
    output.rect = {output.x, output.y, width, height};
    output.known = true;
  }

  static constexpr wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};
  static constexpr wl_output_listener OUTPUT_LISTENER = {on_geometry, on_mode, on_done,
                                                         on_scale,    on_name, on_description};
  static constexpr zxdg_output_v1_listener XDG_OUTPUT_LISTENER = {on_logical_position, on_logical_size, on_xdg_done,
                                                                  on_xdg_name, on_xdg_description};

  // The box around every output: what motion_absolute's extents span
  // (wlroots maps an absolute position onto the whole layout).
  MonitorRect layout_box() const {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool any = false;
    for (const auto& output : outputs_) {
      if (!output->known) continue;
      const MonitorRect& r = output->rect;
      if (!any) {
        left = r.left, top = r.top, right = r.left + r.width, bottom = r.top + r.height;
        any = true;
      } else {
        left = std::min(left, r.left), top = std::min(top, r.top);
        right = std::max(right, r.left + r.width), bottom = std::max(bottom, r.top + r.height);
      }
    }
    return {left, top, right - left, bottom - top};
  }

  // --- the keymap ----------------------------------------------------------

  void add_slot(xkb_keysym_t sym) {
    if (slot_index_.contains(sym)) return;
    slot_index_[sym] = slots_.size();
    slots_.push_back({sym, 0});
  }

  // The slot that types `sym`; a keysym not in the keymap yet gets one (the
  // least recently pressed one not held down, once all are taken) and the
  // keymap goes up again before the press that needs it.
  std::optional<std::size_t> slot_of(xkb_keysym_t sym) {
    if (auto it = slot_index_.find(sym); it != slot_index_.end()) return it->second;
    std::size_t slot = slots_.size();
    if (slots_.size() >= KEY_SLOTS) {
      std::set<std::size_t> held;
      for (const auto& [held_sym, held_slot] : held_keys_) held.insert(held_slot);
      std::optional<std::size_t> oldest;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (held.contains(i) || modifier_key(slots_[i].keysym)) continue;
        if (!oldest || slots_[i].used < slots_[*oldest].used) oldest = i;
      }
      if (!oldest) return std::nullopt;
      slot = *oldest;
    }
    const Slot before = slot < slots_.size() ? slots_[slot] : Slot{};
    if (slot == slots_.size()) slots_.push_back({});
    slots_[slot] = {sym, 0};
    if (!upload_keymap()) {
      // A keysym xkbcommon cannot take: it stays untyped, the keymap as it was.
      if (before.keysym == XKB_KEY_NoSymbol) {
        slots_.pop_back();
      } else {
        slots_[slot] = before;
      }
      return std::nullopt;
    }
    if (before.keysym != XKB_KEY_NoSymbol) slot_index_.erase(before.keysym);
    slot_index_[sym] = slot;
    // A new keymap starts clients (and wlroots) from a fresh state: say our
    // modifiers again. wlroots only passes a change on, so a held modifier
    // is cleared first and set again.
    if (depressed_ || locked_) {
      zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
      zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed_, 0, locked_, 0);
    }
    return slot;
  }

  std::string keymap_text() const {
    std::string keycodes, symbols;
    std::map<std::string, std::string> modifier_maps;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const std::string key = "<K" + std::to_string(FIRST_KEYCODE + i) + ">";
      keycodes += "    " + key + " = " + std::to_string(FIRST_KEYCODE + i) + ";\n";
      symbols += "    key " + key + " { [ " + keysym_text(slots_[i].keysym) + " ] };\n";
      if (const ModifierKey* mod = modifier_key(slots_[i].keysym)) {
        std::string& keys = modifier_maps[mod->map_name];
        keys += (keys.empty() ? "" : ", ") + key;
      }
    }
    for (const auto& [map, keys] : modifier_maps) symbols += "    modifier_map " + map + " { " + keys + " };\n";
    // Types and compatibility from the system's XKB data, as for any
    // keyboard: clients look for the usual modifier names and indicators.
    return "xkb_keymap {\n"
           "  xkb_keycodes \"live\" {\n"
           "    minimum = 8;\n"
           "    maximum = " +
           std::to_string(LAST_KEYCODE) + ";\n" + keycodes +
           "  };\n"
           "  xkb_types \"live\" { include \"complete\" };\n"
           "  xkb_compatibility \"live\" { include \"complete\" };\n"
           "  xkb_symbols \"live\" {\n" +
           symbols +
           "  };\n"
           "};\n";
  }

  // Sends the keymap, once xkbcommon here has compiled it: wlroots answers a
  // keymap it cannot compile by ending the connection. False when it does
  // not compile or cannot be handed over.
  bool upload_keymap() {
    const std::string text = keymap_text();
    const std::unique_ptr<xkb_keymap, XkbKeymapFree> compiled(
        xkb_keymap_new_from_string(xkb_.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!compiled) return false;
    const std::size_t size = text.size() + 1;  // the compositor reads a C string
    const int fd = memfd_create("live-keymap", MFD_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, text.c_str() + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    // libwayland sends a duplicate of the descriptor: ours can go at once.
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(size));
    ::close(fd);
    return true;
  }

  void update_modifiers() {
    std::uint32_t depressed = 0;
    for (const auto& [sym, slot] : held_keys_) {
      const ModifierKey* mod = modifier_key(sym);
      if (mod && mod->mask != LOCK) depressed |= mod->mask;
    }
    depressed_ = depressed;
    zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed_, 0, locked_, 0);
  }

  // --- the connection ------------------------------------------------------

  // Reads and handles what the compositor has sent, without waiting.
  void pump() {
    check();
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) fail_from_display();
    }
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      // A hang-up reads as end of file, which libwayland takes as the error.
      if (wl_display_read_events(display_) < 0) fail_from_display();
    } else {
      wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_pending(display_) < 0) fail_from_display();
  }

  void roundtrip() {
    if (roundtrip_within(FLUSH_LIMIT)) return;
    check();
    throw InputError("the Wayland compositor did not answer within " + std::to_string(FLUSH_LIMIT.count()) + " s");
  }

  // wl_display_roundtrip with a limit: sends everything, handles what comes
  // back, and returns once the compositor has answered a sync (true), or
  // when the limit has passed or the connection failed (false).
  bool roundtrip_within(std::chrono::milliseconds limit) {
    bool done = false;
    wl_callback* callback = wl_display_sync(display_);
    if (!callback) return false;
    static constexpr wl_callback_listener SYNC_LISTENER = {
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(callback, &SYNC_LISTENER, &done);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done) {
      if (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) break;
        continue;
      }
      if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        if (errno == EPIPE) broken("the Wayland compositor closed the connection");
        break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{wl_display_get_fd(display_), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        wl_display_cancel_read(display_);
        break;
      }
      if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) break;
    }
    // An answer that comes later finds no listener: libwayland drops it.
    wl_callback_destroy(callback);
    return done;
  }

  // Sends the requests made so far. A compositor busy for a moment leaves
  // them buffered; libwayland's buffer is small and a request that does not
  // fit ends the connection, so we wait a little for room.
  void send() {
    flush_out(std::chrono::seconds(1));
    check();
  }

  void flush_out(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (wl_display_flush(display_) >= 0) return;
      if (errno != EAGAIN) {
        // libwayland leaves a broken pipe for the next read to report.
        if (errno == EPIPE) broken("the Wayland compositor closed the connection");
        return;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{wl_display_get_fd(display_), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    }
  }

  void check() {
    if (broken_) throw InputError(broken_reason_);
    if (wl_display_get_error(display_) != 0) fail_from_display();
  }

  [[noreturn]] void fail_from_display() {
    const int error = wl_display_get_error(display_);
    std::string reason;
    if (error == EPROTO) {
      const wl_interface* iface = nullptr;
      std::uint32_t id = 0;
      const std::uint32_t code = wl_display_get_protocol_error(display_, &iface, &id);
      reason = "the Wayland compositor refused a request (" + std::string(iface ? iface->name : "?") + " error " +
               std::to_string(code) + ")";
    } else if (error == EPIPE || error == ECONNRESET) {
      reason = "the Wayland compositor closed the connection";
    } else {
      reason = std::string("the Wayland connection failed: ") + std::strerror(error ? error : errno);
    }
    broken(reason);
    throw InputError(reason);
  }

  void broken(const std::string& reason) {
    if (broken_) return;
    broken_ = true;
    broken_reason_ = reason;
  }

  void release_proxies() {
    if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (pointer_manager_) zwlr_virtual_pointer_manager_v1_destroy(pointer_manager_);
    if (keyboard_manager_) zwp_virtual_keyboard_manager_v1_destroy(keyboard_manager_);
    for (auto& output : outputs_) destroy_output(*output);
    if (xdg_manager_) zxdg_output_manager_v1_destroy(xdg_manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    pointer_ = nullptr;
    keyboard_ = nullptr;
    pointer_manager_ = nullptr;
    keyboard_manager_ = nullptr;
    outputs_.clear();
    xdg_manager_ = nullptr;
    seat_ = nullptr;
    registry_ = nullptr;
  }

  std::mutex mutex_;
  std::unique_ptr<xkb_context, XkbContextFree> xkb_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  zxdg_output_manager_v1* xdg_manager_ = nullptr;  // null: the compositor has no xdg-output
  std::vector<std::unique_ptr<Output>> outputs_;   // in the order the compositor announced them
  bool broken_ = false;
  std::string broken_reason_;

  std::vector<Slot> slots_;  // slot i is XKB keycode FIRST_KEYCODE + i
  std::map<xkb_keysym_t, std::size_t> slot_index_;
  std::map<xkb_keysym_t, std::size_t> held_keys_;  // keysym -> slot it was pressed on
  std::uint64_t use_clock_ = 0;
  std::uint32_t depressed_ = 0, locked_ = 0;

  std::set<std::uint32_t> held_buttons_;  // evdev codes
  int last_x_ = 0;
  bool have_last_ = false;
};

}  // namespace

std::shared_ptr<InputInjector> open_wlroots_input_injector(const std::string& wayland_display) {
  return std::make_shared<WlrootsInputInjector>(wayland_display);
}

}  // namespace live::platform

// The viewer's input events: the DOM key table and the event rules against a
// recording injector, then the whole path into a real X server (Xvfb + XTest),
// read back as the events a window on that server receives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "launcher/config_tree.h"
#include "platform/input_injector.h"
#include "receiver/remote_input.h"
#include "tests/support/recording_injector.h"
#include "tests/webrtc/xvfb_screen.h"

// X headers last: their macros (None, True, Status...) would clash with the others.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

using live::Json;
using live::platform::MonitorRect;
using test_support::RecordingInjector;
using receiver::keysym_for_dom_key;
using receiver::RemoteInput;

namespace {

// The frame sits away from the origin so that a forgotten offset shows.
constexpr MonitorRect FRAME{100, 50, 800, 600};

std::string hex(unsigned long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%#lx", value);
  return text;
}

using Calls = std::vector<std::string>;
constexpr auto key_call = RecordingInjector::key_call;


Calls repeat(const Calls& calls, int times) {
  Calls out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), calls.begin(), calls.end());
  return out;
}

Json key_event(const char* type, const std::string& key, const std::string& code) {
  return {{"type", type}, {"key", key}, {"code", code}};
}

// ---------------------------------------------------------------- the key table

TEST(DomKeyTable, KeysAndCodesMapToKeysyms) {
  struct Row {
    std::string key, code;
    unsigned long keysym;
  };
  const Row rows[] = {
      // Printable characters: Latin-1 as they are, the rest in the Unicode range.
      {"a", "KeyA", XK_a},
      {"A", "KeyA", XK_A},
      {"1", "Digit1", XK_1},
      {"!", "Digit1", XK_exclam},
      {" ", "Space", XK_space},
      {"~", "Backquote", XK_asciitilde},
      {"\xC3\xA9", "", XK_eacute},        // é
      {"\xC3\xBF", "", XK_ydiaeresis},    // ÿ, the last Latin-1 one
      {"\xC2\xA0", "", XK_nobreakspace},  // U+00A0
      {"\xC5\x93", "", 0x1000153},        // œ, just past Latin-1
      {"\xE4\xB8\xAD", "", 0x1004E2D},    // 中
      {"\xE2\x82\xAC", "", 0x10020AC},    // €
      {"\xF0\x9F\x98\x80", "", 0x101F600},  // an emoji, four bytes
      // Named keys.
      {"Enter", "Enter", XK_Return},
      {"Enter", "NumpadEnter", XK_Return},
      {"Backspace", "Backspace", XK_BackSpace},
      {"Tab", "Tab", XK_Tab},
      {"Escape", "Escape", XK_Escape},
      {"Delete", "Delete", XK_Delete},
      {"Insert", "Insert", XK_Insert},
      {"Home", "Home", XK_Home},
      {"End", "End", XK_End},
      {"PageUp", "PageUp", XK_Prior},
      {"PageDown", "PageDown", XK_Next},
      {"ArrowLeft", "ArrowLeft", XK_Left},
      {"ArrowRight", "ArrowRight", XK_Right},
      {"ArrowUp", "ArrowUp", XK_Up},
      {"ArrowDown", "ArrowDown", XK_Down},
      {"CapsLock", "CapsLock", XK_Caps_Lock},
      {"ContextMenu", "ContextMenu", XK_Menu},
      {"F1", "F1", XK_F1},
      {"F12", "F12", XK_F12},
      {"F24", "", XK_F24},
      {"AltGraph", "AltRight", XK_ISO_Level3_Shift},
      // Modifiers take their side from the physical key.
      {"Shift", "ShiftLeft", XK_Shift_L},
      {"Shift", "ShiftRight", XK_Shift_R},
      {"Control", "ControlLeft", XK_Control_L},
      {"Control", "ControlRight", XK_Control_R},
      {"Alt", "AltLeft", XK_Alt_L},
      {"Alt", "AltRight", XK_Alt_R},
      {"Meta", "MetaLeft", XK_Super_L},
      {"Meta", "", XK_Super_L},
      {"Meta", "MetaRight", XK_Super_R},
      // `key` says nothing usable: the physical key decides.
      {"Unidentified", "KeyQ", XK_q},
      {"Process", "KeyZ", XK_z},
      {"", "Digit7", XK_7},
      {"", "Numpad3", XK_KP_3},
      {"", "NumpadAdd", XK_KP_Add},
      {"", "Slash", XK_slash},
      {"", "Quote", XK_apostrophe},
      {"", "F5", XK_F5},
      {"", "ArrowUp", XK_Up},
      {"", "ControlRight", XK_Control_R},
      {"\t", "Tab", XK_Tab},  // a control character types nothing by itself
      {"AudioVolumeUp", "KeyM", XK_m},
      // Nothing at all.
      {"Dead", "BracketLeft", 0},  // the composed character comes with the next key
      {"", "", 0},
      {"ab", "", 0},
      {"KeyA", "", 0},
      {"\x01", "", 0},
      {"\x7F", "", 0},
      {"\xC2\x85", "", 0},      // U+0085, a C1 control
      {"\xC3", "", 0},          // cut-off sequence
      {"\xED\xA0\x80", "", 0},  // a surrogate
      {"\xFF\xFE", "", 0},
      {"F0", "", 0},
      {"F25", "", 0},
      {"F01", "", 0},
      {"", "Key", 0},
      {"", "Keya", 0},
      {"", "Digit10", 0},
      {"", "NoSuchKey", 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(hex(keysym_for_dom_key(row.key, row.code)), hex(row.keysym)) << "key '" << row.key << "' code '" << row.code << "'";
  }
}

// ------------------------------------------------- event rules, recorded calls

TEST(RemoteInputRules, PointerFractionsMapIntoTheFrame) {
  auto injector = std::make_shared<RecordingInjector>();
  RemoteInput input(injector, FRAME);
  input.handle({{"type", "move"}, {"x", 0.5}, {"y", 0.25}});
  input.handle({{"type", "move"}, {"x", 0}, {"y", 0}});
  input.handle({{"type", "move"}, {"x", 1}, {"y", 1}});
  input.handle({{"type", "move"}, {"x", -0.2}, {"y", 1.7}});
  EXPECT_EQ(injector->take(), (Calls{"move 500,200", "move 100,50", "move 899,649", "move 100,649"}));
  EXPECT_GE(injector->flushes(), 4);
}

TEST(RemoteInputRules, ButtonsMoveFirstAndAreReleasedOnlyOnce) {
  auto injector = std::make_shared<RecordingInjector>();
  RemoteInput input(injector, FRAME);
  input.handle({{"type", "down"}, {"button", 0}, {"x", 0.5}, {"y", 0.5}});
  input.handle({{"type", "down"}, {"button", 0}, {"x", 0.5}, {"y", 0.5}});  // already down
  input.handle({{"type", "up"}, {"button", 0}, {"x", 1}, {"y", 1}});
  input.handle({{"type", "up"}, {"button", 0}, {"x", 1}, {"y", 1}});  // already up
  input.handle({{"type", "down"}, {"button", 1}, {"x", 0}, {"y", 0}});
  input.handle({{"type", "down"}, {"button", 2}, {"x", 0}, {"y", 0}});
  EXPECT_EQ(injector->take(), (Calls{"move 500,350", "button 1 down", "move 500,350", "move 899,649", "button 1 up",
                                     "move 899,649", "move 100,50", "button 2 down", "move 100,50", "button 3 down"}));
  input.release_all();
  EXPECT_EQ(injector->take(), (Calls{"button 2 up", "button 3 up"}));
  input.release_all();
  EXPECT_TRUE(injector->take().empty());
}

TEST(RemoteInputRules, WheelNotchesBecomeCappedClicks) {
  auto injector = std::make_shared<RecordingInjector>();
  RemoteInput input(injector, FRAME);
  const Calls down{"button 5 down", "button 5 up"}, up{"button 4 down", "button 4 up"};
  const Calls right{"button 7 down", "button 7 up"}, left{"button 6 down", "button 6 up"};

  input.handle({{"type", "wheel"}, {"x", 0}, {"y", 0}, {"dx", 0}, {"dy", 3}});
  Calls expected{"move 100,50"};
  for (const auto& c : repeat(down, 3)) expected.push_back(c);
  EXPECT_EQ(injector->take(), expected);

  input.handle({{"type", "wheel"}, {"x", 0}, {"y", 0}, {"dx", -2}, {"dy", -1}});
  expected = {"move 100,50"};
  for (const auto& c : up) expected.push_back(c);
  for (const auto& c : repeat(left, 2)) expected.push_back(c);
  EXPECT_EQ(injector->take(), expected);

  input.handle({{"type", "wheel"}, {"x", 0}, {"y", 0}, {"dx", 25}, {"dy", 0}});
  expected = {"move 100,50"};
  for (const auto& c : repeat(right, 10)) expected.push_back(c);
  EXPECT_EQ(injector->take(), expected);

  // Small steps add up; what went over the cap above was not carried.
  input.handle({{"type", "wheel"}, {"x", 0}, {"y", 0}, {"dx", 0}, {"dy", 0.4}});
  input.handle({{"type", "wheel"}, {"x", 0}, {"y", 0}, {"dx", 0}, {"dy", 0.4}});
  EXPECT_EQ(injector->take(), (Calls{"move 100,50", "move 100,50"}));
  input.handle({{"type", "wheel"}, {"x", 0}, {"y", 0}, {"dx", 0}, {"dy", 0.4}});
  expected = {"move 100,50"};
  for (const auto& c : down) expected.push_back(c);
  EXPECT_EQ(injector->take(), expected);
}

TEST(RemoteInputRules, KeysAreReleasedAsTheyWerePressed) {
  auto injector = std::make_shared<RecordingInjector>();
  RemoteInput input(injector, FRAME);
  // "a" goes down, Shift comes in, the same physical key comes up as "A".
  input.handle(key_event("keydown", "a", "KeyA"));
  input.handle(key_event("keydown", "Shift", "ShiftLeft"));
  input.handle(key_event("keyup", "A", "KeyA"));
  input.handle(key_event("keyup", "Shift", "ShiftLeft"));
  EXPECT_EQ(injector->take(), (Calls{key_call(XK_a, true), key_call(XK_Shift_L, true), key_call(XK_a, false),
                                     key_call(XK_Shift_L, false)}));

  // Auto-repeat sends the same key down again; a changed character lets go of the old one.
  input.handle(key_event("keydown", "b", "KeyB"));
  input.handle(key_event("keydown", "b", "KeyB"));
  input.handle(key_event("keydown", "B", "KeyB"));
  input.handle(key_event("keyup", "B", "KeyB"));
  EXPECT_EQ(injector->take(), (Calls{key_call(XK_b, true), key_call(XK_b, true), key_call(XK_b, false),
                                     key_call(XK_B, true), key_call(XK_B, false)}));

  // Without a code the key names the held key.
  input.handle(key_event("keydown", "\xC3\xA9", ""));
  input.handle(key_event("keyup", "\xC3\xA9", ""));
  // A release nobody pressed here is not passed on: it could be the local user's key.
  input.handle(key_event("keyup", "Control", "ControlLeft"));
  EXPECT_EQ(injector->take(), (Calls{key_call(XK_eacute, true), key_call(XK_eacute, false)}));
}

TEST(RemoteInputRules, ReleaseAllAndTheEndOfTheViewerLetGoOfEverything) {
  auto injector = std::make_shared<RecordingInjector>();
  {
    RemoteInput input(injector, FRAME);
    input.handle(key_event("keydown", "Control", "ControlLeft"));
    input.handle({{"type", "down"}, {"button", 0}, {"x", 0}, {"y", 0}});
    injector->take();
    input.release_all();
    EXPECT_EQ(injector->take(), (Calls{key_call(XK_Control_L, false), "button 1 up"}));

    input.handle(key_event("keydown", "Alt", "AltLeft"));
    input.handle({{"type", "down"}, {"button", 2}, {"x", 0}, {"y", 0}});
    injector->take();
  }
  EXPECT_EQ(injector->take(), (Calls{key_call(XK_Alt_L, false), "button 3 up"}));
}

TEST(RemoteInputRules, HeldKeysAreBounded) {
  auto injector = std::make_shared<RecordingInjector>();
  RemoteInput input(injector, FRAME);
  // Made-up codes with a printable key would each count as another held key.
  for (std::size_t i = 0; i < RemoteInput::MAX_HELD_KEYS + 10; ++i)
    input.handle(key_event("keydown", "x", "Junk" + std::to_string(i)));
  EXPECT_EQ(injector->take().size(), RemoteInput::MAX_HELD_KEYS);
  input.release_all();
  EXPECT_EQ(injector->take().size(), RemoteInput::MAX_HELD_KEYS);
}

// Hostile or broken events, each on a fresh RemoteInput: none throws, none
// leaves anything held, and each makes exactly the calls listed (mostly none,
// sometimes a clamped position).
struct Hostile {
  std::string name;
  Json event;
  Calls calls;
};

std::vector<Hostile> hostile_events() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Calls ten_down{"move 500,350"};
  for (int i = 0; i < 10; ++i) ten_down.insert(ten_down.end(), {"button 5 down", "button 5 up"});
  Calls ten_left{"move 500,350"};
  for (int i = 0; i < 10; ++i) ten_left.insert(ten_left.end(), {"button 6 down", "button 6 up"});
  return {
      {"null", Json(), {}},
      {"array", Json::array({1, 2, 3}), {}},
      {"string", Json("move"), {}},
      {"number", Json(42), {}},
      {"empty object", Json::object(), {}},
      {"type not a string", {{"type", 5}, {"x", 0.5}, {"y", 0.5}}, {}},
      {"type nested", {{"type", {{"type", "move"}}}, {"x", 0.5}, {"y", 0.5}}, {}},
      {"unknown type", {{"type", "explode"}, {"x", 0.5}, {"y", 0.5}}, {}},
      {"move without fields", {{"type", "move"}}, {}},
      {"move x a string", {{"type", "move"}, {"x", "0.5"}, {"y", 0.5}}, {}},
      {"move y null", {{"type", "move"}, {"x", 0.5}, {"y", nullptr}}, {}},
      {"move x boolean", {{"type", "move"}, {"x", true}, {"y", 0.5}}, {}},
      {"move x NaN", {{"type", "move"}, {"x", nan}, {"y", 0.5}}, {}},
      {"move y infinite", {{"type", "move"}, {"x", 0.5}, {"y", -inf}}, {}},
      {"move nested junk", {{"type", "move"}, {"x", {{"a", {1, 2}}}}, {"y", Json::array({0.5})}}, {}},
      {"move huge", {{"type", "move"}, {"x", -1e308}, {"y", 1e308}}, {"move 100,649"}},
      {"move beyond", {{"type", "move"}, {"x", 5}, {"y", -3}}, {"move 899,50"}},
      {"move extreme integers",
       {{"type", "move"}, {"x", std::numeric_limits<std::uint64_t>::max()}, {"y", std::numeric_limits<std::int64_t>::min()}},
       {"move 899,50"}},
      {"down unknown button", {{"type", "down"}, {"button", 3}, {"x", 0.5}, {"y", 0.5}}, {}},
      {"down negative button", {{"type", "down"}, {"button", -1}, {"x", 0.5}, {"y", 0.5}}, {}},
      {"down fractional button", {{"type", "down"}, {"button", 0.5}, {"x", 0.5}, {"y", 0.5}}, {}},
      {"down button a string", {{"type", "down"}, {"button", "0"}, {"x", 0.5}, {"y", 0.5}}, {}},
      {"down button NaN", {{"type", "down"}, {"button", nan}, {"x", 0.5}, {"y", 0.5}}, {}},
      {"down button huge", {{"type", "down"}, {"button", 1e300}, {"x", 0.5}, {"y", 0.5}}, {}},
      {"down without button", {{"type", "down"}, {"x", 0.5}, {"y", 0.5}}, {}},
      {"down without position", {{"type", "down"}, {"button", 0}}, {}},
      {"up never pressed", {{"type", "up"}, {"button", 0}, {"x", 0.5}, {"y", 0.5}}, {"move 500,350"}},
      {"wheel NaN", {{"type", "wheel"}, {"x", 0.5}, {"y", 0.5}, {"dx", 0}, {"dy", nan}}, {}},
      {"wheel string", {{"type", "wheel"}, {"x", 0.5}, {"y", 0.5}, {"dx", 0}, {"dy", "3"}}, {}},
      {"wheel without dx", {{"type", "wheel"}, {"x", 0.5}, {"y", 0.5}, {"dy", 3}}, {}},
      {"wheel infinite", {{"type", "wheel"}, {"x", 0.5}, {"y", 0.5}, {"dx", inf}, {"dy", 0}}, {}},
      {"wheel huge down", {{"type", "wheel"}, {"x", 0.5}, {"y", 0.5}, {"dx", 0}, {"dy", 1e300}}, ten_down},
      {"wheel huge left", {{"type", "wheel"}, {"x", 0.5}, {"y", 0.5}, {"dx", -1e300}, {"dy", 0}}, ten_left},
      {"keydown without fields", {{"type", "keydown"}}, {}},
      {"keydown key a number", {{"type", "keydown"}, {"key", 42}, {"code", Json::array()}}, {}},
      {"keydown nested", {{"type", "keydown"}, {"key", {{"key", "a"}}}, {"code", {{"code", "KeyA"}}}}, {}},
      {"keydown very long key", {{"type", "keydown"}, {"key", std::string(100000, 'x')}, {"code", ""}}, {}},
      {"keydown invalid UTF-8", {{"type", "keydown"}, {"key", "\xFF\xFE"}, {"code", ""}}, {}},
      {"keydown dead key", {{"type", "keydown"}, {"key", "Dead"}, {"code", "Quote"}}, {}},
      {"keyup never pressed", {{"type", "keyup"}, {"key", "Control"}, {"code", "ControlLeft"}}, {}},
  };
}

TEST(RemoteInputRules, HostileEventsAreDroppedOrClamped) {
  for (const auto& hostile : hostile_events()) {
    auto injector = std::make_shared<RecordingInjector>();
    RemoteInput input(injector, FRAME);
    EXPECT_NO_THROW(input.handle(hostile.event)) << hostile.name;
    EXPECT_EQ(injector->take(), hostile.calls) << hostile.name;
    input.release_all();
    EXPECT_TRUE(injector->take().empty()) << hostile.name << " left something held";
  }
}

// ----------------------------------------------------------- on a real X server

constexpr int SCREEN_W = 1280, SCREEN_H = 720;

// A window covering the whole screen, focused, on a connection of its own;
// take() returns what it received since the last call, as text.
class XWindowProbe {
 public:
  explicit XWindowProbe(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.c_str());
    if (!display_) throw std::runtime_error("cannot open " + display_name);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            StructureNotifyMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, SCREEN_W, SCREEN_H, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    for (XEvent event;;) {
      XNextEvent(display_, &event);
      if (event.type == MapNotify && event.xmap.window == window_) break;
    }
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    // Xlib loads its keyboard map, and asks to hear of changes to it, on the
    // first lookup; that request must reach the server before any change does,
    // as it would in an application's event loop.
    XKeysymToKeycode(display_, XK_a);
    XSync(display_, False);
    take();
  }
  ~XWindowProbe() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  // Every event the server sent up to now: the round trip of XSync comes back
  // after all of them, and the injector's flush has waited for the server
  // to process the fake input before that.
  std::vector<std::string> take() {
    pump();
    return std::exchange(seen_, {});
  }

  struct Pointer {
    int x = -1, y = -1;
    unsigned mask = 0;  // buttons and modifiers held
  };
  Pointer pointer() {
    Window root = 0, child = 0;
    int window_x = 0, window_y = 0;
    Pointer p;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &p.x, &p.y, &window_x, &window_y, &p.mask);
    return p;
  }

  // Puts `keysym` (NoSymbol: nothing) on `code`, as loading a layout would.
  void map_key(KeyCode code, KeySym keysym) {
    XChangeKeyboardMapping(display_, code, 1, &keysym, 1);
    XSync(display_, False);
  }

  // The keycode carrying `keysym` in the current map, 0 when none does.
  KeyCode keycode_of(KeySym keysym) {
    pump();  // reads the MappingNotify of any change
    return XKeysymToKeycode(display_, keysym);
  }

 private:
  void pump() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      switch (event.type) {
        case MappingNotify:
          XRefreshKeyboardMapping(&event.xmapping);
          break;
        case ButtonPress:
        case ButtonRelease:
          seen_.push_back(std::string(event.type == ButtonPress ? "press " : "release ") +
                          std::to_string(event.xbutton.button) + " at " + std::to_string(event.xbutton.x_root) + "," +
                          std::to_string(event.xbutton.y_root));
          break;
        case KeyPress: {
          // What an application reads: the keysym with the event's modifiers applied.
          char text[32];
          KeySym keysym = NoSymbol;
          XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
          seen_.push_back("down " + name(keysym));
          break;
        }
        case KeyRelease:
          seen_.push_back("up " + name(XLookupKeysym(&event.xkey, 0)));
          break;
        default:
          break;  // motion is read back through the pointer position
      }
    }
  }

  static std::string name(KeySym keysym) {
    // Xlib builds the name of a Unicode keysym in memory nobody frees; same text here.
    if ((keysym & 0xFF000000) == 0x01000000) {
      char text[16];
      std::snprintf(text, sizeof text, "U%04lX", keysym & 0xFFFFFF);
      return text;
    }
    const char* text = XKeysymToString(keysym);
    return text ? text : hex(keysym);
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  std::vector<std::string> seen_;
};

class RemoteInputOnX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { screen_ = std::make_unique<test_support::XvfbScreen>(SCREEN_W, SCREEN_H); }
  static void TearDownTestSuite() { screen_.reset(); }

  void SetUp() override {
    probe_ = std::make_unique<XWindowProbe>(screen_->display());
    injector_ = live::platform::open_input_injector(screen_->display());
    input_ = std::make_unique<RemoteInput>(injector_, FRAME);
  }
  void TearDown() override {
    input_.reset();
    injector_.reset();
    probe_.reset();
  }

  void type(const std::string& key, const std::string& code) {
    input_->handle(key_event("keydown", key, code));
    input_->handle(key_event("keyup", key, code));
  }

  static inline std::unique_ptr<test_support::XvfbScreen> screen_;
  std::unique_ptr<XWindowProbe> probe_;
  std::shared_ptr<live::platform::InputInjector> injector_;
  std::unique_ptr<RemoteInput> input_;
};

TEST_F(RemoteInputOnX, ClickLandsOnTheMappedPixelInsideTheFrame) {
  input_->handle({{"type", "move"}, {"x", 0.25}, {"y", 0.75}});
  EXPECT_TRUE(probe_->take().empty());
  EXPECT_EQ(probe_->pointer().x, 100 + 200);  // 0.25 * 799 = 199.75
  EXPECT_EQ(probe_->pointer().y, 50 + 449);   // 0.75 * 599 = 449.25

  input_->handle({{"type", "down"}, {"button", 0}, {"x", 0.5}, {"y", 0.25}});
  EXPECT_TRUE(probe_->pointer().mask & Button1Mask);
  input_->handle({{"type", "up"}, {"button", 0}, {"x", 0.75}, {"y", 1.0}});
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"press 1 at 500,200", "release 1 at 699,649"}));
  EXPECT_FALSE(probe_->pointer().mask & Button1Mask);

  input_->handle({{"type", "down"}, {"button", 2}, {"x", 0}, {"y", 0}});
  input_->handle({{"type", "up"}, {"button", 2}, {"x", 0}, {"y", 0}});
  input_->handle({{"type", "down"}, {"button", 1}, {"x", 1}, {"y", 1}});
  input_->handle({{"type", "up"}, {"button", 1}, {"x", 1}, {"y", 1}});
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"press 3 at 100,50", "release 3 at 100,50", "press 2 at 899,649",
                                                      "release 2 at 899,649"}));
}

TEST_F(RemoteInputOnX, WheelNotchesArriveAsButtonClicks) {
  input_->handle({{"type", "wheel"}, {"x", 0.5}, {"y", 0.5}, {"dx", 0}, {"dy", 3}});
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {"press 5 at 500,350", "release 5 at 500,350"});
  EXPECT_EQ(probe_->take(), expected);

  input_->handle({{"type", "wheel"}, {"x", 0}, {"y", 1}, {"dx", -1}, {"dy", -1}});
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"press 4 at 100,649", "release 4 at 100,649", "press 6 at 100,649",
                                                      "release 6 at 100,649"}));
  input_->handle({{"type", "wheel"}, {"x", 0}, {"y", 1}, {"dx", 2}, {"dy", 0}});
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"press 7 at 100,649", "release 7 at 100,649", "press 7 at 100,649",
                                                      "release 7 at 100,649"}));
}

TEST_F(RemoteInputOnX, LettersArriveAsTyped) {
  type("a", "KeyA");
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"down a", "up a"}));

  // "A" while the viewer holds no Shift: the injector adds Shift around the press only.
  type("A", "KeyA");
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"down Shift_L", "down A", "up Shift_L", "up a"}));
  EXPECT_FALSE(probe_->pointer().mask & ShiftMask);

  // With the viewer's own Shift down nothing is added, and Shift stays down.
  input_->handle(key_event("keydown", "Shift", "ShiftLeft"));
  input_->handle(key_event("keydown", "A", "KeyA"));
  EXPECT_TRUE(probe_->pointer().mask & ShiftMask);
  input_->handle(key_event("keyup", "A", "KeyA"));
  input_->handle(key_event("keyup", "Shift", "ShiftLeft"));
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"down Shift_L", "down A", "up a", "up Shift_L"}));

  type("!", "Digit1");
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"down Shift_L", "down exclam", "up Shift_L", "up 1"}));

  // A key known only by its physical position.
  type("Unidentified", "KeyQ");
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"down q", "up q"}));
}

TEST_F(RemoteInputOnX, NamedKeysArriveAsTheirKeysyms) {
  type("Enter", "Enter");
  type("ArrowLeft", "ArrowLeft");
  type("Backspace", "Backspace");
  type("F5", "F5");
  type(" ", "Space");
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"down Return", "up Return", "down Left", "up Left", "down BackSpace",
                                                      "up BackSpace", "down F5", "up F5", "down space", "up space"}));
  // Ctrl+C keeps Control down across the letter.
  input_->handle(key_event("keydown", "Control", "ControlLeft"));
  input_->handle(key_event("keydown", "c", "KeyC"));
  EXPECT_TRUE(probe_->pointer().mask & ControlMask);
  input_->handle(key_event("keyup", "c", "KeyC"));
  input_->handle(key_event("keyup", "Control", "ControlLeft"));
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"down Control_L", "down c", "up c", "up Control_L"}));
  EXPECT_FALSE(probe_->pointer().mask & ControlMask);
}

// The test layout (US) has neither é nor 中: both go through a spare keycode,
// which is given back when the injector closes.
TEST_F(RemoteInputOnX, CharactersMissingFromTheLayoutArriveThroughASpareKeycode) {
  ASSERT_EQ(probe_->keycode_of(XK_eacute), 0) << "the test layout unexpectedly has é";
  type("\xC3\xA9", "");
  type("\xE4\xB8\xAD", "");
  type("\xC3\xA9", "");  // the borrowed keycode still carries it
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"down eacute", "up eacute", "down U4E2D", "up U4E2D", "down eacute",
                                                      "up eacute"}));
  EXPECT_NE(probe_->keycode_of(0x1004E2D), 0);

  // Shift held by the viewer does not change such a character.
  input_->handle(key_event("keydown", "Shift", "ShiftLeft"));
  type("\xC3\x89", "");  // É
  input_->handle(key_event("keyup", "Shift", "ShiftLeft"));
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"down Shift_L", "down Eacute", "up Eacute", "up Shift_L"}));

  input_.reset();
  injector_.reset();
  EXPECT_EQ(probe_->keycode_of(XK_eacute), 0);
  EXPECT_EQ(probe_->keycode_of(0x1004E2D), 0);
  EXPECT_EQ(probe_->keycode_of(XK_Eacute), 0);
}

TEST_F(RemoteInputOnX, ClosingLeavesAKeyThatALayoutChangePutOnABorrowedKeycode) {
  type("\xE4\xB8\xAD", "");  // 中
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"down U4E2D", "up U4E2D"}));
  const KeyCode borrowed = probe_->keycode_of(0x1004E2D);
  ASSERT_NE(borrowed, 0);
  probe_->map_key(borrowed, XK_F20);
  input_.reset();
  injector_.reset();
  EXPECT_EQ(probe_->keycode_of(XK_F20), borrowed);
  probe_->map_key(borrowed, NoSymbol);
}

TEST_F(RemoteInputOnX, ReleaseAllLetsGoOfHeldControlAndLeftButton) {
  input_->handle(key_event("keydown", "Control", "ControlLeft"));
  input_->handle({{"type", "down"}, {"button", 0}, {"x", 0.5}, {"y", 0.5}});
  auto held = probe_->pointer();
  EXPECT_TRUE(held.mask & ControlMask);
  EXPECT_TRUE(held.mask & Button1Mask);
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"down Control_L", "press 1 at 500,350"}));

  input_->release_all();
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"up Control_L", "release 1 at 500,350"}));
  auto released = probe_->pointer();
  EXPECT_FALSE(released.mask & ControlMask);
  EXPECT_FALSE(released.mask & Button1Mask);
}

TEST_F(RemoteInputOnX, ClosingTheInjectorReleasesKeysItStillHolds) {
  injector_->key(XK_Alt_L, true);
  injector_->flush();
  EXPECT_TRUE(probe_->pointer().mask & Mod1Mask);
  input_.reset();
  injector_.reset();
  EXPECT_FALSE(probe_->pointer().mask & Mod1Mask);
  EXPECT_EQ(probe_->take(), (std::vector<std::string>{"down Alt_L", "up Alt_L"}));
}

TEST_F(RemoteInputOnX, InjectorIgnoresWhatItCannotOrNeedNotDo) {
  injector_->button(0, true);
  injector_->button(8, true);
  injector_->button(-3, true);
  injector_->key(XK_a, false);  // never pressed
  injector_->key(NoSymbol, true);
  injector_->flush();
  EXPECT_TRUE(probe_->take().empty());
  EXPECT_EQ(probe_->pointer().mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask), 0u);
}

TEST_F(RemoteInputOnX, HostileEventsReachTheServerOnlyAsTheirClampedResults) {
  std::vector<std::string> expected;
  std::string last_move;
  for (const auto& hostile : hostile_events()) {
    RemoteInput input(injector_, FRAME);
    input.handle(hostile.event);
    for (const auto& call : hostile.calls) {
      if (call.starts_with("move ")) last_move = call.substr(5);
      if (call.starts_with("button ")) {
        // "button 5 down" -> "press 5 at <the last position>"
        const bool down = call.ends_with("down");
        expected.push_back((down ? "press " : "release ") + call.substr(7, 1) + " at " + last_move);
      }
    }
  }
  ASSERT_FALSE(last_move.empty());
  EXPECT_EQ(probe_->take(), expected);
  auto pointer = probe_->pointer();
  EXPECT_EQ(std::to_string(pointer.x) + "," + std::to_string(pointer.y), last_move);
  EXPECT_EQ(pointer.mask & (Button1Mask | Button2Mask | Button3Mask | ShiftMask | ControlMask), 0u);
}

TEST(InputInjector, OpeningAMissingDisplayThrows) {
  EXPECT_THROW(live::platform::open_input_injector(":4999"), live::platform::InputError);
}

}  // namespace

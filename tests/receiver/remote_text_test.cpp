// A viewer's pasted text ({"type":"text"}) typed into a real X server
// (Xvfb + XTest) and read back as the characters a focused window gets
// from its key events; its bounds against a recording injector.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "launcher/config_tree.h"
#include "platform/input_injector.h"
#include "receiver/remote_input.h"
#include "tests/support/log_records.h"
#include "tests/support/recording_injector.h"
#include "tests/webrtc/xvfb_screen.h"

// X headers last: their macros (None, True, Status...) would clash with the others.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

using live::Json;
using receiver::RemoteInput;

namespace {

constexpr live::platform::MonitorRect FRAME{0, 0, 800, 600};

// UTF-8 of one code point.
std::string utf8(char32_t point) {
  std::string out;
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
  return out;
}

// A focused window on a connection of its own that turns the key presses it
// receives back into text, as an application's lookup reads them.
class TypedText {
 public:
  explicit TypedText(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.c_str());
    if (!display_) throw std::runtime_error("cannot open " + display_name);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 800, 600, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    for (XEvent event;;) {
      XNextEvent(display_, &event);
      if (event.type == MapNotify && event.xmap.window == window_) break;
    }
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    XKeysymToKeycode(display_, XK_a);  // Xlib loads its map and asks for changes before any come
    // A key the test holds must not repeat, however slowly the test runs.
    XAutoRepeatOff(display_);
    XSync(display_, False);
    take();
  }
  ~TypedText() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  // The text typed since the last call (the injector flushed before).
  std::string take() {
    XSync(display_, False);
    std::string typed;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type != KeyPress) continue;
      char bytes[8];
      KeySym sym = NoSymbol;
      XLookupString(&event.xkey, bytes, sizeof bytes, &sym, nullptr);
      if (sym == XK_Return) typed += '\n';
      else if (sym == XK_Tab) typed += '\t';
      else if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) typed += utf8(static_cast<char32_t>(sym));
      else if ((sym & 0xFF000000) == 0x01000000) typed += utf8(static_cast<char32_t>(sym & 0xFFFFFF));
      else if (sym == XK_Shift_L || sym == XK_Shift_R) continue;  // a Shift we pressed for a capital
      else typed += "<" + std::string(XKeysymToString(sym) ? XKeysymToString(sym) : "?") + ">";
    }
    return typed;
  }

  bool keysym_down(KeySym sym) {
    char keys[32];
    XQueryKeymap(display_, keys);
    const KeyCode code = XKeysymToKeycode(display_, sym);
    return code && (keys[code / 8] & (1 << (code % 8)));
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

class RemoteTextOnX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { screen_ = std::make_unique<test_support::XvfbScreen>(800, 600); }
  static void TearDownTestSuite() { screen_.reset(); }
  void SetUp() override {
    window_ = std::make_unique<TypedText>(screen_->display());
    injector_ = live::platform::open_x11_input_injector(screen_->display());
    input_ = std::make_unique<RemoteInput>(injector_, FRAME);
  }
  void TearDown() override {
    input_.reset();
    injector_.reset();
    window_.reset();
  }
  void type(const std::string& text) { input_->handle(Json{{"type", "text"}, {"text", text}}); }

  static std::unique_ptr<test_support::XvfbScreen> screen_;
  std::unique_ptr<TypedText> window_;
  std::shared_ptr<live::platform::InputInjector> injector_;
  std::unique_ptr<RemoteInput> input_;
};
std::unique_ptr<test_support::XvfbScreen> RemoteTextOnX::screen_;

TEST_F(RemoteTextOnX, TextArrivesCharacterByCharacter) {
  struct Case {
    const char* what;
    std::string text;
    std::string typed;
  };
  const Case cases[] = {
      {"ASCII with capitals and symbols", "Hello, World! ~#{}", "Hello, World! ~#{}"},
      {"Chinese", "中文输入", "中文输入"},
      {"the euro sign and Latin-1", "€ 5 · café", "€ 5 · café"},
      {"an emoji outside the BMP", "ok 😀", "ok 😀"},
      {"line feed and tab", "a\nb\tc", "a\nb\tc"},
      {"a Windows line end is one Return, other controls nothing", "x\r\ny\x01\x1bz", "x\nyz"},
      {"the same characters again (the spare keycodes kept)", "中😀€", "中😀€"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    type(c.text);
    EXPECT_EQ(window_->take(), c.typed);
  }
}

// Keys the viewer holds stay down, and do not change what the text types.
TEST_F(RemoteTextOnX, KeysTheViewerHoldsAreLeftAlone) {
  struct Case {
    const char* what;
    Json held;  // the keydown the viewer sent first
    KeySym held_sym;
    std::string text;
    std::string typed;  // the key's own press, then the text
  };
  const Case cases[] = {
      {"Shift", Json{{"type", "keydown"}, {"key", "Shift"}, {"code", "ShiftLeft"}}, XK_Shift_L, "ab AB", "ab AB"},
      {"the letter the text types", Json{{"type", "keydown"}, {"key", "x"}, {"code", "KeyX"}}, XK_x, "xyx", "xxyx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    input_->handle(c.held);
    type(c.text);
    EXPECT_EQ(window_->take(), c.typed);
    EXPECT_TRUE(window_->keysym_down(c.held_sym)) << "the viewer's key was released";
    input_->release_all();
    window_->take();
    EXPECT_FALSE(window_->keysym_down(c.held_sym));
  }
}

// At most 4000 characters per event (a longer paste comes in several); a
// longer one types nothing and leaves one debug record. Any character
// counts, including those that type nothing.
TEST(RemoteTextRules, OneEventCarriesAtMost4000Characters) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t keys;  // key presses typed
  };
  std::string chinese_4000;
  for (int i = 0; i < 4000; ++i) chinese_4000 += "字";
  const Case cases[] = {
      {"4000 characters", chinese_4000, 4000},
      {"4001 characters", chinese_4000 + "a", 0},
      {"4001 with a control character last", chinese_4000 + "\x01", 0},
      {"not a text", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::LogRecords records(live::HOST_CHANNEL);
    auto injector = std::make_shared<test_support::RecordingInjector>();
    RemoteInput input(injector, FRAME);
    input.handle(Json{{"type", "text"}, {"text", c.text}});
    EXPECT_EQ(injector->count_starting("key "), c.keys * 2);  // each pressed and released
    EXPECT_EQ(records.count("refused"), c.keys == 0 && !c.text.empty() ? 1 : 0);
  }
  // A text that is not a string is no text.
  auto injector = std::make_shared<test_support::RecordingInjector>();
  RemoteInput input(injector, FRAME);
  input.handle(Json{{"type", "text"}, {"text", 42}});
  EXPECT_TRUE(injector->calls().empty());
}

TEST(RemoteTextRules, CharactersMapToKeysyms) {
  struct Case {
    char32_t point;
    unsigned long keysym;
  };
  const Case cases[] = {
      {U'a', 'a'}, {U'\n', XK_Return}, {U'\t', XK_Tab}, {U'\r', 0}, {0x7F, 0}, {0x85, 0},
      {U'é', 0xE9}, {U'€', 0x010020AC}, {U'中', 0x01004E2D}, {0x1F600, 0x0101F600},
  };
  for (const Case& c : cases) EXPECT_EQ(receiver::keysym_for_text_character(c.point), c.keysym) << std::hex << static_cast<unsigned long>(c.point);
}

}  // namespace

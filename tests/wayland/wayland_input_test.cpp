// The wlroots input backend against a real compositor: sway in the headless
// lab (run through `tests/wayland/lab.sh run -- wayland_input_test`), with
// wev as the window that prints every event it receives. wev's window is the
// only one, tiled over the whole output with no border or bar (the lab's
// sway configuration), so its surface coordinates are output coordinates.
// Layouts the lab cannot show (several outputs, rotation) and a compositor
// that goes away are tried against a stand-in compositor; a fractional scale
// is tried on both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/input_injector.h"
#include "tests/support/program.h"
#include "tests/support/wait.h"
#include "tests/wayland/fake_compositor.h"

namespace live::platform {
// Failures show a rectangle as one, not as its bytes.
void PrintTo(const MonitorRect& r, std::ostream* out) {
  *out << r.width << "x" << r.height << " at " << r.left << "," << r.top;
}
}  // namespace live::platform

namespace {

using namespace std::chrono_literals;
using live::platform::InputError;
using live::platform::InputInjector;
using live::platform::MonitorRect;
using test_support::FakeCompositor;

// Keysyms the tests type.
constexpr unsigned long SHIFT_L = 0xffe1, CONTROL_L = 0xffe3, CAPS_LOCK = 0xffe5, ALT_L = 0xffe9, SUPER_L = 0xffeb,
                        ISO_LEVEL3_SHIFT = 0xfe03, RETURN = 0xff0d;
constexpr unsigned long E_ACUTE = 0x10000e9;    // é as a Unicode keysym, in no pre-made keymap
constexpr unsigned long CJK_ZHONG = 0x1004e2d;  // 中

// One event wev printed: "[NN: interface] event: details", with the indented
// lines after it joined on; `text` is all of it from the event's name on.
struct WevEvent {
  int object = 0;
  std::string interface;
  std::string name;
  std::string text;

  // The number after "<label>: " in the text, or -1.
  long number(const std::string& label) const {
    const std::regex re("(^|[ ;(])" + label + ": (-?[0-9]+)");
    std::smatch m;
    return std::regex_search(text, m, re) ? std::stol(m[2]) : -1;
  }
  // The hexadecimal mask after "<label>: " (wev's modifiers), or -1.
  long mask(const std::string& label) const {
    const std::regex re(label + ": ([0-9a-fA-F]{8})");
    std::smatch m;
    return std::regex_search(text, m, re) ? std::stol(m[1], nullptr, 16) : -1;
  }
  // "x, y: 100.000000, 200.000000" of enter and motion.
  bool at(double x, double y) const {
    const std::regex re("x, y: (-?[0-9.]+), (-?[0-9.]+)");
    std::smatch m;
    return std::regex_search(text, m, re) && std::stod(m[1]) == x && std::stod(m[2]) == y;
  }
  // "utf8: '...'" of a key.
  std::string utf8() const {
    const auto at = text.find("utf8: '");
    if (at == std::string::npos) return {};
    const auto end = text.rfind('\'');
    return end > at + 7 ? text.substr(at + 7, end - at - 7) : std::string();
  }
};

std::vector<WevEvent> parse_wev(const std::string& output) {
  static const std::regex head(R"(^\[\s*(\d+):\s*([a-z_0-9]+)\] (([a-z_0-9]+).*)$)");
  std::vector<WevEvent> events;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, head)) {
      events.push_back({std::stoi(m[1]), m[2], m[4], m[3]});
    } else if (!events.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      events.back().text += "\n" + line;
    }
  }
  return events;
}

std::pair<int, int> lab_size() {
  const char* size = std::getenv("WAYLAND_LAB_SIZE");
  int width = 1920, height = 1080;
  if (size) std::sscanf(size, "%dx%d", &width, &height);
  return {width, height};
}

class WaylandInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr)
        << "no Wayland session: run this program through tests/wayland/lab.sh run -- <program>";
    std::tie(width_, height_) = lab_size();
    open_window();
  }

  // Starts wev, waits for its window to be tiled at width_ x height_ (layout
  // pixels), opens the injector and brings the pointer into the window.
  void open_window() {
    wev_log_ = std::filesystem::temp_directory_path() /
               ("wayland_input_test-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_) + ".wev");
    std::filesystem::remove(wev_log_);
    // Line-buffered: each event is in the file as soon as wev has it.
    wev_ = std::make_unique<test_support::Program>(std::vector<std::string>{"/usr/bin/stdbuf", "-oL", "/usr/bin/wev"},
                                                   std::map<std::string, std::string>{}, wev_log_);
    ASSERT_TRUE(wev_->started());
    const std::string tiled = "configure: width: " + std::to_string(width_) + "; height: " + std::to_string(height_);
    ASSERT_TRUE(wev_->wait_for_output(tiled, 20s)) << "wev's window was not tiled over the output:\n" << wev_->output();
    injector_ = live::platform::open_wlroots_input_injector();
    enter_window();
  }

  void TearDown() override {
    injector_.reset();
    if (HasFailure() && wev_) {
      const std::string all = wev_->output();
      std::cerr << "--- what wev printed (last 6000 bytes) ---\n"
                << all.substr(all.size() > 6000 ? all.size() - 6000 : 0) << "\n";
    }
    wev_.reset();
    std::filesystem::remove(wev_log_);
  }

  std::vector<WevEvent> events() const { return parse_wev(wev_->output()); }

  // Index of the first event at or after `from` that satisfies `match`,
  // waiting for it to come; -1 when it does not.
  int wait_event(std::size_t from, const std::function<bool(const WevEvent&)>& match,
                 std::chrono::milliseconds limit = 10s) const {
    int found = -1;
    test_support::wait_until(
        [&] {
          const auto all = events();
          for (std::size_t i = from; i < all.size(); ++i) {
            if (match(all[i])) {
              found = static_cast<int>(i);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  std::size_t mark() const { return events().size(); }

  bool is_pointer(const WevEvent& e, const std::string& name) const {
    // wev asks for a wl_pointer at every seat capability change and all of
    // them get every event: follow the one that saw the first enter.
    return e.interface == "wl_pointer" && e.object == pointer_object_ && e.name == name;
  }

  // The window hears of our new devices through seat capability events and
  // then asks for its wl_pointer and wl_keyboard; a move made before that
  // reaches nobody. So move until the window says the pointer entered, then
  // wait for the keyboard focus.
  void enter_window() {
    int entered = -1;
    for (int i = 0; i < 50 && entered < 0; ++i) {
      injector_->move_to(20 + i % 2, 20);
      injector_->flush();
      // From the start: wev's log is this test's own, and an enter may come
      // later than the wait for the move that caused it.
      entered = wait_event(
          0, [](const WevEvent& e) { return e.interface == "wl_pointer" && e.name == "enter"; }, 200ms);
    }
    ASSERT_GE(entered, 0) << "the pointer never entered wev's window";
    pointer_object_ = events()[static_cast<std::size_t>(entered)].object;
    ASSERT_GE(wait_event(0, [](const WevEvent& e) { return e.interface == "wl_keyboard" && e.name == "enter"; }), 0)
        << "wev's window never got the keyboard focus";
  }

  // Moves and returns the index of the pointer event that shows the pointer at (x, y).
  int move_and_see(int x, int y, double seen_x, double seen_y) {
    const std::size_t from = mark();
    injector_->move_to(x, y);
    injector_->flush();
    return wait_event(from, [&](const WevEvent& e) {
      return (is_pointer(e, "motion") || is_pointer(e, "enter")) && e.at(seen_x, seen_y);
    });
  }

  // Presses and releases `keysym`; returns the index of the press wev saw:
  // one of that keysym, or with `any_keysym` the first (the window may
  // apply Caps Lock to it).
  int type(unsigned long keysym, bool any_keysym = false) {
    const std::size_t from = mark();
    injector_->key(keysym, true);
    injector_->key(keysym, false);
    injector_->flush();
    const int press = wait_event(from, [&](const WevEvent& e) {
      return e.interface == "wl_keyboard" && e.name == "key" && e.number("state") == 1 &&
             (any_keysym || std::strtoul(sym_number(e).c_str(), nullptr, 10) == keysym);
    });
    if (press < 0) return -1;
    const long code = events()[static_cast<std::size_t>(press)].number("key");
    const int release = wait_event(static_cast<std::size_t>(press) + 1, [&](const WevEvent& e) {
      return e.interface == "wl_keyboard" && e.name == "key" && e.number("state") == 0;
    });
    EXPECT_GE(release, 0) << "no release after the press of keysym " << std::hex << keysym;
    if (release >= 0) {
      EXPECT_EQ(events()[static_cast<std::size_t>(release)].number("key"), code);
    }
    return press;
  }

  // The keysym number wev printed for a key: "sym: a (97)".
  static std::string sym_number(const WevEvent& e) {
    static const std::regex re(R"(sym: \S+\s+\((\d+)\))");
    std::smatch m;
    return std::regex_search(e.text, m, re) ? std::string(m[1]) : std::string();
  }

  // The modifiers event the window got last before event `before`.
  const WevEvent* modifiers_before(const std::vector<WevEvent>& all, std::size_t before) const {
    for (std::size_t i = before; i-- > 0;)
      if (all[i].interface == "wl_keyboard" && all[i].name == "modifiers") return &all[i];
    return nullptr;
  }

  int wait_modifiers(std::size_t from, long depressed, long locked = 0) const {
    return wait_event(from, [&](const WevEvent& e) {
      return e.interface == "wl_keyboard" && e.name == "modifiers" && e.mask("depressed") == depressed &&
             e.mask("locked") == locked;
    });
  }

  static inline int runs_ = 0;
  int width_ = 0, height_ = 0;
  std::filesystem::path wev_log_;
  std::unique_ptr<test_support::Program> wev_;
  std::shared_ptr<InputInjector> injector_;
  int pointer_object_ = -1;
};

TEST_F(WaylandInput, PrimaryMonitorIsTheLabOutput) {
  EXPECT_EQ(injector_->primary_monitor(), (MonitorRect{0, 0, width_, height_}));
}

TEST_F(WaylandInput, MovesLandOnTheirPixels) {
  const std::vector<std::pair<int, int>> points = {
      {100, 200}, {width_ - 1, height_ - 1}, {0, 0}, {width_ / 2, height_ / 2}, {width_ - 1, 0}, {7, height_ - 3}};
  for (const auto& [x, y] : points) {
    EXPECT_GE(move_and_see(x, y, x, y), 0) << "no pointer event at " << x << "," << y;
  }
  // Off the screen: held at its edge, like the X server does.
  EXPECT_GE(move_and_see(-40, height_ + 500, 0, height_ - 1), 0);
  EXPECT_GE(move_and_see(width_ + 3, -9, width_ - 1, 0), 0);
}

TEST_F(WaylandInput, ButtonsPressAndRelease) {
  struct Case {
    int x11;
    long code;
  };
  for (const Case c : {Case{1, 272}, Case{2, 274}, Case{3, 273}}) {
    for (const bool down : {true, false}) {
      const std::size_t from = mark();
      injector_->button(c.x11, down);
      injector_->flush();
      EXPECT_GE(wait_event(from,
                           [&](const WevEvent& e) {
                             return is_pointer(e, "button") && e.number("button") == c.code &&
                                    e.number("state") == (down ? 1 : 0);
                           }),
                0)
          << "button " << c.x11 << (down ? " press" : " release");
    }
  }
}

TEST_F(WaylandInput, ReleaseOfAButtonNotHeldIsIgnored) {
  const std::size_t from = mark();
  injector_->button(1, false);
  injector_->button(3, true);
  injector_->button(3, false);
  injector_->flush();
  const int right = wait_event(from, [&](const WevEvent& e) {
    return is_pointer(e, "button") && e.number("button") == 273 && e.number("state") == 0;
  });
  ASSERT_GE(right, 0);
  const auto all = events();
  for (std::size_t i = from; i < static_cast<std::size_t>(right); ++i) {
    EXPECT_FALSE(is_pointer(all[i], "button") && all[i].number("button") == 272) << all[i].text;
  }
}

TEST_F(WaylandInput, WheelButtonsScrollOneNotchEach) {
  struct Case {
    int x11;
    long axis;  // 0 vertical, 1 horizontal
    double value;
    long discrete;
  };
  for (const Case c : {Case{4, 0, -15, -1}, Case{5, 0, 15, 1}, Case{6, 1, -15, -1}, Case{7, 1, 15, 1}}) {
    const std::size_t from = mark();
    injector_->button(c.x11, true);
    injector_->button(c.x11, false);
    injector_->flush();
    const int axis = wait_event(from, [&](const WevEvent& e) {
      return is_pointer(e, "axis") && e.number("axis") == c.axis &&
             std::regex_search(e.text, std::regex("value: " + std::to_string(static_cast<int>(c.value)) + "\\.0+"));
    });
    EXPECT_GE(axis, 0) << "no axis event for button " << c.x11;
    // wev 1.0 prints axis_discrete under the name "axis_stop".
    EXPECT_GE(wait_event(from,
                         [&](const WevEvent& e) {
                           return e.interface == "wl_pointer" && e.object == pointer_object_ &&
                                  e.number("axis") == c.axis && e.number("discrete") == c.discrete;
                         }),
              0)
        << "no discrete step for button " << c.x11;
    EXPECT_GE(
        wait_event(from,
                   [&](const WevEvent& e) { return is_pointer(e, "axis_source") && e.number("axis_source") == 0; }),
        0)
        << "button " << c.x11 << " did not scroll as a wheel";
  }
  // The release of a wheel button scrolls nothing: one press, one notch.
  const std::size_t from = mark();
  injector_->button(5, true);
  injector_->button(5, false);
  injector_->button(5, false);
  injector_->move_to(300, 301);
  injector_->flush();
  const int moved = wait_event(from, [&](const WevEvent& e) { return is_pointer(e, "motion") && e.at(300, 301); });
  ASSERT_GE(moved, 0);
  const auto all = events();
  int notches = 0;
  for (std::size_t i = from; i < static_cast<std::size_t>(moved); ++i) {
    notches += all[i].interface == "wl_pointer" && all[i].object == pointer_object_ && all[i].number("discrete") != -1;
  }
  EXPECT_EQ(notches, 1);
}

TEST_F(WaylandInput, KeysTypeTheirCharacters) {
  struct Case {
    unsigned long keysym;
    std::string utf8;
  };
  const std::vector<Case> cases = {{'a', "a"}, {'z', "z"},     {'Q', "Q"},        {'0', "0"}, {'7', "7"},
                                   {' ', " "}, {E_ACUTE, "é"}, {CJK_ZHONG, "中"}, {'a', "a"}, {RETURN, ""}};
  for (const Case& c : cases) {
    const int press = type(c.keysym);
    ASSERT_GE(press, 0) << "keysym 0x" << std::hex << c.keysym << " never arrived";
    if (!c.utf8.empty()) {
      EXPECT_EQ(events()[static_cast<std::size_t>(press)].utf8(), c.utf8);
    }
  }
}

TEST_F(WaylandInput, ACharacterOutsideTheKeymapSendsANewOneFirst) {
  const std::size_t from = mark();
  const int press = type(CJK_ZHONG);
  ASSERT_GE(press, 0);
  const auto all = events();
  bool keymap = false;
  for (std::size_t i = from; i < static_cast<std::size_t>(press); ++i)
    keymap = keymap || (all[i].interface == "wl_keyboard" && all[i].name == "keymap");
  EXPECT_TRUE(keymap) << "中 was typed without a new keymap";
  // Typed again, it needs none.
  const std::size_t again = mark();
  const int second = type(CJK_ZHONG);
  ASSERT_GE(second, 0);
  const auto later = events();
  for (std::size_t i = again; i < static_cast<std::size_t>(second); ++i) {
    EXPECT_FALSE(later[i].interface == "wl_keyboard" && later[i].name == "keymap");
  }
}

TEST_F(WaylandInput, ManyCharactersShareTheKeycodes) {
  // More characters than there are free keycodes: the least recently typed
  // keysyms give theirs up, and come back when they are typed again.
  constexpr unsigned long FIRST = 0x1004e00;
  constexpr int COUNT = 130;
  for (int i = 0; i < COUNT; ++i) {
    ASSERT_GE(type(FIRST + i), 0) << "keysym 0x" << std::hex << FIRST + i << " never arrived";
  }
  for (const unsigned long keysym : {static_cast<unsigned long>(' '), static_cast<unsigned long>('~'), FIRST,
                                     FIRST + COUNT - 1, static_cast<unsigned long>('a')}) {
    EXPECT_GE(type(keysym), 0) << "keysym 0x" << std::hex << keysym << " never arrived";
  }
}

TEST_F(WaylandInput, ModifiersReachTheWindow) {
  struct Case {
    unsigned long keysym;
    long mask;
  };
  for (const Case c :
       {Case{SHIFT_L, 1}, Case{CONTROL_L, 4}, Case{ALT_L, 8}, Case{SUPER_L, 64}, Case{ISO_LEVEL3_SHIFT, 128}}) {
    std::size_t from = mark();
    injector_->key(c.keysym, true);
    injector_->flush();
    EXPECT_GE(wait_modifiers(from, c.mask), 0) << "keysym 0x" << std::hex << c.keysym;
    from = mark();
    injector_->key(c.keysym, false);
    injector_->flush();
    EXPECT_GE(wait_modifiers(from, 0), 0) << "keysym 0x" << std::hex << c.keysym << " released";
  }
  // Two modifiers at once, and Control with a letter.
  std::size_t from = mark();
  injector_->key(CONTROL_L, true);
  injector_->key(SHIFT_L, true);
  injector_->flush();
  EXPECT_GE(wait_modifiers(from, 5), 0);
  injector_->key(SHIFT_L, false);
  const int c = type('c');
  ASSERT_GE(c, 0);
  const auto all = events();
  const WevEvent* state = modifiers_before(all, static_cast<std::size_t>(c));
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->mask("depressed"), 4) << "'c' was not typed with Control held";
  from = mark();
  injector_->key(CONTROL_L, false);
  injector_->flush();
  EXPECT_GE(wait_modifiers(from, 0), 0);
}

TEST_F(WaylandInput, CapsLockTogglesALock) {
  std::size_t from = mark();
  injector_->key(CAPS_LOCK, true);
  injector_->key(CAPS_LOCK, false);
  injector_->flush();
  EXPECT_GE(wait_modifiers(from, 0, 2), 0);
  // The window applies it as Caps Lock.
  const int a = type('a', true);
  ASSERT_GE(a, 0);
  EXPECT_EQ(events()[static_cast<std::size_t>(a)].utf8(), "A");
  from = mark();
  injector_->key(CAPS_LOCK, true);
  injector_->key(CAPS_LOCK, false);
  injector_->flush();
  EXPECT_GE(wait_modifiers(from, 0, 0), 0);
}

TEST_F(WaylandInput, ModifierHeldThroughANewKeymap) {
  std::size_t from = mark();
  injector_->key(CONTROL_L, true);
  injector_->flush();
  ASSERT_GE(wait_modifiers(from, 4), 0);
  // é is not in the first keymap: a new one goes up between Control and é.
  const std::size_t before = mark();
  const int press = type(E_ACUTE);
  ASSERT_GE(press, 0);
  // A client starts a new keymap from a fresh state: the modifiers must be
  // said again between the keymap and the key.
  const auto all = events();
  std::size_t keymap = 0;
  for (std::size_t i = before; i < static_cast<std::size_t>(press); ++i)
    if (all[i].interface == "wl_keyboard" && all[i].name == "keymap") keymap = i;
  ASSERT_GT(keymap, 0u) << "é was typed without a new keymap";
  const WevEvent* state = modifiers_before(all, static_cast<std::size_t>(press));
  ASSERT_NE(state, nullptr);
  EXPECT_GT(state - all.data(), static_cast<std::ptrdiff_t>(keymap)) << "no modifiers after the new keymap";
  EXPECT_EQ(state->mask("depressed"), 4) << "Control was lost with the new keymap";
  from = mark();
  injector_->key(CONTROL_L, false);
  injector_->flush();
  EXPECT_GE(wait_modifiers(from, 0), 0);
}

TEST_F(WaylandInput, ReleaseOfAKeyNotHeldIsIgnored) {
  const std::size_t from = mark();
  injector_->key('x', false);
  injector_->key(E_ACUTE, false);  // not even in the keymap
  const int y = type('y');
  ASSERT_GE(y, 0);
  const auto all = events();
  for (std::size_t i = from; i < static_cast<std::size_t>(y); ++i) {
    EXPECT_FALSE(all[i].interface == "wl_keyboard" && all[i].name == "key") << all[i].text;
    EXPECT_FALSE(all[i].interface == "wl_keyboard" && all[i].name == "keymap");
  }
}

TEST_F(WaylandInput, ClosingReleasesWhatIsHeld) {
  std::size_t from = mark();
  injector_->key('k', true);
  injector_->key(CONTROL_L, true);
  injector_->button(1, true);
  injector_->flush();
  const int k = wait_event(from, [](const WevEvent& e) {
    return e.interface == "wl_keyboard" && e.name == "key" && e.number("state") == 1 &&
           e.text.find("sym: k ") != std::string::npos;
  });
  ASSERT_GE(k, 0);
  const long k_code = events()[static_cast<std::size_t>(k)].number("key");
  ASSERT_GE(wait_event(from, [&](const WevEvent& e) { return is_pointer(e, "button") && e.number("state") == 1; }), 0);
  ASSERT_GE(wait_modifiers(from, 4), 0);

  from = mark();
  injector_.reset();
  EXPECT_GE(wait_event(from,
                       [&](const WevEvent& e) {
                         return e.interface == "wl_keyboard" && e.name == "key" && e.number("key") == k_code &&
                                e.number("state") == 0;
                       }),
            0)
      << "k stayed down";
  EXPECT_GE(wait_event(from,
                       [&](const WevEvent& e) {
                         return is_pointer(e, "button") && e.number("button") == 272 && e.number("state") == 0;
                       }),
            0)
      << "the left button stayed down";
  EXPECT_GE(wait_modifiers(from, 0), 0) << "Control stayed down";
}

TEST_F(WaylandInput, NudgeMovesThePointerAndBack) {
  for (const int x : {500, width_ - 1}) {
    ASSERT_GE(move_and_see(x, 300, x, 300), 0);
    const std::size_t from = mark();
    injector_->nudge_pointer();
    injector_->flush();
    const int away = wait_event(
        from, [&](const WevEvent& e) { return is_pointer(e, "motion") && (e.at(x + 1, 300) || e.at(x - 1, 300)); });
    ASSERT_GE(away, 0) << "no motion from " << x << ",300";
    EXPECT_GE(wait_event(static_cast<std::size_t>(away) + 1,
                         [&](const WevEvent& e) { return is_pointer(e, "motion") && e.at(x, 300); }),
              0)
        << "the pointer did not come back to " << x << ",300";
  }
}

// Not a speed check (that would be a benchmark): a burst of moves loses
// nothing at its end. The time it took is printed for the record.
TEST_F(WaylandInput, ABurstOfMovesEndsWhereTheLastOneWent) {
  constexpr int MOVES = 400;
  const std::size_t from = mark();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < MOVES; ++i) injector_->move_to(100 + i * 3 % 1000, 100 + i % 500);
  injector_->flush();
  const auto took = std::chrono::steady_clock::now() - start;
  const int last_x = 100 + (MOVES - 1) * 3 % 1000, last_y = 100 + (MOVES - 1) % 500;
  EXPECT_GE(wait_event(from, [&](const WevEvent& e) { return is_pointer(e, "motion") && e.at(last_x, last_y); }), 0);
  std::cout << "[ INFO     ] " << MOVES
            << " moves and a round trip: " << std::chrono::duration<double, std::micro>(took).count() / MOVES
            << " us per move\n";
}

// --- the lab at a fractional scale -----------------------------------------

// Sets the scale of the lab's output through sway's IPC; true when sway took it.
bool set_lab_scale(const std::string& scale) {
  const char* output = std::getenv("WAYLAND_LAB_OUTPUT");
  const auto log =
      std::filesystem::temp_directory_path() / ("wayland_input_test-" + std::to_string(::getpid()) + ".swaymsg");
  std::filesystem::remove(log);
  test_support::Program swaymsg({"/usr/bin/swaymsg", "output", output ? output : "*", "scale", scale}, {}, log);
  const auto code = swaymsg.exit_code(10s);
  if (code != 0) std::cerr << "swaymsg output scale " << scale << " failed:\n" << swaymsg.output() << "\n";
  std::filesystem::remove(log);
  return code == 0;
}

// The lab's output at scale 1.5: wl_output can only say 2 (sway rounds a
// fractional scale up for it), so a layout worked out from wl_output alone
// comes out at half the mode, where the real one is two thirds of it
// (1920x1080 -> 1280x720). wev's window is then that large, in layout pixels.
class WaylandInputScaled : public WaylandInput {
 protected:
  static constexpr double SCALE = 1.5;

  void SetUp() override {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr)
        << "no Wayland session: run this program through tests/wayland/lab.sh run -- <program>";
    std::tie(mode_width_, mode_height_) = lab_size();
    ASSERT_TRUE(set_lab_scale("1.5"));
    scaled_ = true;
    // wlroots truncates the mode divided by the scale.
    width_ = static_cast<int>(mode_width_ / SCALE);
    height_ = static_cast<int>(mode_height_ / SCALE);
    open_window();
  }

  void TearDown() override {
    WaylandInput::TearDown();
    // The lab goes on with other tests: back to its own scale.
    if (scaled_) {
      EXPECT_TRUE(set_lab_scale("1"));
    }
  }

  int mode_width_ = 0, mode_height_ = 0;
  bool scaled_ = false;
};

TEST_F(WaylandInputScaled, PrimaryMonitorIsTheLogicalSize) {
  EXPECT_EQ(injector_->primary_monitor(), (MonitorRect{0, 0, width_, height_}));
  if (mode_width_ == 1920 && mode_height_ == 1080) {
    EXPECT_EQ(injector_->primary_monitor(), (MonitorRect{0, 0, 1280, 720}));
  }
}

TEST_F(WaylandInputScaled, MovesLandOnTheirPixels) {
  const std::vector<std::pair<int, int>> points = {
      {100, 200}, {width_ / 2, height_ / 2}, {width_ - 1, height_ - 1}, {0, 0},
      {333, 517}, {width_ - 1, 0},           {7, height_ - 3}};
  for (const auto& [x, y] : points) {
    EXPECT_GE(move_and_see(x, y, x, y), 0) << "no pointer event at " << x << "," << y;
  }
  EXPECT_GE(move_and_see(width_ + 3, height_ + 500, width_ - 1, height_ - 1), 0);
}

TEST_F(WaylandInputScaled, FollowsAScaleChangeWhileOpen) {
  // Back to scale 1 under the open injector: the layout is the mode again,
  // and a point the scaled layout did not have is reached.
  ASSERT_TRUE(set_lab_scale("1"));
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        return injector_->primary_monitor() == MonitorRect{0, 0, mode_width_, mode_height_};
      },
      10s))
      << "primary_monitor() did not follow scale 1";
  // wev sees its window grow before the pointer can reach the new part.
  ASSERT_TRUE(wev_->wait_for_output(
      "configure: width: " + std::to_string(mode_width_) + "; height: " + std::to_string(mode_height_), 10s));
  EXPECT_GE(move_and_see(mode_width_ - 2, mode_height_ - 2, mode_width_ - 2, mode_height_ - 2), 0);
  // And to 1.5 again.
  ASSERT_TRUE(set_lab_scale("1.5"));
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        return injector_->primary_monitor() == MonitorRect{0, 0, width_, height_};
      },
      10s))
      << "primary_monitor() did not follow scale 1.5";
  EXPECT_GE(move_and_see(width_ - 5, height_ / 3, width_ - 5, height_ / 3), 0);
}

// --- against the stand-in compositor --------------------------------------

std::vector<FakeCompositor::Global> all_globals() {
  return {{"wl_seat", 7},
          {"wl_output", 4},
          {"wl_output", 4},
          {"zwlr_virtual_pointer_manager_v1", 2},
          {"zwp_virtual_keyboard_manager_v1", 1}};
}

TEST(WaylandInputLayout, PrimaryMonitorIsTheFirstOutputInLayoutPixels) {
  // A 4K output at scale 2 on the left, a rotated 1080p one right of it.
  FakeCompositor compositor(all_globals(), {{0, 0, 3840, 2160, 2, 0}, {1920, 0, 1920, 1080, 1, 1}});
  auto injector = live::platform::open_wlroots_input_injector(compositor.path());
  EXPECT_EQ(injector->primary_monitor(), (MonitorRect{0, 0, 1920, 1080}));
}

TEST(WaylandInputLayout, AbsoluteMovesSpanTheBoxAroundAllOutputs) {
  // Left: 1920x1080 at -1920,0; right: a 90°-rotated 1920x1080 at 0,-200,
  // so 1080 wide and 1920 high. The box: -1920,-200 .. 1080,1720.
  FakeCompositor compositor(all_globals(), {{-1920, 0, 1920, 1080, 1, 0}, {0, -200, 1920, 1080, 1, 3}});
  auto injector = live::platform::open_wlroots_input_injector(compositor.path());
  EXPECT_EQ(injector->primary_monitor(), (MonitorRect{-1920, 0, 1920, 1080}));
  injector->move_to(-1920, -200);
  injector->move_to(100, 50);
  injector->move_to(5000, 5000);  // held at the far corner
  injector->flush();
  const auto manager = compositor.bound("zwlr_virtual_pointer_manager_v1");
  ASSERT_TRUE(manager);
  const auto pointer = compositor.created(*manager, 0);  // create_virtual_pointer(seat, id)
  ASSERT_TRUE(pointer);
  std::vector<std::vector<std::uint32_t>> moves;
  for (const auto& r : compositor.requests()) {
    if (r.object == *pointer && r.opcode == 1) {  // motion_absolute(time, x, y, x_extent, y_extent)
      moves.emplace_back(r.args.begin() + 1, r.args.end());
    }
  }
  const std::vector<std::vector<std::uint32_t>> expected = {
      {0, 0, 3000, 1920}, {2020, 250, 3000, 1920}, {2999, 1919, 3000, 1920}};
  EXPECT_EQ(moves, expected);
}

// The motion_absolute requests the client sent (time left out): x, y, x_extent, y_extent.
std::vector<std::vector<std::uint32_t>> absolute_moves(const FakeCompositor& compositor) {
  std::vector<std::vector<std::uint32_t>> moves;
  const auto manager = compositor.bound("zwlr_virtual_pointer_manager_v1");
  if (!manager) return moves;
  const auto pointer = compositor.created(*manager, 0);  // create_virtual_pointer(seat, id)
  if (!pointer) return moves;
  for (const auto& r : compositor.requests()) {
    if (r.object == *pointer && r.opcode == 1) moves.emplace_back(r.args.begin() + 1, r.args.end());
  }
  return moves;
}

TEST(WaylandInputLayout, XdgOutputWinsOverWlOutput) {
  // Left: a 1920x1080 mode at scale 1.5, which wl_output can only give as 2
  // (960x540 by its numbers); xdg-output says 1280x720. Right of it, a
  // 1920x1080 one at scale 1 that wl_output puts at 960 (the left one's
  // width by its numbers) and xdg-output at 1280. The layout: 3200x1080.
  const std::vector<FakeCompositor::OutputInfo> outputs = {{0, 0, 1920, 1080, 2, 0}, {960, 0, 1920, 1080, 1, 0}};
  const std::vector<FakeCompositor::LogicalInfo> logical = {{0, 0, 1280, 720}, {1280, 0, 1920, 1080}};
  struct Case {
    std::uint32_t xdg_version;  // 3 ends a description with wl_output.done, 1 and 2 with their own
    bool manager_first;         // the manager announced before the outputs, or after them
  };
  for (const Case c : {Case{3, false}, Case{3, true}, Case{2, false}, Case{1, true}}) {
    SCOPED_TRACE("xdg-output version " + std::to_string(c.xdg_version) +
                 (c.manager_first ? ", manager first" : ", manager last"));
    std::vector<FakeCompositor::Global> globals = all_globals();
    const FakeCompositor::Global manager{"zxdg_output_manager_v1", c.xdg_version};
    if (c.manager_first) {
      globals.insert(globals.begin(), manager);
    } else {
      globals.push_back(manager);
    }
    FakeCompositor compositor(globals, outputs, logical);
    auto injector = live::platform::open_wlroots_input_injector(compositor.path());
    EXPECT_TRUE(compositor.bound("zxdg_output_manager_v1"));
    EXPECT_EQ(injector->primary_monitor(), (MonitorRect{0, 0, 1280, 720}));
    injector->move_to(0, 0);
    injector->move_to(1380, 50);
    injector->move_to(5000, 5000);  // held at the far corner
    injector->flush();
    const std::vector<std::vector<std::uint32_t>> expected = {
        {0, 0, 3200, 1080}, {1380, 50, 3200, 1080}, {3199, 1079, 3200, 1080}};
    EXPECT_EQ(absolute_moves(compositor), expected);
  }
}

TEST(WaylandInputLayout, XdgOutputSizeHasTheRotationAlready) {
  // A 3840x2160 mode at scale 1.5 (wl_output: 2), turned a quarter: xdg-output
  // gives 1440x2560 and that is the box, not turned again.
  for (const int transform : {1, 3, 5, 7}) {
    SCOPED_TRACE("transform " + std::to_string(transform));
    std::vector<FakeCompositor::Global> globals = all_globals();
    globals.push_back({"zxdg_output_manager_v1", 3});
    FakeCompositor compositor(globals, {{0, 0, 3840, 2160, 2, transform}, {1440, 0, 1920, 1080, 1, 0}},
                              {{0, 0, 1440, 2560}, {1440, 0, 1920, 1080}});
    auto injector = live::platform::open_wlroots_input_injector(compositor.path());
    EXPECT_EQ(injector->primary_monitor(), (MonitorRect{0, 0, 1440, 2560}));
    injector->move_to(1439, 2559);
    injector->flush();
    const std::vector<std::vector<std::uint32_t>> expected = {{1439, 2559, 3360, 2560}};
    EXPECT_EQ(absolute_moves(compositor), expected);
  }
}

TEST(WaylandInputConnection, ThrowsWhenNoCompositorListens) {
  const std::string nowhere = (std::filesystem::temp_directory_path() / "no-wayland-compositor-here").string();
  EXPECT_THROW(live::platform::open_wlroots_input_injector(nowhere), InputError);
}

TEST(WaylandInputConnection, ThrowsWhenTheCompositorHasNeitherProtocol) {
  FakeCompositor compositor({{"wl_seat", 7}, {"wl_output", 4}}, {{0, 0, 800, 600, 1, 0}});
  EXPECT_THROW(live::platform::open_wlroots_input_injector(compositor.path()), InputError);
}

TEST(WaylandInputConnection, EveryCallThrowsOnceTheCompositorHasGone) {
  FakeCompositor compositor(all_globals(), {{0, 0, 800, 600, 1, 0}});
  auto injector = live::platform::open_wlroots_input_injector(compositor.path());
  injector->key('a', true);
  injector->button(1, true);
  injector->flush();
  compositor.hang_up();
  EXPECT_THROW(injector->move_to(10, 10), InputError);
  // And it stays broken, at once, whatever is called.
  EXPECT_THROW(injector->move_to(10, 10), InputError);
  EXPECT_THROW(injector->button(1, false), InputError);
  EXPECT_THROW(injector->key('a', false), InputError);
  EXPECT_THROW(injector->flush(), InputError);
  EXPECT_THROW(injector->nudge_pointer(), InputError);
  EXPECT_THROW(injector->primary_monitor(), InputError);
  injector.reset();  // closing a broken injector neither throws nor hangs
}

TEST(WaylandInputConnection, FlushGivesUpOnACompositorThatFroze) {
  FakeCompositor compositor(all_globals(), {{0, 0, 800, 600, 1, 0}});
  auto injector = live::platform::open_wlroots_input_injector(compositor.path());
  injector->key('a', true);
  compositor.freeze();
  EXPECT_THROW(injector->flush(), InputError);
  // Still connected: requests go on, and closing waits only a little for the answer.
  injector->key('a', false);
  injector.reset();
  const auto keyboard_manager = compositor.bound("zwp_virtual_keyboard_manager_v1");
  ASSERT_TRUE(keyboard_manager);
  const auto keyboard = compositor.created(*keyboard_manager, 0);
  ASSERT_TRUE(keyboard);
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        for (const auto& r : compositor.requests())
          if (r.object == *keyboard && r.opcode == 1 && r.args.size() == 3 && r.args[2] == 0) return true;
        return false;
      },
      5s))
      << "the release sent after the timeout never arrived";
}

}  // namespace

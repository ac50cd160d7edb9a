#pragma once
// A remote viewer's keyboard and mouse, replayed on this desktop.
//
// The viewer page sends DOM-flavoured events over the `input` data channel
// (tools/relay/PROTOCOL.md, "The viewer page"): pointer positions as fractions
// of the shared video frame, DOM button numbers, wheel notches, and the DOM
// `key` / `code` of keyboard events. RemoteInput turns each into injector
// calls. The viewer is not trusted: anything malformed is dropped quietly.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "launcher/config_tree.h"
#include "platform/input_injector.h"
#include "platform/screen_capture.h"

namespace receiver {

// The keysym a DOM keyboard event stands for, or 0 when it stands for none.
// `key` first: a single printable character maps to its own keysym (Latin-1
// directly, anything else 0x01000000 + code point), a named key through a
// table ("Enter" -> Return, "Shift" with code "ShiftRight" -> Shift_R, ...).
// When `key` gives nothing ("Unidentified", "Process", unknown names), the
// physical key in `code` decides ("KeyA" -> a, "Digit5" -> 5, ...). A dead key
// gives nothing at all: the character it composes arrives in the next event.
unsigned long keysym_for_dom_key(std::string_view key, std::string_view code);

// The keysym that types one character of pasted text: a line feed is
// Return, a tab Tab, other control characters nothing (0); Latin-1 is its
// own keysym, anything else 0x01000000 + code point.
unsigned long keysym_for_text_character(char32_t code_point);

// Thread: any. handle() runs on the session thread that reads the data
// channel; release_all() may come from whichever thread ends the session.
// One lock covers both.
class RemoteInput {
 public:
  static constexpr int MAX_WHEEL_CLICKS = 10;  // per event and direction
  static constexpr std::size_t MAX_HELD_KEYS = 64;
  // Characters of one "text" event; the page splits a longer paste.
  static constexpr std::size_t MAX_TEXT_CHARACTERS = 4000;

  // `frame` is the shared monitor's rectangle on the X screen: the viewer's
  // fractions are positions inside it.
  RemoteInput(std::shared_ptr<live::platform::InputInjector> injector, live::platform::MonitorRect frame);
  // Releases whatever this viewer still holds down.
  ~RemoteInput();
  RemoteInput(const RemoteInput&) = delete;
  RemoteInput& operator=(const RemoteInput&) = delete;

  // One event of an input message's `events` list. Never throws.
  void handle(const live::Json& event);

  // Releases every key and button this viewer holds down: called when the
  // viewer's session ends, so a vanished viewer never leaves Ctrl or a mouse
  // button stuck. Safe to call at any time and more than once.
  void release_all();

 private:
  void dispatch(const live::Json& event);
  bool move_to(const live::Json& event);
  void pointer_button(const live::Json& event, bool down);
  void wheel(const live::Json& event);
  void wheel_axis(double& pending, double notches, int positive_button, int negative_button);
  void keyboard(const live::Json& event, bool down);
  // {"type":"text","text":...}: typed character by character, around the
  // keys this viewer holds, which stay down.
  void type_text(const live::Json& event);
  void release_locked();

  std::mutex mutex_;
  std::shared_ptr<live::platform::InputInjector> injector_;
  live::platform::MonitorRect frame_;
  // Keys held down, by DOM code (or by key when the code is empty), with the
  // keysym pressed for them: a key pressed as "a" and released as "A" (Shift
  // came in between) still releases what was pressed.
  std::map<std::string, unsigned long> held_keys_;
  std::set<int> held_buttons_;  // X button numbers
  // Fractions of a notch not yet turned into clicks (touchpads send small steps).
  double pending_dx_ = 0;
  double pending_dy_ = 0;
};

}  // namespace receiver

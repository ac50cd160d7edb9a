#include "receiver/remote_input.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "launcher/logging.h"
#include "launcher/utf8.h"

namespace receiver {
namespace {

// X keysym numbers (X11/keysymdef.h). Written out here so that the business
// module does not depend on X headers; the numbering is fixed by the protocol.
namespace xk {
constexpr unsigned long BackSpace = 0xff08, Tab = 0xff09, Clear = 0xff0b, Return = 0xff0d, Pause = 0xff13,
                        Scroll_Lock = 0xff14, Escape = 0xff1b, Delete = 0xffff, Home = 0xff50, Left = 0xff51,
                        Up = 0xff52, Right = 0xff53, Down = 0xff54, Prior = 0xff55, Next = 0xff56, End = 0xff57,
                        Print = 0xff61, Insert = 0xff63, Menu = 0xff67, Num_Lock = 0xff7f, KP_Enter = 0xff8d,
                        KP_Multiply = 0xffaa, KP_Add = 0xffab, KP_Separator = 0xffac, KP_Subtract = 0xffad,
                        KP_Decimal = 0xffae, KP_Divide = 0xffaf, KP_0 = 0xffb0, KP_Equal = 0xffbd, F1 = 0xffbe,
                        Shift_L = 0xffe1, Shift_R = 0xffe2, Control_L = 0xffe3, Control_R = 0xffe4,
                        Caps_Lock = 0xffe5, Alt_L = 0xffe9, Alt_R = 0xffea, Super_L = 0xffeb, Super_R = 0xffec,
                        ISO_Level3_Shift = 0xfe03, space = 0x20;
constexpr unsigned long UnicodeBase = 0x01000000;
}  // namespace xk

// No legitimate key or code name comes near this; longer strings are junk.
constexpr std::size_t MAX_NAME_BYTES = 32;

struct Named {
  std::string_view name;
  unsigned long keysym;
};

// DOM `key` values of keys that do not type a character.
constexpr Named NAMED_KEYS[] = {
    {"Enter", xk::Return},       {"Backspace", xk::BackSpace}, {"Tab", xk::Tab},
    {"Escape", xk::Escape},      {"Esc", xk::Escape},          {"Delete", xk::Delete},
    {"Insert", xk::Insert},      {"Home", xk::Home},           {"End", xk::End},
    {"PageUp", xk::Prior},       {"PageDown", xk::Next},       {"ArrowLeft", xk::Left},
    {"ArrowRight", xk::Right},   {"ArrowUp", xk::Up},          {"ArrowDown", xk::Down},
    {"CapsLock", xk::Caps_Lock}, {"NumLock", xk::Num_Lock},    {"ScrollLock", xk::Scroll_Lock},
    {"Pause", xk::Pause},        {"PrintScreen", xk::Print},   {"ContextMenu", xk::Menu},
    {"Clear", xk::Clear},        {"AltGraph", xk::ISO_Level3_Shift},
};

// DOM `code` values (physical keys, US positions) that are not letters,
// digits, numpad digits or function keys.
constexpr Named NAMED_CODES[] = {
    {"Enter", xk::Return},          {"Backspace", xk::BackSpace},    {"Tab", xk::Tab},
    {"Escape", xk::Escape},         {"Space", xk::space},            {"Delete", xk::Delete},
    {"Insert", xk::Insert},         {"Home", xk::Home},              {"End", xk::End},
    {"PageUp", xk::Prior},          {"PageDown", xk::Next},          {"ArrowLeft", xk::Left},
    {"ArrowRight", xk::Right},      {"ArrowUp", xk::Up},             {"ArrowDown", xk::Down},
    {"ShiftLeft", xk::Shift_L},     {"ShiftRight", xk::Shift_R},     {"ControlLeft", xk::Control_L},
    {"ControlRight", xk::Control_R}, {"AltLeft", xk::Alt_L},         {"AltRight", xk::Alt_R},
    {"MetaLeft", xk::Super_L},      {"MetaRight", xk::Super_R},      {"OSLeft", xk::Super_L},
    {"OSRight", xk::Super_R},       {"CapsLock", xk::Caps_Lock},     {"NumLock", xk::Num_Lock},
    {"ScrollLock", xk::Scroll_Lock}, {"Pause", xk::Pause},           {"PrintScreen", xk::Print},
    {"ContextMenu", xk::Menu},      {"Minus", '-'},                  {"Equal", '='},
    {"BracketLeft", '['},           {"BracketRight", ']'},           {"Backslash", '\\'},
    {"Semicolon", ';'},             {"Quote", '\''},                 {"Backquote", '`'},
    {"Comma", ','},                 {"Period", '.'},                 {"Slash", '/'},
    {"IntlBackslash", '<'},         {"NumpadEnter", xk::KP_Enter},   {"NumpadAdd", xk::KP_Add},
    {"NumpadSubtract", xk::KP_Subtract}, {"NumpadMultiply", xk::KP_Multiply}, {"NumpadDivide", xk::KP_Divide},
    {"NumpadDecimal", xk::KP_Decimal}, {"NumpadComma", xk::KP_Separator}, {"NumpadEqual", xk::KP_Equal},
};

unsigned long look_up(std::string_view name, const Named* begin, const Named* end) {
  auto it = std::find_if(begin, end, [&](const Named& n) { return n.name == name; });
  return it == end ? 0 : it->keysym;
}

// "F1" ... "F24" -> F1 ... F24 (their keysyms are consecutive).
unsigned long function_key(std::string_view name) {
  if (name.size() < 2 || name.size() > 3 || name[0] != 'F') return 0;
  int number = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  if (name[1] == '0' || number < 1 || number > 24) return 0;
  return xk::F1 + static_cast<unsigned long>(number - 1);
}

// Shift, Control, Alt and Meta name no side; the physical key does.
unsigned long modifier_key(std::string_view key, std::string_view code) {
  const bool right = code.ends_with("Right");
  if (key == "Shift") return right ? xk::Shift_R : xk::Shift_L;
  if (key == "Control") return right ? xk::Control_R : xk::Control_L;
  if (key == "Alt") return right ? xk::Alt_R : xk::Alt_L;
  if (key == "Meta" || key == "OS" || key == "Super") return right ? xk::Super_R : xk::Super_L;
  return 0;
}

// The keysym of a `key` that is exactly one printable character.
unsigned long character_key(std::string_view key) {
  std::size_t consumed = 0;
  const std::size_t length = live::utf8_sequence_length(key, consumed);
  if (length == 0 || length != key.size()) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
  unsigned long point = length == 1 ? bytes[0] : bytes[0] & (0xFFu >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (bytes[i] & 0x3Fu);
  // Control characters type nothing by themselves.
  if (point < 0x20 || (point >= 0x7F && point < 0xA0)) return 0;
  // Latin-1 keysyms are the code points themselves.
  if (point <= 0xFF) return point;
  return xk::UnicodeBase + point;
}

unsigned long code_key(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
    return static_cast<unsigned long>(code[3] - 'A' + 'a');
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
    return static_cast<unsigned long>(code[5]);
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9')
    return xk::KP_0 + static_cast<unsigned long>(code[6] - '0');
  if (auto sym = function_key(code)) return sym;
  return look_up(code, std::begin(NAMED_CODES), std::end(NAMED_CODES));
}

// A finite number, or nothing (missing, wrong type, NaN, infinity).
std::optional<double> number_field(const live::Json& event, const char* name) {
  auto it = event.find(name);
  if (it == event.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::string_view string_field(const live::Json& event, const char* name) {
  auto it = event.find(name);
  if (it == event.end() || !it->is_string()) return {};
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > MAX_NAME_BYTES) return {};
  return text;
}

// A fraction of the frame -> a pixel inside it.
int to_pixel(double fraction, int origin, int extent) {
  const double clamped = std::clamp(fraction, 0.0, 1.0);
  return origin + static_cast<int>(std::lround(clamped * std::max(extent - 1, 0)));
}

}  // namespace

unsigned long keysym_for_text_character(char32_t point) {
  if (point == U'\n') return xk::Return;
  if (point == U'\t') return xk::Tab;
  // A carriage return of a Windows line end would type a second Return.
  if (point < 0x20 || (point >= 0x7F && point < 0xA0)) return 0;
  if (point <= 0xFF) return point;
  return xk::UnicodeBase + point;
}

unsigned long keysym_for_dom_key(std::string_view key, std::string_view code) {
  if (key == "Dead") return 0;
  if (!key.empty()) {
    if (auto sym = modifier_key(key, code)) return sym;
    if (auto sym = look_up(key, std::begin(NAMED_KEYS), std::end(NAMED_KEYS))) return sym;
    if (auto sym = function_key(key)) return sym;
    if (auto sym = character_key(key)) return sym;
  }
  return code_key(code);
}

RemoteInput::RemoteInput(std::shared_ptr<live::platform::InputInjector> injector, live::platform::MonitorRect frame)
    : injector_(std::move(injector)), frame_(frame) {}

RemoteInput::~RemoteInput() { release_all(); }

void RemoteInput::handle(const live::Json& event) {
  std::lock_guard lock(mutex_);
  if (!injector_) return;
  // Nothing below is meant to throw; should a bad event find a way anyway,
  // it costs that event only, never the session.
  try {
    dispatch(event);
    injector_->flush();
  } catch (const std::exception&) {
  }
}

void RemoteInput::release_all() {
  std::lock_guard lock(mutex_);
  if (!injector_) return;
  try {
    release_locked();
    injector_->flush();
  } catch (const std::exception&) {
  }
}

void RemoteInput::dispatch(const live::Json& event) {
  if (!event.is_object()) return;
  auto type_it = event.find("type");
  if (type_it == event.end() || !type_it->is_string()) return;
  const auto& type = type_it->get_ref<const std::string&>();
  if (type == "move") move_to(event);
  else if (type == "down") pointer_button(event, true);
  else if (type == "up") pointer_button(event, false);
  else if (type == "wheel") wheel(event);
  else if (type == "keydown") keyboard(event, true);
  else if (type == "keyup") keyboard(event, false);
  else if (type == "text") type_text(event);
}

void RemoteInput::type_text(const live::Json& event) {
  auto it = event.find("text");
  if (it == event.end() || !it->is_string()) return;
  const std::string_view text = it->get_ref<const std::string&>();
  std::vector<unsigned long> keysyms;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t invalid = 0;
    const std::size_t length = live::utf8_sequence_length(text.substr(at), invalid);
    if (length == 0) {  // the parser lets no invalid text through; should one come, it types nothing
      at += std::max<std::size_t>(invalid, 1);
      continue;
    }
    if (++characters > MAX_TEXT_CHARACTERS) {
      live::log_channel(live::HOST_CHANNEL)
          ->debug("a viewer's text of more than {} characters refused", MAX_TEXT_CHARACTERS);
      return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data() + at);
    char32_t point = length == 1 ? bytes[0] : bytes[0] & (0xFFu >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (bytes[i] & 0x3Fu);
    at += length;
    if (auto sym = keysym_for_text_character(point)) keysyms.push_back(sym);
  }
  if (!keysyms.empty()) injector_->type_keysyms(keysyms);
}

bool RemoteInput::move_to(const live::Json& event) {
  auto x = number_field(event, "x");
  auto y = number_field(event, "y");
  if (!x || !y) return false;
  injector_->move_to(to_pixel(*x, frame_.left, frame_.width), to_pixel(*y, frame_.top, frame_.height));
  return true;
}

void RemoteInput::pointer_button(const live::Json& event, bool down) {
  auto dom_button = number_field(event, "button");
  if (!dom_button) return;
  int x11_button = 0;
  if (*dom_button == 0) x11_button = 1;
  else if (*dom_button == 1) x11_button = 2;
  else if (*dom_button == 2) x11_button = 3;
  else return;
  if (!move_to(event)) return;
  // Only what this viewer pressed is released, and only once: a stray "up"
  // must not let go of a button the local user holds.
  if (down) {
    if (!held_buttons_.insert(x11_button).second) return;
    injector_->button(x11_button, true);
  } else {
    if (held_buttons_.erase(x11_button) == 0) return;
    injector_->button(x11_button, false);
  }
}

void RemoteInput::wheel(const live::Json& event) {
  auto dx = number_field(event, "dx");
  auto dy = number_field(event, "dy");
  if (!dx || !dy) return;
  if (!move_to(event)) return;
  wheel_axis(pending_dy_, *dy, 5, 4);
  wheel_axis(pending_dx_, *dx, 7, 6);
}

void RemoteInput::wheel_axis(double& pending, double notches, int positive_button, int negative_button) {
  pending += notches;
  const double whole = std::trunc(pending);
  pending -= whole;
  // A flood of notches in one event is junk or a runaway device; what is
  // over the cap is dropped, not carried into later events.
  const int clicks = static_cast<int>(std::min(std::fabs(whole), static_cast<double>(MAX_WHEEL_CLICKS)));
  const int x11_button = whole > 0 ? positive_button : negative_button;
  for (int i = 0; i < clicks; ++i) {
    injector_->button(x11_button, true);
    injector_->button(x11_button, false);
  }
}

void RemoteInput::keyboard(const live::Json& event, bool down) {
  const std::string_view key = string_field(event, "key");
  const std::string_view code = string_field(event, "code");
  // Held keys are known by their physical key; without a code, by the key.
  std::string id = code.empty() ? "key:" + std::string(key) : "code:" + std::string(code);
  const unsigned long keysym = keysym_for_dom_key(key, code);
  if (down) {
    if (!keysym) return;
    auto it = held_keys_.find(id);
    if (it == held_keys_.end()) {
      if (held_keys_.size() >= MAX_HELD_KEYS) return;
      held_keys_.emplace(id, keysym);
    } else if (it->second != keysym) {
      // Auto-repeat after a modifier changed the character: let go of the old one first.
      injector_->key(it->second, false);
      it->second = keysym;
    }
    injector_->key(keysym, true);
    return;
  }
  auto it = held_keys_.find(id);
  if (it == held_keys_.end() && keysym) {
    it = std::find_if(held_keys_.begin(), held_keys_.end(), [&](const auto& entry) { return entry.second == keysym; });
  }
  if (it == held_keys_.end()) return;
  injector_->key(it->second, false);
  held_keys_.erase(it);
}

void RemoteInput::release_locked() {
  for (const auto& [id, keysym] : held_keys_) injector_->key(keysym, false);
  held_keys_.clear();
  for (int x11_button : held_buttons_) injector_->button(x11_button, false);
  held_buttons_.clear();
  pending_dx_ = pending_dy_ = 0;
}

}  // namespace receiver

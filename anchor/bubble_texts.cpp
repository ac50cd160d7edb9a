// The bubble's texts, apart from its widgets so that the host's full-screen
// window and the tests share them.
#include "anchor/bubble_texts.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "launcher/config_values.h"
#include "launcher/utf8.h"

namespace live::anchor {

std::int64_t countdown_seconds(const Json& countdown) {
  if (countdown.is_number() || countdown.is_string()) {
    if (auto n = to_whole_number(countdown)) return *n;
  }
  throw std::invalid_argument("countdown is not a whole number: " + text_form(countdown));
}

std::string bubble_title(const std::string& priority, const std::string& machine) {
  std::string level = priority;
  std::transform(level.begin(), level.end(), level.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::string(level == "high" ? "紧急报警" : "接收报警") + "：" + display_line(machine);
}

std::string remaining_text(std::int64_t seconds) { return "剩余 " + std::to_string(seconds) + " 秒"; }

std::string tick_text(std::int64_t seconds) { return seconds > 0 ? remaining_text(seconds) : "已超时，请立即处理"; }

}  // namespace live::anchor

#pragma once
// The texts the alert bubble shows (also the host's full-screen alert
// window): its title, the countdown and its ticks, and the width its
// one-line texts are cut to.
//
// Threads: any; these only compute texts.
#include <cstdint>
#include <string>

#include "launcher/config_tree.h"

namespace live::anchor {

// The width of the bubble's one-line texts (title, status), inside its margins.
inline constexpr int BUBBLE_LINE_WIDTH = 390;

// The status when a session was granted but no way of opening its page
// worked; the main window keeps the address for the user.
inline constexpr const char* PAGE_NOT_OPENED_TEXT = "已连接 %s，但远程页面未能打开：请在主窗口打开";

// The whole seconds of an alert's countdown: a number cut toward zero, a text
// that holds a whole number. Throws std::invalid_argument otherwise.
std::int64_t countdown_seconds(const Json& countdown);
// "紧急报警：<machine>" for priority "high" in any case, else "接收报警：<machine>".
std::string bubble_title(const std::string& priority, const std::string& machine);
// "剩余 N 秒": the remaining-time label as the bubble is built.
std::string remaining_text(std::int64_t seconds);
// What each tick shows: "剩余 N 秒" while N > 0, then "已超时，请立即处理".
std::string tick_text(std::int64_t seconds);

}  // namespace live::anchor

#pragma once
// The settings dialog's rules without any widget: its tables, the initial
// selection of a radio group and of a table cell, the values that saving
// writes, and the wheel arithmetic. Thread: free functions.
#include <optional>
#include <string>
#include <string_view>

#include "launcher/config_tree.h"

namespace live::anchor {

struct Choice {
  std::string_view label;
  std::string_view value;
};

struct RadioGroup {
  std::string_view heading;
  std::string_view key;
  Choice choices[3];
  int count;
};

inline constexpr RadioGroup RADIO_GROUPS[] = {
    {"警报显示方式", "alert_display_mode", {{"气泡提醒", "bubble"}, {"全屏提醒", "fullscreen"}}, 2},
    {"默认远程策略", "remote_policy",
     {{"自动连接", "auto"}, {"只提醒，不自动连接", "notice"}, {"静默处理：不提醒，也不自动连接", "silent"}}, 3},
    {"远程画面质量", "remote_quality", {{"流畅", "smooth"}, {"均衡", "balance"}, {"清晰", "clear"}}, 3},
    {"重复报警处理", "remote_duplicate_policy", {{"同一电脑 60 秒内只连接一次", "once_60s"}, {"每次都重新连接", "every_time"}}, 2},
    {"最多同时打开远程窗口", "remote_max_windows", {{"1 个", "1"}, {"3 个", "3"}, {"不限制", "0"}}, 3},
    {"远程窗口自动关闭", "remote_auto_close",
     {{"不自动关闭", "never"}, {"报警结束后 5 分钟关闭", "after_5m"}, {"处理完成后关闭", "after_done"}}, 3},
};

// The per-type table's columns. The first option is also the value of an
// absent field.
struct TypeColumn {
  std::string_view field;
  std::string_view header;
  Choice options[4];
  int count;
};

inline constexpr TypeColumn TYPE_COLUMNS[] = {
    {"display_mode", "显示方式", {{"跟随全局", "global"}, {"气泡", "bubble"}, {"全屏", "fullscreen"}}, 3},
    {"remote_policy", "远程策略", {{"跟随默认", "follow"}, {"自动连接", "auto"}, {"只提醒", "notice"}, {"静默处理", "silent"}}, 4},
    {"sound", "报警声", {{"跟随全局", "global"}, {"开启", "on"}, {"关闭", "off"}}, 3},
    {"speak", "语音播报", {{"跟随全局", "global"}, {"开启", "on"}, {"关闭", "off"}}, 3},
    {"remote_delay", "远程延迟", {{"立即", "0"}, {"3 秒", "3"}, {"5 秒", "5"}, {"10 秒", "10"}}, 4},
};

// A text unchanged; an integer (stored without decimal point or exponent) in
// decimal digits; any other kind has no text that can match a choice.
std::optional<std::string> value_as_text(const Json& value);

// What a radio group starts from: the text of its variable (no button is
// selected when it names none) and the stored value it came from.
struct RadioStart {
  std::string text;
  std::optional<Json> stored;
};
RadioStart radio_initial(const std::optional<Json>& stored, const RadioGroup& group);

// What save writes for a group whose variable holds `text`. A chosen button
// writes its value (remote_max_windows as a whole number). A group left on a
// stored value that names no button writes that value back: converted for
// remote_max_windows when it is a whole-number text, otherwise unchanged, so
// a value the dialog cannot show is never destroyed by saving.
Json radio_save_value(const RadioGroup& group, const std::string& text, const RadioStart& start);

// The label a cell starts on, for the row's stored object.
std::string_view cell_initial_label(const Json& row, const TypeColumn& column);
// What save writes for a cell showing `label` (remote_delay as a whole number).
Json cell_save_value(const TypeColumn& column, const std::string& label);

// Scroll units for one wheel event: -(delta / 120) truncated toward zero.
int wheel_units(int delta);

}  // namespace live::anchor

#pragma once
// The kinds of alert the anchor tells apart, how an alert's text is sorted
// into one, the defaults its settings start from, and the options one alert
// ends up with.
//
// Threads: any. The tables are constant once static initialisation is over.
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/config_tree.h"

namespace live::anchor {

struct AlertType {
  std::string_view key;
  std::string_view name;  // shown in the settings dialog
};

// Row order of the settings dialog and order of the per-type defaults step.
inline constexpr AlertType ALERT_TYPES[] = {
    {"face_verify", "人脸活体验证"},
    {"violation", "违规通知"},
    {"same_content", "直播间内容相同违规"},
    {"record_warn", "录播规范警告"},
    {"low_interaction", "长时间无互动/单一互动"},
    {"health_score", "直播健康分扣分"},
    {"auth", "实名认证"},
    {"notice", "平台通知"},
    {"hang_up", "防挂机检测"},
    {"content_infringe", "直播内容侵权"},
    {"offline", "检测端下线"},
    {"other", "其他弹窗"},
};

// Keyword rules of the classification, tried in this order (not the order of
// ALERT_TYPES): a rule matches when one of its words occurs in the alert text.
struct KeywordRule {
  std::string_view type;
  std::string_view words[3];  // unused places are empty
};

inline constexpr KeywordRule KEYWORD_RULES[] = {
    {"face_verify", {"人脸", "活体", "验证"}},
    {"same_content", {"相同内容", "不同账号", "同时直播"}},
    {"record_warn", {"录播", "录制素材", "非实时直播"}},
    {"low_interaction", {"无互动", "单一互动", "互动单一"}},
    {"health_score", {"健康分", "限时屏蔽"}},
    {"hang_up", {"挂机", "人机验证"}},
    {"content_infringe", {"侵权", "未经授权", "知识产权"}},
    {"violation", {"违规"}},
    {"auth", {"实名", "人脸识别"}},
    {"offline", {"下线", "掉线", "网络情况"}},
    {"notice", {"平台通知", "官方公告"}},
};

// The type key of the first keyword rule that matches `text`; empty when none.
std::string classify(const std::string& text);

// An alert's type: its key when that is one of ALERT_TYPES' keys, else the
// type its text classifies as, else "other".
std::string alert_type(const Json& alert_key, const std::string& message);

// Per-type defaults: type key -> its own row {remote_policy, display_mode,
// sound, speak, remote_delay}, in the order of ALERT_TYPES. A type key is
// known exactly when it is a key here.
extern const Json TYPE_SETTINGS;

// Global defaults, eight keys in order. A per-type "global" falls back to
// the global setting these start.
extern const Json DEFAULTS;

// The effective options of one alert.
struct AlertOptions {
  std::string remote_policy;  // "auto", "notice" or "silent"
  bool silent = false;
  std::string display_mode;   // "none" when silent
  bool remote = false;
  bool sound = false;
  bool speak = false;
  std::int64_t remote_delay = 0;

  bool operator==(const AlertOptions&) const = default;
};

}  // namespace live::anchor

#pragma once
// What the anchor extension keeps about the remote sessions it opened, and
// how it answers when asked where a machine stands.
//
// Threads: plain values; AnchorFeatures guards its tables of them.
#include <string>

namespace live::anchor {

// A remote session this component opened and has not ended.
struct ActiveRemote {
  std::string sid;
  std::string view;
  double opened_at = 0;  // wall-clock seconds
};

// Where a machine stands with the remote sessions: it has an open session,
// waits in the queue for a free window, or neither.
enum class RemoteState { none, active, queued };

// Why a machine's remote session is over (or never began), so that the main
// window's row can say so instead of going blank.
enum class RemoteEnd {
  handled,    // the alert was acknowledged under "after_done"
  timed_out,  // the five-minute close under "after_5m"
  refused,    // the relay said no to /rd/start
  failed,     // the relay could not be reached or gave no usable answer
  stopped,    // ended for any other reason (the business module, a test)
};
struct RemoteEndText {
  RemoteEnd end;
  const char* text;
};
inline constexpr RemoteEndText REMOTE_END_TEXTS[] = {
    {RemoteEnd::handled, "已处理"},
    {RemoteEnd::timed_out, "超过5分钟自动结束"},
    {RemoteEnd::refused, "被拒绝"},
    {RemoteEnd::failed, "连接失败"},
    {RemoteEnd::stopped, "远程会话已结束"},
};
inline const char* remote_end_text(RemoteEnd end) {
  for (const auto& entry : REMOTE_END_TEXTS) {
    if (entry.end == end) return entry.text;
  }
  return "远程会话已结束";
}

}  // namespace live::anchor

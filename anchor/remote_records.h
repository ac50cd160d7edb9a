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

}  // namespace live::anchor

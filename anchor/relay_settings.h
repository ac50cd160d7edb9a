#pragma once
// Where the relay is and how long its requests may take: the `cloud`
// section as the relay's clients read it, the build's default relay, and the
// time-outs of the remote-session requests.
//
// Threads: any (each key read from the configuration is indivisible).
#include <string>

#include "launcher/config_tree.h"

namespace live::anchor {

// The relay's settings, read from `cloud` each time they are needed.
struct CloudConfig {
  std::string server;  // base address, no trailing "/"
  std::string topic;   // the room, trimmed
  std::string token;   // the room's token, trimmed
};

// The `cloud` section as the relay client reads it; `default_server` stands
// in for an empty `server`. Throws when the section is not an object.
CloudConfig read_cloud_config(const ConfigTree& cfg, const std::string& default_server);
// The relay address of this build, used when `cloud.server` is empty.
std::string default_relay_base();

// Time-outs of the relay requests and the close timer, in seconds.
struct RemoteTimeouts {
  double start = 12;
  double stop = 8;
  double close_after = 300;
};

}  // namespace live::anchor

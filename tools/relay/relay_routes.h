#pragma once
// The relay's HTTP face: every path of PROTOCOL.md, the JSON checks in front
// of RelayState, the error replies and the viewer page.
// Thread: the handlers run on the server's worker threads; they share only
// RelayState and RequestRecord, both safe from any thread.
#include <cstddef>
#include <string>

#include <httplib.h>

#include "tools/relay/relay_state.h"
#include "tools/relay/request_record.h"

namespace live::relay {

inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

// Installs the routes, the 404/413 replies, the body limit and the worker
// pool. `state` and `record` must outlive the server.
void install_routes(httplib::Server& server, RelayState& state, RequestRecord& record, std::string page_path,
                    std::string viewer_ice = "[]");

}  // namespace live::relay

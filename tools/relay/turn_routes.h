#pragma once
// Where the routes hand out TURN credentials (turn_credentials.h): a granted
// session's view token is remembered at /rd/start and forgotten at
// /rd/stop, every offer a detector's poll delivers carries `ice_servers`
// for its session, and the viewer page and /rd/config get the relay's
// --viewer-ice list with the session's TURN server added when the request
// names the session and its view token (?sid=…&view=…).
// Thread: as the routes (any thread; TurnMinter is safe from any).
#include <string>
#include <string_view>

#include "tools/relay/relay_routes.h"
#include "tools/relay/request_info.h"
#include "tools/relay/turn_credentials.h"

namespace live::relay {

// After a JSON route has answered: `body` is the parsed request.
void note_turn_route(TurnMinter& turn, std::string_view path, const Json& body, RouteResult& result);

// The ICE list (JSON array text) for a viewer page or /rd/config request:
// `viewer_ice`, and the session's TURN server when the request proves the
// session. `turn` may be null (no --turn-secret).
std::string viewer_ice_for(TurnMinter* turn, const std::string& viewer_ice, const RequestInfo& request);

}  // namespace live::relay

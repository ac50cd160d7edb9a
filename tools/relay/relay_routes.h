#pragma once
// The relay's HTTP face without the transport: every path of PROTOCOL.md,
// the JSON checks in front of RelayState, the error replies and the viewer
// page. A route answers at once or hands back a held request, which the
// transport parks (without a thread) until the state wakes it or its
// deadline passes. live-relay's transport is http_server.h; install_routes()
// below puts the same routes on an httplib server, which is how the fuzz
// target drives them in memory.
// Thread: Routes and the held requests are safe from any thread (they share
// only RelayState and RequestRecord, both safe); in live-relay they run on
// the one I/O thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

#include "tools/relay/relay_guard.h"
#include "tools/relay/relay_state.h"
#include "tools/relay/request_info.h"
#include "tools/relay/request_record.h"

namespace live::relay {

// Every request body, however it is framed.
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
// An /alerts/poll reply stops taking alerts before it would pass this.
inline constexpr std::size_t MAX_ALERT_REPLY_BYTES = 512 * 1024;

// The error texts the transport uses for refusals it makes itself.
inline constexpr const char* MALFORMED_TEXT = "请求格式错误";
inline constexpr const char* BODY_TOO_LARGE_TEXT = "请求体过大";
inline constexpr const char* HEAD_TOO_LARGE_TEXT = "请求头过大";
inline constexpr const char* BUSY_TEXT = "中继繁忙";
inline constexpr const char* NO_SUCH_PATH_TEXT = "路径不存在";

struct RouteReply {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type and Content-Length
};

// {"ok": false, "error": text} with that status.
RouteReply error_reply(int status, const std::string& text);

// A request answered later. The transport asks ready() each time it is
// woken, and answers with reply() once ready() is true or the deadline has
// passed; it calls reply() only while the client's connection is still
// there. Destroying it ends the wait in the state.
class HeldRequest {
 public:
  virtual ~HeldRequest() = default;
  virtual Clock::time_point deadline() const = 0;
  virtual bool ready() const = 0;
  virtual RouteReply reply() = 0;
  // The reply could not be written: what it took out of the state goes back.
  virtual void undelivered() {}
  // The client went away before a reply; says so in the log.
  virtual void abandoned() {}
  // Whether the transport should probe the client while this waits, so that
  // a client whose network went silently away is noticed within seconds:
  // for requests whose reply carries what would be lost with a dead
  // connection (a detector's events), not for those a client asks for again
  // by itself (an alert poll's `after`).
  virtual bool probes_client() const { return false; }
};

struct RouteResult {
  RouteReply reply;                    // the answer, unless `held` is set
  std::unique_ptr<HeldRequest> held;
};

class TurnMinter;

// The routes' limits on who may do what (PROTOCOL.md: the guessing limit,
// Health and metrics).
struct RouteGuards {
  GuessPolicy guessing;
  // Who gets /metrics (others: 403).
  AddressList metrics_allow = AddressList::loopback();
  // The transport's open connections, for /metrics; none: 0.
  std::function<std::size_t()> connections;
};

class Routes {
 public:
  // `state` and `record` must outlive the routes and every held request.
  // `turn` (optional, must outlive the routes): TURN credentials for each
  // granted session (turn_routes.h).
  Routes(RelayState& state, RequestRecord& record, std::string page_path, std::string viewer_ice = "[]",
         TurnMinter* turn = nullptr);
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // Before the first request.
  void set_guards(RouteGuards guards);

  // One request (HEAD is answered as GET by the transport). `wake` is how a
  // held request is told to look again; see Wake.
  // `request`: its query and client address (request_info.h).
  RouteResult handle(std::string_view method, std::string_view path, const std::string& body, Wake wake,
                     const RequestInfo& request = {});

 private:
  RelayState& state_;
  RequestRecord& record_;
  const std::string page_path_;
  const std::string viewer_ice_;
  TurnMinter* const turn_;
  RouteGuards guards_;
  std::unique_ptr<GuessGuard> guess_guard_;
};


// The routes on an httplib server, with its 404/413 replies and the body
// limit: held requests wait on the server's thread. `state` and `record`
// must outlive the server.
void install_routes(httplib::Server& server, RelayState& state, RequestRecord& record, std::string page_path,
                    std::string viewer_ice = "[]");

}  // namespace live::relay

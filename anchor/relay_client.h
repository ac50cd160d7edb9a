#pragma once
// The HTTP side of the relay: one JSON POST, its reply read whole (bounded)
// and parsed. Thread: any; each call uses its own connection.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "launcher/config_tree.h"

namespace live::anchor {

// Who answered a failed request, which decides how soon it may be tried again.
enum class RelayFault {
  // The relay, or at least its host, answered: an error status, a refusal, a
  // refused or reset connection, a reply we cannot use. Trying again at once
  // would hammer something that works and says no.
  answered,
  // Nothing came back: no route, a connect that saw no answer, a name that
  // could not be looked up, or a connection that went silent. Such a try costs
  // the relay nothing, so a caller may try again soon and meet the relay as
  // soon as the network returns.
  unreached,
};

// A failed request: transport, time-out, status, size or JSON. The message is
// the description shown to the user; it never carries the request body.
// `detail` is what the HTTP client said, in English, for the log (it names
// host and port at most, never the body); often empty.
struct RelayError : std::runtime_error {
  explicit RelayError(const std::string& what, RelayFault fault = RelayFault::answered, std::string detail = {})
      : std::runtime_error(what), fault(fault), detail(std::move(detail)) {}
  RelayFault fault;
  std::string detail;
};

// The relay answered and said no: an error status, or a reply that is not a
// success. The message is the relay's own `error` text where it gave one.
struct RelayRefusal : RelayError {
  using RelayError::RelayError;
};

// A reply over one of our bounds: larger than MAX_RELAY_REPLY_BYTES, or JSON
// nested deeper than MAX_JSON_DEPTH. Callers that page can ask for less, and
// step over an item that alone is over the bound.
struct RelayReplyOverBound : RelayError {
  using RelayError::RelayError;
};

// Replies larger than this are refused: a relay that streams without end must
// not exhaust memory. Real replies are a few hundred bytes.
inline constexpr std::size_t MAX_RELAY_REPLY_BYTES = 1 << 20;

// The request body form the relay expects: members in the object's order,
// ", " between members, ": " between key and value, non-ASCII as UTF-8.
std::string relay_body_text(const Json& payload);

// How a request watches its connection, for a long poll that its caller
// tries again at once when the path goes silent. Without one a request waits
// out the kernel's defaults: an outage is noticed at the request's time-out,
// and a connect keeps backing its SYNs off (1, 2, 4, 8 s apart).
struct ConnectionWatch {
  // TCP keep-alive: the first probe after this many idle seconds, then one
  // a second. 0: off.
  int keepalive_idle_s = 0;
  // A connection that has heard nothing (no reply, no probe answered, no
  // acknowledgement of what we sent) for this long is given up
  // (TCP_USER_TIMEOUT). 0: the kernel's own, many minutes.
  int silence_limit_s = 0;
  // SYN retransmissions before a connect is given up (TCP_SYNCNT); 1 ends an
  // unanswered connect after about 3 s, so that the caller's next attempt
  // sends a fresh SYN instead of waiting 4, 8, 16 s for the kernel's next.
  // Only the TCP handshake is bounded: TLS over a long link keeps the
  // request's time-out. 0: the kernel's (6 retransmissions, 127 s).
  int syn_retries = 0;
  // Called once, on the request's thread, when the whole request went out
  // and the relay has held it this long without answering: a long poll it
  // took. Zero or no callback: never.
  std::chrono::milliseconds held_after{0};
  std::function<void()> on_held;
};

// POSTs `body` to `url` with "Content-Type: application/json". `timeout_s`
// bounds connecting and the whole exchange. TLS certificates are verified
// against the system's authorities, or against the bundle named by
// $CURL_CA_BUNDLE (else $SSL_CERT_FILE) when set; no redirect is followed.
// `abort`, when it turns true, cuts the request short. `watch`, when given,
// sets how the connection is watched (see ConnectionWatch). The reply is
// decoded as UTF-8 (invalid sequences dropped), an empty body reads as {},
// and the parsed value is returned. Failures throw RelayError, whose `fault`
// says whether anything answered.
Json relay_post(const std::string& url, const std::string& body, double timeout_s,
                const std::atomic<bool>* abort = nullptr, const ConnectionWatch* watch = nullptr);

// A reply body as relay_post hands it on: decoded as UTF-8 (invalid sequences
// dropped), an empty body read as {}, then parsed. A body that does not parse
// gives RelayError("中继服务器的回复不是 JSON"); one nested too deep, the
// same text as RelayReplyOverBound.
Json decode_relay_reply(const std::string& body);

// What the relay granted for /rd/start.
struct StartGrant {
  std::string sid;
  std::string view;  // the viewer's token; "" when the relay sent none
};

// The checks on a /rd/start reply: an object whose "ok" and "sid" are both
// non-empty. Otherwise RelayError with the relay's "error" text, or
// "创建远程会话失败" when it gave none.
StartGrant check_start_reply(const Json& reply);

}  // namespace live::anchor

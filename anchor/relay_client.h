#pragma once
// The HTTP side of the relay: one JSON POST, its reply read whole (bounded)
// and parsed. Thread: any; each call uses its own connection.
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "launcher/config_tree.h"

namespace live::anchor {

// A failed request: transport, time-out, status, size or JSON. The message is
// the description shown to the user; it never carries the request body.
struct RelayError : std::runtime_error {
  using std::runtime_error::runtime_error;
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

// POSTs `body` to `url` with "Content-Type: application/json". `timeout_s`
// bounds connecting and the whole exchange. TLS certificates are verified
// against the system's authorities, or against the bundle named by
// $CURL_CA_BUNDLE (else $SSL_CERT_FILE) when set; no redirect is followed.
// `abort`, when it turns true, cuts the request short. The reply is decoded
// as UTF-8 (invalid sequences dropped), an empty body reads as {}, and the
// parsed value is returned.
Json relay_post(const std::string& url, const std::string& body, double timeout_s,
                const std::atomic<bool>* abort = nullptr);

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

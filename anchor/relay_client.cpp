#include "anchor/relay_client.h"

#include <curl/curl.h>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "launcher/config_values.h"
#include "launcher/json_text.h"
#include "launcher/logging.h"
#include "launcher/utf8.h"

namespace live::anchor {

std::string relay_body_text(const Json& value) {
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ": ";
      out += relay_body_text(member);
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ", ";
      out += relay_body_text(value[i]);
    }
    return out + "]";
  }
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

struct Transfer {
  std::string body;
  bool too_large = false;
  const std::atomic<bool>* abort = nullptr;
  const ConnectionWatch* watch = nullptr;
  // Since when the whole request is out with nothing of the reply in.
  std::optional<std::chrono::steady_clock::time_point> sent_at;
  bool held_told = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (t->body.size() + bytes > MAX_RELAY_REPLY_BYTES) {
    t->too_large = true;
    return 0;  // makes curl fail the transfer
  }
  t->body.append(data, bytes);
  return bytes;
}

// Also tells the watch that the relay holds the request. libcurl calls this
// at least about once a second while nothing moves, which is all the
// precision a "held for a second" needs.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t to_send, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  if (t->abort && t->abort->load()) return 1;
  const ConnectionWatch* watch = t->watch;
  if (!watch || !watch->on_held || watch->held_after.count() <= 0 || t->held_told) return 0;
  if (to_send <= 0 || sent < to_send || received > 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (!t->sent_at) t->sent_at = now;
  if (now - *t->sent_at < watch->held_after) return 0;
  t->held_told = true;
  // Inside libcurl's C frames: nothing may be thrown through them.
  try {
    watch->on_held();
  } catch (const std::exception& e) {
    live::log_channel(live::HOST_CHANNEL)->warn("a relay request's held callback failed: {}", e.what());
  }
  return 0;
}

// Options on the connection's socket before it connects, where libcurl has
// none of its own (libcurl 7.88 sets keep-alive but not these).
int on_socket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  [[maybe_unused]] const auto* watch = static_cast<const ConnectionWatch*>(user);
#if defined(__linux__)
  if (watch->silence_limit_s > 0) {
    const unsigned int limit_ms = static_cast<unsigned int>(watch->silence_limit_s) * 1000u;
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit_ms, sizeof limit_ms);
  }
  if (watch->syn_retries > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &watch->syn_retries, sizeof watch->syn_retries);
#else
  (void)fd;
#endif
  // A socket that lacks an option still works, only less watchfully.
  return CURL_SOCKOPT_OK;
}

// Whether anything answered the failed request (see RelayFault).
RelayFault fault_of(CURLcode code, long os_errno, bool tcp_connected) {
  switch (code) {
    // The resolver that cannot reach its server fails the same way as one
    // told that the name does not exist; either way the relay sees nothing.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return RelayFault::unreached;
    // A refused connect is the host's RST: the relay's machine is there and
    // its port is closed (a relay restarting). Back off for it.
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? RelayFault::answered : RelayFault::unreached;
    // Connected and then silent until the whole time-out: the relay took the
    // request and never replied, which is the relay's doing.
    case CURLE_OPERATION_TIMEDOUT:
      return tcp_connected ? RelayFault::answered : RelayFault::unreached;
    // A connection the kernel gave up because the peer went silent (keep-alive
    // or TCP_USER_TIMEOUT), or that a router said cannot be delivered; a
    // reset is the relay's (or a proxy's) answer.
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return os_errno == ETIMEDOUT || os_errno == EHOSTUNREACH || os_errno == ENETUNREACH ? RelayFault::unreached
                                                                                          : RelayFault::answered;
    default:
      return RelayFault::answered;
  }
}

std::string describe(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT: return "无法连接中继服务器";
    case CURLE_COULDNT_RESOLVE_HOST: return "无法解析中继服务器地址";
    case CURLE_OPERATION_TIMEDOUT: return "连接中继服务器超时";
    case CURLE_PEER_FAILED_VERIFICATION: return "中继服务器证书校验失败";
    case CURLE_SSL_CONNECT_ERROR: return "与中继服务器的加密连接失败";
    case CURLE_ABORTED_BY_CALLBACK: return "请求已取消";
    // A relay or proxy that drops the connection: the user reads what
    // happened in the interface's language, not libcurl's English.
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return "与中继服务器的连接中断";
    case CURLE_PARTIAL_FILE: return "中继服务器的回复不完整";
    case CURLE_GOT_NOTHING: return "中继服务器没有回复";
    case CURLE_UNSUPPORTED_PROTOCOL: return "中继服务器地址无效";
    case CURLE_URL_MALFORMAT: return "中继服务器地址无效";
    default: return std::string("中继请求失败: ") + curl_easy_strerror(code);
  }
}

// A CA bundle the user points at with the variables curl and OpenSSL
// programs honour, for a relay whose certificate a private CA issued.
// Verification stays on; only the set of trusted authorities changes.
const char* ca_bundle_override() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return nullptr;
}

}  // namespace

Json relay_post(const std::string& url, const std::string& body, double timeout_s, const std::atomic<bool>* abort,
                const ConnectionWatch* watch) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw RelayError("中继请求失败: 无法初始化 HTTP 客户端");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);

  Transfer transfer;
  transfer.abort = abort;
  transfer.watch = watch;
  char error_text[CURL_ERROR_SIZE] = {};
  const long timeout_ms = static_cast<long>(timeout_s * 1000);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = ca_bundle_override()) curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  if (watch) {
    if (watch->keepalive_idle_s > 0) {
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(watch->keepalive_idle_s));
      curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 1L);
    }
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, watch);
  }

  CURLcode rc = curl_easy_perform(h);
  if (transfer.too_large) throw RelayReplyOverBound("中继服务器的回复过大");
  if (rc != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    curl_off_t connected_us = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(rc);
    if (os_errno != 0 && detail.find(std::strerror(static_cast<int>(os_errno))) == std::string::npos) {
      detail += std::string(" (") + std::strerror(static_cast<int>(os_errno)) + ")";
    }
    throw RelayError(describe(rc), fault_of(rc, os_errno, connected_us > 0), std::move(detail));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // The relay says why it refuses (a wrong room token, a machine that is
    // not online) in its JSON `error`; that text tells the user what to fix,
    // the bare status does not. A proxy's HTML error page has no such member.
    std::string refusal;
    try {
      const Json reply = decode_relay_reply(transfer.body);
      if (auto error = member(reply, "error"); error && error->is_string()) refusal = error->get<std::string>();
    } catch (const RelayError&) {
      // Not JSON: the status is all there is to tell.
    }
    throw RelayRefusal(refusal.empty() ? "中继服务器返回 HTTP " + std::to_string(status) : refusal);
  }

  return decode_relay_reply(transfer.body);
}

Json decode_relay_reply(const std::string& body) {
  std::string text = drop_invalid_utf8(body);
  if (text.empty()) text = "{}";
  try {
    return parse_json(text);
  } catch (const Json::exception&) {
    // Not only parse_error: a number beyond double range ("1e999") is an
    // out_of_range. Either way the caller gets a RelayError, never the parser's text.
    throw RelayError("中继服务器的回复不是 JSON");
  } catch (const JsonTooDeep&) {
    throw RelayReplyOverBound("中继服务器的回复不是 JSON");
  }
}

StartGrant check_start_reply(const Json& reply) {
  if (!reply.is_object()) throw RelayError("中继服务器的回复不是 JSON 对象");
  if (is_empty(member(reply, "ok")) || is_empty(member(reply, "sid"))) {
    const std::string error = text_form(or_else(member(reply, "error"), ""));
    throw RelayRefusal(error.empty() ? "创建远程会话失败" : error);
  }
  return {text_form(*member(reply, "sid")), text_form(or_else(member(reply, "view_token"), ""))};
}

}  // namespace live::anchor

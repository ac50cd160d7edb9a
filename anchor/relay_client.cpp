#include "anchor/relay_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "launcher/config_values.h"
#include "launcher/json_text.h"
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

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->abort && t->abort->load() ? 1 : 0;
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

Json relay_post(const std::string& url, const std::string& body, double timeout_s, const std::atomic<bool>* abort) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw RelayError("中继请求失败: 无法初始化 HTTP 客户端");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);

  Transfer transfer;
  transfer.abort = abort;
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

  CURLcode rc = curl_easy_perform(h);
  if (transfer.too_large) throw RelayReplyOverBound("中继服务器的回复过大");
  if (rc != CURLE_OK) throw RelayError(describe(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) throw RelayError("中继服务器返回 HTTP " + std::to_string(status));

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
    throw RelayError(error.empty() ? "创建远程会话失败" : error);
  }
  return {text_form(*member(reply, "sid")), text_form(or_else(member(reply, "view_token"), ""))};
}

}  // namespace live::anchor

// The ICE list of a session over arbitrary JSON: the records built from it and
// what webrtcbin is given. The list comes from the relay's offer, so every
// value in it is a stranger's.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "launcher/config_values.h"
#include "launcher/logging.h"
#include "webrtc/ice_servers.h"

using live::Json;
using live::webrtc::_build_ice_servers;
using live::webrtc::RTCIceServer;
using live::webrtc::webrtcbin_ice;

namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encoded credentials hold only unreserved characters and %XX.
bool escaped_form(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (unreserved(text[i])) continue;
    if (text[i] != '%' || i + 2 >= text.size() || fuzz::hex_value(text[i + 1]) < 0 || fuzz::hex_value(text[i + 2]) < 0)
      return false;
    i += 2;
  }
  return true;
}

// How many records the list must give, counted from the items themselves: a
// text is one server; an object is one when "urls" (or, when that is empty,
// "url") is a non-empty text or list.
std::size_t usable_items(const Json& items) {
  if (!items.is_array()) return 0;
  std::size_t n = 0;
  for (const auto& item : items) {
    if (item.is_string()) {
      ++n;
    } else if (item.is_object()) {
      auto pick = [&](const char* key) -> Json {
        auto it = item.find(key);
        return it == item.end() ? Json() : *it;
      };
      Json urls = pick("urls");
      if (live::is_empty(urls)) urls = pick("url");
      if (!live::is_empty(urls) && (urls.is_string() || urls.is_array())) ++n;
    }
  }
  return n;
}

std::vector<std::string> url_texts(const RTCIceServer& server) {
  std::vector<std::string> out;
  if (server.urls.is_string()) out.push_back(server.urls.get<std::string>());
  if (server.urls.is_array()) {
    for (const auto& u : server.urls) {
      if (u.is_string()) out.push_back(u.get<std::string>());
    }
  }
  return out;
}

void check(const Json& items) {
  const auto servers = _build_ice_servers(items);
  FUZZ_CHECK(!servers.empty());
  const std::size_t usable = usable_items(items);
  if (usable == 0) {
    // Nothing usable: the public defaults, exactly.
    const auto defaults = _build_ice_servers(live::webrtc::DEFAULT_ICE_SERVERS);
    FUZZ_CHECK(servers.size() == defaults.size());
    for (std::size_t i = 0; i < servers.size(); ++i) FUZZ_CHECK(servers[i].urls == defaults[i].urls);
  } else {
    FUZZ_CHECK(servers.size() == usable);
  }

  std::size_t turn_urls = 0;
  std::string first_stun;
  for (const auto& s : servers) {
    FUZZ_CHECK(s.urls.is_string() || s.urls.is_array());
    FUZZ_CHECK(!s.username || !s.username->empty());
    FUZZ_CHECK(!s.credential || !s.credential->empty());
    for (const auto& url : url_texts(s)) {
      if (first_stun.empty() && url.rfind("stun:", 0) == 0) first_stun = "stun://" + url.substr(5);
      if ((url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) && s.username && s.credential) ++turn_urls;
    }
  }

  const auto ice = webrtcbin_ice(servers);
  FUZZ_CHECK(ice.stun_server == first_stun);
  FUZZ_CHECK(ice.turn_servers.size() == turn_urls);
  for (const auto& turn : ice.turn_servers) {
    const auto scheme_end = turn.find("://");
    FUZZ_CHECK(scheme_end != std::string::npos);
    const std::string scheme = turn.substr(0, scheme_end);
    FUZZ_CHECK(scheme == "turn" || scheme == "turns");
    // user:pass@rest, with ':' and '@' escaped inside user and pass.
    const auto userinfo_end = turn.find('@', scheme_end + 3);
    FUZZ_CHECK(userinfo_end != std::string::npos);
    const std::string userinfo = turn.substr(scheme_end + 3, userinfo_end - scheme_end - 3);
    const auto colon = userinfo.find(':');
    FUZZ_CHECK(colon != std::string::npos);
    FUZZ_CHECK(escaped_form(userinfo.substr(0, colon)));
    FUZZ_CHECK(escaped_form(userinfo.substr(colon + 1)));
  }
  // The credentials come back out of the URL unchanged.
  std::size_t t = 0;
  for (const auto& s : servers) {
    for (const auto& url : url_texts(s)) {
      if (!((url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) && s.username && s.credential)) continue;
      const std::string& turn = ice.turn_servers.at(t++);
      const auto start = turn.find("://") + 3;
      const auto at = turn.find('@', start);
      const auto colon = turn.find(':', start);
      FUZZ_CHECK(fuzz::percent_decode(turn.substr(start, colon - start)) == *s.username);
      FUZZ_CHECK(fuzz::percent_decode(turn.substr(colon + 1, at - colon - 1)) == *s.credential);
      FUZZ_CHECK(turn.substr(at + 1) == url.substr(url.find(':') + 1));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence(live::log_channel(live::WEBRTC_CHANNEL));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json parsed = Json::parse(fuzz::as_view(data, size), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    // Not JSON: the bytes as one text item, as a business module might pass on
    // a single address it was handed.
    check(Json::array({std::string(fuzz::as_view(data, size))}));
    return 0;
  }
  check(parsed);
  // A lone server object is no list; as the one item of a list it is read.
  if (parsed.is_object()) check(Json::array({parsed}));
  return 0;
}

/*
 * Reads values out of a request's query string and works out which client address a request came
 * from when proxies stand in between. Addresses are reduced to one canonical spelling by
 * canonical_address(), both when the trusted list is built and when it is consulted, so plain
 * string comparison is enough. client_of() depends on that list, so add() has to run before
 * proxies are recognised.
 */
#include "tools/relay/request_info.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace live::relay {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%41" into 4 * 16 + 1 = 65, "A". An incomplete or non-hex escape such as "%4" or "%zz" is
// copied through unchanged.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// The first matching name wins. A missing name, "name" and "name=" all give an empty string, so
// callers cannot tell them apart.
std::string query_value(const RequestInfo& request, std::string_view name) {
  std::string_view rest = request.query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
    const auto equals = pair.find('=');
    // Splitting comes before decoding, so an encoded "%26" or "%3D" inside a value does not end
    // it.
    if (percent_decoded(pair.substr(0, equals)) != name) continue;
    return equals == std::string_view::npos ? std::string() : percent_decoded(pair.substr(equals + 1));
  }
  return {};
}

// An empty result means the text is not an address.
std::string canonical_address(std::string_view text) {
  text = trim(text);
  // "[v6]" and "v4:port" as some proxies write them.
  if (text.size() > 2 && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return {};
    // Whatever follows the bracket, such as a port, is ignored.
    text = text.substr(1, close - 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // An IPv6 address has at least two colons, so exactly one marks a port.
    text = text.substr(0, text.find(':'));
  }
  const std::string copy(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
  }
  return inet_ntop(AF_INET6, &v6, out, sizeof out) ? out : "";
}

void TrustedProxies::add(std::string_view list) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = trim(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (item.empty()) continue;
    const std::string address = canonical_address(item);
    // Items before the bad one have already been added when this throws.
    if (address.empty()) throw std::invalid_argument(std::string(item));
    if (!trusts(address)) addresses_.push_back(address);
  }
}

bool TrustedProxies::trusts(std::string_view address) const {
  const std::string canonical = canonical_address(address);
  return !canonical.empty() && std::find(addresses_.begin(), addresses_.end(), canonical) != addresses_.end();
}

std::string TrustedProxies::client_of(const std::string& peer, std::string_view forwarded_for) const {
  if (!trusts(peer) || forwarded_for.empty()) return peer;
  std::string_view rest = forwarded_for;
  while (!rest.empty()) {
    const auto comma = rest.rfind(',');
    const std::string_view item = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    const std::string address = canonical_address(item);
    // Garbage in the chain: nothing left of it can be believed either.
    if (address.empty()) return peer;
    if (!trusts(address)) return address;
  }
  // Every hop listed was a trusted proxy.
  return peer;
}

}  // namespace live::relay

#include "tools/relay/relay_options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace live::relay {
namespace {

void parse_listen(const std::string& text, RelayOptions& options) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw OptionsError("--listen takes HOST:PORT, got " + text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port_text = text.substr(colon + 1);
  int port = -1;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (host.empty() || port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    throw OptionsError("--listen takes HOST:PORT, got " + text);
  }
  options.host = host;
  options.port = port;
}

void add_room(const std::string& text, RelayOptions& options) {
  // Split at the first colon: topics are plain names, a token may be anything.
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    throw OptionsError("--room takes TOPIC:TOKEN");
  }
  options.rooms[text.substr(0, colon)] = text.substr(colon + 1);
}

void add_rooms_file(const std::string& path, RelayOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OptionsError("cannot read rooms file " + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto rooms = nlohmann::json::parse(text, nullptr, false);
  if (rooms.is_discarded() || !rooms.is_object()) {
    throw OptionsError("rooms file " + path + " is not a JSON object of topic: token");
  }
  for (const auto& [topic, token] : rooms.items()) {
    if (topic.empty() || !token.is_string() || token.get<std::string>().empty()) {
      throw OptionsError("rooms file " + path + ": every topic needs a non-empty token text");
    }
    options.rooms[topic] = token.get<std::string>();
  }
}

double parse_seconds(const std::string& text) {
  double value = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0) {
    throw OptionsError("--offer-wait takes a number of seconds, got " + text);
  }
  return value;
}

std::size_t parse_connections(const std::string& text) {
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) {
    throw OptionsError("--max-connections takes a whole number above 0, got " + text);
  }
  return value;
}

// The STUN/TURN list handed to viewer pages: a JSON array of objects, each
// with "urls" (RTCIceServer records), kept in its compact form.
std::string parse_ice_list(const std::string& text) {
  nlohmann::json list;
  try {
    list = nlohmann::json::parse(text);
  } catch (const std::exception&) {
    throw OptionsError("--viewer-ice takes a JSON array, got " + text);
  }
  if (!list.is_array()) throw OptionsError("--viewer-ice takes a JSON array, got " + text);
  for (const auto& server : list) {
    if (!server.is_object() || !server.contains("urls")) {
      throw OptionsError("--viewer-ice: every entry needs \"urls\"");
    }
  }
  return list.dump();
}

}  // namespace

RelayOptions parse_options(const std::vector<std::string>& args, const std::string& default_page) {
  RelayOptions options;
  options.page_path = default_page;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    // Both "--name value" and "--name=value".
    if (const auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    if (name == "--verbose" && !has_value) {
      options.verbose = true;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) throw OptionsError(name + " needs a value");
      value = args[++i];
    }
    if (name == "--listen") parse_listen(value, options);
    else if (name == "--room") add_room(value, options);
    else if (name == "--rooms") add_rooms_file(value, options);
    else if (name == "--record") options.record_path = value;
    else if (name == "--page") options.page_path = value;
    else if (name == "--offer-wait") options.offer_wait_seconds = parse_seconds(value);
    else if (name == "--viewer-ice") options.viewer_ice = parse_ice_list(value);
    else if (name == "--max-connections") options.max_connections = parse_connections(value);
    else throw OptionsError("unknown option " + name);
  }
  if (!options.help && options.rooms.empty()) {
    throw OptionsError("no room: give --room TOPIC:TOKEN or --rooms FILE");
  }
  return options;
}

std::string usage_text() {
  return "usage: live-relay [--listen HOST:PORT] [--room TOPIC:TOKEN]... [--rooms FILE]\n"
         "                  [--record FILE] [--page FILE] [--offer-wait SECONDS]\n"
         "                  [--viewer-ice JSON] [--max-connections N] [--verbose]\n"
         "  --listen   where to listen (default 127.0.0.1:8765; port 0 picks a free port)\n"
         "  --room     a room and its token; may repeat\n"
         "  --rooms    a JSON object {\"topic\": \"token\", ...}\n"
         "  --record   append every /rd/start, /rd/stop, /rd/offer body to FILE\n"
         "  --page     the viewer page (default rd.html beside the executable)\n"
         "  --offer-wait SECONDS  how long /rd/offer waits for an answer (default 15)\n"
         "  --viewer-ice JSON     STUN/TURN servers handed to viewer pages (default [])\n"
         "  --max-connections N   connections held at once; more get 503 (default: what the\n"
         "                        descriptor limit allows, at most 65536)\n"
         "  --verbose  also log each held request as it parks\n";
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string url_host(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace live::relay

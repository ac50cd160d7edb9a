/*
 * Turns the command line and an optional configuration file into one checked RelayOptions. Lines
 * of the file are rewritten as "--name=value" words and placed ahead of the command line's own, so
 * a single loop in parse_options handles both. Option texts with a form to check go through small
 * parsers that throw OptionsError on bad input, and the loop puts the file and line in front when
 * the word came from a file. Rules that tie several options together are checked after the loop,
 * once all of them have been seen.
 */
#include "tools/relay/relay_options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/relay/relay_guard.h"
#include "tools/relay/relay_store.h"
#include "tools/relay/request_info.h"
#include "tools/relay/turn_credentials.h"

namespace live::relay {
namespace {

void parse_listen(const std::string& text, RelayOptions& options) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8765"
  // gives host "::1" and port 8765.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw OptionsError("--listen takes HOST:PORT, got " + text);
  std::string host = text.substr(0, colon);
  // The brackets belong to the written form only; url_host() puts them back for display. "[]"
  // leaves an empty host, which is refused below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port_text = text.substr(colon + 1);
  int port = -1;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that does not fit, so "80x" is caught by comparing
  // `end`. A minus sign is accepted for an int and 70000 fits into one, hence the range check as
  // well. Nothing is stored until all of it has passed.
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
  // Both sides must be non-empty. "den:a:b" is room "den" with token "a:b".
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    // The text is not repeated in the message, as it may hold a token.
    throw OptionsError("--room takes TOPIC:TOKEN");
  }
  // A topic given twice keeps the later token, whether it came from --room or from a rooms file.
  options.rooms[text.substr(0, colon)] = text.substr(colon + 1);
}

void add_rooms_file(const std::string& path, RelayOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OptionsError("cannot read rooms file " + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next check
  // refuses along with arrays and plain values.
  const auto rooms = nlohmann::json::parse(text, nullptr, false);
  if (rooms.is_discarded() || !rooms.is_object()) {
    throw OptionsError("rooms file " + path + " is not a JSON object of topic: token");
  }
  for (const auto& [topic, token] : rooms.items()) {
    // A bad entry ends the whole parse by exception, so the rooms already added from this file
    // never reach a caller.
    if (topic.empty() || !token.is_string() || token.get<std::string>().empty()) {
      throw OptionsError("rooms file " + path + ": every topic needs a non-empty token text");
    }
    options.rooms[topic] = token.get<std::string>();
  }
}

double parse_seconds(const std::string& text) {
  double value = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan" as doubles, hence the isfinite test. Zero is allowed
  // here, unlike in parse_positive_seconds().
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0) {
    throw OptionsError("--offer-wait takes a number of seconds, got " + text);
  }
  return value;
}

// `name` only serves the message, so that --alerts-kept can share the check.
std::size_t parse_connections(const std::string& text, const char* name = "--max-connections") {
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The type is unsigned, so from_chars refuses a minus sign by itself. Zero is refused because
  // relay_main.cpp reads a max_connections of 0 as "not given" and then uses the descriptor limit.
  if (error != std::errc() || end != text.data() + text.size() || value < 1) {
    throw OptionsError(std::string(name) + " takes a whole number above 0, got " + text);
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
  // An empty array passes: it means no servers. What "urls" holds is not looked at.
  for (const auto& server : list) {
    if (!server.is_object() || !server.contains("urls")) {
      throw OptionsError("--viewer-ice: every entry needs \"urls\"");
    }
  }
  // dump() without an indent drops the blanks between the parts: [ {"urls": "stun:h"} ] becomes
  // [{"urls":"stun:h"}].
  return list.dump();
}

// A TURN credential lives at least a minute (the page and the detector
// need it for the session's ICE checks) and at most a day: coturn takes it
// for as long as it says, and a leaked one should not outlive that.
long parse_turn_ttl(const std::string& text) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both limits are themselves allowed. "90m" is refused, not read as 90, because parsing stops
  // before the end of the text.
  if (error != std::errc() || end != text.data() + text.size() || value < 60 || value > 24 * 3600) {
    throw OptionsError("--turn-ttl takes whole seconds from 60 to 86400, got " + text);
  }
  return value;
}

void add_turn_url(const std::string& text, RelayOptions& options) {
  if (!is_turn_url(text)) throw OptionsError("--turn-url takes a turn: or turns: address, got " + text);
  options.turn_urls.push_back(text);
}

void add_trusted_proxies(const std::string& text, RelayOptions& options) {
  // Filled only to have the text checked now, while the option can still be named in the error.
  // The text itself is kept, and relay_main.cpp parses it again for the server.
  TrustedProxies check;
  try {
    check.add(text);
  } catch (const std::invalid_argument& e) {
    throw OptionsError(std::string("--trusted-proxy takes IP addresses separated by commas; ") + e.what() +
                       " is none");
  }
  options.trusted_proxies.push_back(text);
}

int parse_guess_limit(const std::string& text) {
  int value = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Zero passes on purpose: GuessGuard takes a limit of 0 as turned off.
  if (error != std::errc() || end != text.data() + text.size() || value < 0) {
    throw OptionsError("--guess-limit takes a whole number (0: no limit), got " + text);
  }
  return value;
}

double parse_positive_seconds(const std::string& name, const std::string& text) {
  double value = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Zero is refused here: a lockout of no length would be over at the moment it starts.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
    throw OptionsError(name + " takes a number of seconds above 0, got " + text);
  }
  return value;
}

std::string parse_metrics_allow(const std::string& text) {
  try {
    AddressList::parse(text);
  } catch (const std::invalid_argument& e) {
    throw OptionsError(std::string("--metrics-allow takes CIDR blocks separated by commas; ") + e.what() + " is none");
  }
  return text;
}

// Options that take no value; in a configuration file they are
// `name = true` or `name = false`.
constexpr const char* FLAG_OPTIONS[] = {"verbose"};

bool is_flag_option(std::string_view name) {
  for (const char* flag : FLAG_OPTIONS) {
    if (name == flag) return true;
  }
  return false;
}

std::string read_config_file(const std::string& path) {
  // Binary mode leaves line endings as they are; trim_spaces() later removes the '\r' of a CRLF
  // file.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OptionsError("cannot read configuration file " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The result points into the caller's text, which must outlive it.
std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// "--name=value" or "--name" -> "name".
std::string option_name(const std::string& word) {
  if (!word.starts_with("--")) return word;
  // For "--room=a:b" the '=' is at 6, so 4 characters from position 2 give "room". Both spellings
  // of an option thus yield the same name, which parse_options needs to match file and command
  // line.
  return word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
}

struct ConfigWord {
  std::string word;    // "--name=value" or "--name"
  std::string origin;  // "FILE line N"
};

// Checks only the form of each line. Whether a name exists and its value is good is found out in
// parse_options, with the origin kept for the message.
std::vector<ConfigWord> config_words(const std::string& text, const std::string& path) {
  std::vector<ConfigWord> words;
  std::size_t number = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Blank lines and comments count too, so the number matches what an editor shows.
    ++number;
    const auto eol = rest.find('\n');
    const std::string_view line = trim_spaces(rest.substr(0, eol));
    // A last line without a newline needs its own case: npos + 1 wraps to 0, nothing would be
    // removed and the loop would never end.
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    // '#' starts a comment only at the beginning of a line; further on it is part of the value.
    if (line.empty() || line.front() == '#') continue;
    const std::string origin = path + " line " + std::to_string(number);
    const std::string where = origin + ": ";
    // Split at the first '=', so a value may contain more of them.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) throw OptionsError(where + "expected name = value");
    const std::string name(trim_spaces(line.substr(0, equals)));
    const std::string value(trim_spaces(line.substr(equals + 1)));
    if (name.empty() || name.starts_with("-")) {
      throw OptionsError(where + "expected name = value, with the option's name without its dashes");
    }
    // parse_options takes --config out of the command line before the file is read, and does not
    // look for it among the file's words.
    if (name == "config") throw OptionsError(where + "a configuration file cannot name another");
    if (is_flag_option(name)) {
      // "true" becomes the bare flag and "false" adds no word at all, which leaves the option at
      // its default.
      if (value == "true") words.push_back({"--" + name, origin});
      else if (value != "false") throw OptionsError(where + name + " takes true or false, got " + value);
      continue;
    }
    // Joined into a single word, so a value that is empty, contains blanks or starts with dashes
    // cannot be mistaken for another option.
    words.push_back({"--" + name + "=" + value, origin});
  }
  return words;
}

}  // namespace

std::vector<std::string> config_file_args(const std::string& text, const std::string& path) {
  std::vector<std::string> words;
  for (auto& entry : config_words(text, path)) words.push_back(std::move(entry.word));
  return words;
}

RelayOptions parse_options(const std::vector<std::string>& args, const std::string& default_page) {
  RelayOptions options;
  options.page_path = default_page;

  // --config FILE: its options come first, each remembered with its line,
  // and those the command line also gives are dropped, so the command line
  // wins (for repeatable options too: its list replaces the file's).
  std::vector<std::string> command_line;
  std::string config_path;
  // --config may stand anywhere on the command line, and the last one given counts. It is removed
  // here because the main loop does not know it.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config") {
      if (i + 1 >= args.size()) throw OptionsError("--config needs a value");
      config_path = args[++i];
    } else if (args[i].starts_with("--config=")) {
      // 9 is the length of "--config=".
      config_path = args[i].substr(9);
    } else {
      command_line.push_back(args[i]);
    }
  }
  std::vector<std::string> words;
  std::vector<std::string> origins;  // per word: "FILE line N" or empty for the command line
  if (!config_path.empty()) {
    std::set<std::string> given;
    for (const auto& word : command_line) {
      if (word.starts_with("--")) given.insert(option_name(word));
    }
    for (auto& entry : config_words(read_config_file(config_path), config_path)) {
      // With one --room on the command line, every `room` line of the file is skipped. A `rooms`
      // line stays, since it is a different name.
      if (given.count(option_name(entry.word))) continue;
      words.push_back(std::move(entry.word));
      origins.push_back(std::move(entry.origin));
    }
  }
  words.insert(words.end(), command_line.begin(), command_line.end());
  // Pads with empty origins for the command line's words, keeping both vectors in step. This works
  // only because the file's words come first.
  origins.resize(words.size());

  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& origin = origins[i];
    try {
      std::string name = words[i];
      std::string value;
      bool has_value = false;
      // Both "--name value" and "--name=value".
      if (const auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
        // Only the first '=' splits, so a token or JSON text containing '=' stays whole.
        value = name.substr(equals + 1);
        name = name.substr(0, equals);
        has_value = true;
      }
      if (name == "--help" || name == "-h") {
        // Parsing goes on after this, so a bad option beside --help is still an error.
        options.help = true;
        continue;
      }
      // "--verbose=x" does not match here and ends as an unknown option below.
      if (name == "--verbose" && !has_value) {
        options.verbose = true;
        continue;
      }
      if (!has_value) {
        if (i + 1 >= words.size()) throw OptionsError(name + " needs a value");
        // The next word is taken whatever it looks like, even with leading dashes. A word from the
        // file never gets here: it either carries its '=' or is the bare --verbose, so it cannot
        // swallow a word of the command line.
        value = words[++i];
      }
      // For options with one value the last word wins, while --room, --rooms, --trusted-proxy and
      // --turn-url add to what is already there.
      if (name == "--listen") parse_listen(value, options);
      else if (name == "--room") add_room(value, options);
      else if (name == "--rooms") add_rooms_file(value, options);
      else if (name == "--record") options.record_path = value;
      else if (name == "--page") options.page_path = value;
      else if (name == "--offer-wait") options.offer_wait_seconds = parse_seconds(value);
      else if (name == "--viewer-ice") options.viewer_ice = parse_ice_list(value);
      else if (name == "--max-connections") options.max_connections = parse_connections(value);
      else if (name == "--tls-cert") options.tls_cert_path = value;
      else if (name == "--tls-key") options.tls_key_path = value;
      else if (name == "--trusted-proxy") add_trusted_proxies(value, options);
      else if (name == "--turn-secret") options.turn_secret_path = value;
      else if (name == "--turn-url") add_turn_url(value, options);
      else if (name == "--turn-ttl") options.turn_ttl_seconds = parse_turn_ttl(value);
      else if (name == "--store") options.store_path = value;
      else if (name == "--guess-limit") options.guess_limit = parse_guess_limit(value);
      else if (name == "--alerts-kept") options.alerts_kept = parse_connections(value, "--alerts-kept");
      else if (name == "--guess-lockout") options.guess_lockout_seconds = parse_positive_seconds(name, value);
      else if (name == "--metrics-allow") options.metrics_allow = parse_metrics_allow(value);
      else if (!origin.empty()) throw OptionsError("unknown key " + name.substr(2));
      else throw OptionsError("unknown option " + name);
    } catch (const OptionsError& e) {
      if (origin.empty()) throw;
      throw OptionsError(origin + ": " + e.what());
    }
  }
  // The two sides differ exactly when one of the pair was given without the other. This has to
  // wait for the end of the loop, as they may come in either order and from either source.
  if (options.tls_cert_path.empty() != options.tls_key_path.empty()) {
    throw OptionsError("--tls-cert and --tls-key go together");
  }
  if (options.turn_secret_path.empty() != options.turn_urls.empty()) {
    throw OptionsError("--turn-secret and --turn-url go together: the credentials are for those servers");
  }
  // An empty --store value gets the default path too.
  if (options.store_path.empty()) options.store_path = default_store_path();
  // Rooms may also come from the store: whether there is one at all is
  // known once it is open (relay_main.cpp). A store in memory has none.
  if (!options.help && options.rooms.empty() && options.store_path == ":memory:") {
    throw OptionsError("no room: give --room TOPIC:TOKEN or --rooms FILE");
  }
  return options;
}

std::string usage_text() {
  // The defaults and limits named here are plain text, not taken from the options, so a change to
  // one of them must be made here as well.
  return "usage: live-relay [--listen HOST:PORT] [--room TOPIC:TOKEN]... [--rooms FILE]\n"
         "                  [--record FILE] [--page FILE] [--offer-wait SECONDS]\n"
         "                  [--viewer-ice JSON] [--max-connections N] [--verbose]\n"
         "                  [--config FILE] [--tls-cert FILE --tls-key FILE] [--trusted-proxy ADDR[,ADDR]]\n"
         "                  [--turn-secret FILE --turn-url URL... [--turn-ttl SECONDS]]\n"
         "                  [--store PATH] [--alerts-kept N] [--guess-limit N] [--guess-lockout SECONDS]\n"
         "                  [--metrics-allow CIDR[,CIDR]]\n"
         "       live-relay rooms add|list|rotate|remove [--store PATH] [ROOM]\n"
         "  --listen   where to listen (default 127.0.0.1:8765; port 0 picks a free port)\n"
         "  --room     a room and its token; may repeat. Tokens given here show in the\n"
         "             process list: deployments make rooms with `live-relay rooms add`\n"
         "  --rooms    a JSON object {\"topic\": \"token\", ...}\n"
         "  --record   append every /rd/start, /rd/stop, /rd/offer body to FILE\n"
         "  --page     the viewer page (default rd.html beside the executable)\n"
         "  --offer-wait SECONDS  how long /rd/offer waits for an answer (default 15)\n"
         "  --viewer-ice JSON     STUN/TURN servers handed to viewer pages (default [])\n"
         "  --max-connections N   connections held at once; more get 503 (default: what the\n"
         "                        descriptor limit allows, at most 65536)\n"
         "  --verbose  also log each held request as it parks\n"
         "  --config FILE         take options from FILE: `name = value` lines, names without\n"
         "                        their dashes, # comments; the command line wins\n"
         "  --tls-cert FILE --tls-key FILE  serve HTTPS (PEM; read again on SIGHUP)\n"
         "  --trusted-proxy ADDR[,ADDR]     believe X-Forwarded-For from these peers only\n"
         "  --turn-secret FILE    coturn's static-auth-secret (file not readable by others)\n"
         "  --turn-url URL        a TURN server for each session's credentials; may repeat\n"
         "  --turn-ttl SECONDS    how long a credential lasts (default 14400)\n"
         "  --store PATH          rooms, alert logs and sessions (SQLite; default\n"
         "                        $STATE_DIRECTORY/relay.db, else ~/.local/state/live-relay/relay.db;\n"
         "                        :memory: keeps nothing past the process)\n"
         "  --guess-limit N       wrong tokens a minute from one address before it is\n"
         "                        refused for a while (default 10; 0: no limit)\n"
         "  --guess-lockout SECONDS  how long that lasts (default 300)\n"
         "  --alerts-kept N       alerts kept per room, the newest (default 1000; older\n"
         "                        than 7 days go too)\n"
         "  --metrics-allow CIDR[,CIDR]  who gets /metrics (default loopback only)\n"
         "rooms subcommand (works while the relay runs; it sees changes at once):\n"
         "  rooms add ROOM      make a room; its token is printed once, only the hash is kept\n"
         "  rooms list          the rooms, without tokens\n"
         "  rooms rotate ROOM   a new token; the old one is refused from then on\n"
         "  rooms remove ROOM   end the room, its sessions and its alert log\n";
}

bool is_loopback_host(const std::string& host) {
  // The only name that counts. Other names are not looked up and give false, even if they lead to
  // this machine.
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string url_host(const std::string& host) {
  // Without brackets the colons of an IPv6 host would run into the one before the port: "::1"
  // becomes "[::1]", while names and IPv4 addresses stay as they are.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace live::relay

#pragma once
// The relay's command line: where it listens, its rooms, the record file, the
// viewer page, the offer wait, the connection limit and how much it logs.
// Thread: free functions.
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace live::relay {

struct RelayOptions {
  std::string host = "127.0.0.1";
  int port = 8765;
  std::map<std::string, std::string> rooms;  // topic -> token
  std::string record_path;                   // empty: no record
  std::string page_path;
  double offer_wait_seconds = 15.0;
  std::string viewer_ice = "[]";             // JSON array of RTCIceServer for the page
  std::size_t max_connections = 0;           // 0: what the descriptor limit allows
  bool verbose = false;                      // debug records too (held requests as they park)
  // HTTPS served by the relay itself: both or neither.
  std::string tls_cert_path;
  std::string tls_key_path;
  // Peers whose X-Forwarded-For is believed: "ADDR[,ADDR]", each --trusted-proxy.
  std::vector<std::string> trusted_proxies;
  // TURN credentials per session (turn_credentials.h): the secret's file,
  // the servers, and how long a credential lasts.
  std::string turn_secret_path;
  std::vector<std::string> turn_urls;
  long turn_ttl_seconds = 4 * 3600;
  // The store (relay_store.h): empty means default_store_path().
  std::string store_path;
  // The guessing limit: wrong tokens a minute from one address before it is
  // locked out (0: no limit), and for how long.
  int guess_limit = 10;
  // Alerts kept per room (the newest).
  std::size_t alerts_kept = 1000;
  double guess_lockout_seconds = 300;
  // Who gets /metrics, CIDR blocks "A/N,B/M"; empty: loopback only.
  std::string metrics_allow;
  bool help = false;
};

// A command line the relay cannot run with; the text says why.
struct OptionsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// args without the program name; `default_page` is rd.html beside the
// executable. `--config FILE` takes options from FILE too (see
// config_file_args); those the command line gives win. Throws OptionsError.
RelayOptions parse_options(const std::vector<std::string>& args, const std::string& default_page);

// The options a configuration file gives, as command-line words
// ("--name=value"): one `name = value` a line (the flag's name without its
// dashes), blank lines and lines starting with '#' skipped, a value running
// to the end of its line with the spaces around it dropped; `verbose =
// true|false`. A name that is no option, and a line that is no `name =
// value`, are refused naming the file and line. Throws OptionsError.
std::vector<std::string> config_file_args(const std::string& text, const std::string& path);

std::string usage_text();

// 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(const std::string& host);

// The host as it goes into a URL: IPv6 addresses in brackets.
std::string url_host(const std::string& host);

}  // namespace live::relay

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
  bool help = false;
};

// A command line the relay cannot run with; the text says why.
struct OptionsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// args without the program name; `default_page` is rd.html beside the
// executable. Throws OptionsError.
RelayOptions parse_options(const std::vector<std::string>& args, const std::string& default_page);

std::string usage_text();

// 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(const std::string& host);

// The host as it goes into a URL: IPv6 addresses in brackets.
std::string url_host(const std::string& host);

}  // namespace live::relay

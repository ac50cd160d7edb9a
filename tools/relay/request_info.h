#pragma once
// What the transport knows of a request besides its method, path and body:
// its query string and the address of the client that sent it. Behind a
// reverse proxy the socket's peer is the proxy; the client's own address is
// then taken from X-Forwarded-For, but only when the peer is one of the
// relay's --trusted-proxy addresses. A direct client's X-Forwarded-For is
// ignored, so nobody can pick the address the relay's logs and per-address
// limits see.
// Thread: thread-free (values and free functions).
#include <string>
#include <string_view>
#include <vector>

namespace live::relay {

struct RequestInfo {
  std::string query;   // after '?', without the fragment; raw (percent-encoded)
  std::string peer;    // the socket's peer address, as text; empty when unknown
  std::string client;  // the client's address as the relay takes it (see client_address)
};

// The address a route should log and count a request under: the client
// behind a trusted proxy, or else the socket's peer. Empty when unknown (the
// in-memory transport of the fuzz target).
inline const std::string& client_address(const RequestInfo& request) { return request.client; }

// The first value of `name` in the query, percent-decoded ('+' is a
// space); empty when absent.
std::string query_value(const RequestInfo& request, std::string_view name);

// Addresses as --trusted-proxy gives them, compared as addresses (an IPv4
// address and its IPv4-mapped IPv6 form are the same one).
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // "ADDR[,ADDR]..."; throws std::invalid_argument naming the one that is
  // not an IP address.
  void add(std::string_view list);
  bool empty() const { return addresses_.empty(); }
  bool trusts(std::string_view address) const;
  // The client's address for a request from `peer` carrying
  // `forwarded_for` (the X-Forwarded-For values, comma-joined, in order):
  // walking from the right, past every trusted proxy, the first address
  // that is not one. The peer itself when it is not trusted, or when the
  // header says nothing usable.
  std::string client_of(const std::string& peer, std::string_view forwarded_for) const;

 private:
  std::vector<std::string> addresses_;  // canonical text
};

// The canonical text of an IP address (v4-mapped v6 as plain v4), or empty
// when `text` is none.
std::string canonical_address(std::string_view text);

}  // namespace live::relay

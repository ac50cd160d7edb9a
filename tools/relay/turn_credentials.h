#pragma once
// TURN credentials for each granted session, in the form coturn checks with
// `use-auth-secret` (its REST scheme): the username is
// "<expiry unix time>:<sid>" and the credential base64(HMAC-SHA1(secret,
// username)), so the TURN server needs only the shared secret, never a list
// of users, and a credential stops working at its expiry by itself.
//
// The viewer page gets its session's credentials only from a request that
// carries the session's view token: the minter remembers each granted
// session's view token until the session stops or its longest life passes.
// Thread: TurnMinter is safe from any thread (one mutex guards what it
// remembers); the free functions are thread-free.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace live::relay {

struct TurnCredential {
  std::string username;    // "<expiry>:<sid>"
  std::string credential;  // base64(HMAC-SHA1(secret, username))
};

// The coturn REST credential for `sid` valid until `expiry_unix` (seconds
// since the epoch).
TurnCredential mint_turn_credential(std::string_view secret, std::string_view sid, std::int64_t expiry_unix);

// The secret could not be taken from its file; the text says why and never
// holds any of the secret.
struct TurnSecretError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The shared secret from `path`: its first line, without its line end. A
// file that others may read (any "other" permission bit), that is not a
// regular file, or that holds no secret is refused: a secret every local
// user can read lets any of them relay through the TURN server.
std::string read_turn_secret(const std::string& path);

// A TURN server address as RTCIceServer.urls takes it: turn: or turns:.
bool is_turn_url(std::string_view url);

class TurnMinter {
 public:
  using SystemClock = std::chrono::system_clock;
  // `remember_for`: how long a granted session's view token is kept (the
  // relay's longest session life); `ttl`: how long each credential is valid
  // from when it is made.
  TurnMinter(std::string secret, std::vector<std::string> urls, std::chrono::seconds ttl,
             std::chrono::steady_clock::duration remember_for);
  ~TurnMinter();
  TurnMinter(const TurnMinter&) = delete;
  TurnMinter& operator=(const TurnMinter&) = delete;

  // [{"urls": [...], "username": "...", "credential": "..."}] for `sid`,
  // valid for the ttl from now.
  nlohmann::ordered_json ice_servers(const std::string& sid) const;

  // A session was granted / has stopped.
  void remember_viewer(const std::string& sid, const std::string& view_token);
  void forget(const std::string& sid);
  // ice_servers(sid) when `view_token` is the granted session's (constant
  // time compare), nothing otherwise.
  std::optional<nlohmann::ordered_json> viewer_ice_servers(const std::string& sid, const std::string& view_token);

  // For tests and the start-up line: how many sessions are remembered.
  std::size_t remembered() const;

 private:
  struct Viewer {
    std::string view_token;
    std::chrono::steady_clock::time_point until;
  };
  void forget_old_locked(std::chrono::steady_clock::time_point now);

  std::string secret_;
  const std::vector<std::string> urls_;
  const std::chrono::seconds ttl_;
  const std::chrono::steady_clock::duration remember_for_;
  mutable std::mutex mutex_;
  std::map<std::string, Viewer> viewers_;  // by sid
};

}  // namespace live::relay

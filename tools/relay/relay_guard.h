#pragma once
// Who may try and who may look: the limit on guessing tokens (per client
// address) and the address list /metrics is served to.
// Thread: GuessGuard is safe from any thread (one mutex); AddressList is
// immutable once made.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace live::relay {

struct GuessPolicy {
  // Wrong tokens (room or view) from one address within `window` before it
  // is locked out; 0 turns the limit off.
  int failures = 10;
  std::chrono::steady_clock::duration window = std::chrono::minutes(1);
  std::chrono::steady_clock::duration lockout = std::chrono::minutes(5);
  // From this many failures in the window on, each refusal is held this long
  // before it goes out, so a guesser gets its answers slowly before none.
  int slow_from = 5;
  std::chrono::steady_clock::duration slow_delay = std::chrono::milliseconds(500);
};

// Counts wrong tokens per client address. IPv6 addresses count by their /64,
// which is what one client holds; the table is bounded (old entries go
// first), so many addresses cost at most a few megabytes.
class GuessGuard {
 public:
  using Clock = std::chrono::steady_clock;
  explicit GuessGuard(GuessPolicy policy) : policy_(policy) {}

  // How long `peer` stays locked out, or nothing when it may try.
  std::optional<Clock::duration> locked(const std::string& peer);

  struct Failure {
    Clock::duration delay{};  // hold the refusal this long
    bool locked_now = false;  // this failure started a lockout (log it once)
  };
  Failure failed(const std::string& peer);

  const GuessPolicy& policy() const { return policy_; }

 private:
  struct Entry {
    std::vector<Clock::time_point> failures;  // within the window, oldest first
    Clock::time_point locked_until{};
    Clock::time_point touched{};
  };
  void sweep_locked(Clock::time_point now);

  const GuessPolicy policy_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The key an address counts under: the address itself (an IPv4-mapped IPv6
// one as IPv4), an IPv6 one by its /64.
std::string guess_key(const std::string& peer);

// CIDR blocks ("127.0.0.1/32", "10.0.0.0/8", "::1/128", "fd00::/8"; a bare
// address is one host).
class AddressList {
 public:
  // Loopback: 127.0.0.0/8 and ::1.
  static AddressList loopback();
  // "CIDR,CIDR,..."; throws std::invalid_argument naming the bad entry.
  static AddressList parse(const std::string& text);
  bool contains(const std::string& address) const;

 private:
  struct Block {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    int prefix = 128;
  };
  std::vector<Block> blocks_;
};

}  // namespace live::relay

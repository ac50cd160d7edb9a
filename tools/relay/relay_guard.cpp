/*
 * Limits how often one client address may guess tokens, and tells whether an address lies in a
 * list of CIDR blocks. Both parts first bring an address into one 16-byte form, so IPv4 and IPv6
 * share the same code. GuessGuard keeps a table under one mutex: failed() writes it and locked()
 * only reads it. An AddressList is filled by parse() and afterwards only read by contains().
 */
#include "tools/relay/relay_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace live::relay {
namespace {

// Addresses tracked at once; past it the longest untouched go.
constexpr std::size_t MOST_ENTRIES = 65536;

// The address as 16 bytes (IPv4 as ::ffff:a.b.c.d); false when it is none.
bool address_bytes(const std::string& text, std::array<std::uint8_t, 16>& out) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out.fill(0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return true;
  }
  return false;
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr std::uint8_t PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), PREFIX, 12) == 0;
}

}  // namespace

std::string guess_key(const std::string& peer) {
  std::array<std::uint8_t, 16> bytes{};
  // Text that is no address counts under itself, so its failures are still limited.
  if (!address_bytes(peer, bytes)) return peer;
  char text[INET6_ADDRSTRLEN] = {};
  if (is_v4_mapped(bytes)) {
    inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    return text;
  }
  // Clearing the last 8 bytes turns 2001:db8:1:2:3:4:5:6 into the key "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return std::string(text) + "/64";
}

std::optional<GuessGuard::Clock::duration> GuessGuard::locked(const std::string& peer) {
  if (policy_.failures <= 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  // find, not operator[]: asking about an address must not add it to the table.
  auto it = entries_.find(guess_key(peer));
  if (it == entries_.end()) return std::nullopt;
  const auto now = Clock::now();
  if (it->second.locked_until <= now) return std::nullopt;
  return it->second.locked_until - now;
}

GuessGuard::Failure GuessGuard::failed(const std::string& peer) {
  if (policy_.failures <= 0) return {};
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  // Sweeping comes before the entry is looked up, since a sweep could erase the entry the
  // reference below points to.
  if (entries_.size() >= MOST_ENTRIES) sweep_locked(now);
  Entry& entry = entries_[guess_key(peer)];
  entry.touched = now;
  std::erase_if(entry.failures, [&](Clock::time_point at) { return now - at >= policy_.window; });
  entry.failures.push_back(now);
  const int count = static_cast<int>(entry.failures.size());
  Failure failure;
  // With the default policy failures 1 to 4 pass undelayed, 5 to 9 are delayed and the 10th locks.
  // A failure during a lockout neither extends it nor reports locked_now again.
  if (count >= policy_.failures && entry.locked_until <= now) {
    entry.locked_until = now + policy_.lockout;
    // A new count after the lockout: the next burst is judged afresh.
    entry.failures.clear();
    failure.locked_now = true;
  } else if (policy_.slow_from > 0 && count >= policy_.slow_from) {
    failure.delay = policy_.slow_delay;
  }
  return failure;
}

// The caller must hold mutex_; taking it again here would deadlock.
void GuessGuard::sweep_locked(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& e = item.second;
    return e.locked_until <= now && (e.failures.empty() || now - e.failures.back() >= policy_.window);
  });
  // Still full: the longest untouched half goes (a spray of addresses must
  // not grow the table without bound).
  if (entries_.size() >= MOST_ENTRIES) {
    std::vector<std::pair<Clock::time_point, std::string>> by_age;
    by_age.reserve(entries_.size());
    for (const auto& [key, e] : entries_) by_age.emplace_back(e.touched, key);
    // Only a split around the middle is needed, not a full sort: of 65536 entries the 32768
    // longest untouched are erased.
    std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(by_age.size() / 2), by_age.end());
    for (std::size_t i = 0; i < by_age.size() / 2; ++i) entries_.erase(by_age[i].second);
  }
}

AddressList AddressList::loopback() { return parse("127.0.0.0/8,::1/128"); }

AddressList AddressList::parse(const std::string& text) {
  AddressList list;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Moved on before the empty check, so that `continue` cannot loop on the same item.
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item.empty()) continue;
    const auto slash = item.find('/');
    const std::string address = item.substr(0, slash);
    Block block;
    if (!address_bytes(address, block.bytes)) throw std::invalid_argument(item);
    const bool v4 = address.find(':') == std::string::npos;
    int prefix = v4 ? 32 : 128;
    if (slash != std::string::npos) {
      const std::string bits = item.substr(slash + 1);
      auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      if (bits.empty() || error != std::errc() || end != bits.data() + bits.size() || prefix < 0 ||
          prefix > (v4 ? 32 : 128)) {
        throw std::invalid_argument(item);
      }
    }
    block.prefix = v4 ? prefix + 96 : prefix;
    list.blocks_.push_back(block);
  }
  if (list.blocks_.empty()) throw std::invalid_argument(text);
  return list;
}

bool AddressList::contains(const std::string& address) const {
  std::array<std::uint8_t, 16> bytes{};
  if (!address_bytes(address, bytes)) return false;
  for (const Block& block : blocks_) {
    const int whole = block.prefix / 8, rest = block.prefix % 8;
    if (std::memcmp(bytes.data(), block.bytes.data(), static_cast<std::size_t>(whole)) != 0) continue;
    // A prefix of 128 leaves no rest; without this test bytes[16] would be read past the end.
    if (rest) {
      const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
      if ((bytes[whole] & mask) != (block.bytes[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

}  // namespace live::relay

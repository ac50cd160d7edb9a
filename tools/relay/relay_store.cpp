/*
 * Keeps relay state in ordinary containers that last as long as the store object, and supplies the
 * token, clock and path helpers declared beside the store interface. Rooms, feeds and sessions sit
 * in separate maps linked by topic, so removing a room has to visit all three. Room writes raise a
 * revision counter, which rooms_changed() compares with the value it last saw. Alerts enter
 * through append_alert(), which enforces their numbering; both it and feed() prune the log.
 */
#include "tools/relay/relay_store.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>

#include "tools/relay/relay_secrets.h"

namespace live::relay {

std::string token_hash(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return lowercase_hex(digest);
}

std::string new_room_token() {
  std::array<unsigned char, 32> bytes{};
  // A failed draw throws, so the zeroed buffer never becomes a token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char b : bytes) {
    bits = (bits << 8) | b;
    held += 8;
    // A byte adds 8 bits and a character takes 6, so held goes 8 to 2, 10 to 4, 12 to 0, then
    // repeats. Bits already written linger above the held ones, and the mask drops them.
    while (held >= 6) {
      held -= 6;
      text.push_back(ALPHABET[(bits >> held) & 0x3f]);
    }
  }
  // 32 bytes are 256 bits: 42 characters use 252, and the last 4 bits are shifted left by 2 to
  // fill the 43rd.
  if (held > 0) text.push_back(ALPHABET[(bits << (6 - held)) & 0x3f]);
  return text;
}

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string default_store_path() {
  if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
    // systemd may give several, colon-separated: the first is ours.
    std::string dir(state);
    dir = dir.substr(0, dir.find(':'));
    return dir + "/relay.db";
  }
  // A relative value is passed over and HOME is used instead.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    return std::string(xdg) + "/live-relay/relay.db";
  }
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/state/live-relay/relay.db";
}

namespace {

// Thread: see RelayStore.
class MemoryStore final : public RelayStore {
 public:
  std::string epoch() override { return epoch_; }

  // Asking clears the answer: a second call with no room write in between returns false. Writes
  // made through this same object count as changes too.
  bool rooms_changed() override {
    const bool changed = revision_ != seen_revision_;
    seen_revision_ = revision_;
    return changed;
  }
  std::vector<StoredRoom> rooms() override {
    std::vector<StoredRoom> out;
    for (const auto& [topic, room] : rooms_) out.push_back(room);
    return out;
  }
  bool add_room(const StoredRoom& room) override {
    if (!rooms_.emplace(room.topic, room).second) return false;
    ++revision_;
    return true;
  }
  bool set_room_token(const std::string& topic, const std::string& hash, std::int64_t now_ms) override {
    auto it = rooms_.find(topic);
    if (it == rooms_.end()) return false;
    it->second.token_hash = hash;
    it->second.token_changed_ms = now_ms;
    ++revision_;
    return true;
  }
  bool remove_room(const std::string& topic) override {
    if (rooms_.erase(topic) == 0) return false;
    // Only the alerts go. The entry keeps last_seq, so a room added again after alert 7 continues
    // with 8.
    if (auto feed = feeds_.find(topic); feed != feeds_.end()) feed->second.alerts.clear();
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second.topic == topic; });
    ++revision_;
    return true;
  }

  StoredFeed feed(const std::string& topic, const AlertBounds& bounds) override {
    Feed& f = feeds_[topic];
    prune(f, bounds);
    return StoredFeed{f.last_seq, {f.alerts.begin(), f.alerts.end()}};
  }
  void append_alert(const std::string& topic, const StoredAlert& alert, const AlertBounds& bounds) override {
    Feed& f = feeds_[topic];
    // A new feed starts at 0, so its first alert must be 1. A repeated or skipped number throws
    // before the log is touched.
    if (alert.seq != f.last_seq + 1) throw StoreError("alert out of sequence");
    f.last_seq = alert.seq;
    f.alerts.push_back(alert);
    prune(f, bounds);
  }

  std::vector<StoredSession> sessions() override {
    std::vector<StoredSession> out;
    for (const auto& [sid, session] : sessions_) out.push_back(session);
    return out;
  }
  std::vector<StoredEnded> ended_sessions() override { return {ended_.begin(), ended_.end()}; }
  void save_session(const StoredSession& session) override { sessions_[session.sid] = session; }
  void mark_offered(const std::string& sid) override {
    if (auto it = sessions_.find(sid); it != sessions_.end()) it->second.offered = true;
  }
  void end_session(const StoredEnded& ended, std::size_t ended_kept, std::int64_t forget_before_ms) override {
    sessions_.erase(ended.sid);
    // Dropping an earlier record of the same sid keeps one per session and moves it to the newest
    // end. With ended_kept at 0, the record just added is popped again.
    std::erase_if(ended_, [&](const StoredEnded& e) { return e.sid == ended.sid || e.at_ms < forget_before_ms; });
    ended_.push_back(ended);
    while (ended_.size() > ended_kept) ended_.pop_front();
  }

  void check() override {}

 private:
  struct Feed {
    std::int64_t last_seq = 0;
    std::deque<StoredAlert> alerts;
  };
  // Only the front is tested for age, which relies on alerts being appended in at_ms order.
  static void prune(Feed& f, const AlertBounds& bounds) {
    const std::int64_t oldest = unix_ms_now() - bounds.max_age_ms;
    while (!f.alerts.empty() && (f.alerts.size() > bounds.kept || f.alerts.front().at_ms < oldest)) {
      f.alerts.pop_front();
    }
  }

  // Made anew for each store, because its sequence numbers start over as well.
  const std::string epoch_ = random_hex_id();
  std::uint64_t revision_ = 0;
  std::uint64_t seen_revision_ = 0;
  std::map<std::string, StoredRoom> rooms_;
  std::map<std::string, Feed> feeds_;
  std::map<std::string, StoredSession> sessions_;
  std::deque<StoredEnded> ended_;
};

}  // namespace

std::unique_ptr<RelayStore> make_memory_store() { return std::make_unique<MemoryStore>(); }

}  // namespace live::relay

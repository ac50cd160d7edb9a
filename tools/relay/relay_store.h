#pragma once
// What the relay keeps across restarts: the rooms (their tokens as SHA-256
// hashes, never the tokens), each room's alert log with its sequence numbers,
// the feed's epoch, the granted remote sessions and the record of ended ones.
// Held requests and detectors' online marks are not here: they live and die
// with the process (relay_state.h).
//
// Two implementations: SQLite (relay_store_sqlite.cpp, what live-relay runs
// on, also as ":memory:") and a plain in-memory one (relay_store.cpp) for the
// in-process routes the fuzz target drives, which links no SQLite.
// Thread: a store is not safe for concurrent use; RelayState calls it under
// its own lock, the `rooms` command from its one thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace live::relay {

// The store cannot do what was asked (disk full, file gone, locked too long).
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct StoredRoom {
  std::string topic;
  std::string token_hash;  // token_hash() of the token
  std::int64_t created_ms = 0;
  std::int64_t token_changed_ms = 0;
};

struct StoredAlert {
  std::int64_t seq = 0;
  std::int64_t at_ms = 0;  // when it was published, Unix ms
  std::string alert;       // the alert object as JSON text
};

// A room's alert log: the kept alerts, oldest first, and the newest seq ever
// given out there (kept when the alerts are pruned or the room is removed,
// so numbers never go back within an epoch).
struct StoredFeed {
  std::int64_t last_seq = 0;
  std::vector<StoredAlert> alerts;
};

// How much of each alert log is kept: at most `kept` alerts, none older than
// `max_age_ms`.
struct AlertBounds {
  std::size_t kept = 1000;
  std::int64_t max_age_ms = 7LL * 24 * 3600 * 1000;
};

struct StoredSession {
  std::string sid;
  std::string topic;
  std::string machine;
  std::string view_hash;  // token_hash() of the view token
  std::int64_t created_ms = 0;
  bool offered = false;
};

struct StoredEnded {
  std::string sid;
  std::string view_hash;
  std::int64_t at_ms = 0;
  std::string why;
};

class RelayStore {
 public:
  virtual ~RelayStore() = default;

  // Random hex made when the store was first made: the same across restarts
  // on the same store, so an anchor's `after` keeps its meaning.
  virtual std::string epoch() = 0;

  // Whether the rooms may have changed since the last call (another process,
  // `live-relay rooms ...`, wrote them). Cheap enough to ask on every request.
  virtual bool rooms_changed() = 0;
  virtual std::vector<StoredRoom> rooms() = 0;
  // false: the topic is a room already.
  virtual bool add_room(const StoredRoom& room) = 0;
  // false: no such room.
  virtual bool set_room_token(const std::string& topic, const std::string& token_hash, std::int64_t now_ms) = 0;
  // Drops the room, its alerts and its sessions; false: no such room.
  virtual bool remove_room(const std::string& topic) = 0;

  // The room's log, pruned to `bounds` first.
  virtual StoredFeed feed(const std::string& topic, const AlertBounds& bounds) = 0;
  // Commits the alert (seq must be the feed's last seq plus one) durably
  // before it returns, and prunes the log to `bounds`. Throws StoreError.
  virtual void append_alert(const std::string& topic, const StoredAlert& alert, const AlertBounds& bounds) = 0;

  virtual std::vector<StoredSession> sessions() = 0;
  virtual std::vector<StoredEnded> ended_sessions() = 0;  // oldest first
  virtual void save_session(const StoredSession& session) = 0;
  virtual void mark_offered(const std::string& sid) = 0;
  // Moves the session to the ended record, keeping at most `ended_kept`
  // records and none from before `forget_before_ms`.
  virtual void end_session(const StoredEnded& ended, std::size_t ended_kept, std::int64_t forget_before_ms) = 0;

  // One query that must answer; throws StoreError when it does not, or when
  // the store's file is no longer where it was opened (a relay writing to a
  // file no restart would read is not ready).
  virtual void check() = 0;
};

// Opens (and makes, with its directory owner-only) the SQLite store at
// `path`; ":memory:" is one that lives as long as the process. Throws
// StoreError.
std::unique_ptr<RelayStore> open_sqlite_store(const std::string& path);
// A store in this process's memory, without SQLite.
std::unique_ptr<RelayStore> make_memory_store();

// $STATE_DIRECTORY/relay.db (systemd's StateDirectory=) when that is set,
// else $XDG_STATE_HOME/live-relay/relay.db, else ~/.local/state/live-relay/relay.db.
std::string default_store_path();

// SHA-256 of the token, 64 lowercase hex digits: what the store keeps.
std::string token_hash(std::string_view token);
// 32 random bytes, base64url without padding (43 characters).
std::string new_room_token();
std::int64_t unix_ms_now();

}  // namespace live::relay

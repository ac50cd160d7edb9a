// The relay's store in one SQLite file (see relay_store.h and PROTOCOL.md,
// Store). One connection, used under RelayState's lock; `live-relay rooms`
// opens its own on the same file, which WAL lets run beside the relay's.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tools/relay/relay_secrets.h"
#include "tools/relay/relay_store.h"

namespace live::relay {
namespace {

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS rooms(
  topic TEXT PRIMARY KEY, token_sha256 TEXT NOT NULL, created_ms INTEGER NOT NULL, token_changed_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS feeds(topic TEXT PRIMARY KEY, last_seq INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS alerts(
  topic TEXT NOT NULL, seq INTEGER NOT NULL, at_ms INTEGER NOT NULL, alert TEXT NOT NULL,
  PRIMARY KEY(topic, seq)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sessions(
  sid TEXT PRIMARY KEY, topic TEXT NOT NULL, machine TEXT NOT NULL, view_sha256 TEXT NOT NULL,
  created_ms INTEGER NOT NULL, offered INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS ended(
  sid TEXT PRIMARY KEY, view_sha256 TEXT NOT NULL, at_ms INTEGER NOT NULL, why TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS ended_by_age ON ended(at_ms);
INSERT OR IGNORE INTO meta(key, value) VALUES('rooms_revision', '0');
)sql";

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

// One prepared statement, reset after each use.
// Thread: that of its store.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
      throw StoreError(std::string("cannot prepare a store query: ") + sqlite3_errmsg(db));
    }
    stmt_.reset(raw);
  }
  Statement& bind(int i, const std::string& text) {
    sqlite3_bind_text(stmt_.get(), i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::int64_t value) {
    sqlite3_bind_int64(stmt_.get(), i, value);
    return *this;
  }
  // true: a row is there to read.
  bool step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    const std::string why = sqlite3_errmsg(db_);
    reset();
    throw StoreError("store query failed: " + why);
  }
  void run() {
    while (step()) {
    }
    reset();
  }
  std::string text(int column) {
    const auto* p = sqlite3_column_text(stmt_.get(), column);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)))
             : std::string();
  }
  std::int64_t integer(int column) { return sqlite3_column_int64(stmt_.get(), column); }
  void reset() {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
  }

 private:
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt_;
};

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string why = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw StoreError("store: " + why);
  }
}

// A write transaction that rolls back unless committed.
// Thread: that of its store.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    exec(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

// Thread: see RelayStore.
class SqliteStore final : public RelayStore {
 public:
  explicit SqliteStore(const std::string& path) : path_(path) {
    const bool in_memory = path == ":memory:";
    if (!in_memory) make_private_directory();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) {
      throw StoreError("cannot open the store " + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
    }
    if (!in_memory) ::chmod(path.c_str(), 0600);
    // `rooms add` and the relay write the same file; a writer waits for the
    // other's commit rather than failing at once.
    sqlite3_busy_timeout(db_.get(), 5000);
    // WAL: readers never wait for the writer, and a commit appends to one
    // file. synchronous=FULL: each commit is on the disk before COMMIT
    // returns. In WAL mode NORMAL would skip that sync and could lose the
    // last commits on a power cut, and /alerts/publish answers "ok" only
    // after its commit: an acknowledged alert must survive one. A session's
    // commit gets the same: they are rare next to alerts.
    if (!in_memory) exec(db_.get(), "PRAGMA journal_mode=WAL");
    exec(db_.get(), "PRAGMA synchronous=FULL");
    exec(db_.get(), "PRAGMA foreign_keys=OFF");
    {
      Transaction t(db_.get());
      exec(db_.get(), SCHEMA);
      Statement get(db_.get(), "SELECT value FROM meta WHERE key='epoch'");
      if (get.step()) {
        epoch_ = get.text(0);
        get.reset();
      } else {
        epoch_ = random_hex_id();
        Statement(db_.get(), "INSERT INTO meta(key, value) VALUES('epoch', ?1)").bind(1, epoch_).run();
      }
      t.commit();
    }
    if (!in_memory) {
      struct stat st{};
      if (::stat(path.c_str(), &st) == 0) {
        inode_ = st.st_ino;
        device_ = st.st_dev;
      }
    }
    prepare();
  }

  std::string epoch() override { return epoch_; }

  bool rooms_changed() override {
    // data_version moves when another connection commits: `rooms add` and
    // the like. Then the revision says whether what changed were the rooms.
    data_version_.step();
    const std::int64_t version = data_version_.integer(0);
    data_version_.reset();
    if (version == seen_data_version_ && revision_known_) return false;
    seen_data_version_ = version;
    revision_.step();
    const std::int64_t revision = revision_.integer(0);
    revision_.reset();
    const bool changed = !revision_known_ || revision != seen_revision_;
    seen_revision_ = revision;
    revision_known_ = true;
    return changed;
  }

  std::vector<StoredRoom> rooms() override {
    Statement q(db_.get(), "SELECT topic, token_sha256, created_ms, token_changed_ms FROM rooms ORDER BY topic");
    std::vector<StoredRoom> out;
    while (q.step()) out.push_back(StoredRoom{q.text(0), q.text(1), q.integer(2), q.integer(3)});
    q.reset();
    return out;
  }

  bool add_room(const StoredRoom& room) override {
    Transaction t(db_.get());
    Statement insert(db_.get(),
                     "INSERT OR IGNORE INTO rooms(topic, token_sha256, created_ms, token_changed_ms) VALUES(?1,?2,?3,?4)");
    insert.bind(1, room.topic).bind(2, room.token_hash).bind(3, room.created_ms).bind(4, room.token_changed_ms).run();
    if (sqlite3_changes(db_.get()) == 0) return false;
    bump_revision();
    t.commit();
    return true;
  }

  bool set_room_token(const std::string& topic, const std::string& hash, std::int64_t now_ms) override {
    Transaction t(db_.get());
    Statement(db_.get(), "UPDATE rooms SET token_sha256=?2, token_changed_ms=?3 WHERE topic=?1")
        .bind(1, topic).bind(2, hash).bind(3, now_ms).run();
    if (sqlite3_changes(db_.get()) == 0) return false;
    bump_revision();
    t.commit();
    return true;
  }

  bool remove_room(const std::string& topic) override {
    Transaction t(db_.get());
    Statement(db_.get(), "DELETE FROM rooms WHERE topic=?1").bind(1, topic).run();
    if (sqlite3_changes(db_.get()) == 0) return false;
    // The feed's last seq stays: a room made again under the same name goes
    // on numbering, so an anchor's old `after` cannot hide its new alerts.
    Statement(db_.get(), "DELETE FROM alerts WHERE topic=?1").bind(1, topic).run();
    Statement(db_.get(), "DELETE FROM sessions WHERE topic=?1").bind(1, topic).run();
    bump_revision();
    t.commit();
    return true;
  }

  StoredFeed feed(const std::string& topic, const AlertBounds& bounds) override {
    StoredFeed out;
    {
      Transaction t(db_.get());
      prune(topic, bounds, -1);
      t.commit();
    }
    Statement last(db_.get(), "SELECT last_seq FROM feeds WHERE topic=?1");
    last.bind(1, topic);
    if (last.step()) out.last_seq = last.integer(0);
    last.reset();
    Statement q(db_.get(), "SELECT seq, at_ms, alert FROM alerts WHERE topic=?1 ORDER BY seq");
    q.bind(1, topic);
    while (q.step()) out.alerts.push_back(StoredAlert{q.integer(0), q.integer(1), q.text(2)});
    q.reset();
    return out;
  }

  void append_alert(const std::string& topic, const StoredAlert& alert, const AlertBounds& bounds) override {
    // A commit into a file that is no longer at its path would be lost to
    // the next start: such an alert is refused, not acknowledged.
    ensure_in_place();
    Transaction t(db_.get());
    feed_upsert_->bind(1, topic).bind(2, alert.seq).run();
    alert_insert_->bind(1, topic).bind(2, alert.seq).bind(3, alert.at_ms).bind(4, alert.alert).run();
    prune(topic, bounds, alert.seq);
    // With synchronous=FULL the WAL is synced before this returns: only then
    // does the publisher hear "ok".
    t.commit();
  }

  std::vector<StoredSession> sessions() override {
    Statement q(db_.get(), "SELECT sid, topic, machine, view_sha256, created_ms, offered FROM sessions");
    std::vector<StoredSession> out;
    while (q.step()) out.push_back(StoredSession{q.text(0), q.text(1), q.text(2), q.text(3), q.integer(4), q.integer(5) != 0});
    q.reset();
    return out;
  }

  std::vector<StoredEnded> ended_sessions() override {
    Statement q(db_.get(), "SELECT sid, view_sha256, at_ms, why FROM ended ORDER BY at_ms, rowid");
    std::vector<StoredEnded> out;
    while (q.step()) out.push_back(StoredEnded{q.text(0), q.text(1), q.integer(2), q.text(3)});
    q.reset();
    return out;
  }

  void save_session(const StoredSession& s) override {
    ensure_in_place();
    Statement(db_.get(),
              "INSERT OR REPLACE INTO sessions(sid, topic, machine, view_sha256, created_ms, offered) "
              "VALUES(?1,?2,?3,?4,?5,?6)")
        .bind(1, s.sid).bind(2, s.topic).bind(3, s.machine).bind(4, s.view_hash).bind(5, s.created_ms)
        .bind(6, std::int64_t{s.offered ? 1 : 0}).run();
  }

  void mark_offered(const std::string& sid) override {
    Statement(db_.get(), "UPDATE sessions SET offered=1 WHERE sid=?1").bind(1, sid).run();
  }

  void end_session(const StoredEnded& e, std::size_t ended_kept, std::int64_t forget_before_ms) override {
    Transaction t(db_.get());
    Statement(db_.get(), "DELETE FROM sessions WHERE sid=?1").bind(1, e.sid).run();
    if (ended_kept > 0) {
      Statement(db_.get(), "INSERT OR REPLACE INTO ended(sid, view_sha256, at_ms, why) VALUES(?1,?2,?3,?4)")
          .bind(1, e.sid).bind(2, e.view_hash).bind(3, e.at_ms).bind(4, e.why).run();
    }
    Statement(db_.get(), "DELETE FROM ended WHERE at_ms < ?1").bind(1, forget_before_ms).run();
    Statement(db_.get(),
              "DELETE FROM ended WHERE rowid NOT IN (SELECT rowid FROM ended ORDER BY at_ms DESC, rowid DESC LIMIT ?1)")
        .bind(1, static_cast<std::int64_t>(ended_kept)).run();
    t.commit();
  }

  void check() override {
    check_.step();
    check_.reset();
    ensure_in_place();
  }

 private:
  void ensure_in_place() {
    if (inode_ == 0) return;
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) {
      throw StoreError("the store " + path_ + " is gone: " + std::strerror(errno));
    }
    if (st.st_ino != inode_ || st.st_dev != device_) throw StoreError("the store " + path_ + " was replaced");
  }

  void make_private_directory() {
    const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
    if (dir.empty()) return;
    std::error_code error;
    const bool made = std::filesystem::create_directories(dir, error);
    if (error) throw StoreError("cannot make the store's directory " + dir.string() + ": " + error.message());
    // Only a directory made here is narrowed: a given one (systemd's
    // StateDirectory=, a test's) has the mode its owner chose.
    if (made) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
  }

  void prepare() {
    data_version_.emplace(db_.get(), "PRAGMA data_version");
    revision_.emplace(db_.get(), "SELECT CAST(value AS INTEGER) FROM meta WHERE key='rooms_revision'");
    check_.emplace(db_.get(), "SELECT count(*) FROM meta");
    feed_upsert_.emplace(db_.get(),
                         "INSERT INTO feeds(topic, last_seq) VALUES(?1, ?2) "
                         "ON CONFLICT(topic) DO UPDATE SET last_seq=excluded.last_seq");
    alert_insert_.emplace(db_.get(), "INSERT INTO alerts(topic, seq, at_ms, alert) VALUES(?1,?2,?3,?4)");
    prune_count_.emplace(db_.get(), "DELETE FROM alerts WHERE topic=?1 AND seq <= ?2");
    prune_age_.emplace(db_.get(), "DELETE FROM alerts WHERE topic=?1 AND at_ms < ?2");
  }

  // newest < 0: read the feed's last seq first.
  void prune(const std::string& topic, const AlertBounds& bounds, std::int64_t newest) {
    if (newest < 0) {
      Statement last(db_.get(), "SELECT last_seq FROM feeds WHERE topic=?1");
      last.bind(1, topic);
      newest = last.step() ? last.integer(0) : 0;
      last.reset();
    }
    prune_count_->bind(1, topic).bind(2, newest - static_cast<std::int64_t>(bounds.kept)).run();
    prune_age_->bind(1, topic).bind(2, unix_ms_now() - bounds.max_age_ms).run();
  }

  void bump_revision() {
    exec(db_.get(), "UPDATE meta SET value = CAST(value AS INTEGER) + 1 WHERE key='rooms_revision'");
  }

  // A Statement made once the database is open.
  struct Prepared {
    std::unique_ptr<Statement> s;
    void emplace(sqlite3* db, const char* sql) { s = std::make_unique<Statement>(db, sql); }
    Statement* operator->() { return s.get(); }
    bool step() { return s->step(); }
    void reset() { s->reset(); }
    std::int64_t integer(int c) { return s->integer(c); }
  };

  const std::string path_;
  Db db_;
  std::string epoch_;
  ino_t inode_ = 0;
  dev_t device_ = 0;
  std::int64_t seen_data_version_ = -1;
  std::int64_t seen_revision_ = 0;
  bool revision_known_ = false;
  Prepared data_version_, revision_, check_, feed_upsert_, alert_insert_, prune_count_, prune_age_;
};

}  // namespace

std::unique_ptr<RelayStore> open_sqlite_store(const std::string& path) { return std::make_unique<SqliteStore>(path); }

}  // namespace live::relay

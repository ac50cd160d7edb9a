#include "tools/relay/relay_state.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "tools/relay/relay_secrets.h"

namespace live::relay {

namespace {

// Unix ms and the steady clock, one from the other: sessions and ended
// records come back from the store with the age they had.
Clock::time_point steady_of(std::int64_t unix_ms) {
  return Clock::now() - std::chrono::milliseconds(unix_ms_now() - unix_ms);
}

}  // namespace

RelayState::RelayState(std::map<std::string, std::string> rooms, RelayLimits limits,
                       std::unique_ptr<RelayStore> store)
    : limits_(limits), store_(store ? std::move(store) : make_memory_store()) {
  std::lock_guard lock(mutex_);
  epoch_ = store_->epoch();
  for (const auto& [topic, token] : rooms) {
    Room& r = rooms_[topic];
    r.token_hash = token_hash(token);
    r.from_command_line = true;
  }
  refresh_rooms_locked();
  for (auto& [topic, r] : rooms_) {
    if (r.open() && !r.feed_loaded) load_feed_locked(topic, r);
  }
  // Sessions granted before a restart live on with their age; those of
  // rooms gone meanwhile do not.
  const auto now = Clock::now();
  for (const StoredSession& s : store_->sessions()) {
    auto r = rooms_.find(s.topic);
    if (r == rooms_.end() || !r->second.open()) continue;
    sessions_[s.sid] = Session{s.topic, s.machine, s.view_hash, steady_of(s.created_ms), s.created_ms, s.offered};
  }
  for (const StoredEnded& e : store_->ended_sessions()) {
    if (ended_.contains(e.sid)) continue;
    ended_[e.sid] = EndedSession{e.view_hash, steady_of(e.at_ms), e.why};
    ended_order_.push_back(e.sid);
  }
  forget_old_ended_locked(now);
  spdlog::info("store: {} room(s), {} session(s), {} ended session(s) kept, epoch {}", std::count_if(rooms_.begin(), rooms_.end(), [](const auto& r) { return r.second.open(); }),
               sessions_.size(), ended_.size(), epoch_);
}

template <typename F>
auto RelayState::stored(F&& call) -> decltype(call()) {
  const auto start = Clock::now();
  struct Timed {
    RelayMetrics& metrics;
    Clock::time_point start;
    ~Timed() { metrics.store_query(Clock::now() - start); }
  } timed{metrics_, start};
  try {
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      if (store_failing_) spdlog::info("store: answering again");
      store_failing_ = false;
    } else {
      auto result = call();
      if (store_failing_) spdlog::info("store: answering again");
      store_failing_ = false;
      return result;
    }
  } catch (const StoreError& e) {
    if (!store_failing_) spdlog::error("{}", e.what());
    store_failing_ = true;
    throw StoreUnavailable(e.what());
  }
}

void RelayState::refresh_rooms_locked() {
  bool changed = false;
  try {
    changed = stored([&] { return store_->rooms_changed(); });
  } catch (const StoreUnavailable&) {
    // The rooms as last read stay in force; /readyz says the store is out.
    return;
  }
  if (!changed) return;
  std::vector<StoredRoom> listed;
  try {
    listed = stored([&] { return store_->rooms(); });
  } catch (const StoreUnavailable&) {
    return;
  }
  std::map<std::string, std::string> wanted;
  for (auto& room : listed) wanted[room.topic] = room.token_hash;
  for (auto& [topic, r] : rooms_) {
    if (r.from_command_line || !r.open() || wanted.contains(topic)) continue;
    spdlog::info("room {} removed from the store: its sessions end, its polls are refused", topic);
    r.token_hash.clear();
    end_sessions_of_removed_room_locked(topic);
    notify(r.alert_wakes);
    for (auto& [machine, detector] : r.detectors) notify(detector.wakes);
  }
  for (const auto& [topic, hash] : wanted) {
    Room& r = rooms_[topic];
    if (r.from_command_line) continue;
    if (!r.open()) spdlog::info("room {} is served from the store", topic);
    else if (r.token_hash != hash) spdlog::info("room {}: its token was changed in the store", topic);
    r.token_hash = hash;
    // A room made again after a removal starts from what the store kept.
    if (!r.feed_loaded) load_feed_locked(topic, r);
  }
}

void RelayState::load_feed_locked(const std::string& topic, Room& r) {
  const AlertBounds bounds{limits_.alerts_kept, limits_.alerts_max_age.count()};
  StoredFeed feed;
  try {
    feed = stored([&] { return store_->feed(topic, bounds); });
  } catch (const StoreUnavailable&) {
    return;  // tried again when the room is next refreshed
  }
  r.alerts.clear();
  for (auto& a : feed.alerts) {
    Json alert = Json::parse(a.alert, nullptr, false);
    if (alert.is_discarded()) continue;
    r.alerts.push_back(KeptAlert{a.seq, a.at_ms, std::move(alert)});
  }
  r.last_seq = std::max(r.last_seq, feed.last_seq);
  r.feed_loaded = true;
}

void RelayState::prune_alerts_locked(Room& r) {
  const std::int64_t oldest = unix_ms_now() - limits_.alerts_max_age.count();
  while (!r.alerts.empty() && (r.alerts.size() > limits_.alerts_kept || r.alerts.front().at_ms < oldest)) {
    r.alerts.pop_front();
  }
}

std::size_t RelayState::room_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(rooms_.begin(), rooms_.end(), [](const auto& r) { return r.second.open(); }));
}

std::size_t RelayState::live_session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

bool RelayState::room_allows(const std::string& topic, const std::string& token) {
  // Hashed outside the lock: it is the one costly step.
  const std::string offered = token_hash(token);
  std::lock_guard lock(mutex_);
  refresh_rooms_locked();
  auto it = rooms_.find(topic);
  if (it == rooms_.end() || !it->second.open()) return false;
  if (!it->second.feed_loaded) load_feed_locked(topic, it->second);
  // A feed the store could not give cannot take alerts: refused like a
  // store that does not answer.
  if (!it->second.feed_loaded) throw StoreUnavailable("the room's alert log cannot be read");
  return same_secret(offered, it->second.token_hash);
}

bool RelayState::store_ready() {
  std::lock_guard lock(mutex_);
  try {
    stored([&] { store_->check(); });
    return true;
  } catch (const StoreUnavailable&) {
    return false;
  }
}

RelayState::Room& RelayState::room(const std::string& topic) {
  // Callers have checked the room; at() turns a slip into an exception (500)
  // rather than a room made up on the spot.
  return rooms_.at(topic);
}

RelayState::Detector& RelayState::detector_of(const Session& session) {
  return room(session.topic).detectors[session.machine];
}

void RelayState::notify(const Wakes& wakes) {
  for (const auto& [id, wake] : wakes) wake();
}

StartResult RelayState::start_session(const std::string& topic, const std::string& machine) {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  expire_locked(now);
  auto& detectors = room(topic).detectors;
  auto it = detectors.find(machine);
  const bool online = it != detectors.end() &&
                      (it->second.polling > 0 ||
                       (it->second.last_seen && now - *it->second.last_seen <= limits_.online_window));
  if (!online) return {};
  StartResult result{true, random_hex_id(), random_hex_id()};
  const std::int64_t now_ms = unix_ms_now();
  Session session{topic, machine, token_hash(result.view_token), now, now_ms, false};
  // Stored first: a sid the viewer is given must still be there after a restart.
  stored([&] { store_->save_session(StoredSession{result.sid, topic, machine, session.view_hash, now_ms, false}); });
  sessions_[result.sid] = std::move(session);
  metrics_.session_granted();
  return result;
}

bool RelayState::stop_session(const std::string& topic, const std::string& sid) {
  std::lock_guard lock(mutex_);
  expire_locked(Clock::now());
  auto it = sessions_.find(sid);
  // A sid of another room is "no such session" here: the caller proved only
  // this room.
  if (it == sessions_.end() || it->second.topic != topic) return false;
  // Stored first: a stop that was answered must not come back to life
  // after a restart.
  stored([&] {
    store_->end_session(StoredEnded{sid, it->second.view_hash, unix_ms_now(), "stopped"}, limits_.ended_kept,
                        unix_ms_now() - std::chrono::duration_cast<std::chrono::milliseconds>(limits_.ended_life).count());
  });
  end_session_locked(it, true, "stopped");
  return true;
}

AnswerResult RelayState::answer(const std::string& topic, const std::string& machine, const std::string& sid,
                                Json answer) {
  std::lock_guard lock(mutex_);
  expire_locked(Clock::now());
  auto session = sessions_.find(sid);
  if (session == sessions_.end()) return AnswerResult::nothing_waiting;
  if (session->second.topic != topic || session->second.machine != machine) return AnswerResult::foreign_session;
  auto waiting = offers_.find(sid);
  if (waiting == offers_.end()) return AnswerResult::nothing_waiting;
  waiting->second->answer = std::move(answer);
  notify(waiting->second->wakes);
  offers_.erase(waiting);
  return AnswerResult::delivered;
}

std::int64_t RelayState::publish_alert(const std::string& topic, Json alert) {
  std::lock_guard lock(mutex_);
  Room& r = room(topic);
  const std::int64_t seq = r.last_seq + 1;
  const std::int64_t at_ms = unix_ms_now();
  // Committed (and synced) before anything in memory changes or the
  // publisher hears its seq: an acknowledged alert is on disk, and a failed
  // commit leaves nothing behind.
  stored([&] {
    store_->append_alert(topic, StoredAlert{seq, at_ms, alert.dump()},
                         AlertBounds{limits_.alerts_kept, limits_.alerts_max_age.count()});
  });
  r.last_seq = seq;
  r.alerts.push_back(KeptAlert{seq, at_ms, std::move(alert)});
  prune_alerts_locked(r);
  metrics_.alert_published();
  notify(r.alert_wakes);
  return seq;
}

AlertBatch RelayState::newest_alert(const std::string& topic) {
  std::lock_guard lock(mutex_);
  AlertBatch batch;
  batch.last = room(topic).last_seq;
  return batch;
}

// ---- detector polls -------------------------------------------------------------

std::unique_ptr<RelayState::DetectorPoll> RelayState::begin_detector_poll(const std::string& topic,
                                                                          const std::string& machine,
                                                                          Clock::duration wait, Wake wake) {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  expire_locked(now);
  Room& r = room(topic);
  Detector& detector = r.detectors[machine];
  detector.last_seen = now;
  ++detector.polling;
  const std::uint64_t id = next_wake_id_++;
  detector.wakes.emplace(id, std::move(wake));
  return std::unique_ptr<DetectorPoll>(new DetectorPoll(*this, r, detector, now + wait, id));
}

RelayState::DetectorPoll::~DetectorPoll() {
  std::lock_guard lock(state_.mutex_);
  detector_.wakes.erase(wake_id_);
  --detector_.polling;
  // Online for a full window after the poll ends, not after it began: a
  // detector that holds 25 s polls back to back never looks offline.
  detector_.last_seen = Clock::now();
}

bool RelayState::DetectorPoll::ready() const {
  std::lock_guard lock(state_.mutex_);
  return state_.stopping_ || !room_.open() || !detector_.events.empty();
}

bool RelayState::DetectorPoll::room_gone() const {
  std::lock_guard lock(state_.mutex_);
  return !room_.open();
}

std::vector<Json> RelayState::DetectorPoll::take() {
  std::lock_guard lock(state_.mutex_);
  std::vector<Json> events;
  if (!room_.open()) return events;
  for (auto& queued : detector_.events) {
    events.push_back(queued.event);
    taken_.push_back(std::move(queued));
  }
  detector_.events.clear();
  return events;
}

void RelayState::DetectorPoll::give_back() {
  std::lock_guard lock(state_.mutex_);
  if (taken_.empty()) return;
  // Back in front, in their order, ahead of anything queued meanwhile.
  for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) {
    if (it->offer) {
      const std::string& sid = it->offer->sid;
      auto current = state_.offers_.find(sid);
      // Answered, replaced, ended or given up meanwhile: nobody waits for
      // an answer to this offer any more.
      if (current == state_.offers_.end() || current->second != it->offer) continue;
      const bool queued_again = std::any_of(detector_.events.begin(), detector_.events.end(), [&](const auto& e) {
        return e.offer && e.offer->sid == sid;
      });
      if (queued_again) continue;
    }
    detector_.events.push_front(std::move(*it));
  }
  taken_.clear();
  notify(detector_.wakes);
}

// ---- alert polls -------------------------------------------------------------------

std::unique_ptr<RelayState::AlertPoll> RelayState::begin_alert_poll(const std::string& topic, std::int64_t after,
                                                                    Clock::duration wait, Wake wake) {
  std::lock_guard lock(mutex_);
  Room& r = room(topic);
  const std::uint64_t id = next_wake_id_++;
  r.alert_wakes.emplace(id, std::move(wake));
  return std::unique_ptr<AlertPoll>(new AlertPoll(*this, r, std::max<std::int64_t>(after, 0), Clock::now() + wait, id));
}

RelayState::AlertPoll::~AlertPoll() {
  std::lock_guard lock(state_.mutex_);
  room_.alert_wakes.erase(wake_id_);
}

bool RelayState::AlertPoll::ready() const {
  std::lock_guard lock(state_.mutex_);
  return state_.stopping_ || !room_.open() || room_.last_seq > after_;
}

AlertBatch RelayState::AlertPoll::take(std::size_t limit) const {
  std::lock_guard lock(state_.mutex_);
  AlertBatch batch;
  batch.last = room_.last_seq;
  batch.room_gone = !room_.open();
  if (room_.alerts.empty() || batch.room_gone) return batch;
  // Sequence numbers in the log are consecutive (pruning takes only from
  // the front): the first one above `after` is found by subtraction, not by
  // a walk over up to 1000 alerts.
  const std::int64_t oldest = room_.alerts.front().seq;
  std::size_t index = after_ < oldest ? 0 : static_cast<std::size_t>(after_ - oldest + 1);
  for (; index < room_.alerts.size() && batch.alerts.size() < limit; ++index) {
    batch.alerts.emplace_back(room_.alerts[index].seq, room_.alerts[index].alert);
  }
  return batch;
}

// ---- offers ------------------------------------------------------------------------

RelayState::OfferStart RelayState::begin_offer(const std::string& sid, const std::string& view_token,
                                               const std::string& quality, Json offer, Wake wake) {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  expire_locked(now);
  forget_old_ended_locked(now);
  const std::string view_hash = token_hash(view_token);
  auto session = sessions_.find(sid);
  if (session == sessions_.end()) {
    auto ended = ended_.find(sid);
    if (ended != ended_.end() && same_secret(view_hash, ended->second.view_hash)) return {OfferRefusal::ended, {}};
    return {OfferRefusal::forbidden, {}};
  }
  if (!same_secret(view_hash, session->second.view_hash)) return {OfferRefusal::forbidden, {}};
  // Nobody would fetch the offer: say so now, so the page can tell its
  // viewer and try again later, instead of a 504 after the whole wait.
  {
    const Detector& polled = detector_of(session->second);
    const bool online =
        polled.polling > 0 || (polled.last_seen && now - *polled.last_seen <= limits_.offline_after);
    if (!online) return {OfferRefusal::offline, {}};
  }
  if (!session->second.offered) {
    // Its life is then the long one: a restart must not cut it to the short.
    stored([&] { store_->mark_offered(sid); });
    session->second.offered = true;
  }
  Detector& detector = detector_of(session->second);

  // A reconnect: the earlier page (or attempt) gives up, and its offer, if the
  // detector has not fetched it yet, is not worth answering any more.
  if (auto earlier = offers_.find(sid); earlier != offers_.end()) {
    earlier->second->replaced = true;
    notify(earlier->second->wakes);
  }
  drop_queued_offer(detector, sid);
  auto pending = std::make_shared<PendingOffer>();
  pending->sid = sid;
  const std::uint64_t id = next_wake_id_++;
  pending->wakes.emplace(id, std::move(wake));
  offers_[sid] = pending;
  Json event = Json::object();
  event["type"] = "offer";
  event["sid"] = sid;
  event["quality"] = quality;
  event["offer"] = std::move(offer);
  queue_event_locked(detector, QueuedEvent{std::move(event), pending});
  return {OfferRefusal::none, std::unique_ptr<OfferWait>(new OfferWait(*this, sid, std::move(pending),
                                                                       now + limits_.offer_wait, id, detector.polling))};
}

RelayState::OfferWait::~OfferWait() {
  std::lock_guard lock(state_.mutex_);
  pending_->wakes.erase(wake_id_);
  if (!finished_) withdraw_locked();
}

bool RelayState::OfferWait::ready() const {
  std::lock_guard lock(state_.mutex_);
  return state_.stopping_ || pending_->answer || pending_->replaced || pending_->ended;
}

OfferResult RelayState::OfferWait::result() {
  std::lock_guard lock(state_.mutex_);
  finished_ = true;
  if (pending_->answer) return {OfferResult::Kind::answered, std::move(*pending_->answer)};
  if (pending_->ended) return {OfferResult::Kind::ended, {}};
  // Timed out, replaced, or shutting down.
  withdraw_locked();
  return {OfferResult::Kind::no_answer, {}};
}

void RelayState::OfferWait::withdraw_locked() {
  // A replaced offer was already taken off the queue by its replacement,
  // and the slot in offers_ is the replacement's.
  if (pending_->replaced || pending_->ended || pending_->answer) return;
  if (auto mine = state_.offers_.find(sid_); mine != state_.offers_.end() && mine->second == pending_) {
    state_.offers_.erase(mine);
  }
  if (auto still = state_.sessions_.find(sid_); still != state_.sessions_.end()) {
    drop_queued_offer(state_.detector_of(still->second), sid_);
  }
}

// ---- the rest ------------------------------------------------------------------------

void RelayState::shutdown() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& [topic, r] : rooms_) {
    notify(r.alert_wakes);
    for (auto& [machine, detector] : r.detectors) notify(detector.wakes);
  }
  for (auto& [sid, pending] : offers_) notify(pending->wakes);
}

void RelayState::expire_locked(Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    const auto age = now - it->second.created;
    if (age >= limits_.session_life || (!it->second.offered && age >= limits_.unoffered_life)) {
      spdlog::info("session expired sid={} topic={} machine={}", it->first, it->second.topic, it->second.machine);
      // Best effort: a session the store still holds after a failed write
      // here expires again, by its age, after a restart.
      try {
        stored([&] {
          store_->end_session(StoredEnded{it->first, it->second.view_hash, unix_ms_now(), "expired"},
                              limits_.ended_kept,
                              unix_ms_now() -
                                  std::chrono::duration_cast<std::chrono::milliseconds>(limits_.ended_life).count());
        });
      } catch (const StoreUnavailable&) {
      }
      // A detector only holds state for a session whose offer it got.
      end_session_locked(it, it->second.offered, "expired");
    }
    it = next;
  }
}

void RelayState::end_session_locked(std::map<std::string, Session>::iterator it, bool tell_detector,
                                    const char* why) {
  const std::string sid = it->first;
  Detector& detector = detector_of(it->second);
  const auto now = Clock::now();
  forget_old_ended_locked(now);
  if (limits_.ended_kept > 0) {
    while (ended_order_.size() >= limits_.ended_kept) {
      ended_.erase(ended_order_.front());
      ended_order_.pop_front();
    }
    ended_[sid] = EndedSession{it->second.view_hash, now, why};
    ended_order_.push_back(sid);
  }
  sessions_.erase(it);
  if (auto waiting = offers_.find(sid); waiting != offers_.end()) {
    waiting->second->ended = true;
    notify(waiting->second->wakes);
    offers_.erase(waiting);
  }
  drop_queued_offer(detector, sid);
  if (tell_detector) {
    Json event = Json::object();
    event["type"] = "stop";
    event["sid"] = sid;
    queue_event_locked(detector, QueuedEvent{std::move(event), nullptr});
  }
}

void RelayState::end_sessions_of_removed_room_locked(const std::string& topic) {
  // The store dropped them with the room; the ended record keeps their
  // view tokens so their pages hear "ended" rather than "wrong token".
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    if (it->second.topic == topic) {
      try {
        stored([&] {
          store_->end_session(StoredEnded{it->first, it->second.view_hash, unix_ms_now(), "room removed"},
                              limits_.ended_kept,
                              unix_ms_now() -
                                  std::chrono::duration_cast<std::chrono::milliseconds>(limits_.ended_life).count());
        });
      } catch (const StoreUnavailable&) {
      }
      end_session_locked(it, it->second.offered, "room removed");
    }
    it = next;
  }
}

void RelayState::forget_old_ended_locked(Clock::time_point now) {
  // ended_order_ is in the order of ending, so the old ones are in front.
  while (!ended_order_.empty()) {
    auto it = ended_.find(ended_order_.front());
    if (it != ended_.end() && now - it->second.at < limits_.ended_life) break;
    if (it != ended_.end()) ended_.erase(it);
    ended_order_.pop_front();
  }
}

void RelayState::queue_event_locked(Detector& detector, QueuedEvent event) {
  detector.events.push_back(std::move(event));
  notify(detector.wakes);
}

void RelayState::drop_queued_offer(Detector& detector, const std::string& sid) {
  std::erase_if(detector.events, [&](const QueuedEvent& e) { return e.offer && e.offer->sid == sid; });
}

}  // namespace live::relay

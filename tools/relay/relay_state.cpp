#include "tools/relay/relay_state.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "tools/relay/relay_secrets.h"

namespace live::relay {

RelayState::RelayState(std::map<std::string, std::string> rooms, RelayLimits limits)
    : tokens_(std::move(rooms)), limits_(limits), epoch_(random_hex_id()) {
  for (const auto& [topic, token] : tokens_) rooms_[topic];
}

std::size_t RelayState::live_session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

bool RelayState::room_allows(const std::string& topic, const std::string& token) const {
  // tokens_ is never changed after construction, so no lock is needed.
  auto it = tokens_.find(topic);
  return it != tokens_.end() && same_secret(token, it->second);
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
  sessions_[result.sid] = Session{topic, machine, result.view_token, now, false};
  return result;
}

bool RelayState::stop_session(const std::string& topic, const std::string& sid) {
  std::lock_guard lock(mutex_);
  expire_locked(Clock::now());
  auto it = sessions_.find(sid);
  // A sid of another room is "no such session" here: the caller proved only
  // this room.
  if (it == sessions_.end() || it->second.topic != topic) return false;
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
  const std::int64_t seq = ++r.last_seq;
  r.alerts.emplace_back(seq, std::move(alert));
  while (r.alerts.size() > limits_.alerts_kept) r.alerts.pop_front();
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
  Detector& detector = room(topic).detectors[machine];
  detector.last_seen = now;
  ++detector.polling;
  const std::uint64_t id = next_wake_id_++;
  detector.wakes.emplace(id, std::move(wake));
  return std::unique_ptr<DetectorPoll>(new DetectorPoll(*this, detector, now + wait, id));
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
  return state_.stopping_ || !detector_.events.empty();
}

std::vector<Json> RelayState::DetectorPoll::take() {
  std::lock_guard lock(state_.mutex_);
  std::vector<Json> events;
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
  return state_.stopping_ || room_.last_seq > after_;
}

AlertBatch RelayState::AlertPoll::take(std::size_t limit) const {
  std::lock_guard lock(state_.mutex_);
  AlertBatch batch;
  batch.last = room_.last_seq;
  if (room_.alerts.empty()) return batch;
  // Sequence numbers in the ring are consecutive: the first one above
  // `after` is found by subtraction, not by a walk over up to 1000 alerts.
  const std::int64_t oldest = room_.alerts.front().first;
  std::size_t index = after_ < oldest ? 0 : static_cast<std::size_t>(after_ - oldest + 1);
  for (; index < room_.alerts.size() && batch.alerts.size() < limit; ++index) {
    batch.alerts.push_back(room_.alerts[index]);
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
  auto session = sessions_.find(sid);
  if (session == sessions_.end()) {
    auto ended = ended_.find(sid);
    if (ended != ended_.end() && same_secret(view_token, ended->second.view_token)) return {OfferRefusal::ended, {}};
    return {OfferRefusal::forbidden, {}};
  }
  if (!same_secret(view_token, session->second.view_token)) return {OfferRefusal::forbidden, {}};
  // Nobody would fetch the offer: say so now, so the page can tell its
  // viewer and try again later, instead of a 504 after the whole wait.
  {
    const Detector& polled = detector_of(session->second);
    const bool online =
        polled.polling > 0 || (polled.last_seen && now - *polled.last_seen <= limits_.offline_after);
    if (!online) return {OfferRefusal::offline, {}};
  }
  session->second.offered = true;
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
    ended_[sid] = EndedSession{it->second.view_token, now, why};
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

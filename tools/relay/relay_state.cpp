#include "tools/relay/relay_state.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "tools/relay/relay_secrets.h"

namespace live::relay {

RelayState::RelayState(std::map<std::string, std::string> rooms, RelayLimits limits)
    : tokens_(std::move(rooms)), limits_(limits) {
  for (const auto& [topic, token] : tokens_) rooms_[topic];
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
  end_session_locked(it, true);
  return true;
}

std::vector<Json> RelayState::poll_detector(const std::string& topic, const std::string& machine,
                                            Clock::duration wait) {
  std::unique_lock lock(mutex_);
  const auto now = Clock::now();
  expire_locked(now);
  Detector& detector = room(topic).detectors[machine];
  detector.last_seen = now;
  ++detector.polling;
  changed_.wait_until(lock, now + wait, [&] { return stopping_ || !detector.events.empty(); });
  std::vector<Json> events(std::make_move_iterator(detector.events.begin()),
                           std::make_move_iterator(detector.events.end()));
  detector.events.clear();
  --detector.polling;
  // Online for a full window after the poll ends, not after it began: a
  // detector that holds 25 s polls back to back never looks offline.
  detector.last_seen = Clock::now();
  return events;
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
  offers_.erase(waiting);
  changed_.notify_all();
  return AnswerResult::delivered;
}

OfferResult RelayState::offer(const std::string& sid, const std::string& view_token, const std::string& quality,
                              Json offer) {
  std::unique_lock lock(mutex_);
  const auto now = Clock::now();
  expire_locked(now);
  auto session = sessions_.find(sid);
  if (session == sessions_.end() || !same_secret(view_token, session->second.view_token)) {
    return {OfferResult::Kind::forbidden, {}};
  }
  session->second.offered = true;
  Detector& detector = room(session->second.topic).detectors[session->second.machine];

  // A reconnect: the earlier page (or attempt) gives up, and its offer, if the
  // detector has not fetched it yet, is not worth answering any more.
  if (auto earlier = offers_.find(sid); earlier != offers_.end()) earlier->second->replaced = true;
  drop_queued_offer(detector, sid);
  auto pending = std::make_shared<PendingOffer>();
  offers_[sid] = pending;
  Json event = Json::object();
  event["type"] = "offer";
  event["sid"] = sid;
  event["quality"] = quality;
  event["offer"] = std::move(offer);
  detector.events.push_back(std::move(event));
  changed_.notify_all();

  changed_.wait_until(lock, now + limits_.offer_wait,
                      [&] { return stopping_ || pending->answer || pending->replaced || pending->ended; });
  if (pending->answer) return {OfferResult::Kind::answered, std::move(*pending->answer)};
  if (pending->ended) return {OfferResult::Kind::forbidden, {}};
  if (!pending->replaced) {
    // Timed out (or shutting down): nobody waits for this answer any more.
    if (auto mine = offers_.find(sid); mine != offers_.end() && mine->second == pending) offers_.erase(mine);
    if (auto still = sessions_.find(sid); still != sessions_.end()) {
      drop_queued_offer(room(still->second.topic).detectors[still->second.machine], sid);
    }
  }
  return {OfferResult::Kind::no_answer, {}};
}

std::int64_t RelayState::publish_alert(const std::string& topic, Json alert) {
  std::lock_guard lock(mutex_);
  Room& r = room(topic);
  const std::int64_t seq = ++r.last_seq;
  r.alerts.emplace_back(seq, std::move(alert));
  while (r.alerts.size() > limits_.alerts_kept) r.alerts.pop_front();
  changed_.notify_all();
  return seq;
}

AlertBatch RelayState::poll_alerts(const std::string& topic, std::int64_t after, Clock::duration wait) {
  std::unique_lock lock(mutex_);
  Room& r = room(topic);
  if (after >= 0) {
    changed_.wait_until(lock, Clock::now() + wait, [&] { return stopping_ || r.last_seq > after; });
  }
  AlertBatch batch;
  batch.last = r.last_seq;
  if (after < 0) return batch;
  for (const auto& [seq, alert] : r.alerts) {
    if (seq > after) batch.alerts.emplace_back(seq, alert);
  }
  return batch;
}

void RelayState::shutdown() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

void RelayState::expire_locked(Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    const auto age = now - it->second.created;
    if (age >= limits_.session_life || (!it->second.offered && age >= limits_.unoffered_life)) {
      spdlog::info("session expired sid={} topic={} machine={}", it->first, it->second.topic, it->second.machine);
      // A detector only holds state for a session whose offer it got.
      end_session_locked(it, it->second.offered);
    }
    it = next;
  }
}

void RelayState::end_session_locked(std::map<std::string, Session>::iterator it, bool tell_detector) {
  const std::string sid = it->first;
  Detector& detector = room(it->second.topic).detectors[it->second.machine];
  sessions_.erase(it);
  if (auto waiting = offers_.find(sid); waiting != offers_.end()) {
    waiting->second->ended = true;
    offers_.erase(waiting);
  }
  drop_queued_offer(detector, sid);
  if (tell_detector) {
    Json event = Json::object();
    event["type"] = "stop";
    event["sid"] = sid;
    detector.events.push_back(std::move(event));
  }
  changed_.notify_all();
}

void RelayState::drop_queued_offer(Detector& detector, const std::string& sid) {
  std::erase_if(detector.events, [&](const Json& e) { return e.at("type") == "offer" && e.at("sid") == sid; });
}

}  // namespace live::relay

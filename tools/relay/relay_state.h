#pragma once
// Everything the relay remembers: rooms and their tokens, the detectors seen
// polling, remote sessions, offers waiting for an answer and the alert ring of
// each room. No HTTP here; the routes turn requests into these calls.
// Thread: every public member is safe from any thread. One mutex guards all
// of it and one condition variable wakes the long waits (detector polls,
// offers waiting for answers, alert polls) on any change or on shutdown.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace live::relay {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

struct RelayLimits {
  Clock::duration offer_wait = std::chrono::seconds(15);
  Clock::duration online_window = std::chrono::seconds(35);
  Clock::duration unoffered_life = std::chrono::minutes(10);
  Clock::duration session_life = std::chrono::hours(2);
  std::size_t alerts_kept = 1000;
};

struct StartResult {
  bool online = false;
  std::string sid;
  std::string view_token;
};

enum class AnswerResult { delivered, foreign_session, nothing_waiting };

struct OfferResult {
  enum class Kind { answered, forbidden, no_answer } kind = Kind::no_answer;
  Json answer;
};

struct AlertBatch {
  std::vector<std::pair<std::int64_t, Json>> alerts;  // seq, alert; oldest first
  std::int64_t last = 0;
};

class RelayState {
 public:
  // rooms: topic -> token.
  RelayState(std::map<std::string, std::string> rooms, RelayLimits limits);

  // Whether `topic` is a room and `token` its token (constant-time compare).
  bool room_allows(const std::string& topic, const std::string& token) const;

  // A session for `machine` in room `topic`, granted only while its detector
  // is online (polled within the online window, or polling now).
  StartResult start_session(const std::string& topic, const std::string& machine);
  // Ends the session `sid` of room `topic` and queues a stop for its
  // detector; false when no such session lives in that room.
  bool stop_session(const std::string& topic, const std::string& sid);

  // The detector's pending events, oldest first; waits up to `wait` when none
  // are pending. Marks the machine online for the whole call.
  std::vector<Json> poll_detector(const std::string& topic, const std::string& machine, Clock::duration wait);
  AnswerResult answer(const std::string& topic, const std::string& machine, const std::string& sid, Json answer);

  // Queues the viewer's offer for the session's detector and waits for the
  // answer. A second offer for the same sid replaces a waiting one.
  OfferResult offer(const std::string& sid, const std::string& view_token, const std::string& quality, Json offer);

  std::int64_t publish_alert(const std::string& topic, Json alert);
  // after < 0: nothing old, at once. Otherwise alerts above `after`, waiting
  // up to `wait` while there are none.
  AlertBatch poll_alerts(const std::string& topic, std::int64_t after, Clock::duration wait);

  // Wakes every wait and makes later waits return at once: the server is
  // going down and its worker threads must finish.
  void shutdown();

 private:
  struct Session {
    std::string topic;
    std::string machine;
    std::string view_token;
    Clock::time_point created;
    bool offered = false;
  };
  struct Detector {
    std::optional<Clock::time_point> last_seen;
    int polling = 0;
    std::deque<Json> events;
  };
  struct PendingOffer {
    std::optional<Json> answer;
    bool replaced = false;
    bool ended = false;
  };
  struct Room {
    std::map<std::string, Detector> detectors;  // by machine; never erased, so references stay valid
    std::deque<std::pair<std::int64_t, Json>> alerts;
    std::int64_t last_seq = 0;
  };

  void expire_locked(Clock::time_point now);
  void end_session_locked(std::map<std::string, Session>::iterator it, bool tell_detector);
  static void drop_queued_offer(Detector& detector, const std::string& sid);
  Room& room(const std::string& topic);

  const std::map<std::string, std::string> tokens_;
  const RelayLimits limits_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, Room> rooms_;
  std::map<std::string, Session> sessions_;                      // by sid
  std::map<std::string, std::shared_ptr<PendingOffer>> offers_;  // by sid
};

}  // namespace live::relay

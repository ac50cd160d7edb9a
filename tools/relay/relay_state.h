#pragma once
// Everything the relay knows: rooms and their tokens, the detectors seen
// polling, remote sessions, offers waiting for an answer and the alert log of
// each room. What must outlive the process (rooms, alert logs, the epoch,
// sessions and ended sessions) is written through to a RelayStore before a
// request hears that it happened; the rest (detectors, offers, held
// requests) lives in memory only. Reads are answered from memory, which the
// store fills at start.
// No HTTP and no waiting here: a long wait (a detector poll, an alert poll,
// an offer waiting for its answer) is a hold object that the transport parks
// on its own terms and asks again whenever the state wakes it, so a parked
// request never costs a thread.
// Thread: every public member, the holds' included, is safe from any thread;
// one mutex guards all of it, the store included. In live-relay every call
// comes from the one I/O thread; the in-memory httplib adapter
// (relay_routes.h) calls from its caller's thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/relay/relay_metrics.h"
#include "tools/relay/relay_store.h"

namespace live::relay {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// How the state tells a parked request to look again. Called under the
// state's lock, on the thread that changed the state: it must only signal
// (cancel a timer, notify a condition variable), never call into the state.
using Wake = std::function<void()>;

struct RelayLimits {
  Clock::duration offer_wait = std::chrono::seconds(15);
  Clock::duration online_window = std::chrono::seconds(35);
  Clock::duration unoffered_life = std::chrono::minutes(10);
  Clock::duration session_life = std::chrono::hours(2);
  // Each room's alert log: the newest 1000, none older than 7 days.
  std::size_t alerts_kept = 1000;
  std::chrono::milliseconds alerts_max_age = std::chrono::hours(24 * 7);
  // A detector that has not polled for this long is offline: its viewers'
  // offers are refused at once instead of waiting out offer_wait.
  Clock::duration offline_after = std::chrono::seconds(10);
  // How many ended sessions are remembered, and for how long, so a viewer
  // that comes back to one hears "ended" rather than "wrong token".
  std::size_t ended_kept = 1000;
  Clock::duration ended_life = std::chrono::hours(1);
};

struct StartResult {
  bool online = false;
  std::string sid;
  std::string view_token;
};

enum class AnswerResult { delivered, foreign_session, nothing_waiting };

struct OfferResult {
  enum class Kind { answered, forbidden, ended, no_answer } kind = Kind::no_answer;
  Json answer;
};

// Why an offer was not taken at all.
enum class OfferRefusal {
  none,
  forbidden,  // no such session, or a wrong view token
  ended,      // the session lived and has ended (stopped or expired)
  offline,    // the session's detector has not polled for offline_after
};

struct AlertBatch {
  std::vector<std::pair<std::int64_t, Json>> alerts;  // seq, alert; oldest first
  std::int64_t last = 0;                              // the room's newest seq
  bool room_gone = false;                             // the room was removed while the poll waited
};

// The store did not take a change: the request is refused (503) and nothing
// of it is kept, in memory or on disk.
struct StoreUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class RelayState {
  struct PendingOffer;
  struct Detector;
  struct Room;
  // A detector event with, for an offer, the wait it belongs to: an offer
  // handed back after a failed delivery is queued again only while that
  // viewer still waits for it.
  struct QueuedEvent {
    Json event;
    std::shared_ptr<PendingOffer> offer;
  };
  // The wakes of the requests parked on one thing, by registration number.
  using Wakes = std::map<std::uint64_t, Wake>;

 public:
  // rooms: topic -> token, from the command line, kept (hashed) in memory
  // only. `store` gives the rest of the rooms, the alert logs, the epoch and
  // the sessions; without one, a store in memory. Throws StoreError when the
  // store cannot be read.
  RelayState(std::map<std::string, std::string> rooms, RelayLimits limits,
             std::unique_ptr<RelayStore> store = nullptr);
  RelayState(const RelayState&) = delete;
  RelayState& operator=(const RelayState&) = delete;

  const RelayLimits& limits() const { return limits_; }

  // Random hex made with the store: sequence numbers go on across restarts
  // on the same store; a new store starts again at 1, and this is how a
  // client tells.
  const std::string& epoch() const { return epoch_; }

  // What the status page shows: how many rooms there are and how many
  // remote sessions live now. Nothing that names a room or a machine.
  std::size_t room_count() const;
  std::size_t live_session_count() const;

  // Whether `topic` is a room and `token` its token (hashes compared in
  // constant time). Looks for room changes in the store first, so a token
  // rotated or a room removed by `live-relay rooms` counts at once.
  bool room_allows(const std::string& topic, const std::string& token);

  // Whether the store answers a query now (/readyz).
  bool store_ready();

  RelayMetrics& metrics() { return metrics_; }

  // A session for `machine` in room `topic`, granted only while its detector
  // is online (polled within the online window, or polling now).
  StartResult start_session(const std::string& topic, const std::string& machine);
  // Ends the session `sid` of room `topic` and queues a stop for its
  // detector; false when no such session lives in that room.
  bool stop_session(const std::string& topic, const std::string& sid);

  AnswerResult answer(const std::string& topic, const std::string& machine, const std::string& sid, Json answer);

  std::int64_t publish_alert(const std::string& topic, Json alert);
  // No alerts, and the room's newest seq: the answer to "nothing old".
  AlertBatch newest_alert(const std::string& topic);

  // A detector's poll, parked until events come or its deadline. While it
  // lives the machine counts as polling (online); when it ends the machine
  // stays online for the online window from then.
  class DetectorPoll {
   public:
    ~DetectorPoll();
    DetectorPoll(const DetectorPoll&) = delete;
    DetectorPoll& operator=(const DetectorPoll&) = delete;
    Clock::time_point deadline() const { return deadline_; }
    // Events are pending, or the relay is stopping: answer now.
    bool ready() const;
    // Takes every pending event (maybe none) off the detector's queue,
    // oldest first. The transport calls this only once it knows the poll's
    // connection is still there, so a dead poll never takes an event.
    std::vector<Json> take();
    // The reply carrying what take() returned could not be written: the
    // events go back to the front of the queue (offers only while their
    // viewer still waits), and another poll of the machine is woken.
    void give_back();
    // The room was removed while the poll waited.
    bool room_gone() const;

   private:
    friend class RelayState;
    DetectorPoll(RelayState& state, Room& room, Detector& detector, Clock::time_point deadline, std::uint64_t wake_id)
        : state_(state), room_(room), detector_(detector), deadline_(deadline), wake_id_(wake_id) {}
    RelayState& state_;
    Room& room_;
    Detector& detector_;
    const Clock::time_point deadline_;
    const std::uint64_t wake_id_;
    std::vector<QueuedEvent> taken_;
  };
  std::unique_ptr<DetectorPoll> begin_detector_poll(const std::string& topic, const std::string& machine,
                                                    Clock::duration wait, Wake wake);

  // An anchor's poll for alerts above `after` (>= 0), parked until one is
  // published or its deadline. Alerts are not consumed: a poll that dies
  // loses nothing.
  class AlertPoll {
   public:
    ~AlertPoll();
    AlertPoll(const AlertPoll&) = delete;
    AlertPoll& operator=(const AlertPoll&) = delete;
    Clock::time_point deadline() const { return deadline_; }
    // An alert above `after` is kept, the room was removed, or the relay is
    // stopping.
    bool ready() const;
    // At most `limit` of the oldest alerts above `after`, and the newest seq.
    AlertBatch take(std::size_t limit) const;

   private:
    friend class RelayState;
    AlertPoll(RelayState& state, Room& room, std::int64_t after, Clock::time_point deadline, std::uint64_t wake_id)
        : state_(state), room_(room), after_(after), deadline_(deadline), wake_id_(wake_id) {}
    RelayState& state_;
    Room& room_;
    const std::int64_t after_;
    const Clock::time_point deadline_;
    const std::uint64_t wake_id_;
  };
  std::unique_ptr<AlertPoll> begin_alert_poll(const std::string& topic, std::int64_t after, Clock::duration wait,
                                              Wake wake);

  // A viewer's offer, queued for the session's detector, parked until the
  // answer comes, the session ends, a newer offer replaces it, or the offer
  // wait passes. A second offer for the same sid replaces a waiting one.
  class OfferWait {
   public:
    // A wait that ends without result() (the viewer went away) withdraws
    // its offer: the detector is not asked to answer a page that is gone.
    ~OfferWait();
    OfferWait(const OfferWait&) = delete;
    OfferWait& operator=(const OfferWait&) = delete;
    Clock::time_point deadline() const { return deadline_; }
    bool ready() const;
    // The outcome at ready() or at the deadline; no_answer withdraws the
    // offer from the detector's queue.
    OfferResult result();
    // How many polls of the session's detector were held when the offer
    // came (each was woken by it).
    int polls_held() const { return polls_held_; }

   private:
    friend class RelayState;
    OfferWait(RelayState& state, std::string sid, std::shared_ptr<PendingOffer> pending, Clock::time_point deadline,
              std::uint64_t wake_id, int polls_held)
        : state_(state),
          sid_(std::move(sid)),
          pending_(std::move(pending)),
          deadline_(deadline),
          wake_id_(wake_id),
          polls_held_(polls_held) {}
    void withdraw_locked();
    RelayState& state_;
    const std::string sid_;
    const std::shared_ptr<PendingOffer> pending_;
    const Clock::time_point deadline_;
    const std::uint64_t wake_id_;
    const int polls_held_;
    bool finished_ = false;
  };
  struct OfferStart {
    OfferRefusal refusal = OfferRefusal::none;
    std::unique_ptr<OfferWait> wait;  // set exactly when refusal is none
  };
  OfferStart begin_offer(const std::string& sid, const std::string& view_token, const std::string& quality,
                         Json offer, Wake wake);

  // Wakes every parked request and makes every hold ready at once: the
  // relay is going down and its requests must be answered.
  void shutdown();

 private:
  struct Session {
    std::string topic;
    std::string machine;
    std::string view_hash;  // token_hash() of the view token: the store never sees the token
    Clock::time_point created;
    std::int64_t created_ms = 0;  // the same moment in Unix ms, for the store
    bool offered = false;
  };
  struct Detector {
    std::optional<Clock::time_point> last_seen;
    int polling = 0;
    std::deque<QueuedEvent> events;
    Wakes wakes;
  };
  struct PendingOffer {
    std::string sid;
    std::optional<Json> answer;
    bool replaced = false;
    bool ended = false;
    Wakes wakes;
  };
  // A session that has ended, kept so its viewer is told so. The view token
  // stays with it: only the page that held the session learns that it ended.
  struct EndedSession {
    std::string view_hash;
    Clock::time_point at;
    std::string why;
  };
  struct KeptAlert {
    std::int64_t seq;
    std::int64_t at_ms;
    Json alert;
  };
  struct Room {
    // Empty: not a room (any more); its entry stays, since holds refer to it.
    std::string token_hash;
    bool from_command_line = false;
    bool feed_loaded = false;
    std::map<std::string, Detector> detectors;  // by machine; never erased, so references stay valid
    std::deque<KeptAlert> alerts;
    std::int64_t last_seq = 0;
    Wakes alert_wakes;
    bool open() const { return !token_hash.empty(); }
  };

  void refresh_rooms_locked();
  void load_feed_locked(const std::string& topic, Room& r);
  void prune_alerts_locked(Room& r);
  // Runs one store call, timed for the metrics; a StoreError becomes
  // StoreUnavailable.
  template <typename F>
  auto stored(F&& call) -> decltype(call());
  void expire_locked(Clock::time_point now);
  void end_session_locked(std::map<std::string, Session>::iterator it, bool tell_detector, const char* why);
  void end_sessions_of_removed_room_locked(const std::string& topic);
  void forget_old_ended_locked(Clock::time_point now);
  void queue_event_locked(Detector& detector, QueuedEvent event);
  static void drop_queued_offer(Detector& detector, const std::string& sid);
  static void notify(const Wakes& wakes);
  Room& room(const std::string& topic);
  Detector& detector_of(const Session& session);

  const RelayLimits limits_;
  RelayMetrics metrics_;

  mutable std::mutex mutex_;
  std::unique_ptr<RelayStore> store_;
  std::string epoch_;
  bool stopping_ = false;
  bool store_failing_ = false;  // logged once until it answers again
  std::uint64_t next_wake_id_ = 1;
  std::map<std::string, Room> rooms_;                            // by topic; never erased
  std::map<std::string, Session> sessions_;                      // by sid
  std::map<std::string, std::shared_ptr<PendingOffer>> offers_;  // by sid
  std::map<std::string, EndedSession> ended_;                    // by sid, at most limits_.ended_kept
  std::deque<std::string> ended_order_;                          // sids of ended_, oldest first
};

}  // namespace live::relay

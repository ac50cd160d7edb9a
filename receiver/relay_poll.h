#pragma once
// A long poll against the relay, run again and again on a thread of its own.
//
// Its connection is watched (see POLL_WATCH): a path that goes silent, as on
// a Wi-Fi drop or a laptop that slept, is noticed within seconds, not at the
// request's time-out, and the next try follows at once.
//
// Retries: a step that failed because nothing answered (no route, a connect
// that saw no answer, a connection gone silent) is tried again
// SILENT_RETRY_PACE after it began, or at once when it took longer: such a
// try costs the relay nothing, and the poll meets the relay as soon as the
// network returns. A step that the relay (or its host) answered with an error
// waits 1, 2, 4, ... up to 30 seconds before the next, so a relay that says
// no is neither hammered nor given up on; a success resets the wait. Waits
// are spread by up to a fifth either way, so that the anchors of a relay that
// restarted do not come back in step. A step that brought nothing new is
// followed by the next no sooner than MIN_EMPTY_POLL_INTERVAL after it began:
// a relay that answers every poll at once (a broken one, or one that ignores
// the wait) must not make us spin, while a backlog that arrives page by page
// is fetched without pause.
//
// The loop tells its log (channel live_receiver) when it loses the relay and
// when it reaches it again, once per change, not once per failed try.
//
// Thread: start/stop from the owner's thread; the step and the callbacks run
// on the loop's thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "anchor/relay_client.h"
#include "anchor/relay_settings.h"

namespace receiver {

// One request in the room: `fields` follow the room's topic and token in the
// body. A reply that is not `{"ok": true, ...}` fails with the relay's
// `error` text (or a text of ours). Blocks; `abort` cuts it short. Made on a
// PollLoop's thread (by its step), the request's connection is watched as
// POLL_WATCH says and tells the loop when the relay holds it.
live::Json room_request(const live::anchor::CloudConfig& cloud, const std::string& path, const live::Json& fields,
                        double timeout_s, const std::atomic<bool>* abort = nullptr);

// The state text of a poll that failed and waits before its next try; a wait
// of 0 is a try under way at once.
std::string relay_failure_text(const std::string& error, int retry_in_s);

// The wait before retry number `failures` (1-based), in seconds.
int backoff_seconds(int failures);

inline constexpr std::chrono::milliseconds MIN_EMPTY_POLL_INTERVAL{1000};

// How far apart tries are while nothing answers: about one a second keeps a
// fresh SYN going, so the poll meets the relay within about a second of the
// network's return (two where a connect attempt ends between its SYNs).
inline constexpr std::chrono::milliseconds SILENT_RETRY_PACE{1000};

// How a poll's connection is watched. A held poll is idle on the wire: after
// 2 s of that we send a keep-alive probe, and a connection that heard nothing
// for 3 s (probe unanswered, or our request not acknowledged) is given up. A
// connect is given up after one SYN retransmission (about 3 s), and the next
// try sends a fresh SYN.
//
// Why 3 s: a path that came back before we gave up keeps its connection, and
// a reply the relay sent meanwhile arrives when the relay's kernel sends it
// again: its retransmissions back off (0.2, 0.6, 1.4, 3.0, 6.2 s after the
// send), so an outage of under 3 s is over at most 1.6 s before the next
// one. Past 3 s we are on a new connection, which the relay answers at once.
//
// What it costs the relay: one probe and its acknowledgement per held poll
// every 2 s, answered by the relay's kernel without waking the relay. With
// 19 000 held polls that is 9 500 packets a second each way (~66 bytes on
// the wire: about 5 Mbit/s each way) and no system call (measured with
// 19 000 held polls on one development relay: 18 300 TCP segments a second
// more, probes and ACKs together). The development relay probes detector
// polls of its own as well (tools/relay/http_server.h), which doubles that
// for them.
inline const live::anchor::ConnectionWatch POLL_WATCH = [] {
  live::anchor::ConnectionWatch watch;
  watch.keepalive_idle_s = 2;
  watch.silence_limit_s = 3;
  watch.syn_retries = 1;
  // A relay that refuses answers within a round trip; one that holds the
  // poll this long has taken it.
  watch.held_after = std::chrono::milliseconds(1000);
  return watch;
}();

class PollLoop {
 public:
  // One request; blocks for it. `abort` turns true when the loop stops (hand
  // it to the HTTP client). Throws on failure (a RelayError says whether
  // anything answered); returns whether the reply brought anything new (then
  // the next step may follow at once).
  using Step = std::function<bool(const std::atomic<bool>& abort)>;
  // Called after each success, and when a step's request is held by the
  // relay while the loop had not reached it (at its start, or after a
  // failure): a held poll is a relay reached, long before it returns.
  using Succeeded = std::function<void()>;
  // Called after each failure with its text and the seconds until the next
  // try. After a failure that nothing answered, the text also says since
  // when the relay has been unreachable.
  using Failed = std::function<void(const std::string& error, int retry_in_s)>;

  // `label` names the loop in its log records ("the alert feed"); empty: the
  // path of its requests ("the poll of /detector/poll").
  PollLoop(Step step, Succeeded succeeded, Failed failed, std::string label = {});
  ~PollLoop();
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  void start();
  // Cuts a running request short and joins the thread.
  void stop();

 private:
  friend live::Json room_request(const live::anchor::CloudConfig&, const std::string&, const live::Json&, double,
                                 const std::atomic<bool>*);
  enum class Link { unknown, reached, lost };

  void run();
  // Waits `duration` unless stop() comes first.
  void pause(std::chrono::steady_clock::duration duration);
  // The relay answered or holds a request: logs a change. True when it was one.
  bool _reached();
  // A step failed: logs a change, and notes when the relay was lost.
  void _lost(const std::exception& failure);
  // A step's request is held by the relay (from inside the HTTP client).
  void _held();
  // The watch for a step's request to `path`.
  live::anchor::ConnectionWatch _watch(const std::string& path);
  std::string _label() const;
  std::chrono::steady_clock::duration _jittered(std::chrono::steady_clock::duration wait);

  Step step_;
  Succeeded succeeded_;
  Failed failed_;
  const std::string label_;
  std::atomic<bool> abort_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;

  // The loop thread's own; see _reached and _lost.
  Link link_ = Link::unknown;
  int refusals_ = 0;  // failures in a row that something answered: the back-off
  bool ever_reached_ = false;
  std::chrono::steady_clock::time_point lost_at_{};
  std::string lost_clock_;  // lost_at_ on the wall clock, HH:MM:SS
  std::string path_;        // of the last request, for the label
  std::minstd_rand jitter_{std::random_device{}()};
};

}  // namespace receiver

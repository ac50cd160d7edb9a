#pragma once
// The relay's alert feed for this room: a long poll that hands every new
// alert on in the order the relay numbered them, exactly once.
//
// Thread: start/stop on the owner's thread; `deliver` and `state` run on the
// feed's own thread (the owner posts them to its UI thread).
#include <functional>
#include <string>

#include "anchor/relay_settings.h"
#include "receiver/relay_poll.h"

namespace receiver {

inline constexpr int FEED_WAIT_S = 20;  // the relay holds a poll this long
// Alerts asked for per poll. A backlog (an anchor that was asleep) arrives in
// pages of this many, each well under the reply bound.
inline constexpr int FEED_PAGE = 50;

class AlertFeed {
 public:
  using Cloud = std::function<live::anchor::CloudConfig()>;
  using Deliver = std::function<void(const live::Json& alert)>;
  using State = std::function<void(const std::string& text)>;

  AlertFeed(Cloud cloud, Deliver deliver, State state);
  void start() { loop_.start(); }
  void stop() { loop_.stop(); }

  // One poll and what follows from its reply; true when it brought news (an
  // alert, or a reason to ask again at once). Public for the tests; the loop
  // calls it otherwise.
  bool poll_once(const std::atomic<bool>& abort);

 private:
  // Handles a reply over a bound; false when it cannot be paged around.
  bool shrink_or_skip(const std::atomic<bool>& abort);

  Cloud cloud_;
  Deliver deliver_;
  State state_;
  // The newest sequence number handed on; -1 until the first reply. A feed
  // that reconnects carries on from here, so alerts raised while the relay
  // was unreachable still arrive; a fresh start does not replay old ones.
  long long after_ = -1;
  // The relay process that numbered `after_`. A relay that restarts numbers
  // from 1 again, so a new epoch (or, from a relay that sends none, a newest
  // number below ours) means every alert it holds is new to us.
  std::string epoch_;
  // Alerts asked for per poll: halved while replies come back over the
  // bound, grown back after replies that fit.
  int limit_ = FEED_PAGE;
  PollLoop loop_;
};

}  // namespace receiver

#pragma once
// The relay's alert feed for this room: a long poll that hands every new
// alert on in the order the relay numbered them.
//
// Thread: start/stop on the owner's thread; `deliver` and `state` run on the
// feed's own thread (the owner posts them to its UI thread).
#include <functional>
#include <string>

#include "anchor/anchor_features.h"
#include "receiver/relay_poll.h"

namespace receiver {

inline constexpr int FEED_WAIT_S = 20;  // the relay holds a poll this long

class AlertFeed {
 public:
  using Cloud = std::function<live::anchor::CloudConfig()>;
  using Deliver = std::function<void(const live::Json& alert)>;
  using State = std::function<void(const std::string& text)>;

  AlertFeed(Cloud cloud, Deliver deliver, State state);
  void start() { loop_.start(); }
  void stop() { loop_.stop(); }

 private:
  void poll_once(const std::atomic<bool>& abort);

  Cloud cloud_;
  Deliver deliver_;
  State state_;
  // The newest sequence number handed on; -1 until the first reply. A feed
  // that reconnects carries on from here, so alerts raised while the relay
  // was unreachable still arrive; a fresh start does not replay old ones.
  long long after_ = -1;
  PollLoop loop_;
};

}  // namespace receiver

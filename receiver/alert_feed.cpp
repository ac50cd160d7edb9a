#include "receiver/alert_feed.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "anchor/relay_client.h"
#include "launcher/json_text.h"
#include "launcher/logging.h"

namespace receiver {

AlertFeed::AlertFeed(Cloud cloud, Deliver deliver, State state)
    : cloud_(std::move(cloud)),
      deliver_(std::move(deliver)),
      state_(std::move(state)),
      loop_([this](const std::atomic<bool>& abort) { return poll_once(abort); },
            [this] {
              if (state_) state_("已连接中继服务器");
            },
            [this](const std::string& error, int retry) {
              if (state_) state_(relay_failure_text(error, retry));
            },
            "the alert feed") {}

bool AlertFeed::shrink_or_skip(const std::atomic<bool>& abort) {
  auto log = live::log_channel(live::HOST_CHANNEL);
  if (limit_ > 1) {
    limit_ = std::max(1, limit_ / 2);
    log->info("alert feed reply over a bound: asking for {} alert(s) at a time", limit_);
    return true;
  }
  // One alert alone is over the bound (too large, or nested too deep).
  // Asking again would get the same reply for ever and every later alert
  // would wait behind it: step over it. But only over a number the relay has
  // given out: a proxy that mangles every reply must not walk us past alerts
  // still to come. Asking for alerts above the largest number gets none,
  // only the newest number.
  if (after_ < 0) return false;  // a first poll carries no alerts at all
  const live::Json newest =
      room_request(cloud_(), "/alerts/poll",
                   {{"after", std::numeric_limits<std::int64_t>::max()}, {"wait", 0}, {"limit", 1}}, 10, &abort);
  const auto last = newest.find("last");
  if (last == newest.end() || !last->is_number_integer() || last->get<long long>() <= after_) return false;
  ++after_;
  log->warn("alert {} skipped: over the reply bound (larger than {} bytes or nested deeper than {} levels)", after_,
            live::anchor::MAX_RELAY_REPLY_BYTES, live::MAX_JSON_DEPTH);
  return true;
}

bool AlertFeed::poll_once(const std::atomic<bool>& abort) {
  auto log = live::log_channel(live::HOST_CHANNEL);
  live::Json fields = {{"after", after_}, {"wait", FEED_WAIT_S}, {"limit", limit_}};
  // A relay that restarted since sees an epoch not its own and answers at
  // once instead of holding the poll until its new numbers pass ours.
  if (!epoch_.empty()) fields["epoch"] = epoch_;
  live::Json reply;
  try {
    reply = room_request(cloud_(), "/alerts/poll", fields, FEED_WAIT_S + 10, &abort);
  } catch (const live::anchor::RelayReplyOverBound&) {
    if (abort || !shrink_or_skip(abort)) throw;
    return true;
  }

  std::string epoch;
  if (auto it = reply.find("epoch"); it != reply.end() && it->is_string()) epoch = it->get<std::string>();
  long long last = -1;
  if (auto it = reply.find("last"); it != reply.end() && it->is_number_integer()) last = it->get<long long>();
  const bool new_epoch = !epoch.empty() && !epoch_.empty() && epoch != epoch_;
  const bool counter_went_back = epoch.empty() && after_ >= 0 && last >= 0 && last < after_;
  if (!epoch.empty()) epoch_ = epoch;
  if (after_ >= 0 && (new_epoch || counter_went_back)) {
    // This reply was filtered by our old number, so it may lack alerts the
    // new relay holds: ask again for all of them.
    log->info("the relay restarted (alert numbers began again at 1): taking every alert it holds");
    after_ = 0;
    return true;
  }

  bool delivered = false;
  if (auto alerts = reply.find("alerts"); alerts != reply.end() && alerts->is_array()) {
    for (const auto& item : *alerts) {
      if (abort) return delivered;
      if (!item.is_object()) continue;
      // Without its number an alert could not be told from a repeat.
      auto seq = item.find("seq");
      auto alert = item.find("alert");
      if (seq == item.end() || !seq->is_number_integer() || alert == item.end()) continue;
      if (after_ >= 0 && seq->get<long long>() <= after_) continue;  // seen already
      after_ = seq->get<long long>();
      if (deliver_) deliver_(*alert);
      delivered = true;
    }
  }
  // A reply that fitted lets the page grow back towards its full size.
  limit_ = std::min(FEED_PAGE, limit_ * 2);
  const auto more = reply.find("more");
  const bool paged = more != reply.end() && more->is_boolean() && more->get<bool>();
  // Numbers the relay no longer holds (or never gave us) are skipped; but a
  // page that stopped short must not jump past alerts still to come.
  if (!paged && last >= 0) after_ = std::max(after_, last);
  return delivered || paged;
}

}  // namespace receiver

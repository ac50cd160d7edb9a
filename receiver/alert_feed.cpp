#include "receiver/alert_feed.h"


namespace receiver {

AlertFeed::AlertFeed(Cloud cloud, Deliver deliver, State state)
    : cloud_(std::move(cloud)),
      deliver_(std::move(deliver)),
      state_(std::move(state)),
      loop_([this](const std::atomic<bool>& abort) { poll_once(abort); },
            [this] {
              if (state_) state_("已连接中继服务器");
            },
            [this](const std::string& error, int retry) {
              if (state_) state_(relay_failure_text(error, retry));
            }) {}

void AlertFeed::poll_once(const std::atomic<bool>& abort) {
  const live::Json reply = room_request(cloud_(), "/alerts/poll", {{"after", after_}, {"wait", FEED_WAIT_S}},
                                        FEED_WAIT_S + 10, &abort);
  if (auto alerts = reply.find("alerts"); alerts != reply.end() && alerts->is_array()) {
    for (const auto& item : *alerts) {
      if (abort) return;
      if (!item.is_object()) continue;
      if (auto seq = item.find("seq"); seq != item.end() && seq->is_number_integer()) {
        if (seq->get<long long>() <= after_ && after_ >= 0) continue;  // seen already
        after_ = seq->get<long long>();
      }
      if (auto alert = item.find("alert"); alert != item.end() && deliver_) deliver_(*alert);
    }
  }
  if (auto last = reply.find("last"); last != reply.end() && last->is_number_integer()) {
    after_ = std::max(after_, last->get<long long>());
  }
}

}  // namespace receiver

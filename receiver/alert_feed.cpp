#include "receiver/alert_feed.h"

#include "anchor/relay_client.h"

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
              if (state_) state_("中继服务器连接失败：" + error + "，" + std::to_string(retry) + " 秒后重试");
            }) {}

void AlertFeed::poll_once(const std::atomic<bool>& abort) {
  const auto cloud = cloud_();
  live::Json body = live::Json::object();
  body["topic"] = cloud.topic;
  body["token"] = cloud.token;
  body["after"] = after_;
  body["wait"] = FEED_WAIT_S;
  live::Json reply = live::anchor::relay_post(cloud.server + "/alerts/poll", live::anchor::relay_body_text(body),
                                              FEED_WAIT_S + 10, &abort);
  if (!reply.is_object() || !reply.value("ok", false)) {
    const auto error = reply.is_object() ? reply.find("error") : reply.end();
    throw live::anchor::RelayError(error != reply.end() && error->is_string() ? error->get<std::string>()
                                                                               : "中继服务器拒绝了请求");
  }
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

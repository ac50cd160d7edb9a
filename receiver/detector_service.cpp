#include "receiver/detector_service.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "launcher/config_values.h"
#include "launcher/logging.h"
#include "platform/screen_capture.h"
#include "receiver/remote_input.h"
#include "receiver/viewer_requests.h"
#include "webrtc/ice_servers.h"
#include "webrtc/webrtc_remote.h"

namespace receiver {

QualityProfile quality_profile(const std::string& quality) {
  if (quality == "smooth") return {NATIVE_WIDTH, 15, 1'500'000};
  if (quality == "clear") return {NATIVE_WIDTH, 30, 8'000'000};
  return {NATIVE_WIDTH, 20, 4'000'000};
}

std::string quality_level_name(const std::string& quality) {
  return quality == "smooth" || quality == "clear" ? quality : "balance";
}

const SessionEndNotice& session_end_notice(SessionEnd end) {
  for (const auto& notice : SESSION_END_NOTICES) {
    if (notice.end == end) return notice;
  }
  return SESSION_END_NOTICES[std::size(SESSION_END_NOTICES) - 1];
}

SessionEnd stop_event_end(const live::Json& stop_event) {
  const auto reason = stop_event.find("reason");
  if (reason == stop_event.end() || !reason->is_string()) return SessionEnd::closed;
  for (SessionEnd end : {SessionEnd::acknowledged, SessionEnd::expired}) {
    if (*reason == session_end_notice(end).reason) return end;
  }
  return SessionEnd::closed;
}

DetectorService::DetectorService(Settings settings, InputFactory inputs, State state)
    : settings_(std::move(settings)),
      inputs_(std::move(inputs)),
      state_(std::move(state)),
      loop_([this](const std::atomic<bool>& abort) { return poll_once(abort); },
            [this] {
              relay_connected_ = true;
              if (state_) state_(count_text());
            },
            [this](const std::string& error, int retry) {
              relay_connected_ = false;
              if (state_) state_(relay_failure_text(error, retry));
            },
            "the detector's poll") {}

DetectorService::~DetectorService() { stop(); }

void DetectorService::wake_reaper() {
  {
    std::lock_guard lock(reap_mutex_);
    run_ended_ = true;
  }
  reap_wake_.notify_all();
}

std::string DetectorService::count_text() const {
  return "已连接中继服务器，远程会话 " + std::to_string(session_count()) + " 个";
}

void DetectorService::start() {
  {
    std::lock_guard lock(link_->mutex);
    link_->service = this;
  }
  if (!reaper_.joinable()) {
    {
      std::lock_guard lock(reap_mutex_);
      reaper_stopping_ = false;
    }
    reaper_ = std::thread([this] { reap(); });
  }
  loop_.start();
}

void DetectorService::stop(SessionEnd why) {
  loop_.stop();
  std::map<std::string, Session> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(sessions_);
  }
  for (auto& [sid, session] : all) end(std::move(session), sid, why);
  {
    std::lock_guard lock(reap_mutex_);
    reaper_stopping_ = true;
  }
  reap_wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  // Their threads end within a fraction of a second of the close; each end
  // notice (still linked to us) wakes this wait, as it would the reaper.
  const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
  while (collect_closed() > 0) {
    std::unique_lock lock(reap_mutex_);
    if (!reap_wake_.wait_until(lock, deadline, [this] { return run_ended_; })) break;
    run_ended_ = false;
  }
  {
    // From here no callback of a session reaches us; a later start links
    // the sessions it makes anew.
    std::lock_guard lock(link_->mutex);
    link_->service = nullptr;
  }
  link_ = std::make_shared<Link>();
  std::vector<Closing> stuck;
  {
    std::lock_guard lock(mutex_);
    stuck.swap(closing_);
  }
  for (auto& closing : stuck) {
    live::log_channel(live::HOST_CHANNEL)
        ->warn("remote session {} did not end within {} ms of its close; left behind", closing.webrtc->id,
               STOP_WAIT.count());
    // Destroying it would join its thread: it is left to the process's end.
    new std::shared_ptr<live::webrtc::WebRTCSession>(std::move(closing.webrtc));
  }
}

std::size_t DetectorService::collect_closed() {
  std::vector<Closing> done;
  std::size_t still_running = 0;
  {
    std::lock_guard lock(mutex_);
    auto running = std::partition(closing_.begin(), closing_.end(),
                                  [](const Closing& c) { return c.webrtc->running(); });
    done.assign(std::make_move_iterator(running), std::make_move_iterator(closing_.end()));
    closing_.erase(running, closing_.end());
    still_running = closing_.size();
  }
  for (auto& closing : done) {
    closing.webrtc.reset();  // its thread is over (at most its end notice is returning)
    // Whatever its last input event pressed between the close and its end.
    if (closing.input) closing.input->release_all();
  }
  return still_running;
}

void DetectorService::reap() {
  std::unique_lock lock(reap_mutex_);
  for (;;) {
    reap_wake_.wait(lock, [this] { return run_ended_ || reaper_stopping_; });
    if (reaper_stopping_) return;
    run_ended_ = false;
    lock.unlock();
    // A viewer that left is off the window's count at once, not when the
    // next long poll returns (up to DETECTOR_WAIT_S later).
    collect_closed();
    const std::size_t before = session_count();
    prune_ended();
    if (session_count() != before && relay_connected_ && state_) state_(count_text());
    lock.lock();
  }
}

std::size_t DetectorService::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

bool DetectorService::poll_once(const std::atomic<bool>& abort) {
  const auto cloud = settings_.cloud();
  const std::string machine = settings_.machine();
  const live::Json reply = room_request(cloud, "/detector/poll", {{"machine", machine}, {"wait", DETECTOR_WAIT_S}},
                                        DETECTOR_WAIT_S + 10, &abort);
  auto events = reply.find("events");
  if (events == reply.end() || !events->is_array()) return false;
  bool acted = false;
  for (const auto& event : *events) {
    if (abort) break;
    if (!event.is_object() || !event.contains("sid") || !event["sid"].is_string()) continue;
    const std::string type = event.value("type", "");
    if (type == "offer") {
      on_offer(event, cloud, machine);
      acted = true;
    } else if (type == "stop") {
      acted = end_session(event["sid"].get<std::string>(), stop_event_end(event)) || acted;
    }
  }
  return acted;
}

live::Json session_ice_servers(const live::Json& configured, const live::Json& offer_event) {
  const auto minted = offer_event.find("ice_servers");
  if (minted == offer_event.end() || !minted->is_array() || minted->empty()) return configured;
  live::Json servers = configured.is_array() && !configured.empty() ? configured : live::webrtc::DEFAULT_ICE_SERVERS;
  for (const auto& item : *minted) {
    if (item.is_object() && item.contains("urls")) servers.push_back(item);
  }
  return servers;
}

void DetectorService::on_offer(const live::Json& event, const live::anchor::CloudConfig& cloud,
                               const std::string& machine) {
  auto log = live::log_channel(live::HOST_CHANNEL);
  const std::string sid = event["sid"].get<std::string>();
  const std::string quality = event.value("quality", "balance");
  const auto profile = quality_profile(quality);
  end_session(sid, SessionEnd::replaced);  // a reconnecting viewer replaces its earlier connection
  prune_ended();
  if (session_count() >= MAX_DETECTOR_SESSIONS) {
    log->warn("remote session {} refused: {} sessions already run", sid, MAX_DETECTOR_SESSIONS);
    return;
  }

  Session session;
  session.watched = std::make_shared<std::atomic<bool>>(false);
  session.over = std::make_shared<std::atomic<bool>>(false);
  session.input = inputs_ ? inputs_() : nullptr;
  live::Json ice = session_ice_servers(settings_.ice_servers ? settings_.ice_servers() : live::Json(), event);
  auto answer = [cloud, machine, sid, over = session.over](const live::Json& record) {
    try {
      if (*over) return false;
      const auto sent = std::chrono::steady_clock::now();
      room_request(cloud, "/detector/answer", {{"machine", machine}, {"sid", sid}, {"answer", record}}, 10,
                   over.get());
      live::log_channel(live::HOST_CHANNEL)
          ->debug("answer for session {} taken by the relay in {} ms", sid,
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count());
      return true;
    } catch (const std::exception& e) {
      if (*over) {
        live::log_channel(live::HOST_CHANNEL)->debug("answer for session {} not sent: the session was ended", sid);
      } else {
        live::log_channel(live::HOST_CHANNEL)->warn("answer for session {} not delivered: {}", sid, e.what());
      }
      return false;
    }
  };
  // The session the viewer's requests act on; set before it starts, so
  // before any request can come.
  auto target = std::make_shared<std::weak_ptr<live::webrtc::WebRTCSession>>();
  ViewerRequests::Hooks hooks;
  hooks.set_quality = [target, sid](const QualityProfile& profile, const std::string& level) {
    live::log_channel(live::HOST_CHANNEL)->info("remote session {}: the viewer chose quality {}", sid, level);
    if (auto webrtc = target->lock()) webrtc->set_quality(profile.fps, profile.max_bitrate, profile.max_width, level);
  };
  hooks.send_control = [target](const live::Json& message) {
    if (auto webrtc = target->lock()) webrtc->send_control(message);
  };
  hooks.granted = [over = session.over, remote = session.input] { return remote && !over->load(); };
  session.requests = std::make_shared<ViewerRequests>(std::move(hooks));
  // Input is injected only while the relay's grant for this session stands.
  auto input = [over = session.over, remote = session.input, requests = session.requests](const live::Json& item) {
    if (requests->handle(item)) return;
    if (remote && !over->load()) remote->handle(item);
  };
  session.webrtc = std::make_shared<live::webrtc::WebRTCSession>(answer, input, profile.max_width, profile.fps,
                                                                 live::is_empty(ice) ? live::Json(nullptr) : ice);
  *target = session.webrtc;
  session.webrtc->id = sid;  // the session's records name the relay's session
  session.webrtc->max_bitrate = profile.max_bitrate;
  session.webrtc->quality_level = quality_level_name(quality);
  session.webrtc->on_connection = [link = link_, sid, watched = session.watched](bool connected) {
    std::lock_guard lock(link->mutex);
    DetectorService* self = link->service;
    if (!self) return;
    self->set_watched(*watched, sid, connected);
    if (connected && self->settings_.screen_problem) self->settings_.screen_problem("");
  };
  session.webrtc->on_ended = [link = link_, sid](const live::webrtc::SessionStatus& final_status) {
    std::lock_guard lock(link->mutex);
    DetectorService* self = link->service;
    if (!self) return;
    live::log_channel(live::HOST_CHANNEL)->debug("remote session {}: its run is over ({})", sid, final_status.reason_text());
    const auto at = final_status.detail.find(live::platform::CAPTURE_FAILED_PREFIX);
    if (at != std::string::npos) {
      live::log_channel(live::HOST_CHANNEL)->warn("remote session {}: {}", sid, final_status.detail.substr(at));
      if (self->settings_.screen_problem) self->settings_.screen_problem(final_status.detail.substr(at));
    }
    self->wake_reaper();
  };
  log->info("remote session {} for {}: quality {} (the screen's own size, {} fps, at most {:.1f} Mbit/s)", sid,
            machine, quality, profile.fps, profile.max_bitrate / 1e6);
  auto webrtc = session.webrtc;
  webrtc->start(event.value("offer", live::Json::object()));
  {
    std::lock_guard lock(mutex_);
    sessions_[sid] = std::move(session);
  }
  // A run that ended before it was in the table sent its notice too early
  // for the reaper to find it: send it again.
  if (!webrtc->running()) webrtc->on_ended(webrtc->status());
}

void DetectorService::prune_ended() {
  std::vector<std::string> ended;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [sid, session] : sessions_) {
      if (session.webrtc->status().ended() || !session.webrtc->running()) ended.push_back(sid);
    }
  }
  // A viewer that left without the anchor ending its session must not hold
  // one of the few places for good.
  for (const auto& sid : ended) end_session(sid, SessionEnd::closed);
}

bool DetectorService::end_session(const std::string& sid, SessionEnd why) {
  Session session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return false;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  live::log_channel(live::HOST_CHANNEL)->info("remote session {} ended", sid);
  live::log_channel(live::HOST_CHANNEL)->debug("remote session {}: its viewer is told {}", sid, session_end_notice(why).reason);
  end(std::move(session), sid, why);
  return true;
}

void DetectorService::end(Session session, const std::string& sid, SessionEnd why) {
  // The close first: a run told to stop treats what the abort below makes
  // its answer callback say as the end it was asked for.
  const SessionEndNotice& notice = session_end_notice(why);
  session.webrtc->close(notice.reason, notice.text);
  if (session.requests) session.requests->stop();
  session.over->store(true);
  if (session.input) session.input->release_all();
  set_watched(*session.watched, sid, false);
  {
    std::lock_guard lock(mutex_);
    closing_.push_back({std::move(session.webrtc), std::move(session.input)});
  }
  wake_reaper();  // a run that is over already sends no further notice
}

void DetectorService::set_watched(std::atomic<bool>& watched, const std::string& sid, bool now) {
  if (watched.exchange(now) == now) return;
  if (settings_.watching) settings_.watching(sid, now);
}

}  // namespace receiver

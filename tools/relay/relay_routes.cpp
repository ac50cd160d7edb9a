#include "tools/relay/relay_routes.h"

#include "launcher/json_text.h"
#include "tools/relay/turn_routes.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <utility>

namespace live::relay {
namespace {

constexpr const char* BAD_ROOM = "房间或令牌错误";
constexpr const char* BAD_SESSION = "会话或查看令牌错误";
constexpr const char* NO_SUCH_SESSION = "会话不存在";
constexpr const char* FOREIGN_SESSION = "会话不属于该设备";
constexpr const char* NOTHING_WAITING = "没有等待中的连接请求";
constexpr const char* NO_ANSWER = "设备没有应答";
constexpr const char* SESSION_ENDED = "远程会话已结束";
constexpr const char* DETECTOR_OFFLINE = "设备离线";
constexpr const char* INTERNAL = "中继内部错误";
constexpr const char* TOO_MANY_ATTEMPTS = "尝试次数过多，请稍后再试";
constexpr const char* STORE_UNAVAILABLE = "存储不可用";
constexpr const char* METRICS_FORBIDDEN = "禁止访问";

constexpr double DEFAULT_WAIT_SECONDS = 20;
constexpr double MAX_WAIT_SECONDS = 25;
constexpr std::int64_t MAX_ALERTS_PER_POLL = 100;

// Thrown by the checks below; the route turns it into its error reply.
// `flag`, when set, is a field that the reply carries as true, so a page
// tells the case by it and not by the text.
struct Refusal {
  int status;
  std::string error;
  const char* flag = nullptr;
};

Json error_body(const std::string& text) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = text;
  return body;
}

Json ok_body() {
  Json body = Json::object();
  body["ok"] = true;
  return body;
}

// Where the viewer page takes the relay's STUN/TURN list, written into its
// script as the page is served.
constexpr std::string_view PAGE_ICE_SLOT = "/*relay-ice*/null";
constexpr std::string_view PAGE_OFFER_WAIT_SLOT = "/*relay-offer-wait-ms*/15000";

// JSON as it may stand in a <script>: nothing in it can end the script
// element or start markup.
std::string script_text(const std::string& json) {
  std::string out;
  for (char c : json) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

// The page a browser gets at "/". It names no room, machine or token: anyone
// who can reach the relay may open it.
std::string status_page(std::size_t rooms, std::size_t sessions) {
  return "<!doctype html>\n<html lang=\"zh-CN\"><meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>live-relay</title>\n"
         "<style>body{font-family:sans-serif;max-width:36em;margin:3em auto;padding:0 1em;color:#222}"
         "code{background:#eee;padding:0 .2em}</style>\n"
         "<h1>中继服务器运行中</h1>\n"
         "<p>这是直播接收端的开发用中继服务器（live-relay）。主播端和检测端在“连接设置”里填写本地址即可连接。</p>\n"
         "<ul><li>房间: " + std::to_string(rooms) + " 个</li><li>进行中的远程会话: " + std::to_string(sessions) +
         " 个</li></ul>\n"
         "<p>远程画面页面 <code>/rd.html</code> 需要主播端打开的完整地址（含会话和查看令牌）。"
         "接口说明见源码中的 <code>tools/relay/PROTOCOL.md</code>。</p>\n</html>\n";
}

RouteReply json_reply(int status, const Json& body) {
  RouteReply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

RouteReply refused(const std::string& path, const Refusal& refusal) {
  spdlog::info("{} refused with {}: {}", path, refusal.status, refusal.error);
  if (!refusal.flag) return error_reply(refusal.status, refusal.error);
  Json body = error_body(refusal.error);
  body[refusal.flag] = true;
  return json_reply(refusal.status, body);
}

// The session lived and has ended: its page stops trying.
const Refusal ENDED_REFUSAL{410, SESSION_ENDED, "ended"};

RouteReply failed(const std::string& path, const std::exception& error) {
  spdlog::error("{} failed: {}", path, error.what());
  return error_reply(500, INTERNAL);
}

// A text field that must be there and must not be empty.
std::string text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw Refusal{400, MALFORMED_TEXT};
  }
  return it->get<std::string>();
}

// The room is checked before any other field: a caller without the room's
// token learns nothing about what else its request got wrong.
std::string checked_topic(RelayState& state, const Json& body) {
  auto topic = body.find("topic");
  auto token = body.find("token");
  if (topic == body.end() || token == body.end() || !topic->is_string() || !token->is_string() ||
      !state.room_allows(topic->get<std::string>(), token->get<std::string>())) {
    throw Refusal{403, BAD_ROOM};
  }
  return topic->get<std::string>();
}

Clock::duration wait_field(const Json& body) {
  double seconds = DEFAULT_WAIT_SECONDS;
  if (auto it = body.find("wait"); it != body.end()) {
    if (!it->is_number()) throw Refusal{400, MALFORMED_TEXT};
    seconds = std::clamp(it->get<double>(), 0.0, MAX_WAIT_SECONDS);
  }
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::int64_t after_field(const Json& body) {
  auto it = body.find("after");
  if (it == body.end()) return -1;
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw Refusal{400, MALFORMED_TEXT};
    }
    return it->get<std::int64_t>();
  }
  if (!it->is_number_integer()) throw Refusal{400, MALFORMED_TEXT};
  return std::max<std::int64_t>(it->get<std::int64_t>(), -1);
}

// How many alerts one reply may carry: 1..100, out-of-range values clamped,
// absent means all 100. Only an integer will do.
std::size_t limit_field(const Json& body) {
  auto it = body.find("limit");
  if (it == body.end()) return MAX_ALERTS_PER_POLL;
  if (it->is_number_unsigned()) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, MAX_ALERTS_PER_POLL));
  }
  if (!it->is_number_integer()) throw Refusal{400, MALFORMED_TEXT};
  return static_cast<std::size_t>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 1, MAX_ALERTS_PER_POLL));
}

// {"type": type, "sdp": "..."}, the only shape of description the peers use.
Json description_field(const Json& body, const char* key, const char* type) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_object()) throw Refusal{400, MALFORMED_TEXT};
  auto kind = it->find("type");
  auto sdp = it->find("sdp");
  if (kind == it->end() || *kind != type || sdp == it->end() || !sdp->is_string()) {
    throw Refusal{400, MALFORMED_TEXT};
  }
  return *it;
}

// ---- answered at once ------------------------------------------------------------

Json start_session(RelayState& state, const Json& body) {
  const std::string topic = checked_topic(state, body);
  const std::string machine = text_field(body, "machine");
  if (text_field(body, "kind") != "detector") throw Refusal{400, MALFORMED_TEXT};
  const StartResult started = state.start_session(topic, machine);
  if (!started.online) {
    spdlog::info("/rd/start topic={} machine={}: machine offline", topic, machine);
    return error_body("设备 " + machine + " 不在线");
  }
  spdlog::info("/rd/start topic={} machine={}: session sid={}", topic, machine, started.sid);
  Json reply = ok_body();
  reply["sid"] = started.sid;
  reply["view_token"] = started.view_token;
  return reply;
}

Json stop_session(RelayState& state, const Json& body) {
  const std::string topic = checked_topic(state, body);
  const std::string sid = text_field(body, "sid");
  if (!state.stop_session(topic, sid)) {
    spdlog::info("/rd/stop topic={} sid={}: no such session", topic, sid);
    return error_body(NO_SUCH_SESSION);
  }
  spdlog::info("/rd/stop topic={} sid={}: session ended", topic, sid);
  return ok_body();
}

Json answer_offer(RelayState& state, const Json& body) {
  const std::string topic = checked_topic(state, body);
  const std::string machine = text_field(body, "machine");
  const std::string sid = text_field(body, "sid");
  Json answer = description_field(body, "answer", "answer");
  switch (state.answer(topic, machine, sid, std::move(answer))) {
    case AnswerResult::delivered:
      spdlog::info("/detector/answer topic={} machine={} sid={}: answer delivered", topic, machine, sid);
      return ok_body();
    case AnswerResult::foreign_session:
      throw Refusal{403, FOREIGN_SESSION};
    case AnswerResult::nothing_waiting:
      break;
  }
  throw Refusal{404, NOTHING_WAITING};
}

Json publish_alert(RelayState& state, const Json& body) {
  const std::string topic = checked_topic(state, body);
  auto alert = body.find("alert");
  if (alert == body.end() || !alert->is_object()) throw Refusal{400, MALFORMED_TEXT};
  const std::int64_t seq = state.publish_alert(topic, *alert);
  spdlog::info("/alerts/publish topic={}: seq {}", topic, seq);
  Json reply = ok_body();
  reply["seq"] = seq;
  return reply;
}

// {"ok": true, "alerts": [...], "last": n, "more": b, "epoch": "..."}, put
// together as text: each alert is serialized once, and the size bound is
// checked on the exact bytes that go out. The first alert always goes in (it
// came in a body of at most 64 KiB, so it fits alone, and a client is never
// stuck on an empty reply); the rest only while the reply stays within it.
RouteReply alerts_reply(AlertBatch batch, const std::string& epoch, std::size_t* sent_count = nullptr) {
  const std::string head = R"({"ok":true,"alerts":[)";
  const std::string last_text = std::to_string(batch.last);
  const std::string epoch_text = Json(epoch).dump();
  auto tail = [&](bool more) {
    return R"(],"last":)" + last_text + R"(,"more":)" + (more ? "true" : "false") + R"(,"epoch":)" + epoch_text + "}";
  };
  const std::size_t fixed = head.size() + tail(false).size();  // "false" is the longer word

  std::string items;
  std::int64_t last_sent = 0;
  std::size_t sent = 0;
  for (auto& [seq, alert] : batch.alerts) {
    Json item = Json::object();
    item["seq"] = seq;
    item["alert"] = std::move(alert);
    const std::string text = item.dump();
    const std::size_t grown = items.size() + (sent ? 1 : 0) + text.size();
    if (sent && fixed + grown > MAX_ALERT_REPLY_BYTES) break;
    if (sent) items += ',';
    items += text;
    last_sent = seq;
    ++sent;
  }
  const bool more = sent > 0 && last_sent < batch.last;
  if (sent_count) *sent_count = sent;
  RouteReply reply;
  reply.body = head + items + tail(more);
  return reply;
}

// Counts a reply that refuses (`"ok": false`, whatever its status) under
// its reason.
void count_refusal(RelayMetrics& metrics, const RouteReply& reply) {
  static constexpr std::string_view REFUSAL_START = R"({"ok":false,"error":)";
  if (!reply.body.starts_with(REFUSAL_START)) return;
  const Json body = Json::parse(reply.body, nullptr, false);
  if (body.is_discarded() || !body.contains("error") || !body["error"].is_string()) return;
  metrics.refused(refusal_reason(body["error"].get_ref<const std::string&>()));
}

// ---- held --------------------------------------------------------------------------

class HeldDetectorPoll final : public HeldRequest {
 public:
  HeldDetectorPoll(std::unique_ptr<RelayState::DetectorPoll> poll, std::string topic, std::string machine,
                   RelayMetrics& metrics)
      : poll_(std::move(poll)), topic_(std::move(topic)), machine_(std::move(machine)), metrics_(metrics) {
    metrics_.held(HeldKind::detector_poll, 1);
  }
  ~HeldDetectorPoll() override { metrics_.held(HeldKind::detector_poll, -1); }
  Clock::time_point deadline() const override { return poll_->deadline(); }
  bool ready() const override { return poll_->ready(); }
  RouteReply reply() override {
    // Removed by `live-relay rooms remove` while it waited: its token no
    // longer opens anything.
    if (poll_->room_gone()) return refused("/detector/poll", Refusal{403, BAD_ROOM});
    Json events = Json::array();
    for (auto& event : poll_->take()) {
      spdlog::info("/detector/poll topic={} machine={}: {} sid={}", topic_, machine_,
                   event["type"].get<std::string>(), event["sid"].get<std::string>());
      events.push_back(std::move(event));
    }
    delivered_ = events.size();
    Json reply = ok_body();
    reply["events"] = std::move(events);
    return json_reply(200, reply);
  }
  void undelivered() override {
    if (delivered_ == 0) return;
    spdlog::info("/detector/poll topic={} machine={}: the reply did not reach the detector; {} event(s) queued again",
                 topic_, machine_, delivered_);
    poll_->give_back();
  }
  void abandoned() override {
    spdlog::info("/detector/poll topic={} machine={}: the poll's connection closed while it waited", topic_, machine_);
  }
  // An offer written into a poll whose detector is gone is lost; one that
  // comes after the poll was dropped waits for the detector's next.
  bool probes_client() const override { return true; }

 private:
  std::unique_ptr<RelayState::DetectorPoll> poll_;
  const std::string topic_;
  const std::string machine_;
  RelayMetrics& metrics_;
  std::size_t delivered_ = 0;
};

class HeldAlertPoll final : public HeldRequest {
 public:
  HeldAlertPoll(std::unique_ptr<RelayState::AlertPoll> poll, std::size_t limit, std::string epoch,
                RelayMetrics& metrics)
      : poll_(std::move(poll)), limit_(limit), epoch_(std::move(epoch)), metrics_(metrics) {
    metrics_.held(HeldKind::alert_poll, 1);
  }
  ~HeldAlertPoll() override {
    metrics_.held(HeldKind::alert_poll, -1);
    // Counted once the reply is out: one that could not be written
    // delivered nothing (its client asks again by `after`).
    if (!lost_) metrics_.alerts_delivered(sent_);
  }
  Clock::time_point deadline() const override { return poll_->deadline(); }
  bool ready() const override { return poll_->ready(); }
  RouteReply reply() override {
    AlertBatch batch = poll_->take(limit_);
    if (batch.room_gone) return refused("/alerts/poll", Refusal{403, BAD_ROOM});
    return alerts_reply(std::move(batch), epoch_, &sent_);
  }
  void undelivered() override { lost_ = true; }

 private:
  std::unique_ptr<RelayState::AlertPoll> poll_;
  const std::size_t limit_;
  const std::string epoch_;
  RelayMetrics& metrics_;
  std::size_t sent_ = 0;
  bool lost_ = false;
};

class HeldOffer final : public HeldRequest {
 public:
  HeldOffer(std::unique_ptr<RelayState::OfferWait> wait, std::string sid, std::string quality, RelayMetrics& metrics)
      : wait_(std::move(wait)), sid_(std::move(sid)), quality_(std::move(quality)), metrics_(metrics) {
    metrics_.held(HeldKind::offer, 1);
  }
  ~HeldOffer() override { metrics_.held(HeldKind::offer, -1); }
  Clock::time_point deadline() const override { return wait_->deadline(); }
  bool ready() const override { return wait_->ready(); }
  RouteReply reply() override {
    OfferResult result = wait_->result();
    switch (result.kind) {
      case OfferResult::Kind::answered: {
        spdlog::info("/rd/offer sid={} quality={}: answered", sid_, quality_);
        metrics_.offer_relayed();
        Json reply = ok_body();
        reply["answer"] = std::move(result.answer);
        return json_reply(200, reply);
      }
      case OfferResult::Kind::forbidden:
        return refused("/rd/offer", Refusal{403, BAD_SESSION});
      case OfferResult::Kind::ended:
        return refused("/rd/offer", ENDED_REFUSAL);
      case OfferResult::Kind::no_answer:
        break;
    }
    spdlog::info("/rd/offer sid={}: the detector did not answer", sid_);
    metrics_.offer_timed_out();
    return refused("/rd/offer", Refusal{504, NO_ANSWER});
  }
  void abandoned() override {
    spdlog::info("/rd/offer sid={}: the viewer went away while it waited; offer withdrawn", sid_);
  }

 private:
  std::unique_ptr<RelayState::OfferWait> wait_;
  const std::string sid_;
  const std::string quality_;
  RelayMetrics& metrics_;
};

// A held request's reply() may meet a state slip; it becomes a 500 like any
// other route's.
class GuardedHold final : public HeldRequest {
 public:
  GuardedHold(std::string path, std::unique_ptr<HeldRequest> inner, RelayMetrics& metrics)
      : path_(std::move(path)), inner_(std::move(inner)), metrics_(metrics) {}
  Clock::time_point deadline() const override { return inner_->deadline(); }
  bool ready() const override { return inner_->ready(); }
  RouteReply reply() override {
    RouteReply reply;
    try {
      reply = inner_->reply();
    } catch (const std::exception& e) {
      reply = failed(path_, e);
    }
    count_refusal(metrics_, reply);
    return reply;
  }
  void undelivered() override { inner_->undelivered(); }
  void abandoned() override { inner_->abandoned(); }
  bool probes_client() const override { return inner_->probes_client(); }

 private:
  const std::string path_;
  std::unique_ptr<HeldRequest> inner_;
  RelayMetrics& metrics_;
};

// A refusal held back for a while (a guesser's, see GuessGuard): nothing in
// the state wakes it, only its deadline.
class DelayedReply final : public HeldRequest {
 public:
  DelayedReply(RouteReply reply, Clock::duration delay) : reply_(std::move(reply)), deadline_(Clock::now() + delay) {}
  Clock::time_point deadline() const override { return deadline_; }
  bool ready() const override { return false; }
  RouteReply reply() override { return reply_; }

 private:
  const RouteReply reply_;
  const Clock::time_point deadline_;
};

RouteResult now(RouteReply reply) { return RouteResult{std::move(reply), nullptr}; }

RouteResult poll_detector(RelayState& state, const Json& body, Wake wake) {
  std::string topic = checked_topic(state, body);
  std::string machine = text_field(body, "machine");
  const auto wait = wait_field(body);
  auto poll = state.begin_detector_poll(topic, machine, wait, std::move(wake));
  if (!poll->ready()) {
    spdlog::debug("/detector/poll topic={} machine={}: held up to {} ms", topic, machine,
                  std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  }
  return {{}, std::make_unique<HeldDetectorPoll>(std::move(poll), std::move(topic), std::move(machine), state.metrics())};
}

// Whether the poll names an epoch other than this relay's: its `after` is a
// number from before a restart and means nothing here.
bool foreign_epoch(const RelayState& state, const Json& body) {
  auto it = body.find("epoch");
  if (it == body.end()) return false;
  if (!it->is_string()) throw Refusal{400, MALFORMED_TEXT};
  return it->get_ref<const std::string&>() != state.epoch();
}

RouteResult poll_alerts(RelayState& state, const Json& body, Wake wake) {
  const std::string topic = checked_topic(state, body);
  const std::int64_t after = after_field(body);
  auto wait = wait_field(body);
  const std::size_t limit = limit_field(body);
  // Answered at once rather than held until the new numbers pass the old
  // ones: the reply's epoch tells the client to start again.
  if (foreign_epoch(state, body)) wait = Clock::duration::zero();
  // "Nothing old": only the newest seq, at once.
  if (after < 0) return now(alerts_reply(state.newest_alert(topic), state.epoch()));
  auto poll = state.begin_alert_poll(topic, after, wait, std::move(wake));
  return {{}, std::make_unique<HeldAlertPoll>(std::move(poll), limit, state.epoch(), state.metrics())};
}

RouteResult offer(RelayState& state, const Json& body, Wake wake) {
  std::string sid = text_field(body, "sid");
  const std::string view = text_field(body, "view");
  std::string quality = text_field(body, "quality");
  if (quality != "smooth" && quality != "balance" && quality != "clear") throw Refusal{400, MALFORMED_TEXT};
  Json description = description_field(body, "offer", "offer");
  auto [refusal, wait] = state.begin_offer(sid, view, quality, std::move(description), std::move(wake));
  switch (refusal) {
    case OfferRefusal::none:
      break;
    case OfferRefusal::forbidden:
      throw Refusal{403, BAD_SESSION};
    case OfferRefusal::ended:
      throw ENDED_REFUSAL;
    case OfferRefusal::offline:
      throw Refusal{503, DETECTOR_OFFLINE, "offline"};
  }
  // A detector whose poll is held gets the offer at once, woken by it.
  spdlog::info("/rd/offer sid={} quality={}: offer queued, {} poll(s) of its detector held", sid, quality,
               wait->polls_held());
  return {{}, std::make_unique<HeldOffer>(std::move(wait), std::move(sid), std::move(quality), state.metrics())};
}

using JsonRoute = RouteResult (*)(RelayState&, const Json&, Wake);

template <Json (*F)(RelayState&, const Json&)>
RouteResult at_once(RelayState& state, const Json& body, Wake) {
  return now(json_reply(200, F(state, body)));
}

struct JsonPath {
  const char* path;
  JsonRoute route;
  bool recorded;  // session paths go into the --record file
};

constexpr JsonPath JSON_PATHS[] = {
    {"/rd/start", at_once<start_session>, true},
    {"/rd/stop", at_once<stop_session>, true},
    {"/rd/offer", offer, true},
    {"/detector/poll", poll_detector, false},
    {"/detector/answer", at_once<answer_offer>, false},
    {"/alerts/publish", at_once<publish_alert>, false},
    {"/alerts/poll", poll_alerts, false},
};

}  // namespace

RouteReply error_reply(int status, const std::string& text) { return json_reply(status, error_body(text)); }

Routes::Routes(RelayState& state, RequestRecord& record, std::string page_path, std::string viewer_ice,
               TurnMinter* turn)
    : state_(state),
      record_(record),
      page_path_(std::move(page_path)),
      viewer_ice_(std::move(viewer_ice)),
      turn_(turn),
      guess_guard_(std::make_unique<GuessGuard>(GuessPolicy{})) {}

Routes::~Routes() = default;

void Routes::set_guards(RouteGuards guards) {
  guess_guard_ = std::make_unique<GuessGuard>(guards.guessing);
  guards_ = std::move(guards);
}

namespace {

RouteReply too_many_attempts(Clock::duration left) {
  RouteReply reply = error_reply(429, TOO_MANY_ATTEMPTS);
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  reply.headers.emplace_back("Retry-After", std::to_string(std::max<long long>(seconds, 1)));
  return reply;
}

bool is_wrong_token(const Refusal& refusal) {
  return refusal.status == 403 && (refusal.error == BAD_ROOM || refusal.error == BAD_SESSION);
}

}  // namespace

RouteResult Routes::handle(std::string_view method, std::string_view path, const std::string& body, Wake wake,
                           const RequestInfo& request) {
  const std::string path_text(path);
  try {
    if (method == "POST") {
      for (const JsonPath& route : JSON_PATHS) {
        if (path != route.path) continue;
        // Recorded raw first, so the record holds malformed requests too.
        if (route.recorded) record_.append(path_text, body);
        // An address the transport cannot name (the in-memory adapter) is
        // not counted: there is nobody to lock out.
        const std::string& client = client_address(request);
        try {
          // Locked out: refused before its token is looked at, right or
          // wrong, so a guess that hits tells the guesser nothing.
          if (!client.empty()) {
            if (const auto left = guess_guard_->locked(client)) {
              RouteReply reply = too_many_attempts(*left);
              count_refusal(state_.metrics(), reply);
              return now(std::move(reply));
            }
          }
          // The depth is checked on the text: a value nested deeper is
          // never built, let alone copied or freed.
          if (live::json_nesting_depth(body, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) throw Refusal{400, MALFORMED_TEXT};
          const Json parsed = Json::parse(body, nullptr, false);
          if (parsed.is_discarded() || !parsed.is_object()) throw Refusal{400, MALFORMED_TEXT};
          RouteResult result = route.route(state_, parsed, std::move(wake));
          if (turn_) note_turn_route(*turn_, path, parsed, result);
          if (result.held) {
            result.held = std::make_unique<GuardedHold>(path_text, std::move(result.held), state_.metrics());
          } else {
            count_refusal(state_.metrics(), result.reply);
          }
          return result;
        } catch (const Refusal& refusal) {
          RouteReply reply = refused(path_text, refusal);
          count_refusal(state_.metrics(), reply);
          if (!client.empty() && is_wrong_token(refusal)) {
            const GuessGuard::Failure failure = guess_guard_->failed(client);
            if (failure.locked_now) {
              // Once per lockout; the address, never the token.
              const auto& policy = guess_guard_->policy();
              spdlog::warn("{} locked out for {} s: {} wrong tokens within {} s", guess_key(client),
                           std::chrono::duration_cast<std::chrono::seconds>(policy.lockout).count(), policy.failures,
                           std::chrono::duration_cast<std::chrono::seconds>(policy.window).count());
              state_.metrics().lockout();
            }
            if (failure.delay > Clock::duration::zero()) {
              return {{}, std::make_unique<DelayedReply>(std::move(reply), failure.delay)};
            }
          }
          return now(std::move(reply));
        } catch (const StoreUnavailable&) {
          // Nothing of the request was kept: the client tries again later.
          RouteReply reply = error_reply(503, STORE_UNAVAILABLE);
          count_refusal(state_.metrics(), reply);
          return now(std::move(reply));
        }
      }
    } else if (method == "GET" && path == "/livez") {
      // The process serves: nothing else is asked.
      RouteReply reply = json_reply(200, ok_body());
      reply.headers.emplace_back("Cache-Control", "no-store");
      return now(std::move(reply));
    } else if (method == "GET" && path == "/readyz") {
      RouteReply reply =
          state_.store_ready() ? json_reply(200, ok_body()) : error_reply(503, STORE_UNAVAILABLE);
      reply.headers.emplace_back("Cache-Control", "no-store");
      return now(std::move(reply));
    } else if (method == "GET" && path == "/metrics") {
      // Counts say how busy the relay is and how often it is probed: for the
      // operator's scraper, not for the internet.
      const std::string& client = client_address(request);
      if (!guards_.metrics_allow.contains(client)) {
        spdlog::info("/metrics refused to {}", client.empty() ? "an unknown address" : client);
        return now(error_reply(403, METRICS_FORBIDDEN));
      }
      RelayMetrics::Gauges gauges;
      gauges.connections = guards_.connections ? guards_.connections() : 0;
      gauges.sessions_active = state_.live_session_count();
      gauges.rooms = state_.room_count();
      gauges.store_ready = state_.store_ready();
      RouteReply reply;
      reply.content_type = "text/plain; version=0.0.4; charset=utf-8";
      reply.body = state_.metrics().render(gauges);
      reply.headers.emplace_back("Cache-Control", "no-store");
      return now(std::move(reply));
    } else if (method == "GET" && path == "/rd/config") {
      // The STUN/TURN servers the page uses when its address names none: the
      // relay knows the network its viewers and detectors meet on.
      RouteReply reply;
      reply.content_type = "application/json";
      reply.body = R"({"ok": true, "ice": )" + viewer_ice_for(turn_, viewer_ice_, request) + "}";
      reply.headers.emplace_back("Cache-Control", "no-store");
      return now(std::move(reply));
    } else if (method == "GET" && path == "/") {
      // Someone opened the relay's address in a browser: say what it is and
      // that it runs, instead of a JSON refusal.
      RouteReply reply;
      reply.content_type = "text/html; charset=utf-8";
      reply.body = status_page(state_.room_count(), state_.live_session_count());
      reply.headers.emplace_back("Cache-Control", "no-store");
      return now(std::move(reply));
    } else if (method == "GET" && path == "/rd.html") {
      // Read on every request, so an edited page shows on the next reload.
      std::ifstream in(page_path_, std::ios::binary);
      if (!in) {
        spdlog::warn("viewer page {} cannot be read", page_path_);
        return now(error_reply(404, "页面不存在"));
      }
      RouteReply reply;
      reply.content_type = "text/html; charset=utf-8";
      reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // The page gets the STUN/TURN list in itself, so it need not ask for
      // it (GET /rd/config) before it can make its offer.
      if (const auto at = reply.body.find(PAGE_ICE_SLOT); at != std::string::npos) {
        reply.body.replace(at, PAGE_ICE_SLOT.size(),
                           "/*relay-ice*/" + script_text(viewer_ice_for(turn_, viewer_ice_, request)));
      }
      // And how long an offer waits here, so that it can tell a request
      // that is merely held from one that is stuck.
      if (const auto at = reply.body.find(PAGE_OFFER_WAIT_SLOT); at != std::string::npos) {
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(state_.limits().offer_wait).count();
        reply.body.replace(at, PAGE_OFFER_WAIT_SLOT.size(), "/*relay-offer-wait-ms*/" + std::to_string(wait_ms));
      }
      // The page's address carries the view token: no caching, no referrer.
      reply.headers.emplace_back("Cache-Control", "no-store");
      reply.headers.emplace_back("Referrer-Policy", "no-referrer");
      return now(std::move(reply));
    }
    return now(error_reply(404, NO_SUCH_PATH_TEXT));
  } catch (const std::exception& e) {
    return now(failed(path_text, e));
  }
}

// ---- on an httplib server ---------------------------------------------------------

namespace {

// A held request's wake, for a transport that parks it on its own thread.
struct ThreadWake {
  std::mutex mutex;
  std::condition_variable woken;
  bool signalled = false;
  void signal() {
    {
      std::lock_guard lock(mutex);
      signalled = true;
    }
    woken.notify_all();
  }
};

RouteReply hold_on_this_thread(HeldRequest& held, ThreadWake& wake) {
  for (;;) {
    if (held.ready() || Clock::now() >= held.deadline()) return held.reply();
    std::unique_lock lock(wake.mutex);
    wake.woken.wait_until(lock, held.deadline(), [&] { return wake.signalled; });
    wake.signalled = false;
  }
}

const char* default_error_text(int status) {
  switch (status) {
    case 400: return MALFORMED_TEXT;
    case 404: return NO_SUCH_PATH_TEXT;
    case 413: return BODY_TOO_LARGE_TEXT;
    default: return "请求失败";
  }
}

}  // namespace

void install_routes(httplib::Server& server, RelayState& state, RequestRecord& record, std::string page_path,
                    std::string viewer_ice) {
  server.set_payload_max_length(MAX_BODY_BYTES);
  auto routes = std::make_shared<Routes>(state, record, std::move(page_path), std::move(viewer_ice));
  const httplib::Server::Handler handler = [routes](const httplib::Request& req, httplib::Response& res) {
    auto wake = std::make_shared<ThreadWake>();
    RouteResult result =
        routes->handle(req.method == "HEAD" ? "GET" : req.method, req.path, req.body, [wake] { wake->signal(); });
    RouteReply reply = result.held ? hold_on_this_thread(*result.held, *wake) : std::move(result.reply);
    result.held.reset();
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(std::move(reply.body), reply.content_type);
  };
  // Every method reaches the routes, which answer what is not theirs with
  // the JSON 404.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  server.Patch(".*", handler);

  // Errors httplib makes itself (body over the limit: 413, a request it
  // cannot read: 400) get the same JSON shape as ours; replies that already
  // have a body are ours.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) -> httplib::Server::HandlerResponse {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        res.set_content(error_body(default_error_text(res.status)).dump(), "application/json; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    spdlog::error("{} failed: {}", req.path, what);
    res.status = 500;
    res.set_content(error_body(INTERNAL).dump(), "application/json; charset=utf-8");
  });
}

}  // namespace live::relay

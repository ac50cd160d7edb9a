#include "tools/relay/relay_routes.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>

namespace live::relay {
namespace {

constexpr const char* MALFORMED = "请求格式错误";
constexpr const char* BAD_ROOM = "房间或令牌错误";
constexpr const char* BAD_SESSION = "会话或查看令牌错误";
constexpr const char* NO_SUCH_SESSION = "会话不存在";
constexpr const char* FOREIGN_SESSION = "会话不属于该设备";
constexpr const char* NOTHING_WAITING = "没有等待中的连接请求";
constexpr const char* NO_ANSWER = "设备没有应答";

constexpr double DEFAULT_WAIT_SECONDS = 20;
constexpr double MAX_WAIT_SECONDS = 25;

// Thrown by the checks below; the route turns it into its error reply.
struct Refusal {
  int status;
  std::string error;
};

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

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

// A text field that must be there and must not be empty.
std::string text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw Refusal{400, MALFORMED};
  }
  return it->get<std::string>();
}

// The room is checked before any other field: a caller without the room's
// token learns nothing about what else its request got wrong.
std::string checked_topic(const RelayState& state, const Json& body) {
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
    if (!it->is_number()) throw Refusal{400, MALFORMED};
    seconds = std::clamp(it->get<double>(), 0.0, MAX_WAIT_SECONDS);
  }
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::int64_t after_field(const Json& body) {
  auto it = body.find("after");
  if (it == body.end()) return -1;
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw Refusal{400, MALFORMED};
    }
    return it->get<std::int64_t>();
  }
  if (!it->is_number_integer()) throw Refusal{400, MALFORMED};
  return std::max<std::int64_t>(it->get<std::int64_t>(), -1);
}

// {"type": type, "sdp": "..."}, the only shape of description the peers use.
Json description_field(const Json& body, const char* key, const char* type) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_object()) throw Refusal{400, MALFORMED};
  auto kind = it->find("type");
  auto sdp = it->find("sdp");
  if (kind == it->end() || *kind != type || sdp == it->end() || !sdp->is_string()) throw Refusal{400, MALFORMED};
  return *it;
}

using JsonHandler = std::function<Json(const Json& body)>;

// Parses the body, runs the handler, and sends what it returns with 200; a
// Refusal becomes its error reply. Session paths are recorded raw first, so
// the record holds malformed requests too.
httplib::Server::Handler json_route(std::string path, RequestRecord* record, JsonHandler handler) {
  return [path = std::move(path), record, handler = std::move(handler)](const httplib::Request& req,
                                                                          httplib::Response& res) {
    if (record) record->append(path, req.body);
    try {
      const Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) throw Refusal{400, MALFORMED};
      send_json(res, 200, handler(body));
    } catch (const Refusal& refusal) {
      spdlog::info("{} refused with {}: {}", path, refusal.status, refusal.error);
      send_json(res, refusal.status, error_body(refusal.error));
    }
  };
}

Json start_session(RelayState& state, const Json& body) {
  const std::string topic = checked_topic(state, body);
  const std::string machine = text_field(body, "machine");
  if (text_field(body, "kind") != "detector") throw Refusal{400, MALFORMED};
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

Json poll_detector(RelayState& state, const Json& body) {
  const std::string topic = checked_topic(state, body);
  const std::string machine = text_field(body, "machine");
  const auto wait = wait_field(body);
  Json events = Json::array();
  for (auto& event : state.poll_detector(topic, machine, wait)) {
    spdlog::info("/detector/poll topic={} machine={}: {} sid={}", topic, machine, event["type"].get<std::string>(),
                 event["sid"].get<std::string>());
    events.push_back(std::move(event));
  }
  Json reply = ok_body();
  reply["events"] = std::move(events);
  return reply;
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

Json offer(RelayState& state, const Json& body) {
  const std::string sid = text_field(body, "sid");
  const std::string view = text_field(body, "view");
  const std::string quality = text_field(body, "quality");
  if (quality != "smooth" && quality != "balance" && quality != "clear") throw Refusal{400, MALFORMED};
  Json description = description_field(body, "offer", "offer");
  OfferResult result = state.offer(sid, view, quality, std::move(description));
  switch (result.kind) {
    case OfferResult::Kind::answered: {
      spdlog::info("/rd/offer sid={} quality={}: answered", sid, quality);
      Json reply = ok_body();
      reply["answer"] = std::move(result.answer);
      return reply;
    }
    case OfferResult::Kind::forbidden:
      throw Refusal{403, BAD_SESSION};
    case OfferResult::Kind::no_answer:
      break;
  }
  spdlog::info("/rd/offer sid={}: the detector did not answer", sid);
  throw Refusal{504, NO_ANSWER};
}

Json publish_alert(RelayState& state, const Json& body) {
  const std::string topic = checked_topic(state, body);
  auto alert = body.find("alert");
  if (alert == body.end() || !alert->is_object()) throw Refusal{400, MALFORMED};
  const std::int64_t seq = state.publish_alert(topic, *alert);
  spdlog::info("/alerts/publish topic={}: seq {}", topic, seq);
  Json reply = ok_body();
  reply["seq"] = seq;
  return reply;
}

Json poll_alerts(RelayState& state, const Json& body) {
  const std::string topic = checked_topic(state, body);
  const std::int64_t after = after_field(body);
  const auto wait = wait_field(body);
  AlertBatch batch = state.poll_alerts(topic, after, wait);
  Json alerts = Json::array();
  for (auto& [seq, alert] : batch.alerts) {
    Json item = Json::object();
    item["seq"] = seq;
    item["alert"] = std::move(alert);
    alerts.push_back(std::move(item));
  }
  Json reply = ok_body();
  reply["alerts"] = std::move(alerts);
  reply["last"] = batch.last;
  return reply;
}

const char* default_error_text(int status) {
  switch (status) {
    case 400: return MALFORMED;
    case 404: return "路径不存在";
    case 413: return "请求体过大";
    default: return "请求失败";
  }
}

}  // namespace

void install_routes(httplib::Server& server, RelayState& state, RequestRecord& record, std::string page_path,
                    std::string viewer_ice) {
  // Every long poll holds a worker for up to 25 s, and a viewer's offer for
  // up to its wait; a handful of detectors, pages and receivers must fit.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_payload_max_length(MAX_BODY_BYTES);
  // An idle keep-alive connection holds a worker, and shutdown joins the
  // workers: keep that short so SIGTERM ends the relay promptly.
  server.set_keep_alive_timeout(1);
  // Replies go out as header and body in two writes; with Nagle on, a
  // keep-alive client waits out a delayed ACK (40 ms) on every request.
  server.set_tcp_nodelay(true);

  server.Post("/rd/start", json_route("/rd/start", &record, [&](const Json& b) { return start_session(state, b); }));
  server.Post("/rd/stop", json_route("/rd/stop", &record, [&](const Json& b) { return stop_session(state, b); }));
  server.Post("/rd/offer", json_route("/rd/offer", &record, [&](const Json& b) { return offer(state, b); }));
  server.Post("/detector/poll",
              json_route("/detector/poll", nullptr, [&](const Json& b) { return poll_detector(state, b); }));
  server.Post("/detector/answer",
              json_route("/detector/answer", nullptr, [&](const Json& b) { return answer_offer(state, b); }));
  server.Post("/alerts/publish",
              json_route("/alerts/publish", nullptr, [&](const Json& b) { return publish_alert(state, b); }));
  server.Post("/alerts/poll",
              json_route("/alerts/poll", nullptr, [&](const Json& b) { return poll_alerts(state, b); }));

  // The STUN/TURN servers the page uses when its address names none: the
  // relay knows the network its viewers and detectors meet on.
  server.Get("/rd/config", [ice = std::move(viewer_ice)](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(R"({"ok": true, "ice": )" + ice + "}", "application/json");
  });

  // Read on every request, so an edited page shows on the next reload.
  server.Get("/rd.html", [page_path = std::move(page_path)](const httplib::Request&, httplib::Response& res) {
    std::ifstream in(page_path, std::ios::binary);
    if (!in) {
      spdlog::warn("viewer page {} cannot be read", page_path);
      send_json(res, 404, error_body("页面不存在"));
      return;
    }
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The page's address carries the view token: no caching, no referrer.
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_content(std::move(page), "text/html; charset=utf-8");
  });

  // Errors httplib makes itself (no route: 404; body over the limit: 413)
  // get the same JSON shape as ours; replies that already have a body are ours.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) -> httplib::Server::HandlerResponse {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        send_json(res, res.status, error_body(default_error_text(res.status)));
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
    send_json(res, 500, error_body("中继内部错误"));
  });
}

}  // namespace live::relay

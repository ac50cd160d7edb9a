/*
 * Connects the relay's JSON routes to the TurnMinter after a route has answered. A successful
 * start stores the session's view token and a successful stop removes it, while a held detector
 * poll is wrapped so that its offers gain credentials when the reply is made. viewer_ice_for is
 * the reading side: it adds the TURN server only if the query's token matches what the start
 * stored.
 */
#include "tools/relay/turn_routes.h"

#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

namespace live::relay {
namespace {

// A detector poll whose offers carry their session's TURN credentials. The
// credentials are minted as the reply is made, so a poll held for 25 s
// hands out a credential valid for the whole ttl from when it is sent.
class OffersWithIce final : public HeldRequest {
 public:
  // Owns the wrapped request but only refers to the minter, which must outlive every held poll.
  OffersWithIce(TurnMinter& turn, std::unique_ptr<HeldRequest> inner) : turn_(turn), inner_(std::move(inner)) {}
  Clock::time_point deadline() const override { return inner_->deadline(); }
  bool ready() const override { return inner_->ready(); }
  RouteReply reply() override {
    RouteReply reply = inner_->reply();
    // The text search spares replies without an offer the parse. It may match by chance, so the
    // event types are still checked below.
    if (reply.status != 200 || reply.body.find("\"offer\"") == std::string::npos) return reply;
    // With exceptions off, bad JSON gives a discarded value, and the inner reply then goes out
    // unchanged.
    Json body = Json::parse(reply.body, nullptr, false);
    auto events = body.is_object() ? body.find("events") : body.end();
    if (body.is_discarded() || !body.is_object() || events == body.end() || !events->is_array()) return reply;
    for (auto& event : *events) {
      if (!event.is_object() || event.value("type", "") != "offer") continue;
      auto sid = event.find("sid");
      if (sid == event.end() || !sid->is_string()) continue;
      event["ice_servers"] = turn_.ice_servers(sid->get<std::string>());
    }
    reply.body = body.dump();
    return reply;
  }
  void undelivered() override { inner_->undelivered(); }
  void abandoned() override { inner_->abandoned(); }
  bool probes_client() const override { return inner_->probes_client(); }

 private:
  TurnMinter& turn_;
  std::unique_ptr<HeldRequest> inner_;
};

// A missing key and a value that is not a string both give an empty string, which the callers
// treat as absent.
std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Called with the finished result, as it depends on the reply's status and body. For a poll it
// replaces the held request; for start and stop it only reads the reply.
void note_turn_route(TurnMinter& turn, std::string_view path, const Json& body, RouteResult& result) {
  if (path == "/detector/poll") {
    if (result.held) result.held = std::make_unique<OffersWithIce>(turn, std::move(result.held));
    return;
  }
  if (result.held || result.reply.status != 200) return;
  if (path == "/rd/start") {
    // The session id and token come from the reply, since only a granted start has them. A stop
    // takes the id from the request instead.
    const Json reply = Json::parse(result.reply.body, nullptr, false);
    if (!reply.is_object() || reply.value("ok", false) != true) return;
    const std::string sid = text_of(reply, "sid"), view = text_of(reply, "view_token");
    if (!sid.empty() && !view.empty()) turn.remember_viewer(sid, view);
  } else if (path == "/rd/stop") {
    const Json reply = Json::parse(result.reply.body, nullptr, false);
    if (reply.is_object() && reply.value("ok", false) == true) turn.forget(text_of(body, "sid"));
  }
}

// Every case that does not prove the session returns the configured text untouched, so the caller
// cannot tell a wrong token from a missing one.
std::string viewer_ice_for(TurnMinter* turn, const std::string& viewer_ice, const RequestInfo& request) {
  if (!turn) return viewer_ice;
  const std::string sid = query_value(request, "sid"), view = query_value(request, "view");
  if (sid.empty() || view.empty()) return viewer_ice;
  auto servers = turn->viewer_ice_servers(sid, view);
  if (!servers) return viewer_ice;
  Json list = Json::parse(viewer_ice, nullptr, false);
  // A configured list that is not a JSON array is replaced by an empty one, so the session's
  // server is still delivered.
  if (!list.is_array()) list = Json::array();
  for (auto& server : *servers) list.push_back(std::move(server));
  return list.dump();
}

}  // namespace live::relay

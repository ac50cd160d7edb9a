// The development relay's request handling: a sequence of requests goes
// through the relay's real routes (install_routes on an httplib::Server), read
// from memory and answered into memory by httplib's own request processing;
// no socket is opened.
//
// Input: up to 8 requests separated by NUL bytes. The first byte of each
// picks the path (the digits '0'..'8' name the routes of ROUTES in order), the
// rest is the body. In a body, "$SID" and "$VIEW" stand
// for the sid and view token of the last session /rd/start granted, so a
// sequence can reach the session paths past the token checks.
//
// Each input gets a new relay whose state is shut down from the start: every
// long wait (detector poll, alert poll, an offer waiting for its answer)
// returns at once, so no run depends on time.
#include <sys/select.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "fuzz/fuzz_support.h"
#include "tools/relay/relay_routes.h"
#include "tools/relay/relay_state.h"
#include "tools/relay/request_record.h"

using live::relay::Json;

namespace {

constexpr const char* TOPIC = "room-001";
constexpr const char* TOKEN = "token-001";

struct Route {
  const char* method;
  const char* path;
  bool room_checked;  // the room and its token are checked before anything else
};

constexpr Route ROUTES[] = {
    {"POST", "/rd/start", true},       {"POST", "/rd/stop", true},       {"POST", "/rd/offer", false},
    {"POST", "/detector/poll", true},  {"POST", "/detector/answer", true}, {"POST", "/alerts/publish", true},
    {"POST", "/alerts/poll", true},    {"GET", "/rd/config", false},     {"POST", "/no/such/path", false},
};
static_assert(std::size(ROUTES) == 9 && ('0' + 6) % 9 == 0, "the digit '0' names the first route");

// RELAY_FUZZ_TRACE=1 prints each exchange's path and status: for checking
// that a seed reaches what it was written for.
const bool TRACE = std::getenv("RELAY_FUZZ_TRACE") != nullptr;

// A connection held in memory: reads come from the request text, writes go to
// the reply text.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string request) : in_(std::move(request)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size() - pos_);
    std::copy_n(in_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8765;
  }
  // No descriptor at all (below FD_SETSIZE, so httplib does not refuse it).
  socket_t socket() const override { return INVALID_SOCKET; }
  const std::string& written() const { return out_; }

 private:
  std::string in_;
  size_t pos_ = 0;
  std::string out_;
};

// httplib's request processing, reached without a listening socket.
class MemoryServer : public httplib::Server {
 public:
  std::string exchange(const std::string& request) {
    MemoryStream stream(request);
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
    return stream.written();
  }
};

struct Reply {
  int status = 0;
  Json body;
};

Reply parse_reply(const std::string& text) {
  Reply reply;
  FUZZ_CHECK(text.rfind("HTTP/1.1 ", 0) == 0 && text.size() >= 12);
  reply.status = std::stoi(text.substr(9, 3));
  const auto body_at = text.find("\r\n\r\n");
  FUZZ_CHECK(body_at != std::string::npos);
  reply.body = Json::parse(text.substr(body_at + 4), nullptr, /*allow_exceptions=*/false);
  return reply;
}

// A member of a reply, null when absent.
Json field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

bool is_hex_id(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (to.empty() && from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

live::relay::RequestRecord& record() {
  // Recording is on, as in the tests, into the null device.
  static auto* r = new live::relay::RequestRecord("/dev/null");
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_default_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto requests = fuzz::split_nul(fuzz::as_view(data, size), 8);

  live::relay::RelayState state({{TOPIC, TOKEN}}, live::relay::RelayLimits{});
  state.shutdown();
  MemoryServer server;
  live::relay::install_routes(server, state, record(), "/nonexistent/live-receiver-fuzz/rd.html", R"([])");

  std::string sid = "0", view = "0";
  for (const auto& request : requests) {
    if (request.empty()) continue;
    // Any byte picks a route; the digits '0'..'8' pick the routes in table order.
    const Route& route = ROUTES[(static_cast<unsigned char>(request[0]) + 6) % std::size(ROUTES)];
    std::string body = request.substr(1);
    replace_all(body, "$SID", sid);
    replace_all(body, "$VIEW", view);

    std::string raw = std::string(route.method) + " " + route.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (std::string_view(route.method) == "POST") {
      raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      raw += "\r\n";
    }
    const Reply reply = parse_reply(server.exchange(raw));
    if (TRACE) std::fprintf(stderr, "%s %d %s\n", route.path, reply.status, reply.body.dump().c_str());

    // Every reply is a JSON object with "ok"; a refusal carries its reason.
    // 500 would mean a request got past the checks and broke the relay.
    FUZZ_CHECK(reply.status == 200 || reply.status == 400 || reply.status == 403 || reply.status == 404 ||
               reply.status == 504);
    FUZZ_CHECK(reply.body.is_object() && field(reply.body, "ok").is_boolean());
    const bool ok = field(reply.body, "ok").get<bool>();
    if (reply.status != 200) FUZZ_CHECK(!ok);
    if (!ok) {
      const Json error = field(reply.body, "error");
      FUZZ_CHECK(error.is_string() && !error.get_ref<const std::string&>().empty());
    }

    if (std::string_view(route.method) == "GET") {
      FUZZ_CHECK(reply.status == 200 && ok);
      continue;
    }
    if (std::string_view(route.path) == "/no/such/path") {
      FUZZ_CHECK(reply.status == 404);
      continue;
    }
    const Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      FUZZ_CHECK(reply.status == 400);
      continue;
    }
    if (route.room_checked) {
      const bool room_ok = field(parsed, "topic") == TOPIC && field(parsed, "token") == TOKEN;
      if (!room_ok) FUZZ_CHECK(reply.status == 403);
    }
    if (std::string_view(route.path) == "/rd/start" && ok) {
      FUZZ_CHECK(is_hex_id(field(reply.body, "sid")) && is_hex_id(field(reply.body, "view_token")));
      FUZZ_CHECK(field(reply.body, "sid") != field(reply.body, "view_token"));
      sid = field(reply.body, "sid").get<std::string>();
      view = field(reply.body, "view_token").get<std::string>();
    }
    if (std::string_view(route.path) == "/alerts/publish" && ok) FUZZ_CHECK(field(reply.body, "seq").is_number_integer());
  }

  // Oversized bodies are refused before they are read.
  if (size % 64 == 1) {
    std::string raw = "POST /rd/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(live::relay::MAX_BODY_BYTES + 1) + "\r\n\r\n";
    const Reply reply = parse_reply(server.exchange(raw));
    FUZZ_CHECK(reply.status == 413);
    FUZZ_CHECK(reply.body.is_object() && field(reply.body, "ok") == false);
  }
  return 0;
}

#include "tools/relay/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

namespace live::relay {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Bytes asked of the socket per read: small, so a connection that is only
// ever sent a poll costs little.
constexpr std::size_t READ_CHUNK = 4096;
// A chunk-size line ("1a2b;name=value"); real ones are a few bytes.
constexpr std::size_t MAX_CHUNK_LINE = 1024;
constexpr std::size_t MAX_HEADERS = 100;
// After a refusal the client may still be sending its body: read and drop
// this much (or for this long) so the refusal reaches it before the close.
constexpr std::size_t LINGER_BYTES = 256 * 1024;
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr std::size_t MAX_REFUSING = 64;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Where the head ends (just past its empty line), or npos. Lines end in
// CRLF or, leniently, LF alone. The search starts at `from`, so a head that
// arrives a byte at a time is not scanned again from its start each time.
std::size_t head_end(const std::string& in, std::size_t from) {
  for (std::size_t at = in.find('\n', from); at != std::string::npos; at = in.find('\n', at + 1)) {
    if (at + 1 < in.size() && in[at + 1] == '\n') return at + 2;
    if (at + 2 < in.size() && in[at + 1] == '\r' && in[at + 2] == '\n') return at + 3;
  }
  return std::string::npos;
}

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string reply_head(const RouteReply& reply, bool keep_alive, bool http10) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  head += "Content-Type: " + reply.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  else if (http10) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

enum class Peer { quiet, talking, gone };

// What the client's side of the connection says without reading from it: a
// close (FIN or RST) shows as end of file or an error.
Peer peer_state(tcp::socket& socket) {
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peer::talking;
  if (n == 0) return Peer::gone;
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Peer::quiet : Peer::gone;
}

void log_exception(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    spdlog::error("connection failed: {}", e.what());
  } catch (...) {
    spdlog::error("connection failed");
  }
}

}  // namespace

struct HttpServer::Connection {
  Connection(tcp::socket s, std::shared_ptr<asio::ssl::context> context)
      : socket(std::move(s)),
        tls_context(std::move(context)),
        tls(tls_context ? std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, *tls_context) : nullptr),
        deadline_timer(socket.get_executor()),
        wake_timer(socket.get_executor()) {}

  tcp::socket socket;
  // HTTPS: the context this connection was accepted with (kept alive here,
  // so a reload does not pull it away) and the TLS layer over `socket`.
  // Every read and write goes through `tls` when it is set.
  std::shared_ptr<asio::ssl::context> tls_context;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  // Closes in on reads and writes: see arm().
  asio::steady_timer deadline_timer;
  // A parked request sleeps on this until its deadline; the state's wake
  // and a closing client cancel it.
  asio::steady_timer wake_timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool timed_out = false;
  // Waiting for (the rest of) a request: stop() closes such a connection.
  bool waiting = true;
  bool closing = false;
  bool peer_gone = false;
  bool http10 = false;  // the request being answered
  std::uint64_t watch_generation = 0;
  // Bytes read and not yet used; may hold the start of the next request.
  std::string in;
};

struct HttpServer::Request {
  std::string method;
  std::string path;
  std::string query;
  // Every X-Forwarded-For field, joined with commas in the order they came.
  std::string forwarded_for;
  bool http10 = false;
  bool keep_alive = true;
  bool chunked = false;
  bool expect_continue = false;
  bool too_large = false;
  std::size_t content_length = 0;
};

namespace {

// The request line and headers; false when they are not HTTP/1.x.
template <typename Request>
bool parse_head(std::string_view head, Request& request, std::size_t max_body, bool& too_many_headers) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return false;

  // METHOD SP TARGET SP HTTP/1.x
  const std::string_view line = lines.front();
  const auto first = line.find(' ');
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!is_token(method) || target.empty()) return false;
  if (version == "HTTP/1.0") request.http10 = true;
  else if (version != "HTTP/1.1") return false;
  // An absolute-form target (a proxy's way of asking) names the path after
  // its authority.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const auto path_at = target.find('/', target.find("//") + 2);
    target = path_at == std::string_view::npos ? std::string_view("/") : target.substr(path_at);
  }
  if (target.front() != '/' && target != "*") return false;
  request.method = std::string(method);
  request.path = std::string(target.substr(0, target.find_first_of("?#")));
  if (const auto question = target.find('?'); question != std::string_view::npos) {
    const std::string_view query = target.substr(question + 1);
    request.query = std::string(query.substr(0, query.find('#')));
  }
  request.keep_alive = !request.http10;

  std::optional<std::size_t> length;
  bool has_transfer_encoding = false;
  if (lines.size() - 1 > MAX_HEADERS) {
    too_many_headers = true;
    return false;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view header = lines[i];
    // A line folded onto the one before: obsolete, and a way to smuggle.
    if (header.empty() || header.front() == ' ' || header.front() == '\t') return false;
    const auto colon = header.find(':');
    if (colon == std::string_view::npos || !is_token(header.substr(0, colon))) return false;
    const std::string name = lower(header.substr(0, colon));
    const std::string_view value = trim(header.substr(colon + 1));
    if (name == "content-length") {
      std::size_t n = 0;
      if (value.empty() || value.size() > 18) {
        // Longer than any 64 KiB body can be written: refused as too large.
        if (value.find_first_not_of("0123456789") != std::string_view::npos || value.empty()) return false;
        n = max_body + 1;
      } else {
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (error != std::errc() || end != value.data() + value.size()) return false;
      }
      if (length && *length != n) return false;
      length = n;
    } else if (name == "transfer-encoding") {
      if (lower(value) != "chunked" || has_transfer_encoding) return false;
      has_transfer_encoding = true;
    } else if (name == "connection") {
      std::string_view rest = value;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string option = lower(trim(rest.substr(0, comma)));
        if (option == "close") request.keep_alive = false;
        else if (option == "keep-alive" && request.http10) request.keep_alive = true;
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      }
    } else if (name == "expect") {
      if (lower(value) == "100-continue") request.expect_continue = true;
    } else if (name == "x-forwarded-for") {
      if (!request.forwarded_for.empty()) request.forwarded_for += ',';
      request.forwarded_for += value;
    }
  }
  // Both framings at once: which one ends the body is exactly what request
  // smuggling plays on.
  if (has_transfer_encoding && (length || request.http10)) return false;
  request.chunked = has_transfer_encoding;
  request.content_length = length.value_or(0);
  request.too_large = request.content_length > max_body;
  return true;
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, Routes& routes, ServerLimits limits)
    : io_(io),
      routes_(routes),
      limits_(limits),
      acceptor_(io),
      accept_pause_(io),
      self_(std::make_shared<HttpServer*>(this)) {}

// Coroutines still parked when the io_context goes are destroyed with it,
// after the server: their clean-up finds the server gone and leaves it be.
HttpServer::~HttpServer() { *self_ = nullptr; }

int HttpServer::listen(const std::string& host, int port) {
  tcp::resolver resolver(io_);
  asio::error_code error;
  const auto endpoints = resolver.resolve(host, std::to_string(port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) throw ListenError(false, "cannot resolve " + host + ": " + error.message());
  asio::error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(io_);
    asio::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    // SO_REUSEADDR only, so a restarted relay binds while its old
    // connections linger in TIME_WAIT. Never SO_REUSEPORT: with it a second
    // relay would bind the same port and quietly take half the connections.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      continue;
    }
    acceptor_ = std::move(acceptor);
    return acceptor_.local_endpoint().port();
  }
  throw ListenError(last == asio::error::address_in_use, last.message());
}

void HttpServer::start() { asio::co_spawn(io_, accept_loop(), log_exception); }

void HttpServer::stop(std::function<void()> done) {
  stopping_ = true;
  done_ = std::move(done);
  asio::error_code ignored;
  acceptor_.close(ignored);
  accept_pause_.cancel();
  for (Connection* c : connections_) {
    if (!c->waiting) continue;
    c->closing = true;
    c->socket.cancel(ignored);
  }
  check_done();
}

void HttpServer::close_all() {
  stopping_ = true;
  done_ = nullptr;
  asio::error_code ignored;
  acceptor_.close(ignored);
  accept_pause_.cancel();
  for (Connection* c : connections_) {
    c->closing = true;
    c->peer_gone = true;
    c->socket.close(ignored);
    c->deadline_timer.cancel();
    c->wake_timer.cancel();
  }
}

void HttpServer::finished(Connection* c) {
  connections_.erase(c);
  check_done();
}

void HttpServer::check_done() {
  if (stopping_ && connections_.empty() && refusing_ == 0 && done_) {
    auto done = std::move(done_);
    done_ = nullptr;
    done();
  }
}

// One deadline per connection, for whatever it does now. When it passes the
// timer cancels the socket's operations, and `timed_out` fails every later
// one, so a client cannot stretch it by dripping bytes.
void HttpServer::arm(const std::shared_ptr<Connection>& c, Clock::time_point deadline) {
  c->deadline = deadline;
  c->timed_out = false;
  c->deadline_timer.expires_at(deadline);
  if (deadline == Clock::time_point::max()) return;
  c->deadline_timer.async_wait([weak = std::weak_ptr<Connection>(c)](const asio::error_code& ec) {
    auto c = weak.lock();
    // A wait cancelled by a later arm(), or one whose deadline moved on.
    if (!c || ec || Clock::now() < c->deadline) return;
    c->timed_out = true;
    asio::error_code ignored;
    c->socket.cancel(ignored);
  });
}

namespace {

// Reads up to `most` more bytes onto the end of `into`; false on end of
// file, an error, the deadline or the server closing the connection.
template <typename Connection>
asio::awaitable<bool> read_onto(Connection& c, std::string& into, std::size_t most) {
  if (c.timed_out || c.closing) co_return false;
  const std::size_t had = into.size();
  into.resize(had + most);
  auto [ec, n] = c.tls ? co_await c.tls->async_read_some(asio::buffer(into.data() + had, most), use_tuple)
                       : co_await c.socket.async_read_some(asio::buffer(into.data() + had, most), use_tuple);
  into.resize(had + n);
  co_return !ec && !c.timed_out && !c.closing;
}

// Writes all of `buffers`, through TLS when the connection has it.
template <typename Connection, typename Buffers>
asio::awaitable<std::tuple<asio::error_code, std::size_t>> write_all(Connection& c, const Buffers& buffers) {
  if (c.tls) co_return co_await asio::async_write(*c.tls, buffers, use_tuple);
  co_return co_await asio::async_write(c.socket, buffers, use_tuple);
}

// Reads more bytes into c.in.
template <typename Connection>
asio::awaitable<bool> read_more(Connection& c) {
  co_return co_await read_onto(c, c.in, READ_CHUNK);
}

// Appends exactly `size` bytes of body to `body`: first what c.in holds, then
// straight from the socket, never past them, so bytes of a next request stay
// unread and no body passes through a second buffer.
template <typename Connection>
asio::awaitable<bool> read_exactly(Connection& c, std::string& body, std::size_t size) {
  const std::size_t buffered = std::min(size, c.in.size());
  body.append(c.in, 0, buffered);
  c.in.erase(0, buffered);
  const std::size_t target = body.size() + size - buffered;
  while (body.size() < target) {
    if (!co_await read_onto(c, body, target - body.size())) co_return false;
  }
  co_return true;
}

struct Line {
  enum Kind { ok, too_long, failed } kind = ok;
  std::string text;  // without its line end
};

// One line of chunked framing (a chunk size, a trailer, the end of a chunk).
template <typename Connection>
asio::awaitable<Line> next_line(Connection& c) {
  std::size_t eol;
  while ((eol = c.in.find('\n')) == std::string::npos) {
    if (c.in.size() > MAX_CHUNK_LINE) co_return Line{Line::too_long, {}};
    if (!co_await read_more(c)) co_return Line{Line::failed, {}};
  }
  if (eol > MAX_CHUNK_LINE) co_return Line{Line::too_long, {}};
  Line line{Line::ok, c.in.substr(0, eol)};
  c.in.erase(0, eol + 1);
  if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  co_return line;
}

// A parked request's watch on its client: a close (the poller was killed,
// the page was shut) ends the wait at once rather than at its deadline.
template <typename Connection>
void watch_peer(const std::shared_ptr<Connection>& c, std::uint64_t generation) {
  c->socket.async_wait(tcp::socket::wait_read, [weak = std::weak_ptr<Connection>(c), generation](const asio::error_code& ec) {
    auto c = weak.lock();
    if (!c || ec || generation != c->watch_generation) return;
    switch (peer_state(c->socket)) {
      case Peer::gone:
        c->peer_gone = true;
        c->wake_timer.cancel();
        break;
      case Peer::quiet:  // woken for nothing
        watch_peer(c, generation);
        break;
      case Peer::talking:  // the next request's bytes: the client is there
        break;
    }
  });
}

// Keep-alive on the connection (see ServerLimits::keepalive_idle); it stays
// on for the connection's life, which for a poller is one poll or a few.
// A silent peer is then an error on the socket, which watch_peer sees as a
// client gone.
void probe_client(tcp::socket& socket, std::chrono::seconds idle) {
  if (idle.count() <= 0) return;
  // One unanswered probe ends it: a second a probe is given, like the
  // clients' own limit of 3 s of silence.
  const int fd = socket.native_handle();
  const int on = 1, idle_s = static_cast<int>(idle.count()), interval_s = 1, probes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace

asio::awaitable<void> HttpServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (stopping_ || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory: the kernel keeps the connection in
      // the backlog; try again shortly rather than spin.
      spdlog::warn("accepting a connection failed: {}", ec.message());
      accept_pause_.expires_after(std::chrono::milliseconds(100));
      co_await accept_pause_.async_wait(use_tuple);
      continue;
    }
    if (connections_.size() >= limits_.max_connections) {
      const auto now = Clock::now();
      if (now - last_busy_log_ >= std::chrono::seconds(5)) {
        last_busy_log_ = now;
        spdlog::warn("{} connections open, the most this relay holds: new ones get 503", connections_.size());
      }
      if (refusing_ < MAX_REFUSING) asio::co_spawn(io_, refuse_busy(std::move(socket)), log_exception);
      continue;
    }
    auto c = std::make_shared<Connection>(std::move(socket), tls_);
    connections_.insert(c.get());
    asio::co_spawn(io_, serve(std::move(c)), log_exception);
  }
}

asio::awaitable<void> HttpServer::serve(std::shared_ptr<Connection> c) {
  // However the coroutine ends, the connection leaves the table.
  struct Leave {
    std::shared_ptr<HttpServer*> server;
    std::shared_ptr<Connection> c;
    ~Leave() {
      asio::error_code ignored;
      c->socket.close(ignored);
      c->deadline_timer.cancel();
      c->wake_timer.cancel();
      if (*server) (*server)->finished(c.get());
    }
  } leave{self_, c};

  asio::error_code ignored;
  // Replies go out as one write, but a client's next request should not
  // wait out a delayed ACK either.
  c->socket.set_option(tcp::no_delay(true), ignored);
  std::string peer;
  if (const auto remote = c->socket.remote_endpoint(ignored); !ignored) {
    peer = canonical_address(remote.address().to_string());
  }
  if (c->tls && !co_await handshake(c)) co_return;

  for (;;) {
    // ---- wait for a request: the idle time, then the request time from its first byte
    c->waiting = true;
    arm(c, Clock::now() + limits_.idle_time);
    auto skip_blank = [&] {
      const auto first = c->in.find_first_not_of("\r\n");
      c->in.erase(0, first == std::string::npos ? c->in.size() : first);
    };
    skip_blank();
    while (c->in.empty()) {
      if (!co_await read_more(*c)) co_return;
      skip_blank();
    }
    arm(c, Clock::now() + limits_.request_time);

    std::size_t end = std::string::npos;
    std::size_t scanned = 0;
    while ((end = head_end(c->in, scanned)) == std::string::npos) {
      if (c->in.size() > limits_.max_head) {
        co_await refuse(c, 431, HEAD_TOO_LARGE_TEXT);
        co_return;
      }
      // The end may straddle what is here and what comes next.
      scanned = c->in.size() > 3 ? c->in.size() - 3 : 0;
      if (!co_await read_more(*c)) {
        if (c->timed_out) spdlog::info("a request's head did not arrive whole in time; connection closed");
        co_return;
      }
    }
    if (end > limits_.max_head) {
      co_await refuse(c, 431, HEAD_TOO_LARGE_TEXT);
      co_return;
    }
    Request request;
    bool too_many_headers = false;
    const bool parsed = parse_head(std::string_view(c->in.data(), end), request, limits_.max_body, too_many_headers);
    c->in.erase(0, end);
    c->http10 = request.http10;
    if (!parsed) {
      spdlog::info("a request whose head is not HTTP/1.x refused");
      co_await refuse(c, too_many_headers ? 431 : 400, too_many_headers ? HEAD_TOO_LARGE_TEXT : MALFORMED_TEXT);
      co_return;
    }

    // ---- the body, bounded before it is read and before any route sees it
    std::string body;
    switch (co_await read_body(c, request, body)) {
      case Body::complete: break;
      case Body::refused_too_large:
        spdlog::info("{} {}: body over {} bytes refused with 413", request.method, request.path, limits_.max_body);
        co_await refuse(c, 413, BODY_TOO_LARGE_TEXT);
        co_return;
      case Body::refused_malformed:
        spdlog::info("{} {}: body framing refused with 400", request.method, request.path);
        co_await refuse(c, 400, MALFORMED_TEXT);
        co_return;
      case Body::failed:
        if (c->timed_out) {
          spdlog::info("{} {}: the request did not arrive whole in time; connection closed", request.method,
                       request.path);
        }
        co_return;
    }
    c->waiting = false;
    arm(c, Clock::time_point::max());
    // A parked request keeps no read buffer: with thousands of polls held
    // that is most of what they would cost.
    if (c->in.empty()) c->in = std::string();
    else if (c->in.capacity() > 4 * READ_CHUNK) c->in.shrink_to_fit();

    // ---- the route, maybe parked
    const bool head_only = request.method == "HEAD";
    RequestInfo info;
    info.query = std::move(request.query);
    info.peer = peer;
    info.client = proxies_.client_of(peer, request.forwarded_for);
    spdlog::debug("{} {} from {}", request.method, request.path, client_address(info));
    Wake wake = [weak = std::weak_ptr<Connection>(c)] {
      if (auto c = weak.lock()) c->wake_timer.cancel();
    };
    RouteResult result =
        routes_.handle(head_only ? "GET" : request.method, request.path, body, std::move(wake), info);
    body = std::string();
    std::unique_ptr<HeldRequest> held = std::move(result.held);
    RouteReply reply;
    if (held) {
      if (!co_await hold(c, *held)) {
        held->abandoned();
        co_return;
      }
      reply = held->reply();
    } else {
      reply = std::move(result.reply);
    }

    // ---- the reply
    const bool keep_alive = request.keep_alive && !stopping_;
    const bool written = co_await write_reply(c, reply, keep_alive, head_only);
    if (!written && held) held->undelivered();
    held.reset();
    if (!written) co_return;
    if (!keep_alive) {
      c->socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<HttpServer::Body> HttpServer::read_body(const std::shared_ptr<Connection>& c, const Request& request,
                                                        std::string& body) {
  if (request.too_large) co_return Body::refused_too_large;
  // A client that asked first is told to go on only when the body is welcome.
  if (request.expect_continue && (request.chunked || request.content_length > 0) && c->in.empty()) {
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await write_all(*c, asio::buffer(CONTINUE));
    if (ec) co_return Body::failed;
  }
  if (request.chunked) co_return co_await read_chunked(c, body);
  body.reserve(request.content_length);
  co_return co_await read_exactly(*c, body, request.content_length) ? Body::complete : Body::failed;
}

// Chunks are taken one at a time, each checked against the bound before its
// data is read, so however much a client streams the relay holds at most one
// body's worth.
asio::awaitable<HttpServer::Body> HttpServer::read_chunked(const std::shared_ptr<Connection>& c, std::string& body) {
  for (;;) {
    const Line line = co_await next_line(*c);
    if (line.kind == Line::failed) co_return Body::failed;
    if (line.kind == Line::too_long) co_return Body::refused_malformed;
    const std::string_view size_text = trim(std::string_view(line.text).substr(0, line.text.find(';')));
    if (size_text.empty()) co_return Body::refused_malformed;
    std::size_t size = 0;
    for (char digit : size_text) {
      int value = 0;
      if (digit >= '0' && digit <= '9') value = digit - '0';
      else if (digit >= 'a' && digit <= 'f') value = digit - 'a' + 10;
      else if (digit >= 'A' && digit <= 'F') value = digit - 'A' + 10;
      else co_return Body::refused_malformed;
      size = size * 16 + static_cast<std::size_t>(value);
      if (size > limits_.max_body) co_return Body::refused_too_large;
    }
    if (size == 0) {
      // Trailer fields, up to the empty line; read and dropped.
      std::size_t trailers = 0;
      for (;;) {
        const Line trailer = co_await next_line(*c);
        if (trailer.kind == Line::failed) co_return Body::failed;
        if (trailer.kind == Line::too_long) co_return Body::refused_malformed;
        if (trailer.text.empty()) co_return Body::complete;
        trailers += trailer.text.size();
        if (trailers > limits_.max_head) co_return Body::refused_malformed;
      }
    }
    if (body.size() + size > limits_.max_body) co_return Body::refused_too_large;
    if (!co_await read_exactly(*c, body, size)) co_return Body::failed;
    const Line rest = co_await next_line(*c);  // the CRLF after the data
    if (rest.kind == Line::failed) co_return Body::failed;
    if (rest.kind == Line::too_long || !rest.text.empty()) co_return Body::refused_malformed;
  }
}

// Parks a held request until it is ready, its deadline passes, or its client
// goes away. True: the reply is due and the client is still there, checked
// right before, so reply() can take what it delivers.
asio::awaitable<bool> HttpServer::hold(const std::shared_ptr<Connection>& c, HeldRequest& held) {
  if (c->tls) co_return co_await hold_tls(c, held);
  if (held.probes_client()) probe_client(c->socket, limits_.keepalive_idle);
  const std::uint64_t generation = ++c->watch_generation;
  watch_peer(c, generation);
  bool alive = true;
  for (;;) {
    if (c->peer_gone) {
      alive = false;
      break;
    }
    if (held.ready() || Clock::now() >= held.deadline()) {
      alive = peer_state(c->socket) != Peer::gone;
      break;
    }
    c->wake_timer.expires_at(held.deadline());
    co_await c->wake_timer.async_wait(use_tuple);
  }
  ++c->watch_generation;
  asio::error_code ignored;
  c->socket.cancel(ignored);  // the watch
  co_return alive;
}

asio::awaitable<bool> HttpServer::write_reply(const std::shared_ptr<Connection>& c, const RouteReply& reply,
                                              bool keep_alive, bool head_only) {
  const std::string head = reply_head(reply, keep_alive, c->http10);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                  head_only ? asio::const_buffer() : asio::buffer(reply.body)};
  arm(c, Clock::now() + limits_.write_time);
  auto [ec, n] = co_await write_all(*c, buffers);
  const bool written = !ec && !c->timed_out;
  arm(c, Clock::time_point::max());
  co_return written;
}

// An error reply, then a close that lets the client read it: the sending
// side is shut, and whatever the client still sends is read and dropped for
// a moment, since closing on unread bytes would reset the connection and
// could take the reply with it.
asio::awaitable<void> HttpServer::refuse(const std::shared_ptr<Connection>& c, int status, const char* text) {
  if (!co_await write_reply(c, error_reply(status, text), false, false)) co_return;
  asio::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  arm(c, Clock::now() + LINGER_TIME);
  std::size_t dropped = 0;
  c->in.clear();
  while (dropped < LINGER_BYTES && co_await read_more(*c)) {
    dropped += c->in.size();
    c->in.clear();
  }
  c->in = std::string();
}

asio::awaitable<void> HttpServer::refuse_busy(tcp::socket socket) {
  ++refusing_;
  struct Done {
    std::shared_ptr<HttpServer*> server;
    ~Done() {
      if (!*server) return;
      --(*server)->refusing_;
      (*server)->check_done();
    }
  } done{self_};
  auto c = std::make_shared<Connection>(std::move(socket), tls_);
  // A TLS client reads the refusal only once the handshake is done.
  if (c->tls && !co_await handshake(c)) co_return;
  co_await refuse(c, 503, BUSY_TEXT);
  asio::error_code ignored;
  c->socket.close(ignored);
  c->deadline_timer.cancel();
}


// ---- TLS ---------------------------------------------------------------------------

namespace {

// OpenSSL's reasons for the last failure, oldest first; they name files and
// what is wrong with them, never key material.
std::string openssl_reasons() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text.empty() ? "unknown error" : text;
}

std::shared_ptr<asio::ssl::context> load_tls(const std::string& cert_path, const std::string& key_path) {
  ERR_clear_error();
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  // TLS 1.2 and newer only; no compression (CRIME), no renegotiation by
  // the client (a cheap way to make the server work), the server's cipher
  // order.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate_chain_file(native, cert_path.c_str()) != 1) {
    throw TlsError("cannot use the TLS certificate " + cert_path + ": " + openssl_reasons());
  }
  if (SSL_CTX_use_PrivateKey_file(native, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw TlsError("cannot use the TLS key " + key_path + ": " + openssl_reasons());
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    throw TlsError("the TLS key " + key_path + " does not belong to the certificate " + cert_path + ": " +
                   openssl_reasons());
  }
  return context;
}

}  // namespace

void HttpServer::use_tls(const std::string& cert_path, const std::string& key_path) {
  tls_ = load_tls(cert_path, key_path);
  tls_cert_path_ = cert_path;
  tls_key_path_ = key_path;
}

void HttpServer::reload_tls() {
  if (!tls_) return;
  // Built whole before it replaces the one in use: a bad file leaves the
  // relay serving with the certificate it had.
  tls_ = load_tls(tls_cert_path_, tls_key_path_);
}

asio::awaitable<bool> HttpServer::handshake(const std::shared_ptr<Connection>& c) {
  arm(c, Clock::now() + limits_.request_time);
  auto [ec] = co_await c->tls->async_handshake(asio::ssl::stream_base::server, use_tuple);
  const bool done = !ec && !c->timed_out && !c->closing;
  arm(c, Clock::time_point::max());
  // A client that does not trust the certificate ends the handshake
  // itself: common, and nothing the relay can mend.
  if (!done) spdlog::debug("TLS handshake failed: {}", c->timed_out ? "not done in time" : ec.message());
  co_return done;
}

// hold() for a TLS connection. Bytes on the socket are TLS records there (a
// close_notify looks like data), so instead of peeking the connection is
// read through TLS while the request is parked: an end or an error is the
// client gone; data is its next request, kept in c->in for after the reply.
// The read is cancelled whenever the wake timer fires first, and the
// operator waits for that cancellation to finish, so no TLS read is ever
// left outstanding when the reply is written.
asio::awaitable<bool> HttpServer::hold_tls(const std::shared_ptr<Connection>& c, HeldRequest& held) {
  using namespace asio::experimental::awaitable_operators;
  if (held.probes_client()) probe_client(c->socket, limits_.keepalive_idle);
  bool watching = true;
  std::string spare;
  for (;;) {
    if (c->peer_gone || c->closing) co_return false;
    if (held.ready() || Clock::now() >= held.deadline()) co_return true;
    c->wake_timer.expires_at(held.deadline());
    if (!watching) {
      co_await c->wake_timer.async_wait(use_tuple);
      continue;
    }
    spare.resize(READ_CHUNK);
    auto woken = co_await (c->wake_timer.async_wait(use_tuple) ||
                           c->tls->async_read_some(asio::buffer(spare), use_tuple));
    if (woken.index() == 0) continue;
    auto [ec, n] = std::get<1>(woken);
    if (ec || n == 0) {
      c->peer_gone = true;
      co_return false;
    }
    c->in.append(spare, 0, n);
    watching = false;  // the client is there and talking; its bytes wait
  }
}

}  // namespace live::relay

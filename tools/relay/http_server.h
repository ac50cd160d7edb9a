#pragma once
// live-relay's HTTP/1.1 server on standalone Asio: one coroutine per
// connection, all on one I/O thread. Nothing a client does holds a thread: a
// request being read, a long poll parked, a reply being written are each a
// suspended coroutine, so slow clients and long polls cost a socket and a few
// kilobytes each, up to the connection limit; past it a new connection gets
// 503 and is closed.
//
// What it guards against, in order: a request must arrive whole (head and
// body) within request_time of its first byte, however slowly it drips; a
// head is at most max_head bytes; a body at most max_body bytes however it is
// framed (Content-Length or chunked), refused before it is read on and before
// any route looks at it; a reply must be taken within write_time. A parked
// request whose client goes away (its connection closes) is dropped at once,
// and a reply is only made, taking what it delivers out of the state, while
// the client's connection is still there; a reply that cannot be written
// gives back what it took.
//
// With use_tls() it speaks HTTPS itself (TLS 1.2 and newer, OpenSSL through
// Asio): every connection starts with the handshake, within request_time.
// reload_tls() swaps the certificate for connections accepted from then on;
// those already open keep the one they shook hands with.
// Thread: every member, and every handler it starts, runs on the thread that
// runs the io_context given to it (live-relay's main thread).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "tools/relay/relay_routes.h"
#include "tools/relay/request_info.h"

namespace asio::ssl {
class context;
}

namespace live::relay {

struct ServerLimits {
  std::size_t max_body = MAX_BODY_BYTES;
  std::size_t max_head = 16 * 1024;
  // The whole of one request, head and body, from its first byte.
  Clock::duration request_time = std::chrono::seconds(10);
  // A kept-alive connection waiting for its next request.
  Clock::duration idle_time = std::chrono::seconds(10);
  // Writing one reply.
  Clock::duration write_time = std::chrono::seconds(10);
  std::size_t max_connections = 4096;
  // TCP keep-alive on a connection while it holds a request that asks for
  // it (HeldRequest::probes_client, a detector's poll): a probe after this
  // long without hearing from the client, and the connection given up when
  // that probe is not answered within a second. A held poll whose client's
  // network went silently away (Wi-Fi gone, a laptop asleep) is so dropped
  // within 3 s instead of at its deadline, and an offer made after that
  // stays queued for the detector's next poll rather than going into a dead
  // one. Not on alert polls: their clients ask again by `after`, and probes
  // of ours would come on top of the clients' own (a probe does not restart
  // the other side's keep-alive timer; only the answer to one's own does):
  // with 9 500 held detector polls, 4 750 probes a second and their ACKs,
  // answered by the clients' kernels without waking this thread. Zero: off.
  std::chrono::seconds keepalive_idle{2};
};

// The server cannot listen where it was asked to; `in_use` when another
// socket already listens there.
struct ListenError : std::runtime_error {
  ListenError(bool in_use, const std::string& what) : std::runtime_error(what), in_use(in_use) {}
  bool in_use;
};

// A certificate or key the server cannot use; the text says which file and
// why (never any of the key).
struct TlsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class HttpServer {
 public:
  // `routes` must outlive the server and the io_context's last run.
  HttpServer(asio::io_context& io, Routes& routes, ServerLimits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds HOST:PORT (port 0: one the kernel picks) and listens; returns the
  // port. Throws ListenError.
  int listen(const std::string& host, int port);
  // Serve HTTPS with this certificate chain and key (PEM files); before
  // start(). Throws TlsError.
  void use_tls(const std::string& cert_path, const std::string& key_path);
  bool tls() const { return tls_ != nullptr; }
  // Reads the files use_tls() named again; new connections get the new
  // certificate. Throws TlsError and keeps the one in use when they cannot
  // be used.
  void reload_tls();
  // Peers whose X-Forwarded-For names the client (see request_info.h).
  void trust_proxies(TrustedProxies proxies) { proxies_ = std::move(proxies); }
  // Connections open now (for /metrics).
  std::size_t connection_count() const { return connections_.size(); }
  void start();
  // Stops accepting, closes connections that wait for a request, and ends
  // every other one once its reply is out (parked requests answer when
  // RelayState::shutdown() wakes them). `done` runs, on the I/O thread, once
  // no connection is left.
  void stop(std::function<void()> done);
  // Closes everything at once, and forgets stop()'s `done`; for after a
  // forced stop, so that a last run of the io_context lets every coroutine end.
  void close_all();

 private:
  struct Connection;
  struct Request;
  enum class Body { complete, refused_too_large, refused_malformed, failed };

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Connection> c);
  asio::awaitable<Body> read_body(const std::shared_ptr<Connection>& c, const Request& request, std::string& body);
  asio::awaitable<Body> read_chunked(const std::shared_ptr<Connection>& c, std::string& body);
  asio::awaitable<bool> hold(const std::shared_ptr<Connection>& c, HeldRequest& held);
  asio::awaitable<bool> hold_tls(const std::shared_ptr<Connection>& c, HeldRequest& held);
  asio::awaitable<bool> handshake(const std::shared_ptr<Connection>& c);
  asio::awaitable<bool> write_reply(const std::shared_ptr<Connection>& c, const RouteReply& reply, bool keep_alive,
                                    bool head_only);
  asio::awaitable<void> refuse(const std::shared_ptr<Connection>& c, int status, const char* text);
  asio::awaitable<void> refuse_busy(asio::ip::tcp::socket socket);
  void arm(const std::shared_ptr<Connection>& c, Clock::time_point deadline);
  void finished(Connection* c);
  void check_done();

  asio::io_context& io_;
  Routes& routes_;
  const ServerLimits limits_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer accept_pause_;
  std::set<Connection*> connections_;
  std::size_t refusing_ = 0;  // connections being told 503
  Clock::time_point last_busy_log_{};
  bool stopping_ = false;
  std::function<void()> done_;
  // The certificate for new connections; each connection keeps the one it
  // was accepted with.
  std::shared_ptr<asio::ssl::context> tls_;
  std::string tls_cert_path_, tls_key_path_;
  TrustedProxies proxies_;
  // Null once the server is destroyed; see ~HttpServer.
  std::shared_ptr<HttpServer*> self_;
};

}  // namespace live::relay

// live-relay: the service's relay in one process on this machine, for
// development and the end-to-end tests (see PROTOCOL.md).
// Thread: main runs everything: it sets up, then runs the one I/O thread's
// loop (connections, routes, state, signals) until the relay stops.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "tools/relay/http_server.h"
#include "tools/relay/relay_options.h"
#include "tools/relay/relay_rooms_command.h"
#include "tools/relay/relay_routes.h"
#include "tools/relay/relay_state.h"
#include "tools/relay/request_record.h"
#include "tools/relay/turn_credentials.h"

namespace {

std::string page_beside_executable(const char* argv0) {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) exe = std::filesystem::absolute(argv0, error);
  return (exe.parent_path() / "rd.html").string();
}

// Descriptors kept back from connections: the listening socket, the loop's
// own, the record file, the viewer page being read, stdio.
constexpr rlim_t RESERVED_DESCRIPTORS = 64;

// Beyond this a relay on one machine has no use for more, and each held
// connection costs about 8 KiB (see the capacity figure in PROTOCOL.md).
constexpr std::size_t MOST_CONNECTIONS = 65536;

// Every held long poll is an open socket: take all the descriptors the
// system allows this process, and hold as many connections as fit in them.
std::size_t connection_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024 - RESERVED_DESCRIPTORS;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : limit.rlim_cur;
  if (usable <= 2 * RESERVED_DESCRIPTORS) return 64;
  return std::min<std::size_t>(static_cast<std::size_t>(usable - RESERVED_DESCRIPTORS), MOST_CONNECTIONS);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace live::relay;
  // stdout carries only the "listening" line that scripts wait for.
  spdlog::set_default_logger(spdlog::stderr_color_mt("live-relay"));

  // `live-relay rooms ...`: changes the store's rooms and ends; no server.
  if (argc >= 2 && std::string(argv[1]) == "rooms") {
    return run_rooms_command(std::vector<std::string>(argv + 2, argv + argc));
  }

  RelayOptions options;
  try {
    options = parse_options(std::vector<std::string>(argv + 1, argv + argc), page_beside_executable(argv[0]));
  } catch (const OptionsError& e) {
    std::fprintf(stderr, "live-relay: %s\n%s", e.what(), usage_text().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (!is_loopback_host(options.host)) {
    spdlog::warn("listening on {}, which is not a loopback address: anyone who can reach it can use the relay",
                 options.host);
  }
  // A client that hangs up mid-reply must not end the relay.
  signal(SIGPIPE, SIG_IGN);

  RelayLimits limits;
  limits.offer_wait =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.offer_wait_seconds));
  // The state, the record and the routes outlive the loop: coroutines still
  // parked when it is torn down end their holds in the state.
  limits.alerts_kept = options.alerts_kept;
  std::unique_ptr<RelayState> state_owner;
  try {
    state_owner = std::make_unique<RelayState>(options.rooms, limits, open_sqlite_store(options.store_path));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "live-relay: %s\n", e.what());
    return 1;
  }
  RelayState& state = *state_owner;
  if (state.room_count() == 0) {
    std::fprintf(stderr,
                 "live-relay: no room: give --room TOPIC:TOKEN or --rooms FILE, or make one in the store %s with "
                 "`live-relay rooms add --store %s ROOM`\n%s",
                 options.store_path.c_str(), options.store_path.c_str(), usage_text().c_str());
    return 2;
  }
  std::unique_ptr<RequestRecord> record;
  try {
    record = std::make_unique<RequestRecord>(options.record_path);
  } catch (const std::exception& e) {
    spdlog::error("{}", e.what());
    return 1;
  }
  // TURN credentials per session: the secret is read once, here, and never
  // logged; a file others may read is refused before anything listens.
  std::unique_ptr<TurnMinter> turn;
  if (!options.turn_secret_path.empty()) {
    try {
      turn = std::make_unique<TurnMinter>(read_turn_secret(options.turn_secret_path), options.turn_urls,
                                          std::chrono::seconds(options.turn_ttl_seconds), limits.session_life);
    } catch (const TurnSecretError& e) {
      std::fprintf(stderr, "live-relay: %s\n", e.what());
      return 1;
    }
  }
  Routes routes(state, *record, options.page_path, options.viewer_ice, turn.get());

  asio::io_context io(1);
  ServerLimits server_limits;
  const std::size_t fit = connection_limit();
  server_limits.max_connections = options.max_connections ? std::min(options.max_connections, fit) : fit;
  HttpServer server(io, routes, server_limits);
  {
    RouteGuards guards;
    guards.guessing.failures = options.guess_limit;
    guards.guessing.lockout = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.guess_lockout_seconds));
    if (!options.metrics_allow.empty()) guards.metrics_allow = AddressList::parse(options.metrics_allow);
    guards.connections = [&server] { return server.connection_count(); };
    routes.set_guards(std::move(guards));
  }
  {
    TrustedProxies proxies;
    for (const auto& list : options.trusted_proxies) proxies.add(list);  // checked by parse_options
    server.trust_proxies(std::move(proxies));
  }
  if (!options.tls_cert_path.empty()) {
    try {
      server.use_tls(options.tls_cert_path, options.tls_key_path);
    } catch (const TlsError& e) {
      std::fprintf(stderr, "live-relay: %s\n", e.what());
      return 1;
    }
  }
  int port = 0;
  try {
    port = server.listen(options.host, options.port);
  } catch (const ListenError& e) {
    if (e.in_use) {
      std::fprintf(stderr, "live-relay: %s:%d is already in use\n", url_host(options.host).c_str(), options.port);
    } else {
      spdlog::error("cannot listen on {}:{}: {}", options.host, options.port, e.what());
    }
    return 1;
  }
  // SIGINT/SIGTERM: every parked request is answered at once, connections
  // close once their reply is out, and the loop ends with the last of them.
  // A second signal, or connections still open after a grace time, end it
  // there and then. Taken over before the listening line goes out: a script
  // may signal as soon as it has read it, and the signal must not find the
  // default action still in place.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // SIGHUP: the TLS certificate and key are read again (a renewed
  // certificate); connections accepted after it get the new one, and files
  // that cannot be used leave the old one in place.
  asio::signal_set reload(io, SIGHUP);
  std::function<void()> wait_reload = [&] {
    reload.async_wait([&](const asio::error_code& error, int) {
      if (error) return;
      if (!server.tls()) {
        spdlog::info("SIGHUP: no TLS certificate to read again");
      } else {
        try {
          server.reload_tls();
          spdlog::info("SIGHUP: TLS certificate {} read again; new connections get it", options.tls_cert_path);
        } catch (const TlsError& e) {
          spdlog::error("SIGHUP: keeping the TLS certificate in use: {}", e.what());
        }
      }
      wait_reload();
    });
  };
  wait_reload();
  asio::steady_timer grace(io);
  bool forced = false;
  signals.async_wait([&](const asio::error_code& error, int signal_number) {
    if (error) return;
    spdlog::info("signal {}: stopping", signal_number);
    auto force = [&] {
      forced = true;
      io.stop();
    };
    grace.expires_after(std::chrono::seconds(5));
    grace.async_wait([&, force](const asio::error_code& cancelled) {
      if (cancelled) return;
      spdlog::warn("connections still open 5 s after the signal: closing them");
      force();
    });
    signals.async_wait([force](const asio::error_code& cancelled, int) {
      if (!cancelled) force();
    });
    state.shutdown();
    // Last: with no connection open, `done` runs right here.
    server.stop([&] {
      signals.cancel();
      reload.cancel();
      grace.cancel();
    });
  });

  if (options.verbose) spdlog::set_level(spdlog::level::debug);
  spdlog::info("{} room(s), store {}, viewer page {}, up to {} connections", state.room_count(), options.store_path,
               options.page_path, server_limits.max_connections);
  if (turn) {
    spdlog::info("TURN credentials for each session: {} server(s), valid {} s", options.turn_urls.size(),
                 options.turn_ttl_seconds);
  }
  std::printf("live-relay listening on %s://%s:%d\n", server.tls() ? "https" : "http", url_host(options.host).c_str(),
              port);
  std::fflush(stdout);

  server.start();
  io.run();
  if (forced) {
    // Let every coroutine end on closed sockets before the loop goes.
    asio::error_code ignored;
    signals.cancel(ignored);
    reload.cancel(ignored);
    grace.cancel();
    server.close_all();
    io.restart();
    io.run_for(std::chrono::seconds(2));
  }
  spdlog::info("stopped");
  return 0;
}

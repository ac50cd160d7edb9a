// live-relay: the service's relay in one process on this machine, for
// development and the end-to-end tests (see PROTOCOL.md).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "tools/relay/relay_options.h"
#include "tools/relay/relay_routes.h"
#include "tools/relay/relay_state.h"
#include "tools/relay/request_record.h"

namespace {

std::string page_beside_executable(const char* argv0) {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) exe = std::filesystem::absolute(argv0, error);
  return (exe.parent_path() / "rd.html").string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace live::relay;
  // stdout carries only the "listening" line that scripts wait for.
  spdlog::set_default_logger(spdlog::stderr_color_mt("live-relay"));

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

  // The signals are taken by one thread with sigwait; blocking them before
  // any other thread starts keeps them away from httplib's workers.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that hangs up mid-reply must not end the relay.
  signal(SIGPIPE, SIG_IGN);

  RelayLimits limits;
  limits.offer_wait =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.offer_wait_seconds));
  RelayState state(options.rooms, limits);
  std::unique_ptr<RequestRecord> record;
  try {
    record = std::make_unique<RequestRecord>(options.record_path);
  } catch (const std::exception& e) {
    spdlog::error("{}", e.what());
    return 1;
  }

  httplib::Server server;
  install_routes(server, state, *record, options.page_path, options.viewer_ice);
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.host);
  } else if (!server.bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port < 0) {
    spdlog::error("cannot listen on {}:{}", options.host, options.port);
    return 1;
  }
  spdlog::info("{} room(s), viewer page {}", options.rooms.size(), options.page_path);
  std::printf("live-relay listening on http://%s:%d\n", url_host(options.host).c_str(), port);
  std::fflush(stdout);

  std::atomic<bool> finished{false};
  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    if (finished) return;  // woken by main below after the server failed
    spdlog::info("signal {}: stopping", signal_number);
    state.shutdown();
    // stop() does nothing until listen_after_bind() has begun; a signal that
    // comes that early is repeated until the server is down.
    while (!finished) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const bool clean = server.listen_after_bind();
  finished = true;
  // The server can also end without a signal (a failed accept loop): wake
  // the stopper so it can be joined.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  spdlog::info("stopped");
  return clean ? 0 : 1;
}

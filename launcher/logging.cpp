#include "launcher/logging.h"

#include "launcher/stack_trace.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "launcher/config_file.h"

namespace live {
namespace {

std::mutex sinks_mutex;
std::vector<spdlog::sink_ptr>& sinks() {
  static std::vector<spdlog::sink_ptr> s{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
  return s;
}

std::shared_ptr<spdlog::logger> create_locked(const char* name) {
  auto& s = sinks();
  auto logger = std::make_shared<spdlog::logger>(name, s.begin(), s.end());
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::info);  // records are rare; a crash must not eat them
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> log_channel(const char* name) {
  std::lock_guard lock(sinks_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  return create_locked(name);
}

void configure_logging(const std::filesystem::path& dir) {
  std::lock_guard lock(sinks_mutex);
  auto& s = sinks();
  s.resize(1);  // keep stderr
  try {
    // The log holds alert texts and machine names: its directory and every
    // file of the rotation are the owner's alone, whatever the umask.
    create_private_directories(dir);
    spdlog::file_event_handlers owner_only;
    owner_only.after_open = [](const spdlog::filename_t&, std::FILE* file) { ::fchmod(::fileno(file), S_IRUSR | S_IWUSR); };
    s.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "live-receiver.log").string(),
                                                                     5 * 1024 * 1024, 3, false, owner_only));
  } catch (const std::system_error&) {
    // No log directory: stderr alone still carries every record.
  } catch (const spdlog::spdlog_ex&) {
    // No writable log directory: stderr alone still carries every record.
  }
  for (const char* name : {ANCHOR_CHANNEL, WEBRTC_CHANNEL, HOST_CHANNEL}) {
    if (auto existing = spdlog::get(name)) {
      existing->sinks() = s;
    } else {
      create_locked(name);
    }
  }
}

void log_caught_failure(const char* channel, const char* doing) noexcept {
  try {
    log_channel(channel)->error("{} failed\n{}", doing, format_failure_trace(std::current_exception()));
  } catch (...) {
    // Logging itself failed: there is nowhere left to say it.
  }
}

}  // namespace live

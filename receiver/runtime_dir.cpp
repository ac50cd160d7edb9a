#include "receiver/runtime_dir.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/config_file.h"
#include "launcher/logging.h"

namespace receiver {
namespace fs = std::filesystem;

bool make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  if ((info.st_mode & 07777) != S_IRWXU && ::chmod(dir.c_str(), S_IRWXU) != 0) return false;
  return true;
}

fs::path private_runtime_dir(const std::string& socket_name) {
  std::vector<fs::path> candidates;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    candidates.push_back(fs::path(runtime) / "live-receiver");
  }
  candidates.push_back(fs::temp_directory_path() / ("live-receiver-" + std::to_string(::geteuid())));
  candidates.push_back(live::default_config_path().parent_path());
  for (const auto& dir : candidates) {
    if (!socket_name.empty() && (dir / socket_name).string().size() >= sizeof(sockaddr_un{}.sun_path)) {
      live::log_channel(live::HOST_CHANNEL)->info("{} is too long a path for a local socket: not used", dir.string());
      continue;
    }
    if (make_private_dir(dir)) return dir;
    live::log_channel(live::HOST_CHANNEL)
        ->warn("{} is not a private directory of this user (missing parent, symlink, or someone else's): not used",
               dir.string());
  }
  throw std::runtime_error("no private runtime directory");
}

}  // namespace receiver

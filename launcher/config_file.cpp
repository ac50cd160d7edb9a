#include "launcher/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "launcher/json_text.h"

namespace live {
namespace fs = std::filesystem;

fs::path default_config_path() {
  if (const char* env = std::getenv("LIVE_RECEIVER_CONFIG"); env && *env) return env;
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".config";
  } else {
    base = fs::temp_directory_path();
  }
  return base / "live-receiver" / "config.json";
}

namespace {

std::string stamp_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void create_private_directories(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return;
  if (dir.has_parent_path() && dir.parent_path() != dir) create_private_directories(dir.parent_path());
  if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) throw_errno("create " + dir.string());
}

LoadedConfig load_config_file(const fs::path& path) {
  LoadedConfig out{Json::object(), {}, {}};
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;  // first start
  std::stringstream text;
  text << in.rdbuf();
  in.close();

  Json parsed;
  try {
    parsed = parse_json(text.str());
    if (!parsed.is_object()) out.problem = std::string("top level is ") + parsed.type_name() + ", not an object";
  } catch (const Json::exception& e) {
    out.problem = e.what();
  } catch (const JsonTooDeep& e) {
    // It parses, but copying it would overflow the stack at every start:
    // moved aside like a file that does not parse.
    out.problem = e.what();
  }
  if (out.problem.empty()) {
    out.tree = std::move(parsed);
    return out;
  }
  fs::path aside = path;
  aside += ".broken-" + stamp_now();
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (!ec) out.moved_aside = aside;
  else out.problem += " (could not move it aside: " + ec.message() + ")";
  return out;
}

void save_config_file(const fs::path& path, const Json& tree) {
  static std::mutex save_mutex;  // two savers must not interleave renames
  std::lock_guard lock(save_mutex);

  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  create_private_directories(dir);

  std::string text = tree.dump(2, ' ', false, Json::error_handler_t::replace);
  text.push_back('\n');

  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());  // created 0600
  if (fd < 0) throw_errno("create temporary file in " + dir.string());
  auto fail = [&](const std::string& what) {
    int saved = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    errno = saved;
    throw_errno(what);
  };
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write " + tmpl);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) fail("chmod " + tmpl);
  if (::fsync(fd) != 0) fail("sync " + tmpl);
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(tmpl.c_str());
    errno = saved;
    throw_errno("close " + tmpl);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmpl.c_str());
    errno = saved;
    throw_errno("rename to " + path.string());
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace live

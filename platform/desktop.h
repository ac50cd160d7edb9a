#pragma once
// The desktop facilities the remote page launcher needs: shell open, the
// default browser, program search, environment, file existence and starting a
// detached process. One narrow interface, one implementation per system, so
// the launch chain's logic is the same everywhere and testable with a fake.
//
// Thread: implementations are safe from any thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace live::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Whether the Windows-only steps (shell open, the PROGRAMFILES paths) apply.
  virtual bool is_windows() const = 0;

  // Hands `url` to the system shell's registered handler. Throws on failure.
  virtual void shell_open(const std::string& url) = 0;

  // Asks the default web browser to open `url`, in a new window when asked
  // and the browser allows it. False: the browser reported no success.
  // Throws when it cannot be asked at all.
  virtual bool open_in_browser(const std::string& url, bool new_window) = 0;

  // The full path of `name` found along the executable search path.
  virtual std::optional<std::string> find_program(const std::string& name) const = 0;

  // An environment variable; letter case is ignored where the system does so.
  virtual std::optional<std::string> environment(const std::string& name) const = 0;

  virtual bool exists(const std::string& path) const = 0;

  // Joins path components with the system's separator; an empty first part
  // gives a path relative to the working directory.
  virtual std::string join_path(const std::vector<std::string>& parts) const = 0;

  // Starts `program` with `args` (never through a shell), standard output and
  // error to the null device, without waiting for it. Throws when it cannot
  // be started.
  virtual void start_detached(const std::string& program, const std::vector<std::string>& args) = 0;
};

// This system's implementation.
std::shared_ptr<Desktop> system_desktop();

}  // namespace live::platform

#pragma once
// One running instance per configuration: a second start hands its command
// line to the first over a local socket and exits.
//
// Who is the instance is decided by an exclusive lock on a file beside the
// socket, not by whether a socket file exists: the kernel drops the lock
// when its holder dies, so a crashed instance never blocks the next one, and
// a living one is never replaced, however busy or stopped it is. Socket and
// lock live in this user's private runtime directory, and both ends check
// that the other runs as this user.
//
// Thread: claim() and the destructor on the owner's thread. Command lines are
// accepted and confirmed on the instance's own acceptor thread, which nothing
// else ever blocks (a UI thread busy for seconds still confirms at once);
// `deliver` runs there and must only queue the work elsewhere.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace receiver {

// Command lines longer than this are not read (a local client cannot make
// us buffer without end).
inline constexpr std::size_t MAX_HANDOVER_BYTES = 1 << 20;

// The name of the instance for a configuration file: same file, same
// instance, so a detector and an anchor with their own files run side by side.
std::string instance_name(const std::filesystem::path& config_path);

// The file name of the socket of instance `name`.
inline std::string socket_name(const std::string& name) { return name + ".sock"; }

class SingleInstance {
 public:
  enum class Claim {
    handed_over,  // a running instance confirmed it has the command line
    primary,      // we are the running instance now and accept later starts
    failed,       // an instance runs but did not confirm in time; we must not start
  };
  using Deliver = std::function<void(std::vector<std::string> arguments)>;

  // `dir`: where socket and lock live (private_runtime_dir(socket_name(name))
  // in the program).
  SingleInstance(std::filesystem::path dir, std::string name);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Hands `arguments` to the running instance, or becomes it. A running
  // instance that accepted the connection is waited for up to `patience`
  // (it may be stopped, or swapped out); one that starts up at the same
  // moment as we do is waited for as well.
  Claim claim(const std::vector<std::string>& arguments, Deliver deliver,
              std::chrono::milliseconds patience = std::chrono::seconds(30));

  std::filesystem::path socket_path() const { return dir_ / socket_name(name_); }
  std::filesystem::path lock_path() const { return dir_ / (name_ + ".lock"); }

 private:
  enum class Handover { delivered, nobody, no_answer, gone, foreign };
  Handover hand_over(const std::vector<std::string>& arguments, std::chrono::steady_clock::time_point deadline);
  bool take_lock();
  bool listen();
  void accept_loop();
  void serve(int fd);

  std::filesystem::path dir_;
  std::string name_;
  Deliver deliver_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread acceptor_;
};

}  // namespace receiver

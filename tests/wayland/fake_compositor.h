#pragma once
// A stand-in Wayland compositor on a Unix socket, speaking just enough of the
// wire protocol for an input client: it announces the globals it is given,
// answers wl_display.sync, describes its outputs when they are bound, and
// records every other request. It can hang up on its client at any moment,
// or stop answering, which a real compositor in the lab cannot be made to do
// without ending the lab. Layouts the lab's one output cannot show (several outputs, rotation,
// scale) are described here. With "zxdg_output_manager_v1" among its globals it
// also answers xdg-output with the logical boxes it is given, which need not
// agree with what it says through wl_output.
//
// Thread: one of its own serves the client; the test thread reads what was
// recorded and hangs up.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class FakeCompositor {
 public:
  struct Global {
    std::string interface;
    std::uint32_t version = 1;
  };
  struct OutputInfo {
    int x = 0, y = 0, width = 0, height = 0, scale = 1, transform = 0;
  };
  // An output's box in the layout as xdg-output describes it.
  struct LogicalInfo {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // A request the client sent: its object, opcode and 32-bit arguments
  // (strings and new_ids as they are on the wire).
  struct Request {
    std::uint32_t object = 0;
    std::uint16_t opcode = 0;
    std::vector<std::uint32_t> args;
  };

  // `globals` in announcement order; every "wl_output" among them takes the
  // next entry of `outputs`, and its xdg-output the same entry of `logical`
  // (none there: the xdg-output says nothing).
  FakeCompositor(std::vector<Global> globals, std::vector<OutputInfo> outputs = {},
                 std::vector<LogicalInfo> logical = {})
      : globals_(std::move(globals)), outputs_(std::move(outputs)), logical_(std::move(logical)) {
    static std::atomic<int> counter{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("fake-wayland-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                .string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    std::filesystem::remove(path_);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0) {
      throw std::runtime_error("fake compositor: cannot listen on " + path_);
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeCompositor() {
    stop_ = true;
    hang_up();
    thread_.join();
    ::close(listener_);
    std::filesystem::remove(path_);
  }

  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;

  // What a client passes as its display name (libwayland takes an absolute path).
  const std::string& path() const { return path_; }

  // Ends the connection as a compositor that went away would; returns once
  // the socket is shut.
  void hang_up() {
    std::lock_guard lock(mutex_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    hung_up_ = true;
  }

  // From now on, answers no wl_display.sync: a compositor that froze.
  void freeze() { frozen_ = true; }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The id the client gave the object it bound for `interface` (its first one).
  std::optional<std::uint32_t> bound(const std::string& interface) const {
    std::lock_guard lock(mutex_);
    for (const auto& [name, id] : bound_)
      if (name == interface) return id;
    return std::nullopt;
  }

  // The id the client gave the object a request created: the last argument
  // of the first request `opcode` on `object`.
  std::optional<std::uint32_t> created(std::uint32_t object, std::uint16_t opcode) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : requests_)
      if (r.object == object && r.opcode == opcode && !r.args.empty()) return r.args.back();
    return std::nullopt;
  }

 private:
  static constexpr std::uint32_t DISPLAY = 1;

  void serve() {
    int client = -1;
    while (client < 0) {
      if (stop_) return;
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    {
      std::lock_guard lock(mutex_);
      client_ = client;
      if (hung_up_) ::shutdown(client_, SHUT_RDWR);
    }
    std::vector<std::uint8_t> in;
    while (!stop_) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      std::uint8_t buffer[4096];
      iovec io{buffer, sizeof buffer};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 28)];
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(client, &message, MSG_CMSG_CLOEXEC);
      if (n <= 0) break;
      // Descriptors (keymaps) are not looked at: closed at once.
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          ::close(fd);
        }
      }
      in.insert(in.end(), buffer, buffer + n);
      while (in.size() >= 8) {
        const std::uint32_t object = word(in, 0);
        const std::uint32_t size = word(in, 4) >> 16;
        const auto opcode = static_cast<std::uint16_t>(word(in, 4) & 0xffff);
        if (size < 8 || in.size() < size) break;
        Request r{object, opcode, {}};
        for (std::uint32_t at = 8; at + 4 <= size; at += 4) r.args.push_back(word(in, at));
        std::vector<std::uint8_t> body(in.begin() + 8, in.begin() + size);
        in.erase(in.begin(), in.begin() + size);
        handle(client, r, body);
      }
    }
    std::lock_guard lock(mutex_);
    ::close(client);
    client_ = -1;
  }

  void handle(int client, const Request& r, const std::vector<std::uint8_t>& body) {
    if (r.object == DISPLAY && r.opcode == 0 && !r.args.empty()) {  // sync(callback)
      if (frozen_) return;
      const std::uint32_t callback = r.args[0];
      send(client, callback, 0, uints({serial_++}));  // wl_callback.done
      send(client, DISPLAY, 1, uints({callback}));    // wl_display.delete_id
      return;
    }
    if (r.object == DISPLAY && r.opcode == 1 && !r.args.empty()) {  // get_registry(registry)
      registry_ = r.args[0];
      for (std::uint32_t i = 0; i < globals_.size(); ++i) {
        auto args = uints({i + 1});
        append_string(args, globals_[i].interface);
        append(args, globals_[i].version);
        send(client, registry_, 0, args);  // wl_registry.global
      }
      return;
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
    }
    if (r.object == registry_ && r.opcode == 0 && body.size() >= 8) {  // bind(name, interface, version, id)
      const std::uint32_t name = word(body, 0);
      const std::uint32_t length = word(body, 4);
      const std::size_t padded = (length + 3) / 4 * 4;
      if (body.size() < 8 + padded + 8 || name < 1 || name > globals_.size()) return;
      const std::uint32_t version = word(body, 8 + padded);
      const std::uint32_t id = word(body, 8 + padded + 4);
      const std::string interface = globals_[name - 1].interface;
      {
        std::lock_guard lock(mutex_);
        bound_.emplace_back(interface, id);
      }
      if (interface == "wl_output") describe_output(client, id);
      if (interface == "zxdg_output_manager_v1") {
        xdg_manager_ = id;
        xdg_manager_version_ = version;
      }
      return;
    }
    if (xdg_manager_ && r.object == xdg_manager_ && r.opcode == 1 && r.args.size() == 2) {
      describe_logical(client, r.args[0], r.args[1]);  // get_xdg_output(id, output)
    }
  }

  // Where the output (the client's object `output`) lies in the layout, then
  // the end of the description: xdg_output.done before version 3,
  // wl_output.done from it on.
  void describe_logical(int client, std::uint32_t id, std::uint32_t output) {
    for (const auto& [output_id, index] : output_ids_) {
      if (output_id != output) continue;
      if (index >= logical_.size()) return;
      const LogicalInfo& l = logical_[index];
      send(client, id, 0, uints({static_cast<std::uint32_t>(l.x), static_cast<std::uint32_t>(l.y)}));
      send(client, id, 1, uints({static_cast<std::uint32_t>(l.width), static_cast<std::uint32_t>(l.height)}));
      if (xdg_manager_version_ >= 3) {
        send(client, output, 2, {});
      } else {
        send(client, id, 2, {});
      }
      return;
    }
  }

  void describe_output(int client, std::uint32_t id) {
    if (next_output_ >= outputs_.size()) return;
    output_ids_.emplace_back(id, next_output_);
    const OutputInfo& o = outputs_[next_output_++];
    auto geometry = uints({static_cast<std::uint32_t>(o.x), static_cast<std::uint32_t>(o.y), 300, 200, 0});
    append_string(geometry, "fake");
    append_string(geometry, "fake");
    append(geometry, static_cast<std::uint32_t>(o.transform));
    send(client, id, 0, geometry);
    send(client, id, 1,
         uints({1u /* current */, static_cast<std::uint32_t>(o.width), static_cast<std::uint32_t>(o.height), 60000}));
    send(client, id, 3, uints({static_cast<std::uint32_t>(o.scale)}));
    send(client, id, 2, {});  // done
  }

  static std::uint32_t word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t w = 0;
    std::memcpy(&w, bytes.data() + at, sizeof w);
    return w;
  }
  static std::vector<std::uint8_t> uints(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : values) append(out, v);
    return out;
  }
  static void append(std::vector<std::uint8_t>& out, std::uint32_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + 4);
  }
  static void append_string(std::vector<std::uint8_t>& out, const std::string& s) {
    append(out, static_cast<std::uint32_t>(s.size() + 1));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    while (out.size() % 4) out.push_back(0);
  }
  static void send(int client, std::uint32_t object, std::uint16_t opcode, const std::vector<std::uint8_t>& args) {
    std::vector<std::uint8_t> message;
    append(message, object);
    append(message, static_cast<std::uint32_t>((8 + args.size()) << 16 | opcode));
    message.insert(message.end(), args.begin(), args.end());
    // A client that is gone just misses the answer.
    [[maybe_unused]] const ssize_t sent = ::send(client, message.data(), message.size(), MSG_NOSIGNAL);
  }

  std::vector<Global> globals_;
  std::vector<OutputInfo> outputs_;
  std::vector<LogicalInfo> logical_;
  std::size_t next_output_ = 0;
  std::vector<std::pair<std::uint32_t, std::size_t>> output_ids_;  // client's wl_output id -> entry of outputs_
  std::uint32_t xdg_manager_ = 0, xdg_manager_version_ = 0;
  std::string path_;
  int listener_ = -1;
  std::uint32_t registry_ = 0;
  std::uint32_t serial_ = 1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  mutable std::mutex mutex_;
  int client_ = -1;
  bool hung_up_ = false;
  std::vector<Request> requests_;
  std::vector<std::pair<std::string, std::uint32_t>> bound_;
  std::thread thread_;
};

}  // namespace test_support

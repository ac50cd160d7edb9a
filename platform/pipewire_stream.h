#pragma once
// One PipeWire video stream (a screen cast's node, on the remote a portal
// opened), read in BGRx/BGRA. Buffers are mapped once, when PipeWire hands
// them over, and the newest frame is held until a newer one replaces it: a
// still screen sends nothing, and its last frame stays readable.
//
// Thread: PipeWire's callbacks run on the stream's own loop thread; the
// public calls from any thread. One lock covers the held frame: the loop
// swaps it, readers read it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_buffer;
struct spa_pod;

namespace live::platform {

class PipeWireStream {
 public:
  // Connects to the remote behind `fd` (duplicated: the caller keeps its
  // own) and asks node `node` for frames. Throws std::runtime_error.
  PipeWireStream(int fd, std::uint32_t node);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  struct Frame {
    const std::uint8_t* data;
    int width;
    int height;
    int stride;
  };
  // Hands the newest frame to `use` while it is held; false when none has
  // come yet. `serial` gets the frame's number (1 for the first).
  bool read(const std::function<void(const Frame&)>& use, std::uint64_t* serial = nullptr);
  // The number of the newest frame (0: none yet).
  std::uint64_t serial();
  // Waits up to `ms` for a frame numbered above `after`; true when there is one.
  bool wait_for_frame(std::uint64_t after, int ms);
  // Empty while the stream runs; why it stopped once it has.
  std::string ended();

 private:
  void connect(int fd, std::uint32_t node);
  void teardown();
  static void on_state_changed(void* self, int old_state, int state, const char* error);
  static void on_param_changed(void* self, std::uint32_t id, const spa_pod* param);
  static void on_process(void* self);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  struct Listener;
  Listener* listener_ = nullptr;
  bool listening_ = false;

  std::mutex mutex_;
  std::condition_variable arrived_;
  pw_buffer* held_ = nullptr;  // the newest frame, kept from PipeWire until replaced
  int width_ = 0;
  int height_ = 0;
  std::uint64_t serial_ = 0;
  std::string ended_;
};

}  // namespace live::platform

// Screen capture on Wayland desktops through the desktop portal
// (org.freedesktop.portal.ScreenCast): CreateSession, SelectSources (one
// monitor, cursor drawn in, permission kept), Start, OpenPipeWireRemote, and
// the PipeWire stream read with its buffers mapped once (PipeWireStream).
//
// Each capture talks to the portal over a D-Bus connection of its own: the
// portal ends a session when its caller's connection goes, so no session
// outlives the capture, whatever way it ends. The portal answers each request
// with a Response signal; the handshake waits for it on a main context that
// only this capture iterates.
//
// Frames come only for damage: a still screen sends none. The capture keeps
// the last frame it was given (grab hands that out again) and reports a
// change exactly when a newer one arrived; opening waits for the first frame
// and wakes the screen while it does.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/pipewire_stream.h"
#include "platform/screen_capture.h"

namespace live::platform {
namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SCREEN_CAST = "org.freedesktop.portal.ScreenCast";
constexpr guint32 SOURCE_MONITOR = 1;
constexpr guint32 CURSOR_EMBEDDED = 2;
constexpr guint32 PERSIST_UNTIL_REVOKED = 2;
// A dialog may ask the person at the screen; nobody may be there, and the
// viewer waits meanwhile, so the wait is bounded.
constexpr auto RESPONSE_LIMIT = std::chrono::seconds(60);
constexpr auto FIRST_FRAME_LIMIT = std::chrono::seconds(3);
constexpr auto WAKE_EVERY = std::chrono::milliseconds(100);
constexpr int CALL_TIMEOUT_MS = 10'000;

std::mutex settings_mutex;
ScreenCastSettings settings;

ScreenCastSettings current_settings() {
  std::lock_guard lock(settings_mutex);
  return settings;
}

CaptureError failed(const std::string& why) { return CaptureError(std::string(CAPTURE_FAILED_PREFIX) + why); }

struct GErrorOwner {
  GError* error = nullptr;
  ~GErrorOwner() { g_clear_error(&error); }
  GError** out() { return &error; }
  std::string text() const { return error ? error->message : "unknown error"; }
};

struct VariantOwner {
  GVariant* value = nullptr;
  explicit VariantOwner(GVariant* v = nullptr) : value(v) {}
  ~VariantOwner() {
    if (value) g_variant_unref(value);
  }
  VariantOwner(const VariantOwner&) = delete;
  VariantOwner& operator=(const VariantOwner&) = delete;
};

std::string read_token(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path);
  std::string token;
  std::getline(in, token);
  // A token is an opaque portal identifier; anything long or odd is not one.
  if (token.size() > 256) return {};
  for (char c : token)
    if (static_cast<unsigned char>(c) < 0x20) return {};
  return token;
}

// Owner-only, replaced whole: a half-written token would only make the
// portal ask again, but the permission it stands for is nobody else's.
void write_token(const std::string& path, const std::string& token) {
  if (path.empty() || token.empty()) return;
  const std::string temp = path + ".tmp";
  const mode_t old_mask = ::umask(077);
  bool written = false;
  {
    std::ofstream out(temp, std::ios::trunc);
    out << token << '\n';
    written = static_cast<bool>(out.flush());
  }
  ::umask(old_mask);
  if (written) {
    ::chmod(temp.c_str(), 0600);
    if (std::rename(temp.c_str(), path.c_str()) != 0) std::remove(temp.c_str());
  } else {
    std::remove(temp.c_str());
  }
}

// The portal's answer to one request: its response code and results.
struct Response {
  guint32 code = 2;
  GVariant* results = nullptr;  // owned; a{sv}
};

// Thread: the handshake runs on the opening thread; then any thread, one
// lock serialising grabs, change checks and the close; frames arrive on the
// PipeWire stream's own loop thread.
class PortalCapture final : public ScreenCapture {
 public:
  PortalCapture() {
    context_ = g_main_context_new();
    try {
      handshake();
      start_stream();
      await_first_frame();
    } catch (...) {
      release();
      throw;
    }
  }
  ~PortalCapture() override {
    std::lock_guard lock(mutex_);
    release();
  }

  std::vector<MonitorRect> monitors() override {
    std::lock_guard lock(mutex_);
    // One stream is one monitor: it is both the whole and the single entry.
    return {monitor_};
  }

  void grab(const MonitorRect&, const std::function<void(const BgraView&)>& use) override {
    std::lock_guard lock(mutex_);
    if (!stream_) throw CaptureError("the capture is closed");
    check_stream();
    std::uint64_t serial = 0;
    const bool read = stream_->read(
        [&](const PipeWireStream::Frame& frame) { use(BgraView{frame.data, frame.width, frame.height, frame.stride}); },
        &serial);
    if (!read) throw failed("桌面没有送来画面");
    grabbed_serial_ = serial;
  }

  bool changed_since_grab(const MonitorRect&) override {
    std::lock_guard lock(mutex_);
    // A closed capture or a stream that ended counts as changed, so that the
    // next grab reports why.
    if (!stream_) return true;
    return stream_->serial() != grabbed_serial_ || !stream_->ended().empty() || session_closed();
  }

  void close() override {
    std::lock_guard lock(mutex_);
    release();
  }

 private:
  // --- the portal handshake (constructor only) ---

  void handshake() {
    GErrorOwner error;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (!address) throw failed("没有会话总线（" + error.text() + "）");
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out());
    g_free(address);
    if (!bus_) throw failed("没有会话总线（" + error.text() + "）");

    const guint32 version = portal_version(bus_);
    if (version == 0) throw failed("桌面没有屏幕共享门户（xdg-desktop-portal ScreenCast）");
    const guint32 cursor_modes = property_u32(bus_, "AvailableCursorModes");

    g_main_context_push_thread_default(context_);
    struct PopContext {
      GMainContext* c;
      ~PopContext() { g_main_context_pop_thread_default(c); }
    } pop{context_};
    // Every Response on this connection is kept by request path: the signal
    // can arrive before the call that made the request has returned.
    subscription_ = g_dbus_connection_signal_subscribe(bus_, PORTAL_NAME, "org.freedesktop.portal.Request", "Response",
                                                       nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, this,
                                                       nullptr);
    closed_subscription_ = g_dbus_connection_signal_subscribe(
        bus_, PORTAL_NAME, "org.freedesktop.portal.Session", "Closed", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_session_closed, this, nullptr);

    {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(next_token().c_str()));
      Response r = request("CreateSession", &options, nullptr);
      VariantOwner results(r.results);
      const gchar* handle = nullptr;
      if (!g_variant_lookup(results.value, "session_handle", "&s", &handle) || !handle)
        throw failed("屏幕共享门户没有给出会话");
      session_ = handle;
    }
    {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(SOURCE_MONITOR));
      g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
      if (cursor_modes & CURSOR_EMBEDDED)
        g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(CURSOR_EMBEDDED));
      if (version >= 4) {
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
        const std::string token = read_token(token_file_);
        if (!token.empty()) g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
      }
      Response r = request("SelectSources", &options, session_.c_str());
      VariantOwner results(r.results);
    }
    {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      Response r = request("Start", &options, session_.c_str(), "");
      VariantOwner results(r.results);
      read_stream(results.value);
      const gchar* token = nullptr;
      if (g_variant_lookup(results.value, "restore_token", "&s", &token) && token) write_token(token_file_, token);
    }
    open_remote();
  }

  static guint32 property_u32(GDBusConnection* bus, const char* name, int timeout_ms = CALL_TIMEOUT_MS) {
    GErrorOwner error;
    VariantOwner reply(g_dbus_connection_call_sync(bus, PORTAL_NAME, PORTAL_PATH, "org.freedesktop.DBus.Properties",
                                                   "Get", g_variant_new("(ss)", SCREEN_CAST, name),
                                                   G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                                   nullptr, error.out()));
    if (!reply.value) return 0;
    GVariant* inner = nullptr;
    g_variant_get(reply.value, "(v)", &inner);
    VariantOwner held(inner);
    return g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
  }

 public:
  static guint32 portal_version(GDBusConnection* bus, int timeout_ms = CALL_TIMEOUT_MS) {
    return property_u32(bus, "version", timeout_ms);
  }

 private:
  std::string next_token() {
    return "live_receiver_" + std::to_string(::getpid()) + "_" + std::to_string(++token_counter_);
  }

  // Calls `method` (session handle first when given, then `extra` string
  // arguments, then the options) and waits for the portal's Response.
  Response request(const char* method, GVariantBuilder* options, const char* session, const char* extra = nullptr) {
    const std::string token = next_token();
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // The path the portal answers on: the sender's unique name without ':'
    // and with '.' as '_', then the token.
    std::string sender = g_dbus_connection_get_unique_name(bus_);
    sender.erase(0, 1);
    for (char& c : sender)
      if (c == '.') c = '_';
    std::string expected = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

    GVariant* parameters = nullptr;
    if (!session) {
      parameters = g_variant_new("(a{sv})", options);
    } else if (!extra) {
      parameters = g_variant_new("(oa{sv})", session, options);
    } else {
      parameters = g_variant_new("(osa{sv})", session, extra, options);
    }
    GErrorOwner error;
    VariantOwner reply(g_dbus_connection_call_sync(bus_, PORTAL_NAME, PORTAL_PATH, SCREEN_CAST, method, parameters,
                                                   G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
                                                   nullptr, error.out()));
    if (!reply.value) throw failed(std::string("屏幕共享门户拒绝了 ") + method + "（" + error.text() + "）");
    const gchar* handle = nullptr;
    g_variant_get(reply.value, "(&o)", &handle);
    // Old portals answer on a path of their own choosing.
    if (handle && expected != handle) expected = handle;

    const auto deadline = std::chrono::steady_clock::now() + RESPONSE_LIMIT;
    for (;;) {
      if (auto it = responses_.find(expected); it != responses_.end()) {
        Response r = it->second;
        responses_.erase(it);
        if (r.code == 0) return r;
        if (r.results) g_variant_unref(r.results);
        if (r.code == 1) throw failed("屏幕共享请求被拒绝");
        throw failed(std::string("屏幕共享门户未能完成 ") + method);
      }
      if (std::chrono::steady_clock::now() >= deadline)
        throw failed(std::string("屏幕共享门户没有回答 ") + method);
      // Woken by the signal; the timeout only bounds a portal that never answers.
      GSource* timeout = g_timeout_source_new(100);
      g_source_set_callback(timeout, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(timeout, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(timeout);
      g_source_unref(timeout);
    }
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self) {
    auto* capture = static_cast<PortalCapture*>(self);
    Response r;
    g_variant_get(parameters, "(u@a{sv})", &r.code, &r.results);
    auto [it, inserted] = capture->responses_.emplace(path, r);
    if (!inserted && r.results) g_variant_unref(r.results);
  }

  static void on_session_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                GVariant*, gpointer self) {
    auto* capture = static_cast<PortalCapture*>(self);
    if (capture->session_ == path) capture->closed_by_desktop_ = true;
  }

  void read_stream(GVariant* results) {
    GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (!streams || g_variant_n_children(streams) == 0) {
      if (streams) g_variant_unref(streams);
      throw failed("屏幕共享门户没有给出画面流");
    }
    VariantOwner held(streams);
    guint32 node = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(streams, 0, "(u@a{sv})", &node, &properties);
    VariantOwner props(properties);
    node_ = node;
    gint32 x = 0, y = 0, w = 0, h = 0;
    if (g_variant_lookup(properties, "position", "(ii)", &x, &y)) {
      monitor_.left = x;
      monitor_.top = y;
    }
    if (g_variant_lookup(properties, "size", "(ii)", &w, &h)) {
      monitor_.width = w;
      monitor_.height = h;
    }
  }

  void open_remote() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* fds = nullptr;
    GErrorOwner error;
    VariantOwner reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, PORTAL_NAME, PORTAL_PATH, SCREEN_CAST, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", session_.c_str(), &options), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        CALL_TIMEOUT_MS, nullptr, &fds, nullptr, error.out()));
    if (!reply.value) throw failed("屏幕共享门户没有给出 PipeWire 连接（" + error.text() + "）");
    gint32 index = -1;
    g_variant_get(reply.value, "(h)", &index);
    pipewire_fd_ = fds ? g_unix_fd_list_get(fds, index, error.out()) : -1;
    if (fds) g_object_unref(fds);
    if (pipewire_fd_ < 0) throw failed("屏幕共享门户没有给出 PipeWire 连接");
  }

  // --- the stream ---

  void start_stream() {
    try {
      stream_ = std::make_unique<PipeWireStream>(pipewire_fd_, node_);
    } catch (const std::exception& e) {
      throw failed(std::string("无法读取 PipeWire 画面流（") + e.what() + "）");
    }
  }

  void await_first_frame() {
    const auto deadline = std::chrono::steady_clock::now() + FIRST_FRAME_LIMIT;
    const auto wake = current_settings().wake_screen;
    while (stream_->serial() == 0) {
      check_stream();
      if (std::chrono::steady_clock::now() >= deadline) throw failed("桌面没有送来画面");
      if (wake) {
        try {
          wake();
        } catch (...) {
          // The frame may still come from a repaint of its own.
        }
      }
      stream_->wait_for_frame(0, static_cast<int>(WAKE_EVERY.count()));
    }
    // The frame tells the size in the stream's own pixels, where the portal
    // gave none.
    if (monitor_.width <= 0 || monitor_.height <= 0) {
      stream_->read([&](const PipeWireStream::Frame& frame) {
        monitor_.width = frame.width;
        monitor_.height = frame.height;
      });
    }
  }

  // Whether the portal said the desktop ended the session (the person at
  // the screen stopped the sharing); reads the signals that came meanwhile.
  bool session_closed() {
    if (context_) {
      while (g_main_context_iteration(context_, FALSE)) {
      }
    }
    return closed_by_desktop_;
  }

  // Throws once the stream is over, saying why.
  void check_stream() {
    if (session_closed()) throw failed("桌面结束了屏幕共享");
    if (stream_) {
      const std::string why = stream_->ended();
      if (!why.empty()) throw failed(why);
    }
  }

  // Caller holds mutex_ (or is the constructor).
  void release() {
    stream_.reset();
    if (pipewire_fd_ >= 0) {
      ::close(pipewire_fd_);
      pipewire_fd_ = -1;
    }
    if (bus_) {
      if (!session_.empty()) {
        // Ends the portal session at once; closing the connection would too,
        // a little later.
        GErrorOwner error;
        VariantOwner reply(g_dbus_connection_call_sync(bus_, PORTAL_NAME, session_.c_str(),
                                                       "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, error.out()));
        session_.clear();
      }
      if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      if (closed_subscription_) g_dbus_connection_signal_unsubscribe(bus_, closed_subscription_);
      subscription_ = closed_subscription_ = 0;
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    for (auto& [path, r] : responses_)
      if (r.results) g_variant_unref(r.results);
    responses_.clear();
    if (context_) {
      // Unsubscribing queues the callbacks' last references on the context.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_unref(context_);
      context_ = nullptr;
    }
  }

  std::mutex mutex_;  // grab against close
  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  guint closed_subscription_ = 0;
  std::map<std::string, Response> responses_;
  unsigned token_counter_ = 0;
  std::string token_file_ = current_settings().token_file;
  std::string session_;
  guint32 node_ = 0;
  int pipewire_fd_ = -1;
  MonitorRect monitor_;
  std::unique_ptr<PipeWireStream> stream_;
  std::uint64_t grabbed_serial_ = 0;
  bool closed_by_desktop_ = false;  // set on the private context's dispatch
};

}  // namespace

void configure_screen_cast(ScreenCastSettings next) {
  std::lock_guard lock(settings_mutex);
  settings = std::move(next);
}

std::shared_ptr<ScreenCapture> open_portal_screen_capture() { return std::make_shared<PortalCapture>(); }

// The portal's ScreenCast version, 0 when the portal or its interface is
// missing. Asking activates the portal, which a capture would do anyway. The
// program asks at start, on its UI thread: a portal that hangs costs a few
// seconds there, not the capture's ten.
unsigned screen_cast_portal_version() {
  constexpr int ASK_TIMEOUT_MS = 3000;
  GErrorOwner error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (!bus) throw failed("没有会话总线（" + error.text() + "）");
  const guint32 version = PortalCapture::portal_version(bus, ASK_TIMEOUT_MS);
  g_object_unref(bus);
  return version;
}

}  // namespace live::platform

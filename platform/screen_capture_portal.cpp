// Screen capture on Wayland desktops through the desktop portal
// (org.freedesktop.portal.ScreenCast): CreateSession, SelectSources (one
// monitor, cursor drawn in, permission kept), Start, OpenPipeWireRemote, and
// the PipeWire stream read with its buffers mapped once (PipeWireStream).
//
// Each capture talks to the portal over a D-Bus connection of its own
// (portal::PortalConnection): the portal ends a session when its caller's
// connection goes, so no session outlives the capture, whatever way it ends.
// The portal answers each request with a Response signal; the handshake waits
// for it on a main context that only this capture iterates.
//
// Frames come only for damage: a still screen sends none. The capture keeps
// the last frame it was given (grab hands that out again) and reports a
// change exactly when a newer one arrived; opening waits for the first frame
// and wakes the screen while it does.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/pipewire_stream.h"
#include "platform/portal_request.h"
#include "platform/screen_capture.h"

namespace live::platform {
namespace {

using portal::GErrorOwner;
using portal::PortalError;
using portal::VariantOwner;

constexpr guint32 SOURCE_MONITOR = 1;
constexpr guint32 CURSOR_EMBEDDED = 2;
constexpr guint32 PERSIST_UNTIL_REVOKED = 2;
constexpr auto FIRST_FRAME_LIMIT = std::chrono::seconds(3);
constexpr auto WAKE_EVERY = std::chrono::milliseconds(100);

std::mutex settings_mutex;
ScreenCastSettings settings;

ScreenCastSettings current_settings() {
  std::lock_guard lock(settings_mutex);
  return settings;
}

CaptureError failed(const std::string& why) { return CaptureError(std::string(CAPTURE_FAILED_PREFIX) + why); }

// What the portal did, in the capture's words.
CaptureError failed(const PortalError& e) {
  switch (e.kind) {
    case PortalError::Kind::no_bus: return failed("没有会话总线（" + e.detail + "）");
    case PortalError::Kind::call_failed: return failed("屏幕共享门户拒绝了 " + e.method + "（" + e.detail + "）");
    case PortalError::Kind::refused: return failed("屏幕共享请求被拒绝");
    case PortalError::Kind::no_answer: return failed("屏幕共享门户没有回答 " + e.method);
    case PortalError::Kind::failed:
    case PortalError::Kind::cancelled: break;
  }
  return failed("屏幕共享门户未能完成 " + e.method);
}

// Thread: the handshake runs on the opening thread; then any thread, one
// lock serialising grabs, change checks and the close; frames arrive on the
// PipeWire stream's own loop thread.
class PortalCapture final : public ScreenCapture {
 public:
  explicit PortalCapture(std::shared_ptr<OpenAbort> abort) : abort_(std::move(abort)) {
    try {
      handshake();
      start_stream();
      await_first_frame();
    } catch (...) {
      release();
      // Whatever the cut-short wait threw (a cancelled request, mostly).
      if (aborted()) throw CaptureAborted();
      throw;
    }
    if (abort_) abort_->on_abort(nullptr);  // open: nothing left to cut short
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
    try {
      portal_ = std::make_unique<portal::PortalConnection>();
    } catch (const PortalError& e) {
      throw failed(e);
    }
    // A consent dialog may stay up for a minute; an abort ends the request
    // that waits for it.
    if (abort_) abort_->on_abort([portal = portal_.get()] { portal->cancel(); });
    const guint32 version = portal_->property_u32(portal::SCREEN_CAST, "version");
    if (version == 0) throw failed("桌面没有屏幕共享门户（xdg-desktop-portal ScreenCast）");
    const guint32 cursor_modes = portal_->property_u32(portal::SCREEN_CAST, "AvailableCursorModes");

    try {
      {
        const std::string handle = portal_->create_session(portal::SCREEN_CAST);
        if (handle.empty()) throw failed("屏幕共享门户没有给出会话");
        portal_->watch_session(handle);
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
          const std::string token = portal::read_token(token_file_);
          if (!token.empty())
            g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
        }
        portal_->request(portal::SCREEN_CAST, "SelectSources", &options, portal_->session().c_str());
      }
      {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        VariantOwner results = portal_->request(portal::SCREEN_CAST, "Start", &options, portal_->session().c_str(), "");
        read_stream(results.get());
        const gchar* token = nullptr;
        if (g_variant_lookup(results.get(), "restore_token", "&s", &token) && token)
          portal::write_token(token_file_, token);
      }
    } catch (const PortalError& e) {
      throw failed(e);
    }
    open_remote();
  }

  void read_stream(GVariant* results) {
    VariantOwner streams(g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
    if (!streams || g_variant_n_children(streams.get()) == 0) throw failed("屏幕共享门户没有给出画面流");
    guint32 node = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node, &properties);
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
        portal_->bus(), portal::BUS_NAME, portal::OBJECT_PATH, portal::SCREEN_CAST, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", portal_->session().c_str(), &options), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, portal::CALL_TIMEOUT_MS, nullptr, &fds, nullptr, error.out()));
    if (!reply) throw failed("屏幕共享门户没有给出 PipeWire 连接（" + error.text() + "）");
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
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
      if (aborted()) throw CaptureAborted();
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
  bool session_closed() { return portal_ && portal_->session_closed(); }

  // Throws once the stream is over, saying why.
  void check_stream() {
    if (session_closed()) throw failed("桌面结束了屏幕共享");
    if (stream_) {
      const std::string why = stream_->ended();
      if (!why.empty()) throw failed(why);
    }
  }

  bool aborted() const { return abort_ && abort_->aborted(); }

  // Caller holds mutex_ (or is the constructor).
  void release() {
    // The hook points at the connection: it goes first (an abort running it
    // now is waited for).
    if (abort_) abort_->on_abort(nullptr);
    stream_.reset();
    if (pipewire_fd_ >= 0) {
      ::close(pipewire_fd_);
      pipewire_fd_ = -1;
    }
    // Closes the portal session, then the connection.
    portal_.reset();
  }

  std::mutex mutex_;  // grab against close
  std::shared_ptr<OpenAbort> abort_;  // the opening's; null: it cannot be cut short
  std::unique_ptr<portal::PortalConnection> portal_;
  std::string token_file_ = current_settings().token_file;
  guint32 node_ = 0;
  int pipewire_fd_ = -1;
  MonitorRect monitor_;
  std::unique_ptr<PipeWireStream> stream_;
  std::uint64_t grabbed_serial_ = 0;
};

}  // namespace

void configure_screen_cast(ScreenCastSettings next) {
  std::lock_guard lock(settings_mutex);
  settings = std::move(next);
}

std::shared_ptr<ScreenCapture> open_portal_screen_capture(const std::shared_ptr<OpenAbort>& abort) {
  return std::make_shared<PortalCapture>(abort);
}

// The portal's ScreenCast version, 0 when the portal or its interface is
// missing. Asking activates the portal, which a capture would do anyway. The
// program asks at start, on its UI thread: a portal that hangs costs a few
// seconds there, not the capture's ten.
unsigned screen_cast_portal_version() {
  constexpr int ASK_TIMEOUT_MS = 3000;
  GErrorOwner error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (!bus) throw failed("没有会话总线（" + error.text() + "）");
  const guint32 version = portal::property_u32(bus, portal::SCREEN_CAST, "version", ASK_TIMEOUT_MS);
  g_object_unref(bus);
  return version;
}

}  // namespace live::platform

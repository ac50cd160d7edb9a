// Input injection through the desktop portal's remote control
// (org.freedesktop.portal.RemoteDesktop), for Wayland desktops whose
// compositor offers no virtual devices to clients (GNOME, KDE Plasma).
//
// The session: CreateSession, SelectDevices (pointer and keyboard,
// permission kept), ScreenCast.SelectSources on the same session (one
// monitor: absolute pointer positions are given on a stream), Start. Start
// may show the desktop's consent dialog and wait for the person at the
// screen, so all of it runs on the injector's own thread, never on the
// caller's.
//
// Events: each call queues one Notify* method for the injector's thread,
// which sends it without waiting and counts the replies; flush() waits for
// the replies of everything queued before it. Pointer buttons go as evdev
// codes, wheel clicks as discrete axis steps, keys as keysyms (the portal
// types them on the desktop's layout).
#include <linux/input-event-codes.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/input_injector.h"
#include "platform/portal_request.h"

namespace live::platform {
namespace {

using portal::PortalError;
using portal::VariantOwner;

constexpr guint32 DEVICE_KEYBOARD = 1;
constexpr guint32 DEVICE_POINTER = 2;
constexpr guint32 SOURCE_MONITOR = 1;
constexpr guint32 PERSIST_UNTIL_REVOKED = 2;
// The checks at opening run on the caller's thread (the detector's UI):
// a portal that hangs costs a few seconds there.
constexpr int ASK_TIMEOUT_MS = 3000;
// How long flush() waits for the portal: far beyond any busy moment, short
// of hanging a viewer's session with a portal that froze.
constexpr auto FLUSH_LIMIT = std::chrono::seconds(5);
// How long closing waits for the releases of held keys and buttons.
constexpr auto RELEASE_LIMIT = std::chrono::seconds(2);

// X11 pointer buttons 1-3 as the evdev codes the portal takes.
struct PointerButton {
  int x11;
  int evdev;
};
constexpr PointerButton POINTER_BUTTONS[] = {{1, BTN_LEFT}, {2, BTN_MIDDLE}, {3, BTN_RIGHT}};

// X11 wheel buttons as discrete steps: axis 0 vertical, 1 horizontal;
// negative up and left.
struct WheelButton {
  int x11;
  guint32 axis;
  gint32 steps;
};
constexpr WheelButton WHEEL_BUTTONS[] = {{4, 0, -1}, {5, 0, 1}, {6, 1, -1}, {7, 1, 1}};

std::mutex settings_mutex;
PortalInputSettings settings;

PortalInputSettings current_settings() {
  std::lock_guard lock(settings_mutex);
  return settings;
}

// Why the session is off, for the log.
std::string session_failure(const PortalError& e) {
  switch (e.kind) {
    case PortalError::Kind::refused: return "the person at the screen refused remote control";
    case PortalError::Kind::no_answer:
      return "nobody answered the desktop's remote-control request within " +
             std::to_string(portal::RESPONSE_LIMIT.count()) + " s";
    case PortalError::Kind::call_failed: return "the desktop portal refused " + e.method + " (" + e.detail + ")";
    case PortalError::Kind::no_bus: return "no session bus (" + e.detail + ")";
    case PortalError::Kind::failed:
    case PortalError::Kind::cancelled: break;
  }
  return "the desktop portal could not complete " + e.method;
}

// Thread: the public methods on any thread, under mutex_; the portal
// connection, the handshake and every D-Bus call on the injector's own
// thread (thread_), which iterates the connection's main context until
// closing.
class PortalInjector final : public InputInjector {
 public:
  PortalInjector() : settings_(current_settings()) {
    try {
      portal_ = std::make_unique<portal::PortalConnection>();
    } catch (const PortalError& e) {
      throw InputError("no session bus (" + e.detail + ")");
    }
    version_ = portal_->property_u32(portal::REMOTE_DESKTOP, "version", ASK_TIMEOUT_MS);
    if (version_ == 0)
      throw InputError("the desktop portal offers no remote control (xdg-desktop-portal RemoteDesktop)");
    const guint32 types = portal_->property_u32(portal::REMOTE_DESKTOP, "AvailableDeviceTypes", ASK_TIMEOUT_MS);
    const guint32 wanted = DEVICE_KEYBOARD | DEVICE_POINTER;
    if ((types & wanted) != wanted)
      throw InputError("the desktop portal's remote control offers no pointer and keyboard (device types " +
                       std::to_string(types) + ")");
    context_ = g_main_context_ref(portal_->context());
    thread_ = std::thread([this] { run(); });
  }

  ~PortalInjector() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // Cuts a handshake short (the dialog goes with the connection) and
      // wakes the thread's loop.
      if (portal_) portal_->cancel();
    }
    thread_.join();
    g_main_context_unref(context_);
  }

  void move_to(int x, int y) override {
    std::lock_guard lock(mutex_);
    if (!accepting_locked()) return;
    const double sx = scale(x, PORTAL_INPUT_GRID.left, PORTAL_INPUT_GRID.width, stream_width_);
    const double sy = scale(y, PORTAL_INPUT_GRID.top, PORTAL_INPUT_GRID.height, stream_height_);
    post_locked("NotifyPointerMotionAbsolute",
                g_variant_new("(oa{sv}udd)", session_.c_str(), nullptr, stream_node_, sx, sy));
  }

  void button(int x11_button, bool down) override {
    std::lock_guard lock(mutex_);
    for (const auto& b : POINTER_BUTTONS) {
      if (b.x11 != x11_button) continue;
      if (!accepting_locked()) return;
      // Only what was pressed here is released, once.
      if (down) held_buttons_.insert(b.evdev);
      else if (held_buttons_.erase(b.evdev) == 0) return;
      post_locked("NotifyPointerButton", button_call(b.evdev, down));
      return;
    }
    for (const auto& w : WHEEL_BUTTONS) {
      if (w.x11 != x11_button) continue;
      // A wheel click is one step; X11's release of it carries nothing.
      if (!down || !accepting_locked()) return;
      post_locked("NotifyPointerAxisDiscrete",
                  g_variant_new("(oa{sv}ui)", session_.c_str(), nullptr, w.axis, w.steps));
      return;
    }
  }

  void key(unsigned long keysym, bool down) override {
    std::lock_guard lock(mutex_);
    if (keysym == 0 || keysym > 0x7fffffffUL) return;
    if (!accepting_locked()) return;
    if (down) held_keys_.insert(keysym);
    else if (held_keys_.erase(keysym) == 0) return;
    post_locked("NotifyKeyboardKeysym", key_call(keysym, down));
  }

  void flush() override {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = posted_;
    const bool done = done_.wait_for(lock, FLUSH_LIMIT, [&] {
      return stopping_ || outstanding_.empty() || *outstanding_.begin() > target;
    });
    if (!done)
      throw InputError("the desktop portal did not take the input within " + std::to_string(FLUSH_LIMIT.count()) +
                       " s");
  }

  std::optional<MonitorRect> primary_monitor() override { return PORTAL_INPUT_GRID; }

  void nudge_pointer() override {
    std::lock_guard lock(mutex_);
    // Nothing to wake before the session runs; and no log line, since no
    // viewer's input is lost.
    if (state_ != State::running) return;
    post_locked("NotifyPointerMotion", g_variant_new("(oa{sv}dd)", session_.c_str(), nullptr, 1.0, 0.0));
    post_locked("NotifyPointerMotion", g_variant_new("(oa{sv}dd)", session_.c_str(), nullptr, -1.0, 0.0));
  }

 private:
  enum class State { starting, running, ended };

  // One queued Notify* call, on its way to the injector's thread.
  struct Call {
    PortalInjector* injector;
    std::string method;
    GVariant* parameters;  // owned, sunk
    std::uint64_t serial;
  };

  // A grid position -> the stream's own coordinates.
  static double scale(int value, int origin, int extent, int stream_extent) {
    const double fraction = static_cast<double>(value - origin) / extent;
    const double clamped = fraction < 0 ? 0 : (fraction > 1 ? 1 : fraction);
    return clamped * stream_extent;
  }

  GVariant* button_call(int evdev, bool down) const {
    return g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr, evdev, down ? 1u : 0u);
  }
  GVariant* key_call(unsigned long keysym, bool down) const {
    return g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr, static_cast<gint32>(keysym), down ? 1u : 0u);
  }

  void log(bool problem, const std::string& line) const {
    if (settings_.log) {
      settings_.log(problem, line);
    } else {
      std::fprintf(stderr, "live-receiver: %s\n", line.c_str());
    }
  }

  // Whether events go out now; says once why they are dropped while they
  // are. Caller holds mutex_.
  bool accepting_locked() {
    if (state_ == State::running) return true;
    if (state_ == State::starting && !waiting_logged_) {
      waiting_logged_ = true;
      log(true, "viewer input dropped: the desktop portal's remote-control session has not started yet "
                "(the desktop may be asking the person at the screen)");
    }
    // An ended session said why when it ended.
    return false;
  }

  // The session is off for good: says why, once. Caller holds mutex_.
  void end_locked(const std::string& why) {
    if (state_ == State::ended) return;
    state_ = State::ended;
    held_keys_.clear();
    held_buttons_.clear();
    log(true, "viewer input through the desktop portal is off, input is dropped: " + why);
  }

  // Queues `method` with `parameters` (floating) for the injector's thread.
  // Caller holds mutex_.
  void post_locked(const char* method, GVariant* parameters) {
    const std::uint64_t serial = ++posted_;
    outstanding_.insert(serial);
    auto* call = new Call{this, method, g_variant_ref_sink(parameters), serial};
    GSource* source = g_idle_source_new();
    // Default priority keeps the calls in their order among the replies.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, send_call, call, [](gpointer data) {
      auto* c = static_cast<Call*>(data);
      g_variant_unref(c->parameters);
      delete c;
    });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  // Injector's thread: a queued call goes out; its reply counts it done.
  static gboolean send_call(gpointer data) {
    auto* call = static_cast<Call*>(data);
    PortalInjector* self = call->injector;
    {
      std::lock_guard lock(self->mutex_);
      if (self->state_ != State::running || !self->portal_) {
        self->complete_locked(call->serial);
        return G_SOURCE_REMOVE;
      }
    }
    auto* reply = new Call{self, call->method, nullptr, call->serial};
    g_dbus_connection_call(self->portal_->bus(), portal::BUS_NAME, portal::OBJECT_PATH, portal::REMOTE_DESKTOP,
                           call->method.c_str(), call->parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                           portal::CALL_TIMEOUT_MS, nullptr, on_reply, reply);
    return G_SOURCE_REMOVE;
  }

  // Injector's thread (the calls are made with its context as the default).
  static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    PortalInjector* self = call->injector;
    portal::GErrorOwner error;
    VariantOwner reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    std::lock_guard lock(self->mutex_);
    // Said once: a desktop that refuses one kind of event (the person let
    // only the keyboard through) refuses every one of them.
    if (!reply && !self->call_error_logged_ && self->state_ == State::running && !self->stopping_) {
      self->call_error_logged_ = true;
      self->log(true, "the desktop portal refused viewer input (" + call->method + ": " + error.text() + ")");
    }
    self->complete_locked(call->serial);
  }

  void complete_locked(std::uint64_t serial) {
    outstanding_.erase(serial);
    done_.notify_all();
  }

  // --- the injector's thread ---

  void run() {
    g_main_context_push_thread_default(context_);
    try {
      handshake();
    } catch (const PortalError& e) {
      std::lock_guard lock(mutex_);
      if (!stopping_) end_locked(session_failure(e));
    } catch (const InputError& e) {
      std::lock_guard lock(mutex_);
      if (!stopping_) end_locked(e.what());
    }
    bool running = false;
    {
      std::lock_guard lock(mutex_);
      running = state_ == State::running;
    }
    // A session that did not start must not leave its dialog up.
    if (!running) portal_->close_session();
    while (!stopping_) g_main_context_iteration(context_, TRUE);
    shut_down();
    g_main_context_pop_thread_default(context_);
  }

  void handshake() {
    std::string session;
    session = portal_->create_session(portal::REMOTE_DESKTOP);
    if (session.empty()) throw InputError("the desktop portal gave no remote-control session");
    portal_->watch_session(session, [this] { on_session_closed(); });
    {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(DEVICE_KEYBOARD | DEVICE_POINTER));
      // Keeping the permission came with version 2.
      if (version_ >= 2) {
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
        const std::string token = portal::read_token(settings_.token_file);
        if (!token.empty())
          g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
      }
      portal_->request(portal::REMOTE_DESKTOP, "SelectDevices", &options, session.c_str());
    }
    {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(SOURCE_MONITOR));
      g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
      portal_->request(portal::SCREEN_CAST, "SelectSources", &options, session.c_str());
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    VariantOwner results = portal_->request(portal::REMOTE_DESKTOP, "Start", &options, session.c_str(), "");
    const gchar* token = nullptr;
    if (g_variant_lookup(results.get(), "restore_token", "&s", &token) && token)
      portal::write_token(settings_.token_file, token);

    VariantOwner streams(g_variant_lookup_value(results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
    if (!streams || g_variant_n_children(streams.get()) == 0)
      throw InputError("the desktop portal shared no monitor to place the pointer on");
    guint32 node = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node, &properties);
    VariantOwner held(properties);
    gint32 width = 0, height = 0;
    if (!g_variant_lookup(properties, "size", "(ii)", &width, &height) || width <= 0 || height <= 0)
      throw InputError("the desktop portal did not say the shared monitor's size");

    std::lock_guard lock(mutex_);
    // Closed by the desktop while starting: that said why already.
    if (stopping_ || state_ == State::ended) return;
    session_ = session;
    stream_node_ = node;
    stream_width_ = width;
    stream_height_ = height;
    state_ = State::running;
    log(false, "viewer input goes through the desktop portal (RemoteDesktop v" + std::to_string(version_) +
                   ", monitor " + std::to_string(width) + "x" + std::to_string(height) + ")");
  }

  // Injector's thread, on the connection's context: the desktop ended the
  // session (the person at the screen stopped it).
  void on_session_closed() {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    end_locked("the desktop ended the remote-control session (stopped at the screen); it is asked for again when "
               "the program starts next");
  }

  // Sends what is queued, lets go of what is held, ends the session and the
  // connection. Every call made here is answered (or failed by the closing
  // connection) before the thread ends, so no reply outlives the injector.
  void shut_down() {
    portal_->dispatch_pending();
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::running) {
        for (unsigned long keysym : held_keys_) post_locked("NotifyKeyboardKeysym", key_call(keysym, false));
        for (int evdev : held_buttons_) post_locked("NotifyPointerButton", button_call(evdev, false));
        held_keys_.clear();
        held_buttons_.clear();
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + RELEASE_LIMIT;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (outstanding_.empty()) break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      portal_->dispatch_within(std::chrono::milliseconds(50));
    }
    std::unique_ptr<portal::PortalConnection> closing;
    {
      std::lock_guard lock(mutex_);
      state_ = State::ended;
      closing = std::move(portal_);
    }
    // Session.Close, then the connection; the closed connection fails the
    // calls still waiting, and the last dispatch runs their replies.
    closing.reset();
    std::lock_guard lock(mutex_);
    outstanding_.clear();
    done_.notify_all();
  }

  const PortalInputSettings settings_;
  std::unique_ptr<portal::PortalConnection> portal_;  // reset on the injector's thread at its end
  GMainContext* context_ = nullptr;                    // portal_'s, one reference of ours for posting
  guint32 version_ = 0;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable done_;  // an outstanding call was answered
  State state_ = State::starting;
  std::atomic<bool> stopping_{false};
  bool waiting_logged_ = false;
  bool call_error_logged_ = false;
  std::string session_;
  guint32 stream_node_ = 0;
  int stream_width_ = 0;
  int stream_height_ = 0;
  std::set<unsigned long> held_keys_;  // keysyms
  std::set<int> held_buttons_;         // evdev codes
  std::uint64_t posted_ = 0;
  std::set<std::uint64_t> outstanding_;  // serials of queued or unanswered calls
};

}  // namespace

void configure_portal_input(PortalInputSettings next) {
  std::lock_guard lock(settings_mutex);
  settings = std::move(next);
}

std::shared_ptr<InputInjector> open_portal_input_injector() { return std::make_shared<PortalInjector>(); }

}  // namespace live::platform

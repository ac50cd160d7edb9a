#pragma once
// The D-Bus machinery every desktop-portal user here shares (the ScreenCast
// capture, the RemoteDesktop input): a private session-bus connection, the
// Request/Response dance with its bounded wait, the Session.Closed watch, the
// version and property reads, and the restore token kept on disk.
//
// Private connection: the portal ends every session of a caller whose
// connection goes, so a session never outlives its owner, whatever way the
// owner ends. The portal answers each request with a Response signal on a
// path made of our unique name and a token of ours; the signal may arrive
// before the call that made the request has returned, so every Response is
// kept by path on a main context that only this connection's owner iterates.
//
// The words are the caller's: failures come as PortalError with a kind, the
// method and the bus's own detail, and each user renders its own text.
//
// Only for the platform layer's .cpp files: the GLib types stay out of the
// public headers.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace live::platform::portal {

inline constexpr const char* BUS_NAME = "org.freedesktop.portal.Desktop";
inline constexpr const char* OBJECT_PATH = "/org/freedesktop/portal/desktop";
inline constexpr const char* SCREEN_CAST = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* SESSION = "org.freedesktop.portal.Session";
inline constexpr const char* REQUEST = "org.freedesktop.portal.Request";

// A dialog may ask the person at the screen; nobody may be there, and
// whoever needs the answer waits meanwhile, so the wait is bounded.
inline constexpr auto RESPONSE_LIMIT = std::chrono::seconds(60);
inline constexpr int CALL_TIMEOUT_MS = 10'000;

struct GErrorOwner {
  GError* error = nullptr;
  GErrorOwner() = default;
  GErrorOwner(const GErrorOwner&) = delete;
  GErrorOwner& operator=(const GErrorOwner&) = delete;
  ~GErrorOwner() { g_clear_error(&error); }
  GError** out() { return &error; }
  std::string text() const { return error ? error->message : "unknown error"; }
};

// Owns one (full) reference to a GVariant, as the calls and lookups return.
class VariantOwner {
 public:
  explicit VariantOwner(GVariant* v = nullptr) : value_(v) {}
  ~VariantOwner() { reset(); }
  VariantOwner(VariantOwner&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  VariantOwner& operator=(VariantOwner&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = other.value_;
      other.value_ = nullptr;
    }
    return *this;
  }
  VariantOwner(const VariantOwner&) = delete;
  VariantOwner& operator=(const VariantOwner&) = delete;

  GVariant* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  void reset() {
    if (value_) g_variant_unref(value_);
    value_ = nullptr;
  }

 private:
  GVariant* value_ = nullptr;
};

// What went wrong on the way to an answer. `detail` is the bus's or the
// portal's own message where there is one.
struct PortalError : std::runtime_error {
  enum class Kind {
    no_bus,       // no session bus to talk to
    call_failed,  // the method call itself failed (no portal, bad arguments)
    refused,      // Response 1: the person at the screen said no
    failed,       // Response 2 or another code: the portal gave up
    no_answer,    // no Response within RESPONSE_LIMIT
    cancelled,    // cancel() from another thread
  };
  PortalError(Kind kind, std::string method, std::string detail);
  Kind kind;
  std::string method;
  std::string detail;
};

// The restore token kept in `path`; empty when there is none or the file
// holds something that is not one. An empty path reads nothing.
std::string read_token(const std::string& path);
// Replaces `path` whole with `token`, owner-only whatever the umask. An
// empty path or token writes nothing.
void write_token(const std::string& path, const std::string& token);

// A u property of the portal's `interface` (its "version", its
// "AvailableDeviceTypes", ...); 0 when the portal or the interface is
// missing or the property is not a u.
guint32 property_u32(GDBusConnection* bus, const char* interface, const char* name,
                     int timeout_ms = CALL_TIMEOUT_MS);

// One private connection to the portal and the signals that come on it.
//
// Thread: used by one thread at a time (the portal user's own), which also
// iterates context(); only cancel() may come from any thread.
class PortalConnection {
 public:
  // Connects; throws PortalError(no_bus) when there is no session bus.
  PortalConnection();
  // Closes the watched session (when any) and the connection, and runs what
  // the unsubscriptions left on the context.
  ~PortalConnection();
  PortalConnection(const PortalConnection&) = delete;
  PortalConnection& operator=(const PortalConnection&) = delete;

  GDBusConnection* bus() const { return bus_; }
  // The main context the Response and Closed signals (and the replies of
  // asynchronous calls made while it is the thread-default one) are
  // dispatched on.
  GMainContext* context() const { return context_; }

  guint32 property_u32(const char* interface, const char* name, int timeout_ms = CALL_TIMEOUT_MS) const {
    return portal::property_u32(bus_, interface, name, timeout_ms);
  }

  // A token for a session_handle_token or handle_token option, unique on
  // this connection.
  std::string next_token();

  // Calls `interface`.`method` with (session handle when given, then `extra`
  // when given, then `options`), adds a handle_token to `options` first, and
  // waits up to RESPONSE_LIMIT for the portal's Response, iterating
  // context(). Returns the results (a{sv}) of a Response 0; throws
  // PortalError otherwise.
  VariantOwner request(const char* interface, const char* method, GVariantBuilder* options,
                       const char* session = nullptr, const char* extra = nullptr);

  // CreateSession on `interface` with a session_handle_token of ours: the
  // new session's handle, or "" when the portal's results name none.
  // Throws PortalError as request() does.
  std::string create_session(const char* interface);

  // Makes a request() in progress, or any later one, throw PortalError
  // (cancelled) at once, and wakes context(). Thread: any.
  void cancel();

  // The session whose Closed signal is watched (and that is closed with the
  // connection). `on_closed`, when given, runs on context() when the
  // portal says the desktop ended it.
  void watch_session(std::string handle, std::function<void()> on_closed = {});
  const std::string& session() const { return session_; }
  // Whether the portal said the desktop ended the watched session; runs the
  // signals that came meanwhile first.
  bool session_closed();
  // Ends the watched session at once (Session.Close, bounded); forgetting it.
  void close_session();

  // Runs whatever is ready on context(), without blocking.
  void dispatch_pending();
  // Runs one round of context(): waits for something to dispatch (a signal,
  // a reply, a cancel()), at most `at_most`.
  void dispatch_within(std::chrono::milliseconds at_most);

 private:
  static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self);
  static void on_session_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                GVariant*, gpointer self);

  // The portal's answer to one request: its response code and results.
  struct Response {
    guint32 code = 2;
    VariantOwner results;  // a{sv}
  };

  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = nullptr;  // cuts a request's call short on cancel()
  guint response_subscription_ = 0;
  guint closed_subscription_ = 0;
  std::map<std::string, Response> responses_;  // by request path
  unsigned token_counter_ = 0;
  std::string session_;
  std::function<void()> on_closed_;
  bool closed_by_desktop_ = false;  // set on the context's dispatch
  std::atomic<bool> cancelled_{false};
};

}  // namespace live::platform::portal

/*
 * Talks to the desktop portal over a private session bus connection and turns its call-then-signal
 * protocol into blocking calls. request() sends a method call, then runs the object's own main
 * context until on_response has stored the answer under the request's path, or until a cancel or
 * the deadline. Signals are handled only while a method here iterates that context, so a closed
 * session is noticed during a request or when session_closed() or dispatch_pending() is called.
 * Failures of requests and of connecting are thrown as PortalError. Separate helpers keep a token
 * in a file and read a numeric portal property.
 */
#include "platform/portal_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace live::platform::portal {
namespace {

std::string kind_text(PortalError::Kind kind) {
  switch (kind) {
    case PortalError::Kind::no_bus: return "no session bus";
    case PortalError::Kind::call_failed: return "call failed";
    case PortalError::Kind::refused: return "refused";
    case PortalError::Kind::failed: return "not completed";
    case PortalError::Kind::no_answer: return "no answer";
    case PortalError::Kind::cancelled: return "cancelled";
  }
  return "failed";
}

// Runs everything ready on `context` without blocking.
void drain(GMainContext* context) {
  while (g_main_context_iteration(context, FALSE)) {
  }
}

}  // namespace

// The base class is built first, so it reads `m` and `d` before they are moved from. Method
// "Start" with kind failed and detail "response 2" reads "Start: not completed (response 2)".
PortalError::PortalError(Kind k, std::string m, std::string d)
    : std::runtime_error(m + ": " + kind_text(k) + (d.empty() ? "" : " (" + d + ")")),
      kind(k),
      method(std::move(m)),
      detail(std::move(d)) {}

// An empty result stands for no path, no readable file, an empty first line or a rejected token
// alike.
std::string read_token(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path);
  std::string token;
  std::getline(in, token);
  // A token is an opaque portal identifier; anything long or odd is not one.
  if (token.size() > 256) return {};
  // The cast matters where char is signed: a byte such as 0xC3 would be negative and be rejected
  // as a control character. A carriage return (13) is rejected, so a file with CRLF line ends
  // yields no token.
  for (char c : token)
    if (static_cast<unsigned char>(c) < 0x20) return {};
  return token;
}

// Owner-only, replaced whole: a half-written token would only make the
// portal ask again, but the permission it stands for is nobody else's.
void write_token(const std::string& path, const std::string& token) {
  // An empty token leaves an existing file as it is; it does not erase it.
  if (path.empty() || token.empty()) return;
  const std::string temp = path + ".tmp";
  // With this mask a new file gets at most 0600 from the moment it is created, with no interval in
  // which others could open it.
  const mode_t old_mask = ::umask(077);
  bool written = false;
  {
    std::ofstream out(temp, std::ios::trunc);
    out << token << '\n';
    written = static_cast<bool>(out.flush());
  }
  ::umask(old_mask);
  // A leftover temporary file keeps its old mode when truncated, so the mode is set again before
  // the rename puts it in place.
  if (written) {
    ::chmod(temp.c_str(), 0600);
    // Both names are in one directory, so the rename swaps the file in one step; if it fails, the
    // old token stays.
    if (std::rename(temp.c_str(), path.c_str()) != 0) std::remove(temp.c_str());
  } else {
    std::remove(temp.c_str());
  }
}

// Returns 0 when the call fails or the property is not a uint32, so a caller cannot tell these
// from a real 0.
guint32 property_u32(GDBusConnection* bus, const char* interface, const char* name, int timeout_ms) {
  GErrorOwner error;
  VariantOwner reply(g_dbus_connection_call_sync(bus, BUS_NAME, OBJECT_PATH, "org.freedesktop.DBus.Properties", "Get",
                                                 g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                                 G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, error.out()));
  if (!reply) return 0;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  VariantOwner held(inner);
  return g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
}

PortalConnection::PortalConnection() {
  GErrorOwner error;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (!address) throw PortalError(PortalError::Kind::no_bus, "connect", error.text());
  // The message bus flag makes GDBus register with the bus and obtain the unique name that
  // request() builds its path from. The connection is not shared, so the destructor can close it
  // without affecting other users of the bus.
  bus_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out());
  g_free(address);
  // The last point that can throw: nothing is owned yet, so the destructor not running leaks
  // nothing.
  if (!bus_) throw PortalError(PortalError::Kind::no_bus, "connect", error.text());

  context_ = g_main_context_new();
  cancellable_ = g_cancellable_new();
  // A subscription delivers on the thread-default context of its moment.
  g_main_context_push_thread_default(context_);
  // No object path is given, so responses to any request match. Subscribing before the first call
  // means an answer that arrives ahead of the method's own reply is queued, not lost.
  response_subscription_ = g_dbus_connection_signal_subscribe(bus_, BUS_NAME, REQUEST, "Response", nullptr, nullptr,
                                                              G_DBUS_SIGNAL_FLAGS_NONE, on_response, this, nullptr);
  closed_subscription_ = g_dbus_connection_signal_subscribe(bus_, BUS_NAME, SESSION, "Closed", nullptr, nullptr,
                                                            G_DBUS_SIGNAL_FLAGS_NONE, on_session_closed, this, nullptr);
  g_main_context_pop_thread_default(context_);
}

// Order matters: closing the session needs the live connection, and the context must outlive the
// unsubscribing so that it can be drained.
PortalConnection::~PortalConnection() {
  close_session();
  g_dbus_connection_signal_unsubscribe(bus_, response_subscription_);
  g_dbus_connection_signal_unsubscribe(bus_, closed_subscription_);
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  responses_.clear();
  g_object_unref(cancellable_);
  // Unsubscribing queues the callbacks' last references on the context.
  drain(context_);
  g_main_context_unref(context_);
}

// Process 4321 yields live_receiver_4321_1, then live_receiver_4321_2. Session and request tokens
// share the counter, so they never coincide.
std::string PortalConnection::next_token() {
  return "live_receiver_" + std::to_string(::getpid()) + "_" + std::to_string(++token_counter_);
}

// Consumes `options`, which the caller must have initialised and must not use again. The arguments
// sent are the options alone, the session and options, or the session, `extra` and options;
// `extra` without a session is ignored.
VariantOwner PortalConnection::request(const char* interface, const char* method, GVariantBuilder* options,
                                       const char* session, const char* extra) {
  const std::string token = next_token();
  g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // The path the portal answers on: the sender's unique name without ':'
  // and with '.' as '_', then the token.
  std::string sender = g_dbus_connection_get_unique_name(bus_);
  // A unique name of :1.42 becomes 1_42, so the expected path ends in /1_42/ and the token.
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
  VariantOwner reply(g_dbus_connection_call_sync(bus_, BUS_NAME, OBJECT_PATH, interface, method, parameters,
                                                 G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
                                                 cancellable_, error.out()));
  // Tested before the reply, because a cancelled call also returns null and would otherwise be
  // reported as call_failed.
  if (cancelled_) throw PortalError(PortalError::Kind::cancelled, method, "");
  if (!reply) throw PortalError(PortalError::Kind::call_failed, method, error.text());
  const gchar* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  // Old portals answer on a path of their own choosing.
  if (handle && expected != handle) expected = handle;

  const auto deadline = std::chrono::steady_clock::now() + RESPONSE_LIMIT;
  for (;;) {
    if (cancelled_) throw PortalError(PortalError::Kind::cancelled, method, "");
    // Looked up before the deadline is tested, so an answer delivered by the last dispatch still
    // counts.
    if (auto it = responses_.find(expected); it != responses_.end()) {
      Response r = std::move(it->second);
      responses_.erase(it);
      if (r.code == 0) return std::move(r.results);
      if (r.code == 1) throw PortalError(PortalError::Kind::refused, method, "");
      throw PortalError(PortalError::Kind::failed, method, "response " + std::to_string(r.code));
    }
    if (std::chrono::steady_clock::now() >= deadline) throw PortalError(PortalError::Kind::no_answer, method, "");
    // Woken by the signal (or by cancel()); the timeout only bounds a portal
    // that never answers.
    dispatch_within(std::chrono::milliseconds(100));
  }
}

std::string PortalConnection::create_session(const char* interface) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // This token is drawn before request() draws its own, so the two differ. The handle returned is
  // not remembered here: close_session() acts only on what watch_session() was given.
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(next_token().c_str()));
  VariantOwner results = request(interface, "CreateSession", &options);
  const gchar* handle = nullptr;
  // "&s" borrows the text from `results`; the return copies it into a string before `results` goes
  // away.
  if (!g_variant_lookup(results.get(), "session_handle", "&s", &handle) || !handle) return {};
  return handle;
}

// Blocks for one iteration only. The timer is on the same context and so bounds the wait; when
// something else wakes it first, the timer must be destroyed or unfired ones would pile up, one
// for each call.
void PortalConnection::dispatch_within(std::chrono::milliseconds at_most) {
  GSource* timeout = g_timeout_source_new(static_cast<guint>(at_most.count()));
  g_source_set_callback(timeout, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(timeout, context_);
  g_main_context_iteration(context_, TRUE);
  g_source_destroy(timeout);
  g_source_unref(timeout);
}

// The flag is set before the wakeup because request() tests it on waking; the other way round it
// could go back to waiting. Neither the flag nor the cancellable is reset here, so later requests
// end as cancelled too.
void PortalConnection::cancel() {
  cancelled_ = true;
  g_cancellable_cancel(cancellable_);
  g_main_context_wakeup(context_);
}

void PortalConnection::on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer self) {
  auto* connection = static_cast<PortalConnection*>(self);
  // g_variant_get requires a matching type, so a signal of another shape is dropped first.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  Response r;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &r.code, &results);
  r.results = VariantOwner(results);
  // emplace keeps the first response for a path and ignores a repeated one.
  connection->responses_.emplace(path, std::move(r));
}

void PortalConnection::on_session_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                         const gchar*, GVariant*, gpointer self) {
  auto* connection = static_cast<PortalConnection*>(self);
  // Every session's Closed signal arrives here; only the watched one counts, and only once.
  if (connection->session_.empty() || connection->session_ != path || connection->closed_by_desktop_) return;
  connection->closed_by_desktop_ = true;
  if (connection->on_closed_) connection->on_closed_();
}

// Clears the closed mark so that a further session can be watched. A Closed signal dispatched
// before this call is ignored, as its path does not match session_ yet.
void PortalConnection::watch_session(std::string handle, std::function<void()> on_closed) {
  session_ = std::move(handle);
  on_closed_ = std::move(on_closed);
  closed_by_desktop_ = false;
}

// Dispatches first, since a Closed signal waits in the context until someone runs it. The
// on_closed callback may therefore run inside this call, on the caller's thread.
bool PortalConnection::session_closed() {
  dispatch_pending();
  return closed_by_desktop_;
}

void PortalConnection::close_session() {
  if (session_.empty()) return;
  // Ends the portal session at once; closing the connection would too, a
  // little later.
  GErrorOwner error;
  // No cancellable is passed, so the session can still be closed after cancel(). The call waits at
  // most 2000 ms and its outcome is ignored; the handle is dropped either way, which makes a
  // second close_session() do nothing.
  VariantOwner reply(g_dbus_connection_call_sync(bus_, BUS_NAME, session_.c_str(), SESSION, "Close", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, error.out()));
  session_.clear();
  on_closed_ = nullptr;
}

void PortalConnection::dispatch_pending() { drain(context_); }

}  // namespace live::platform::portal

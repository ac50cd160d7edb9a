// Viewer input through the desktop portal's remote control, against a fake
// portal that this test serves on a private session bus of its own (its
// ctest entry runs it under dbus-run-session with a bus that activates
// nothing). The fake owns org.freedesktop.portal.Desktop, answers the
// RemoteDesktop and ScreenCast requests with Response signals, keeps
// sessions that can be closed from either side, and records every call.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/input_injector.h"
#include "platform/screen_capture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using live::platform::InputError;
using live::platform::InputInjector;
using live::platform::MonitorRect;
using test_support::wait_until;

constexpr auto LIMIT = std::chrono::milliseconds(10'000);  // only there to notice a hang

// GDBus checks incoming calls against this description before on_method runs, so a call with an
// unlisted method or the wrong argument types is refused and leaves no Call behind. ScreenCast has
// its own CreateSession and Start because a plain screen capture runs its whole handshake on that
// interface. The Request interface can be left out, as its Response signals are emitted without an
// object being registered.
constexpr const char* PORTAL_XML = R"(
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="NotifyPointerMotion">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="d" direction="in"/><arg type="d" direction="in"/>
    </method>
    <method name="NotifyPointerMotionAbsolute">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/>
      <arg type="d" direction="in"/><arg type="d" direction="in"/>
    </method>
    <method name="NotifyPointerButton">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/>
    </method>
    <method name="NotifyPointerAxisDiscrete">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="in"/><arg type="i" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal>
  </interface>
</node>)";

using Variant = std::shared_ptr<GVariant>;
// Sinking works for both kinds of value: a floating variant is taken over, and one that GDBus owns
// gains a reference of its own. Either way the shared_ptr drops exactly one reference.
Variant hold(GVariant* v) { return Variant(g_variant_ref_sink(v), g_variant_unref); }

// One call the fake portal received.
struct Call {
  std::string interface;
  std::string method;
  // The object the call was addressed to: the session's path for Close, the desktop portal's path
  // for the others.
  std::string path;
  // Copies of a Call share this variant. It is immutable and its reference count is atomic, so a
  // copy can be read on the test's thread while the portal's thread goes on.
  Variant parameters;

  // The options (a{sv}) among the parameters, for lookups.
  Variant options() const {
    for (gsize i = 0; i < g_variant_n_children(parameters.get()); ++i) {
      // g_variant_get_child_value already returns a full reference, so the pointer takes it over
      // as it is; hold() would add one more.
      Variant child(g_variant_get_child_value(parameters.get(), i), g_variant_unref);
      // The test is on the type, so an empty dictionary is found too.
      if (g_variant_is_of_type(child.get(), G_VARIANT_TYPE_VARDICT)) return child;
    }
    // Reached by a call without options, such as Close. The lookups below turn it into nullopt.
    return nullptr;
  }
  // Gives nullopt when the key is absent and also when its value is not a uint32, since
  // g_variant_lookup fails on a type mismatch. Tests use that to check that an option was left
  // out.
  std::optional<guint32> option_u32(const char* key) const {
    guint32 value = 0;
    if (Variant o = options(); o && g_variant_lookup(o.get(), key, "u", &value)) return value;
    return std::nullopt;
  }
  std::optional<std::string> option_string(const char* key) const {
    const gchar* value = nullptr;
    // "&s" lends a pointer into the dictionary, so the string is copied while `o` still holds it.
    if (Variant o = options(); o && g_variant_lookup(o.get(), key, "&s", &value)) return std::string(value);
    return std::nullopt;
  }
  // Needs a call whose first argument is an object path, which is the session handle in
  // SelectDevices, SelectSources, Start and the Notify calls. CreateSession starts with its
  // options and must not be passed here.
  std::string first_object() const {
    const gchar* value = nullptr;
    g_variant_get_child(parameters.get(), 0, "&o", &value);
    return value;
  }
  std::string text() const {
    // TRUE asks for type annotations, so a uint32 and an int32 of the same value print
    // differently. The tuple's own parentheses follow the method name, which gives text such as
    // "NotifyPointerMotion(objectpath '/...', @a{sv} {}, 1.0, 0.0)".
    gchar* printed = g_variant_print(parameters.get(), TRUE);
    std::string out = method + printed;
    g_free(printed);
    return out;
  }
};

// How the fake portal behaves.
struct FakePortalOptions {
  // False leaves the RemoteDesktop interface unregistered while ScreenCast stays available.
  bool remote_desktop = true;
  // Reported for RemoteDesktop only; ScreenCast reports a fixed version.
  guint32 version = 2;
  // Bit mask of the portal's device types: 1 keyboard, 2 pointer, 4 touchscreen. The default 7
  // offers all three.
  guint32 device_types = 7;
  // Response code for Start when it is not held. 0 grants it and sends the stream; another value
  // goes out with empty results.
  guint32 start_response = 0;
  bool hold_start = false;
  // An empty token is left out of the Start results altogether.
  std::string restore_token = "restore-1";
  int width = 1920;
  int height = 1080;
  // The stream's node id, which absolute pointer motion has to name.
  guint32 node = 57;
};

// The portal of a GNOME- or KDE-like desktop, on its own thread and
// connection. Response signals go out right after each reply, except for
// CreateSession, whose Response goes out before its reply (a portal may do
// that), and Start when `hold_start` asks the test to answer it.
class FakePortal {
 public:
  using Options = FakePortalOptions;

  // Returns only once the portal's thread owns the bus name, so a test can open an injector on the
  // next line. An empty string from the thread means success, and other text is the reason it
  // failed.
  explicit FakePortal(Options options = {}) : options_(std::move(options)) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    const std::string problem = started.get();
    if (!problem.empty()) {
      // After a failed start the thread skips its loop and finishes by itself. It has to be joined
      // here: a throwing constructor gets no destructor call, and destroying a joinable
      // std::thread ends the process.
      thread_.join();
      throw std::runtime_error(problem);
    }
  }
  ~FakePortal() {
    // Through the loop's own context: the quit cannot come before the run.
    // The thread may run it and drop its context at once; our reference
    // keeps the context alive for the source's last unref.
    GMainContext* context = g_main_context_ref(context_);
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context);
    g_source_unref(quit);
    // run() closes the bus connection before the thread ends, and the portal's name goes with it.
    // A second FakePortal in the same test needs that name.
    thread_.join();
    g_main_context_unref(context);
  }

  // Hands out a copy, because the portal's thread may append to the list at any moment. Comparing
  // two snapshots shows what arrived in between.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Matches the method name alone. CreateSession and Start exist on both portal interfaces, so a
  // test that cares has to look at `interface` as well.
  std::vector<Call> calls(const std::string& method) const {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.method == method) out.push_back(c);
    return out;
  }
  // The Notify* calls, in order.
  std::vector<Call> events() const {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.method.rfind("Notify", 0) == 0) out.push_back(c);
    return out;
  }
  bool saw(const std::string& method) const { return !calls(method).empty(); }
  // The path from the latest CreateSession, or empty before the first. Closing the session does
  // not clear it.
  std::string session() const {
    std::lock_guard lock(mutex_);
    return session_;
  }

  // Answers a held Start; `code` 0 grants it.
  void answer_start(guint32 code) {
    std::lock_guard lock(mutex_);
    // The assertion returns from this function when nothing is held, so no signal is sent to an
    // empty address.
    ASSERT_FALSE(held_start_sender_.empty()) << "no Start is held";
    // Runs on the test's thread, which is fine because a GDBusConnection may be used from several
    // threads. The full results go out for any code, so the receiver has to judge by `code`.
    emit_response(held_start_sender_, held_start_path_, code, start_results());
    // Forgetting the sender gives each held Start one answer and makes start_held() false again.
    held_start_sender_.clear();
  }
  bool start_held() const {
    std::lock_guard lock(mutex_);
    return !held_start_sender_.empty();
  }

  // The person at the screen stops the sharing.
  void close_session_from_desktop() {
    // session() takes and releases the mutex itself. Holding it here as well would deadlock, since
    // std::mutex is not recursive.
    const std::string path = session();
    ASSERT_FALSE(path.empty());
    // No destination is given, so this is a broadcast that reaches whoever subscribed to it,
    // unlike a Response, which is addressed to one caller.
    g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), "org.freedesktop.portal.Session", "Closed",
                                  g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
  }

 private:
  // Body of the portal's thread. It sets up the context and the loop, reports the outcome of
  // start() through `ready`, serves calls until the destructor's quit, then takes everything down
  // in reverse. A failed start goes through the same cleanup without running the loop.
  void run(std::promise<std::string>& ready) {
    context_ = g_main_context_new();
    // Must come before start(): GDBus delivers calls on a registered object in the context that
    // was the thread default at registration. Without it they would go to the global default
    // context, which this thread does not run.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    std::string problem = start();
    const bool ok = problem.empty();
    // context_ and loop_ are set by now, and the promise makes those writes visible to the
    // constructing thread, whose destructor later reads both.
    ready.set_value(problem);
    if (ok) g_main_loop_run(loop_);
    // Holds the portal's interfaces and one entry for each session created. It is empty when no
    // connection was made, so a null bus_ is not used here.
    for (guint id : registrations_) g_dbus_connection_unregister_object(bus_, id);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (info_) g_dbus_node_info_unref(info_);
    // Dispatches what is still queued, without blocking, while the context is alive and still this
    // thread's default.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Returns an empty string on success, otherwise the reason. The objects are registered before
  // the name is requested, so a client that sees the name on the bus finds the interfaces already
  // there.
  std::string start() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return "no session bus";
    // A connection of its own instead of the process's shared one, so closing it in run() disturbs
    // no other user of the bus in this process. The message-bus flag makes it say Hello and
    // receive a unique name.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus_) {
      std::string why = error->message;
      g_error_free(error);
      return why;
    }
    info_ = g_dbus_node_info_new_for_xml(PORTAL_XML, nullptr);
    static const GDBusInterfaceVTable VTABLE = {on_method, on_get_property, nullptr, {}};
    for (const char* name : {"org.freedesktop.portal.RemoteDesktop", "org.freedesktop.portal.ScreenCast"}) {
      // Skipping only this interface leaves a portal that owns its name and answers, but has no
      // remote control to offer.
      if (!options_.remote_desktop && std::string(name).find("RemoteDesktop") != std::string::npos) continue;
      registrations_.push_back(g_dbus_connection_register_object(
          bus_, "/org/freedesktop/portal/desktop", g_dbus_node_info_lookup_interface(info_, name), &VTABLE, this,
          nullptr, nullptr));
    }
    // A blocking call works before the loop runs, because GDBus reads replies on its own worker
    // thread.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      std::string why = error->message;
      g_error_free(error);
      return why;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1 means this connection became the primary owner. As queueing was declined, a name held by
    // someone else gives a different code at once, and the test stops instead of talking to
    // another portal.
    if (result != 1) return "the portal's name is taken on this bus";
    return {};
  }

  // GDBus answers property reads through this callback and not through handle(), so they leave no
  // Call in the record.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                   const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const std::string property = name;
    if (std::string(interface) == "org.freedesktop.portal.ScreenCast")
      return g_variant_new_uint32(property == "version" ? 4 : 1);
    if (property == "version") return g_variant_new_uint32(self->options_.version);
    // AvailableDeviceTypes is the only other property that RemoteDesktop declares, so no name
    // check is needed.
    return g_variant_new_uint32(self->options_.device_types);
  }

  // Follows the portal's rule for request paths, which lets a caller subscribe to the Response
  // before it makes the call. Sender ":1.42" with handle_token "abc" gives ".../request/1_42/abc":
  // the colon is dropped and dots become underscores.
  static std::string request_path(const std::string& sender, GVariant* options) {
    std::string name = sender.substr(1);
    for (char& c : name)
      if (c == '.') c = '_';
    // Stays in place when the options carry no handle_token, because a failed lookup leaves the
    // variable alone. A token that is found points into `options`, which must outlive the return
    // expression.
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    return "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
  }

  // Builds the answer to a granted Start: keyboard and pointer (1 + 2 = 3) and a single monitor
  // stream at the origin. The result is floating, and emit_response() takes it over. No lock is
  // needed, since options_ does not change after construction.
  GVariant* start_results() const {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(3));
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "position", g_variant_new("(ii)", 0, 0));
    g_variant_builder_add(&properties, "{sv}", "size", g_variant_new("(ii)", options_.width, options_.height));
    g_variant_builder_add(&properties, "{sv}", "source_type", g_variant_new_uint32(1));
    GVariantBuilder streams;
    g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
    // Passing the builder's address for the a{sv} part ends that builder too, so it needs no
    // g_variant_builder_end of its own.
    g_variant_builder_add(&streams, "(ua{sv})", options_.node, &properties);
    g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
    if (!options_.restore_token.empty())
      g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(options_.restore_token.c_str()));
    return g_variant_builder_end(&results);
  }

  // Sends the signal to `sender` alone, on the request's path. Takes over `results`, which must be
  // a floating a{sv}, so a fresh one is needed for each call.
  void emit_response(const std::string& sender, const std::string& path, guint32 code, GVariant* results) {
    g_dbus_connection_emit_signal(bus_, sender.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  // With no children to infer a type from, the element type has to be given.
  GVariant* empty_results() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

  // Serves the portal object and the session objects alike; `data` is the FakePortal given at
  // registration.
  static void on_method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<FakePortal*>(data)->handle(sender, path, interface, method, parameters, invocation);
  }

  // Runs on the portal's thread with the mutex held throughout, so a test sees either nothing of a
  // call or its full effect. The call is recorded before its reply goes out: once a caller has its
  // reply, calls() contains the call.
  void handle(const std::string& sender, const std::string& path, const std::string& interface,
              const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    std::lock_guard lock(mutex_);
    // GDBus owns the parameters only for the length of this call, so the record takes a reference
    // of its own.
    calls_.push_back({interface, method, path, hold(parameters)});
    // Close is the one method sessions have. It is recorded and answered with an empty tuple; the
    // object stays registered until run() cleans up.
    if (interface == "org.freedesktop.portal.Session") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // Notify calls have no request object and no Response, so they end here.
    if (method.rfind("Notify", 0) == 0) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // The reference stays valid because nothing can be appended while the mutex is held.
    const Call& call = calls_.back();
    // The temporary from options() lives to the end of this statement, long enough for the token
    // that request_path() borrows from it.
    const std::string request = request_path(sender, call.options().get());
    if (method == "CreateSession") {
      std::string name = sender.substr(1);
      for (char& c : name)
        if (c == '.') c = '_';
      // Built like a request path: sender ":1.42" with session_handle_token "abc" gives
      // ".../session/1_42/abc".
      session_ = "/org/freedesktop/portal/desktop/session/" + name + "/" +
                 call.option_string("session_handle_token").value_or("s");
      static const GDBusInterfaceVTable VTABLE = {on_method, nullptr, nullptr, {}};
      // Registered before the path is announced, so a Close that follows at once finds its object.
      // As this runs on the portal's thread, those calls arrive in the same loop.
      registrations_.push_back(g_dbus_connection_register_object(
          bus_, session_.c_str(), g_dbus_node_info_lookup_interface(info_, "org.freedesktop.portal.Session"),
          &VTABLE, this, nullptr, nullptr));
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session_.c_str()));
      // Before the reply: the caller must keep a Response that comes early.
      emit_response(sender, request, 0, g_variant_builder_end(&results));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      return;
    }
    // From here on the reply comes first and the Response second, the opposite of CreateSession,
    // so a client is tested with both orders.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    if (method == "Start") {
      if (options_.hold_start) {
        // Only the address of the request is kept; answer_start() supplies the code and the
        // results. The method name alone decides, so a ScreenCast Start is held as well.
        held_start_sender_ = sender;
        held_start_path_ = request;
        return;
      }
      if (options_.start_response != 0) {
        emit_response(sender, request, options_.start_response, empty_results());
      } else {
        emit_response(sender, request, 0, start_results());
      }
      return;
    }
    // SelectDevices and SelectSources end here and succeed with nothing to report.
    emit_response(sender, request, 0, empty_results());
  }

  Options options_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  // Touched only on the portal's thread, so it needs no lock.
  std::vector<guint> registrations_;
  // Guards calls_, session_ and the two held_start_ fields, which the portal's thread and the
  // test's thread share.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::string session_;
  // Empty while no Start is held.
  std::string held_start_sender_;
  std::string held_start_path_;
};

// What the injector logged.
struct LogLines {
  std::mutex mutex;
  // The flag is the `problem` argument of the log callback: true for a problem, false for
  // information.
  std::vector<std::pair<bool, std::string>> lines;

  std::vector<std::pair<bool, std::string>> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Counts lines, not occurrences, so a test can require that something was said exactly once.
  // all() does the locking, so the mutex must not be held here.
  int count_containing(const std::string& part) {
    int n = 0;
    for (auto& [problem, line] : all())
      if (line.find(part) != std::string::npos) ++n;
    return n;
  }
};

// Gives each test an empty directory, a token path inside it and a fresh log, and points the
// portal input at them. The tests create their own FakePortal, since its options have to be set
// before the injector opens.
class PortalInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp() early, yet TearDown() still runs; that is why it checks dir_
    // before removing anything.
    if (!std::getenv("LIVE_TEST_PRIVATE_BUS")) GTEST_SKIP() << "needs the private bus its ctest entry provides";
    // The process id keeps test processes that run side by side apart, and the removal clears what
    // an earlier process with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() / ("portal_input_test." + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Only the path is set. No file exists until a test or the injector writes one.
    token_file_ = (dir_ / "remote-desktop-token").string();
    configure(token_file_);
  }
  void TearDown() override {
    // The configuration is global to the process, so it is reset to keep this test's path and log
    // out of the next one.
    live::platform::configure_portal_input({});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void configure(const std::string& token_file) {
    // The callback owns a share of the log, so a line logged after the fixture is gone still has
    // somewhere to go.
    live::platform::configure_portal_input({token_file, [log = log_](bool problem, const std::string& line) {
                                              std::lock_guard lock(log->mutex);
                                              log->lines.emplace_back(problem, line);
                                            }});
  }

  // Opens the injector and waits until its session runs.
  std::shared_ptr<InputInjector> open_started(FakePortal& portal) {
    // Counted first because a test may open a second injector: the log then already holds one such
    // line, and the wait must be for two.
    const int started = log_->count_containing("goes through the desktop portal");
    auto injector = live::platform::open_portal_input_injector();
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(
        wait_until([&] { return log_->count_containing("goes through the desktop portal") == started + 1; }, LIMIT))
        << "the session did not start";
    return injector;
  }

  std::filesystem::path dir_;
  std::string token_file_;
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
};

TEST_F(PortalInput, HandshakeAsksForPointerKeyboardAndOneMonitorOnOneSession) {
  FakePortal portal;
  auto injector = open_started(portal);
  const auto calls = portal.calls();
  std::vector<std::string> order;
  // The order is checked over the handshake calls only; property reads would be no part of it.
  for (const auto& c : calls)
    if (c.interface != "org.freedesktop.DBus.Properties") order.push_back(c.method);
  EXPECT_EQ(order, (std::vector<std::string>{"CreateSession", "SelectDevices", "SelectSources", "Start"}));

  const auto session = portal.session();
  ASSERT_FALSE(session.empty());
  const auto devices = portal.calls("SelectDevices").at(0);
  EXPECT_EQ(devices.interface, "org.freedesktop.portal.RemoteDesktop");
  EXPECT_EQ(devices.first_object(), session);
  // 3 is keyboard (1) plus pointer (2); the touchscreen is not asked for although the fake offers
  // it. Persist mode 2 asks to keep the permission until it is revoked.
  EXPECT_EQ(devices.option_u32("types"), 3u);
  EXPECT_EQ(devices.option_u32("persist_mode"), 2u);
  EXPECT_FALSE(devices.option_string("restore_token")) << "no token was kept yet";
  const auto sources = portal.calls("SelectSources").at(0);
  EXPECT_EQ(sources.interface, "org.freedesktop.portal.ScreenCast");
  EXPECT_EQ(sources.first_object(), session);
  // Source type 1 is a monitor, so windows are not offered for sharing.
  EXPECT_EQ(sources.option_u32("types"), 1u);
  const auto start = portal.calls("Start").at(0);
  EXPECT_EQ(start.interface, "org.freedesktop.portal.RemoteDesktop");
  EXPECT_EQ(start.first_object(), session);

  // Callers work on a fixed grid instead of the monitor's pixels, so the size is known without
  // waiting for Start to answer.
  EXPECT_EQ(injector->primary_monitor(), live::platform::PORTAL_INPUT_GRID);
  EXPECT_EQ(log_->all().size(), 1u) << "only the start is said";
}

TEST_F(PortalInput, EventsBecomeNotifyCallsOnTheSharedStream) {
  FakePortal portal;  // a 1920 x 1080 monitor on node 57
  auto injector = open_started(portal);
  // The grid runs to 10000 on both axes: 5000 / 10000 * 1920 = 960 and 2500 / 10000 * 1080 = 270.
  // The next move shows that the far edge maps to the full width, 1920.
  injector->move_to(5000, 2500);
  injector->move_to(10000, 0);
  // Buttons arrive in X numbering and leave as evdev codes: 1 left is 272, 2 middle is 274, 3
  // right is 273. The last two change order, which a plain offset would get wrong.
  for (int b : {1, 2, 3}) {
    injector->button(b, true);
    injector->button(b, false);
  }
  // Wheel buttons become one discrete step each: 4 and 5 are -1 and 1 on axis 0 (vertical), 6 and
  // 7 are -1 and 1 on axis 1 (horizontal).
  for (int b : {4, 5, 6, 7}) {
    injector->button(b, true);
    injector->button(b, false);  // a wheel click's release carries nothing
  }
  injector->key(0x61, true);        // a
  injector->key(0x61, false);
  // A Unicode keysym is 0x01000000 plus the code point: 16777216 + 20013 = 16797229, passed on
  // unchanged.
  injector->key(0x01004e2d, true);  // 中
  injector->key(0x01004e2d, false);
  // The nudge is one step right and one back, so the pointer ends where it was.
  injector->nudge_pointer();
  // The record is read right after this without waiting, so the test relies on flush() returning
  // only once the portal has received the events.
  injector->flush();

  const std::string s = "'" + portal.session() + "'";
  const std::string o = "objectpath " + s;
  std::vector<std::string> got;
  for (const auto& c : portal.events()) got.push_back(c.text());
  const std::vector<std::string> want = {
      "NotifyPointerMotionAbsolute(" + o + ", @a{sv} {}, uint32 57, 960.0, 270.0)",
      "NotifyPointerMotionAbsolute(" + o + ", @a{sv} {}, uint32 57, 1920.0, 0.0)",
      "NotifyPointerButton(" + o + ", @a{sv} {}, 272, uint32 1)",
      "NotifyPointerButton(" + o + ", @a{sv} {}, 272, uint32 0)",
      "NotifyPointerButton(" + o + ", @a{sv} {}, 274, uint32 1)",
      "NotifyPointerButton(" + o + ", @a{sv} {}, 274, uint32 0)",
      "NotifyPointerButton(" + o + ", @a{sv} {}, 273, uint32 1)",
      "NotifyPointerButton(" + o + ", @a{sv} {}, 273, uint32 0)",
      "NotifyPointerAxisDiscrete(" + o + ", @a{sv} {}, uint32 0, -1)",
      "NotifyPointerAxisDiscrete(" + o + ", @a{sv} {}, uint32 0, 1)",
      "NotifyPointerAxisDiscrete(" + o + ", @a{sv} {}, uint32 1, -1)",
      "NotifyPointerAxisDiscrete(" + o + ", @a{sv} {}, uint32 1, 1)",
      "NotifyKeyboardKeysym(" + o + ", @a{sv} {}, 97, uint32 1)",
      "NotifyKeyboardKeysym(" + o + ", @a{sv} {}, 97, uint32 0)",
      "NotifyKeyboardKeysym(" + o + ", @a{sv} {}, 16797229, uint32 1)",
      "NotifyKeyboardKeysym(" + o + ", @a{sv} {}, 16797229, uint32 0)",
      "NotifyPointerMotion(" + o + ", @a{sv} {}, 1.0, 0.0)",
      "NotifyPointerMotion(" + o + ", @a{sv} {}, -1.0, 0.0)",
  };
  EXPECT_EQ(got, want);
  // text() leaves the interface out, so it is checked separately.
  for (const auto& c : portal.events()) EXPECT_EQ(c.interface, "org.freedesktop.portal.RemoteDesktop") << c.method;
}

TEST_F(PortalInput, PositionsFollowTheSharedMonitorsSize) {
  FakePortal::Options options;
  options.width = 1280;
  options.height = 720;
  options.node = 91;
  FakePortal portal(options);
  auto injector = open_started(portal);
  // 2500 / 10000 * 1280 = 320 and 7500 / 10000 * 720 = 540. A size or node fixed to the defaults
  // would fail here.
  injector->move_to(2500, 7500);
  injector->flush();
  const auto events = portal.events();
  ASSERT_EQ(events.size(), 1u);
  guint32 node = 0;
  double x = 0, y = 0;
  // The null pointers skip the session path and the options.
  g_variant_get(events[0].parameters.get(), "(&o@a{sv}udd)", nullptr, nullptr, &node, &x, &y);
  EXPECT_EQ(node, 91u);
  EXPECT_DOUBLE_EQ(x, 320.0);
  EXPECT_DOUBLE_EQ(y, 540.0);
}

TEST_F(PortalInput, RestoreTokenIsKeptOwnerOnlyAndSentNextTime) {
  {
    // Locals are destroyed in reverse order, so the injector closes while its portal still
    // answers; then the portal gives up the bus name for the second one below.
    FakePortal portal;
    auto injector = open_started(portal);
  }
  struct stat st {};
  ASSERT_EQ(::stat(token_file_.c_str(), &st), 0) << "no token file";
  // The token lets its holder regain remote control without a new question, so group and others
  // get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(token_file_);
  std::string token;
  std::getline(in, token);
  EXPECT_EQ(token, "restore-1");

  FakePortal::Options options;
  options.restore_token = "restore-2";
  FakePortal portal(options);
  auto injector = open_started(portal);
  const auto devices = portal.calls("SelectDevices").at(0);
  EXPECT_EQ(devices.option_string("restore_token"), "restore-1");
  EXPECT_EQ(devices.option_u32("persist_mode"), 2u);
  // The injector is closed before the file is read again, as in the first half.
  injector.reset();
  std::ifstream again(token_file_);
  std::getline(again, token);
  EXPECT_EQ(token, "restore-2") << "the newest token replaces the old one";
}

TEST_F(PortalInput, AVersionOnePortalIsNotAskedToKeepThePermission) {
  // The temporary stream is closed at the end of this statement, so the token is on disk before
  // the injector opens. With a token available, its absence from the call below must come from the
  // portal's version: persistence arrived with version 2 of RemoteDesktop.
  std::ofstream(token_file_) << "restore-0\n";
  FakePortal::Options options;
  options.version = 1;
  FakePortal portal(options);
  auto injector = open_started(portal);
  const auto devices = portal.calls("SelectDevices").at(0);
  EXPECT_FALSE(devices.option_u32("persist_mode"));
  EXPECT_FALSE(devices.option_string("restore_token"));
}

TEST_F(PortalInput, RefusalDropsEventsWithOneLogLine) {
  FakePortal::Options options;
  options.start_response = 1;  // the person at the screen said no
  FakePortal portal(options);
  auto injector = live::platform::open_portal_input_injector();
  ASSERT_TRUE(wait_until([&] { return log_->count_containing("refused remote control") == 1; }, LIMIT));
  // 250 events and 50 flushes, so a line logged per event or per flush would show up in the count
  // below.
  for (int i = 0; i < 50; ++i) {
    injector->move_to(i * 100, i * 100);
    injector->button(1, true);
    injector->button(1, false);
    injector->key(0x61, true);
    injector->key(0x61, false);
    injector->flush();
  }
  injector->nudge_pointer();
  injector->flush();
  EXPECT_TRUE(portal.events().empty());
  const auto lines = log_->all();
  ASSERT_EQ(lines.size(), 1u);
  // The refusal is logged as a problem, not as information.
  EXPECT_TRUE(lines[0].first);
  EXPECT_NE(lines[0].second.find("dropped"), std::string::npos) << lines[0].second;
  // The refused session is not left behind, and no new one is asked for.
  EXPECT_TRUE(wait_until([&] { return portal.saw("Close"); }, LIMIT));
  // Requests are counted after the injector is gone, when it can no longer ask for another
  // session.
  injector.reset();
  EXPECT_EQ(portal.calls("CreateSession").size(), 1u);
  EXPECT_EQ(portal.calls("Start").size(), 1u);
}

TEST_F(PortalInput, EventsBeforeTheSessionStartsAreDroppedWithOneLogLine) {
  FakePortal::Options options;
  options.hold_start = true;  // the consent dialog is up
  FakePortal portal(options);
  auto injector = live::platform::open_portal_input_injector();
  // Opening did not wait for the answer.
  ASSERT_TRUE(wait_until([&] { return portal.start_held(); }, LIMIT));
  for (int i = 0; i < 20; ++i) {
    injector->move_to(100, 100);
    injector->key(0x61, true);
    injector->key(0x61, false);
  }
  injector->flush();
  // 60 events were dropped, and only the first may be mentioned.
  EXPECT_EQ(log_->count_containing("has not started yet"), 1);
  EXPECT_EQ(log_->all().size(), 1u);

  portal.answer_start(0);
  ASSERT_TRUE(wait_until([&] { return log_->count_containing("goes through the desktop portal") == 1; }, LIMIT));
  injector->key(0x62, true);
  injector->key(0x62, false);
  injector->flush();
  std::vector<std::string> got;
  for (const auto& c : portal.events()) got.push_back(c.method);
  // Exactly the two events sent after the start: the earlier ones were dropped, not queued for
  // later delivery.
  EXPECT_EQ(got, (std::vector<std::string>{"NotifyKeyboardKeysym", "NotifyKeyboardKeysym"}));
}

TEST_F(PortalInput, ClosingWhileTheDesktopAsksEndsTheRequest) {
  FakePortal::Options options;
  options.hold_start = true;
  FakePortal portal(options);
  auto injector = live::platform::open_portal_input_injector();
  ASSERT_TRUE(wait_until([&] { return portal.start_held(); }, LIMIT));
  injector.reset();  // returns without the answer: the wait is cut short
  EXPECT_TRUE(wait_until([&] { return portal.saw("Close"); }, LIMIT)) << "the session with its dialog was left up";
  // The log line for a session that could not start must not appear when the caller itself gave
  // up.
  EXPECT_EQ(log_->count_containing("is off"), 0) << "a close is not a refusal";
}

TEST_F(PortalInput, PortalWithoutRemoteDesktopIsAnInputError) {
  FakePortal::Options options;
  options.remote_desktop = false;
  FakePortal portal(options);
  try {
    live::platform::open_portal_input_injector();
    // Reached only when nothing was thrown; an exception of another type would fail the test by
    // leaving it.
    ADD_FAILURE() << "opened without a RemoteDesktop portal";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "the desktop portal offers no remote control (xdg-desktop-portal RemoteDesktop)");
  }
  // The missing interface has to be noticed before a session is created, so none is left to clean
  // up.
  EXPECT_FALSE(portal.saw("CreateSession"));
}

TEST_F(PortalInput, PortalWithoutPointerOrKeyboardIsAnInputError) {
  FakePortal::Options options;
  // The injector needs both bits, 1 and 2; having just one of them is not enough.
  options.device_types = 1;  // keyboard only
  FakePortal portal(options);
  try {
    live::platform::open_portal_input_injector();
    ADD_FAILURE() << "opened without a pointer";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("no pointer and keyboard"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(portal.saw("CreateSession"));
}

TEST_F(PortalInput, SessionClosedByTheDesktopDropsEventsWithOneLogLine) {
  FakePortal portal;
  auto injector = open_started(portal);
  // Stays down on purpose: at close it would normally be released, which must not happen once the
  // session has ended.
  injector->key(0x61, true);  // held when the desktop ends the session
  injector->flush();
  ASSERT_EQ(portal.events().size(), 1u);
  portal.close_session_from_desktop();
  ASSERT_TRUE(wait_until([&] { return log_->count_containing("the desktop ended") == 1; }, LIMIT));
  for (int i = 0; i < 20; ++i) {
    injector->move_to(1, 1);
    injector->button(3, true);
    injector->button(3, false);
    injector->flush();
  }
  injector->key(0x61, false);
  injector->flush();
  // Still the single key press from before the end; neither the later events nor the release of
  // that key reached the portal.
  EXPECT_EQ(portal.events().size(), 1u) << "events went to an ended session";
  EXPECT_EQ(log_->all().size(), 2u) << "the start and the end, nothing per event";
  injector.reset();
  EXPECT_EQ(portal.events().size(), 1u) << "nothing is released into an ended session";
  EXPECT_EQ(portal.calls("CreateSession").size(), 1u) << "a new session was asked for";
}

TEST_F(PortalInput, HeldKeysAndButtonsAreReleasedAtClose) {
  FakePortal portal;
  auto injector = open_started(portal);
  // Shift, A and button 1 stay down, while button 3 and 0x62 are released again. That makes 7
  // events here and leaves 3 releases for the close.
  injector->key(0xffe1, true);  // Shift_L
  injector->key(0x41, true);    // A
  injector->button(1, true);
  injector->button(3, true);
  injector->button(3, false);
  injector->key(0x62, true);
  injector->key(0x62, false);
  injector->flush();
  const std::size_t before = portal.events().size();
  ASSERT_EQ(before, 7u);
  injector.reset();

  const auto calls = portal.calls();
  std::vector<std::string> after;
  bool closed_after_releases = false;
  // Counts Notify calls in the order they arrived. When Close comes, it must stand at 7 + 3 = 10;
  // a Close sent before the last release would find a smaller number.
  std::size_t seen = 0;
  for (const auto& c : calls) {
    if (c.method.rfind("Notify", 0) == 0) {
      if (++seen > before) after.push_back(c.text());
    } else if (c.method == "Close") {
      closed_after_releases = seen == before + 3;
    }
  }
  const std::string o = "objectpath '" + portal.session() + "'";
  // The order among the releases is left open, so both sides are compared sorted. The two keys are
  // 0x41 = 65 and 0xffe1 = 65505.
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{
                       "NotifyKeyboardKeysym(" + o + ", @a{sv} {}, 65, uint32 0)",
                       "NotifyKeyboardKeysym(" + o + ", @a{sv} {}, 65505, uint32 0)",
                       "NotifyPointerButton(" + o + ", @a{sv} {}, 272, uint32 0)",
                   }));
  EXPECT_TRUE(closed_after_releases) << "the session was not closed after the releases";
}

// The detector's choice on a Wayland desktop whose compositor offers no
// virtual devices: the portal.
class PortalFallback : public PortalInput {
 protected:
  // WAYLAND_DISPLAY gets an absolute path with no socket behind it, so connecting to a compositor
  // fails and the detector has to go on to the portal.
  void SetUp() override {
    PortalInput::SetUp();
    // A skip in the base SetUp() returns only from that function, so it has to be checked here;
    // dir_ would still be empty.
    if (IsSkipped()) return;
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::setenv("WAYLAND_DISPLAY", (dir_ / "no-compositor-here").c_str(), 1);
  }
};

TEST_F(PortalFallback, OpenInputInjectorFallsBackToThePortal) {
  FakePortal portal;
  auto injector = live::platform::open_input_injector();
  ASSERT_TRUE(injector);
  // Answered before the session is known to run, as the grid does not depend on the portal's
  // reply.
  EXPECT_EQ(injector->primary_monitor(), live::platform::PORTAL_INPUT_GRID);
  ASSERT_TRUE(wait_until([&] { return log_->count_containing("goes through the desktop portal") == 1; }, LIMIT));
  injector->key(0x61, true);
  injector->key(0x61, false);
  injector->flush();
  EXPECT_EQ(portal.events().size(), 2u);
}

TEST_F(PortalFallback, WithNeitherTheErrorNamesBothReasons) {
  FakePortal::Options options;
  options.remote_desktop = false;
  FakePortal portal(options);
  try {
    live::platform::open_input_injector();
    ADD_FAILURE() << "an injector opened with neither backend";
  } catch (const InputError& e) {
    const std::string text = e.what();
    // rfind with position 0 matches only at the start, so the wlroots reason must come first and
    // the portal's reason follow it.
    EXPECT_EQ(text.rfind("wlroots virtual devices: ", 0), 0u) << text;
    EXPECT_NE(text.find("desktop portal offers no remote control"), std::string::npos) << text;
  }
}

// The screen-cast capture opening while the desktop's dialog is up (a
// viewer's session waits for it): an abort, which the session sends when it
// is closed, ends the wait at once and takes the portal session with it.
TEST_F(PortalInput, AnAbortEndsAScreenCastOpeningThatWaitsForTheDesktop) {
  FakePortal::Options options;
  options.hold_start = true;
  FakePortal portal(options);
  auto abort = std::make_shared<live::platform::OpenAbort>();
  // Opening blocks until the desktop answers, so it runs on its own thread. The lambda holds a
  // share of the abort object that the test triggers.
  auto opening = std::async(std::launch::async, [abort] { live::platform::open_portal_screen_capture(abort); });
  ASSERT_TRUE(wait_until([&] { return portal.start_held(); }, LIMIT)) << "the capture never asked to start";
  // Shows that the held Start is the capture's own and not one for remote control.
  EXPECT_EQ(portal.calls("Start").at(0).interface, "org.freedesktop.portal.ScreenCast");
  abort->abort();
  ASSERT_EQ(opening.wait_for(LIMIT), std::future_status::ready) << "the opening still waits for the desktop";
  // get() rethrows on this thread what the opening threw on its own.
  EXPECT_THROW(opening.get(), live::platform::CaptureAborted);
  EXPECT_TRUE(wait_until([&] { return portal.saw("Close"); }, LIMIT)) << "the portal session was left open";

  // An abort that came before the opening began: no portal call at all.
  const auto calls_before = portal.calls().size();
  // The same abort object stays triggered, so this opening is refused before it begins.
  EXPECT_THROW(live::platform::open_screen_capture(abort), live::platform::CaptureAborted);
  EXPECT_EQ(portal.calls().size(), calls_before);
}

}  // namespace

#include "launcher/carried_facilities.h"

// Qt before Xlib: Xlib's macros (Bool, Status) break Qt's headers.
#include <QApplication>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <X11/Xlib.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string_view>


namespace live {

void init_os_services(StartContext&) { std::setlocale(LC_ALL, ""); }

void init_tls_and_hashing(StartContext&) {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                      nullptr);
}

void init_sockets(StartContext&) { ::signal(SIGPIPE, SIG_IGN); }

void init_http_client(StartContext&) { curl_global_init(CURL_GLOBAL_DEFAULT); }

void init_gui_toolkit(StartContext& ctx) {
  if (ctx.worker_child) return;
  // Screen capture calls Xlib from session threads; Xlib requires this before
  // any other Xlib call in the process, and Qt's xcb plugin makes some.
  XInitThreads();
  const bool have_display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if (!have_display && !std::getenv("QT_QPA_PLATFORM")) {
    // Without a display Qt would abort the process; run headless instead, so
    // failures still reach stderr and the missing box is simply not shown.
    std::fputs("live-receiver: no display; running without visible windows\n", stderr);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  const char* session_type = std::getenv("XDG_SESSION_TYPE");
  const bool wayland = (session_type && std::string_view(session_type) == "wayland") || std::getenv("WAYLAND_DISPLAY");
  if (wayland && std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
    // A Wayland client cannot place its own windows or keep them on top, so
    // the alert bubble would open wherever the compositor likes, perhaps
    // under the streaming software. Through XWayland it keeps its corner and
    // stays on top; where there is no XWayland the anchor falls back to
    // desktop notifications.
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  ctx.app = std::make_unique<QApplication>(ctx.argc, ctx.argv);
  QApplication::setApplicationName("live-receiver");
}


CarriedFacilities::CarriedFacilities(int& argc, char** argv, bool worker_child)
    : context_{argc, argv, worker_child, nullptr} {
  for (const auto& f : CARRIED_FACILITIES) {
    if (f.initialise) f.initialise(context_);
  }
}

CarriedFacilities::~CarriedFacilities() {
  context_.app.reset();
  curl_global_cleanup();
}

}  // namespace live

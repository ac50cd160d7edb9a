#pragma once
// What the executable sets up at start for the business module, which is
// delivered separately and may use any of it. CARRIED_FACILITIES is the one
// table of what stands for each facility in this build, in start-up order.
//
// Thread: constructed and destroyed on the process's main thread.
#include <memory>
#include <string_view>

class QApplication;

namespace live {

struct StartContext {
  int& argc;
  char** argv;
  bool worker_child;
  std::unique_ptr<QApplication> app;
};

struct CarriedFacility {
  std::string_view facility;
  std::string_view provided_by;
  void (*initialise)(StartContext&);  // nullptr: nothing to set up globally
};

void init_os_services(StartContext&);
void init_tls_and_hashing(StartContext&);
void init_sockets(StartContext&);
void init_http_client(StartContext&);
void init_gui_toolkit(StartContext&);

inline constexpr CarriedFacility CARRIED_FACILITIES[] = {
    {"loading a module from a file", "dlopen/dlsym behind ModuleRegistry; the executable enters its built-in components",
     nullptr},
    {"operating-system services", "std::filesystem, getenv, /proc/self/exe; the user's locale", init_os_services},
    {"process spawning", "worker children of this executable (launcher/worker.h)", nullptr},
    {"calls into native libraries", "the C ABI through dlsym", nullptr},
    {"JSON reading and writing", "nlohmann::ordered_json (header-only)", nullptr},
    {"the clock", "std::chrono", nullptr},
    {"Base64 encoding", "OpenSSL EVP_EncodeBlock / QByteArray::toBase64", nullptr},
    {"hashing", "OpenSSL EVP digests", init_tls_and_hashing},
    {"TLS", "OpenSSL (also under libcurl)", nullptr},
    {"sockets", "POSIX sockets; SIGPIPE ignored so a dropped peer is an error, not a kill", init_sockets},
    {"zip archives", "not carried on this platform: no business feature uses them here", nullptr},
    {"temporary files", "mkstemp / std::filesystem::temp_directory_path", nullptr},
    {"HTTP client with URL parsing and quoting", "libcurl (curl_global_init, curl_url)", init_http_client},
    {"HTTP server", "cpp-httplib (header-only)", nullptr},
    {"Windows registry", "absent on this platform", nullptr},
    {"GUI toolkit with message boxes and file dialogs", "QApplication (Qt 6 Widgets); Xlib thread support first",
     init_gui_toolkit},
    {"system-tray icon", "QSystemTrayIcon (Qt Widgets)", nullptr},
    {"imaging", "QImage/QPainter/QFont; libyuv for screen frames, OpenCV where a test wants RGB", nullptr},
    {"screen capture", "Xlib + XShm + XRandR, opened per capture", nullptr},
    // Not one the business module asked for: the WebRTC component's stack.
    // Nothing at start: it costs a few hundred milliseconds of CPU that a
    // start handing over its command line, or an anchor, never needs.
    {"WebRTC stack",
     "GStreamer webrtcbin, loaded off the start path: warmed on a thread of its own when the detector starts, "
     "or by the first session (webrtc::load_component)",
     nullptr},
};

// Runs every initialiser in table order; undoes what needs undoing at the end
// of the process. A worker child gets no GUI: it must not need a display.
class CarriedFacilities {
 public:
  CarriedFacilities(int& argc, char** argv, bool worker_child);
  ~CarriedFacilities();
  CarriedFacilities(const CarriedFacilities&) = delete;
  CarriedFacilities& operator=(const CarriedFacilities&) = delete;

 private:
  StartContext context_;
};

}  // namespace live

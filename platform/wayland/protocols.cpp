// The interface tables wayland-scanner generates for the wlroots input
// protocols and xdg-output, compiled here as C++: the project builds no C.
//
// In C++ a const object has internal linkage unless declared extern first,
// and a visibility given after the first declaration is ignored; so each
// table is declared here first, with C linkage and hidden as the generated
// code defines it. Hidden, because the executable exports its symbols and
// these tables are nobody else's business. g++ still warns that the
// generated definitions repeat the attribute, which changes nothing.
#include <stdint.h>
#include <stdlib.h>
#include <wayland-client.h>

#pragma GCC diagnostic ignored "-Wattributes"

extern "C" {
#define LIVE_WL_HIDDEN __attribute__((visibility("hidden")))
LIVE_WL_HIDDEN extern const struct wl_interface zwlr_virtual_pointer_v1_interface;
LIVE_WL_HIDDEN extern const struct wl_interface zwlr_virtual_pointer_manager_v1_interface;
LIVE_WL_HIDDEN extern const struct wl_interface zwp_virtual_keyboard_v1_interface;
LIVE_WL_HIDDEN extern const struct wl_interface zwp_virtual_keyboard_manager_v1_interface;
LIVE_WL_HIDDEN extern const struct wl_interface zxdg_output_manager_v1_interface;
LIVE_WL_HIDDEN extern const struct wl_interface zxdg_output_v1_interface;

#include "virtual-keyboard-unstable-v1-protocol.c"
#include "wlr-virtual-pointer-unstable-v1-protocol.c"
#include "xdg-output-unstable-v1-protocol.c"
}

// A clock the viewer can read off the shared screen: the wall-clock time in
// milliseconds (its low 48 bits, Gray-coded) painted as 48 black or white squares in the
// top-left corner, repainted every few milliseconds. A viewer that grabs the
// first picture it decodes reads when that picture was captured, and so how
// old it was (both ends run on this machine, on the same clock).
//
//   screen_clock [square-pixels]      runs until killed; needs DISPLAY
//
// Layout: two rows of 24 squares, most significant bit first, each square
// `square` pixels wide (48 by default: still 32 pixels after a 1920 → 1280
// scaling, far from the encoder's 16-pixel blocks' edges).
//
// Thread: main only.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  const int square = argc > 1 ? std::max(8, std::atoi(argv[1])) : 48;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "screen_clock: no DISPLAY\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;  // no window manager may move it
  attributes.background_pixel = BlackPixel(display, screen);
  const Window window =
      XCreateWindow(display, RootWindow(display, screen), 0, 0, 24 * square, 2 * square, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XStoreName(display, window, "screen clock");
  XMapRaised(display, window);
  const GC gc = XCreateGC(display, window, 0, nullptr);
  const unsigned long white = WhitePixel(display, screen);
  const unsigned long black = BlackPixel(display, screen);
  std::printf("screen clock: %d-pixel squares\n", square);
  std::fflush(stdout);
  for (;;) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Gray code: a square caught between two paints can only be the one bit
    // that changed, so a picture taken mid-paint reads 1 ms off, not 2^k.
    const auto plain = static_cast<std::uint64_t>(now);
    const std::uint64_t value = plain ^ (plain >> 1);
    for (int bit = 0; bit < 48; ++bit) {
      const bool one = (value >> (47 - bit)) & 1;
      XSetForeground(display, gc, one ? white : black);
      XFillRectangle(display, window, gc, (bit % 24) * square, (bit / 24) * square, square, square);
    }
    // Windows mapped later (the program's own) would cover it: stay on top.
    XRaiseWindow(display, window);
    XFlush(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
}

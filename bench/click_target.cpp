// A screen that answers clicks, for timing a click in the viewer page until
// the page shows its effect (bench/click_to_change.mjs).
//
//   click_target [cell-pixels] [--moving]      runs until killed; needs DISPLAY
//
// A full-screen window, dark grey, cut into square cells of `cell` pixels
// (96 by default). Each button press fills the square in the middle of the
// cell it hit with the other of two colours, blue and yellow, than that cell
// had (a fresh cell starts grey, its first press makes it blue): whatever the
// viewer saw there before, the press changes it. The squares are 3/4 of a
// cell, so a point a quarter cell up and left of the middle is well inside
// and away from wherever a pointer would be drawn.
//
// Every press is written on stdout as `press <n> <x> <y> <wall ms>` (the
// wall clock the viewer's machine shares), which splits a click's time into
// the way in (page → X server) and the way back (screen → picture).
//
// --moving: the cells of the lower two thirds of the screen are never
// clicked; they show content that changes at 25 frames a second and that an
// encoder cannot predict well: bands of bars that scroll at different speeds,
// and blocks of noise drawn from random places of a large noise picture. It
// gives the encoder real work, so the bit rate wants more than a narrow link.
//
// Thread: main only.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/select.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Far apart in brightness, not only in hue: an encoder short of bits keeps
// brightness and lets colour fade, and the viewer must still tell them apart.
constexpr unsigned long BACKGROUND = 0x181818;
constexpr unsigned long COLOURS[2] = {0x3c78fa, 0xfae628};  // blue, yellow

long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A picture of coloured noise in 8-pixel blocks, kept on the server so that
// each frame only copies from it.
Pixmap noise_pixmap(Display* display, Window window, int depth, int width, int height, std::mt19937& random) {
  const Pixmap pixmap = XCreatePixmap(display, window, width, height, depth);
  const GC gc = XCreateGC(display, pixmap, 0, nullptr);
  std::vector<char> pixels(static_cast<std::size_t>(width) * height * 4);
  XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), depth, ZPixmap, 0,
                               pixels.data(), width, height, 32, 0);
  for (int by = 0; by < height; by += 8) {
    for (int bx = 0; bx < width; bx += 8) {
      const unsigned long colour = random() & 0xffffff;
      for (int y = by; y < by + 8 && y < height; ++y) {
        for (int x = bx; x < bx + 8 && x < width; ++x) XPutPixel(image, x, y, colour);
      }
    }
  }
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
  image->data = nullptr;  // the vector owns the pixels
  XDestroyImage(image);
  XFreeGC(display, gc);
  return pixmap;
}

}  // namespace

int main(int argc, char** argv) {
  int cell = 96;
  bool moving = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--moving") == 0) moving = true;
    else cell = std::max(16, std::atoi(argv[i]));
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "click_target: no DISPLAY\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  const int depth = DefaultDepth(display, screen);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;  // no window manager may move it
  attributes.background_pixel = BACKGROUND;
  attributes.event_mask = ButtonPressMask | ExposureMask;
  const Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                                      &attributes);
  XStoreName(display, window, "click target");
  XMapRaised(display, window);
  const GC gc = XCreateGC(display, window, 0, nullptr);

  // The moving part: below the clickable band.
  const int moving_top = ((height / 3) / cell + 1) * cell;
  std::mt19937 random(7);
  Pixmap noise = 0;
  const int noise_w = width * 2, noise_h = height;
  if (moving) noise = noise_pixmap(display, window, depth, noise_w, noise_h, random);

  std::map<std::pair<int, int>, int> presses;  // per cell: how often it was hit
  int total = 0;
  std::printf("click target: %dx%d, %d-pixel cells, moving %s from y=%d\n", width, height, cell,
              moving ? "on" : "off", moving ? moving_top : height);
  std::fflush(stdout);

  const int fd = ConnectionNumber(display);
  auto next_frame = std::chrono::steady_clock::now();
  auto next_raise = next_frame;
  long frame = 0;
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == Expose && event.xexpose.count == 0) {
        // Repaint the squares the exposure wiped.
        for (const auto& [at, n] : presses) {
          XSetForeground(display, gc, COLOURS[(n - 1) % 2]);
          XFillRectangle(display, window, gc, at.first * cell + cell / 8, at.second * cell + cell / 8,
                         cell * 3 / 4, cell * 3 / 4);
        }
      }
      if (event.type != ButtonPress) continue;
      const int x = event.xbutton.x, y = event.xbutton.y;
      if (moving && y >= moving_top) continue;
      const auto at = std::make_pair(x / cell, y / cell);
      const int n = ++presses[at];
      XSetForeground(display, gc, COLOURS[(n - 1) % 2]);
      XFillRectangle(display, window, gc, at.first * cell + cell / 8, at.second * cell + cell / 8, cell * 3 / 4,
                     cell * 3 / 4);
      XFlush(display);
      std::printf("press %d %d %d %lld\n", ++total, x, y, wall_ms());
      std::fflush(stdout);
    }
    // Windows mapped later (the detector's own) would cover it: stay on top.
    if (std::chrono::steady_clock::now() >= next_raise) {
      XRaiseWindow(display, window);
      XFlush(display);
      next_raise = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    }
    if (moving && std::chrono::steady_clock::now() >= next_frame) {
      ++frame;
      const int band = 90;
      for (int top = moving_top, i = 0; top < height; top += band, ++i) {
        const int h = std::min(band, height - top);
        if (i % 2 == 0) {
          // Bars scrolling sideways, each band at its own speed and way.
          const int speed = (i / 2 % 3 + 1) * 7 * ((i / 2) % 2 ? -1 : 1);
          const int shift = ((frame * speed) % 64 + 64) % 64;
          for (int x = -64 + shift; x < width; x += 64) {
            XSetForeground(display, gc, (i * 0x3a5f17 + x * 0x010203) & 0xffffff);
            XFillRectangle(display, window, gc, x, top, 32, h);
            XSetForeground(display, gc, BACKGROUND + 0x101010 * (i % 4));
            XFillRectangle(display, window, gc, x + 32, top, 32, h);
          }
        } else {
          // Noise from a random place: nothing in the last frame predicts it.
          const int sx = static_cast<int>(random() % (noise_w - width));
          const int sy = static_cast<int>(random() % (noise_h - h));
          XCopyArea(display, noise, window, gc, sx, sy, width, h, 0, top);
        }
      }
      XFlush(display);
      next_frame += std::chrono::milliseconds(40);
      if (next_frame < std::chrono::steady_clock::now()) next_frame = std::chrono::steady_clock::now();
    }
    // Wait for the next event or the next frame.
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    timeval timeout{0, 40000};
    if (moving) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(next_frame -
                                                                              std::chrono::steady_clock::now())
                            .count();
      timeout.tv_usec = std::max<long>(0, std::min<long>(left, 40000));
    }
    select(fd + 1, &fds, nullptr, nullptr, &timeout);
  }
}

// A dialog of small Chinese text that appears on command, for judging how
// legible the viewer's picture of a screen is (bench/legibility.mjs).
//
//   text_dialog [--at X,Y] [--busy-at X,Y,W,H]      needs DISPLAY; commands on stdin
//
// Commands, one a line: `show` maps the dialog, `hide` unmaps it, `busy on`
// and `busy off` map and unmap a small window that repaints a moving pattern
// at 25 frames a second (the "busy screen": the encoder's bits go elsewhere
// while the dialog waits to sharpen), `quit` ends the program.
//
// On stdout:
//   `line <pixel size>[b] <colour> <text>`, one per line of the dialog (b:
//     bold), at start
//     (the known text the viewer's picture is read against);
//   `ready`, once the windows exist;
//   `shown <wall ms> <x> <y> <width> <height>` when the dialog's pixels are on
//     the X server (after its first paint and a round trip), with its place;
//   `hidden`, `busy on`, `busy off` as each command is done.
// The wall clock is the one the viewer's machine shares, so the page times
// its grabs from it.
//
// The pointer is moved to the screen's bottom-right corner first: Xvfb's
// cursor sits mid-screen and would otherwise lie on the text.
//
// Thread: the Qt UI thread only.
#include <QApplication>
#include <QCursor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QRandomGenerator>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct TextLine {
  int pixel_size;
  bool bold;
  const char* colour;  // CSS colour
  const char* text;
};

// About 140 characters the way a notice would show them: a bold title, body
// text at 12, 13 and 14 px, a red warning, a verification code in digits.
constexpr TextLine TEXT_LINES[] = {
    {14, true, "#101010", "系统提示"},
    {14, false, "#202020", "账号安全提醒：检测到您的账号在新设备上登录"},
    {13, false, "#202020", "登录时间：5月18日 21:43，地点：浙江杭州"},
    {12, false, "#303030", "设备型号：未知安卓设备，网络：移动数据"},
    {13, false, "#d01c1c", "警告：如非本人操作，请立即修改密码并冻结账号！"},
    {14, false, "#202020", "短信验证码：839271，五分钟内有效，切勿告诉他人"},
    {12, false, "#303030", "客服热线 95188，服务时间 09:00-21:00"},
};

long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void say(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Waits until the X server has carried out every request this process sent,
// so that what was painted is on the screen the detector grabs.
void x_round_trip() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 && x11->display()) XSync(x11->display(), False);
}

// The dialog: a light panel with the lines of TEXT_LINES, the first as its
// title bar.
class TextDialog : public QWidget {
 public:
  TextDialog() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("dialog");
    setStyleSheet("#dialog { background: #f4f4f4; border: 1px solid #8c8c8c; }"
                  "#title { background: #dde3ea; border-bottom: 1px solid #b8c0c8; }");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 14);
    layout->setSpacing(6);
    for (const TextLine& line : TEXT_LINES) {
      auto* label = new QLabel(QString::fromUtf8(line.text));
      QFont font(QStringLiteral("Noto Sans CJK SC"));
      font.setPixelSize(line.pixel_size);
      font.setBold(line.bold);
      label->setFont(font);
      if (&line == &TEXT_LINES[0]) {
        // The title bar: there is no window manager to draw one.
        label->setObjectName("title");
        label->setFixedHeight(30);
        label->setStyleSheet(QStringLiteral("color: %1; padding-left: 10px;").arg(QString::fromLatin1(line.colour)));
        layout->addWidget(label);
        layout->addSpacing(6);
        continue;
      }
      label->setStyleSheet(QStringLiteral("color: %1; padding-left: 18px; padding-right: 18px;")
                               .arg(QString::fromLatin1(line.colour)));
      layout->addWidget(label);
    }
    adjustSize();
  }

  // Maps the dialog; `shown` follows from its first paint.
  void show_now() {
    waiting_for_paint_ = true;
    show();
    raise();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QWidget::paintEvent(event);
    if (!waiting_for_paint_) return;
    waiting_for_paint_ = false;
    // The children paint and the backing store is flushed after this
    // returns, within the same event: the round trip goes after that.
    QTimer::singleShot(0, this, [this] {
      x_round_trip();
      const QPoint at = mapToGlobal(QPoint(0, 0));
      say("shown " + std::to_string(wall_ms()) + " " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
          " " + std::to_string(width()) + " " + std::to_string(height()));
    });
  }

 private:
  bool waiting_for_paint_ = false;
};

// A small window whose picture the encoder cannot predict: bars scrolling
// at different speeds and blocks of noise taken from random places of a
// larger noise picture, repainted 25 times a second.
class BusyWindow : public QWidget {
 public:
  BusyWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    noise_ = QImage(1024, 512, QImage::Format_RGB32);
    auto* random = QRandomGenerator::global();
    for (int by = 0; by < noise_.height(); by += 8) {
      for (int bx = 0; bx < noise_.width(); bx += 8) {
        const QRgb colour = random->generate() | 0xff000000u;
        for (int y = by; y < by + 8; ++y) {
          auto* row = reinterpret_cast<QRgb*>(noise_.scanLine(y));
          for (int x = bx; x < bx + 8; ++x) row[x] = colour;
        }
      }
    }
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
      ++frame_;
      update();
    });
  }

  void set_running(bool on) {
    if (on) {
      show();
      timer_.start(40);
    } else {
      timer_.stop();
      hide();
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const int band = 30;
    auto* random = QRandomGenerator::global();
    for (int top = 0, i = 0; top < height(); top += band, ++i) {
      if (i % 2 == 0) {
        const int speed = (i / 2 % 3 + 1) * 5 * ((i / 2) % 2 ? -1 : 1);
        const int shift = ((frame_ * speed) % 48 + 48) % 48;
        for (int x = -48 + shift; x < width(); x += 48) {
          painter.fillRect(x, top, 24, band, QColor::fromRgb((i * 0x3a5f17 + x * 0x010203) & 0xffffff));
          painter.fillRect(x + 24, top, 24, band, QColor(0x20 + 0x18 * (i % 4), 0x20, 0x30));
        }
      } else {
        const int sx = random->bounded(noise_.width() - width());
        const int sy = random->bounded(noise_.height() - band);
        painter.drawImage(QPoint(0, top), noise_, QRect(sx, sy, width(), band));
      }
    }
  }

 private:
  QImage noise_;
  QTimer timer_;
  long frame_ = 0;
};

bool parse_numbers(const char* text, int* out, int count) {
  std::string s(text);
  for (char& c : s) {
    if (c == ',') c = ' ';
  }
  const char* p = s.c_str();
  for (int i = 0; i < count; ++i) {
    char* end = nullptr;
    out[i] = static_cast<int>(std::strtol(p, &end, 10));
    if (end == p) return false;
    p = end;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The windows go to the X server the detector shares, whatever the caller's
  // environment prefers.
  qputenv("QT_QPA_PLATFORM", "xcb");
  int at[2] = {1180, 640};
  int busy[4] = {120, 120, 480, 270};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--at") == 0 && parse_numbers(argv[i + 1], at, 2)) continue;
    if (std::strcmp(argv[i], "--busy-at") == 0 && parse_numbers(argv[i + 1], busy, 4)) continue;
    std::fprintf(stderr, "usage: text_dialog [--at X,Y] [--busy-at X,Y,W,H]\n");
    return 2;
  }
  QApplication app(argc, argv);
  for (const TextLine& line : TEXT_LINES) {
    say("line " + std::to_string(line.pixel_size) + (line.bold ? "b " : " ") + line.colour + " " + line.text);
  }
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QCursor::setPos(screen->geometry().bottomRight());
  }

  TextDialog dialog;
  dialog.move(at[0], at[1]);
  BusyWindow busy_window;
  busy_window.setGeometry(busy[0], busy[1], busy[2], busy[3]);

  // Commands arrive on stdin; its end ends the program, so a driver that dies
  // leaves nothing behind.
  QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&commands, &QSocketNotifier::activated, &app, [&] {
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      QApplication::quit();
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (command == "show") {
        dialog.show_now();
      } else if (command == "hide") {
        dialog.hide();
        x_round_trip();
        say("hidden");
      } else if (command == "busy on" || command == "busy off") {
        busy_window.set_running(command == "busy on");
        x_round_trip();
        say(command);
      } else if (command == "quit") {
        QApplication::quit();
      } else {
        std::fprintf(stderr, "text_dialog: unknown command '%s'\n", command.c_str());
      }
    }
  });
  x_round_trip();
  say("ready");
  return app.exec();
}

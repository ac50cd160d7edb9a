// Stand-in business module that reports, from inside the real executable's
// process, which of the program's icon resources it can load. The launcher
// loads it as receiver.so after the application object exists, so this is
// what the real business module would see.
//
// Thread: the UI thread (the module's main runs there).
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QString>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* NAMES[] = {"live-receiver", "live-receiver-alert", "live-receiver-remote",
                                 "live-receiver-detector", "live-receiver-detector-watched"};
constexpr int SIZES[] = {16, 32, 64, 128};

}  // namespace

// One line per resource: its path, whether the file is in the resource,
// whether QIcon is empty, the image's size; then one for a path that is not
// there.
extern "C" void live_module_main() {
  const char* report = std::getenv("LIVE_TEST_ICON_REPORT");
  if (!report) return;
  FILE* out = std::fopen(report, "w");
  if (!out) return;
  for (const char* name : NAMES) {
    for (int size : SIZES) {
      const QString path = QString(":/icons/%1-%2.png").arg(name).arg(size);
      const QImage image(path);
      std::fprintf(out, "%s file=%s icon=%s image=%dx%d\n", path.toUtf8().constData(),
                   QFile::exists(path) ? "yes" : "no", QIcon(path).isNull() ? "null" : "ok", image.width(),
                   image.height());
    }
  }
  // A size that was never put in the resource: shows the probe can tell.
  // (QIcon alone cannot: Qt 6.4 makes a non-null icon for a missing file.)
  const QString absent = ":/icons/live-receiver-48.png";
  std::fprintf(out, "%s file=%s image=%dx%d\n", absent.toUtf8().constData(), QFile::exists(absent) ? "yes" : "no",
               QImage(absent).width(), QImage(absent).height());
  std::fclose(out);
}

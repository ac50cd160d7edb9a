// The program's icons: every resource path loads at its size, the variants
// say what they should (a red-orange badge for an alert, a green one for a
// live remote session, a different tile for detector mode, a blue badge
// when a viewer watches), the desktop theme sizes are right, and the
// committed PNGs are what the SVGs render to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace fs = std::filesystem;

namespace {

const fs::path DATA_DIR = LIVE_DATA_DIR;
constexpr const char* NAMES[] = {"live-receiver", "live-receiver-alert", "live-receiver-remote",
                                 "live-receiver-detector", "live-receiver-detector-watched"};
constexpr int QT_SIZES[] = {16, 32, 64, 128};
constexpr int THEME_SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256};

QImage resource(const std::string& name, int size) {
  return QImage(QString::fromStdString(":/icons/" + name + "-" + std::to_string(size) + ".png"))
      .convertToFormat(QImage::Format_ARGB32);
}

// Share of opaque pixels in the top-right quarter (where badges sit) that
// satisfy `test`.
double badge_share(const QImage& image, const std::function<bool(const QColor&)>& test) {
  int opaque = 0;
  int matching = 0;
  for (int y = 0; y < image.height() / 2; ++y) {
    for (int x = image.width() / 2; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.alpha() < 250) continue;
      ++opaque;
      if (test(c)) ++matching;
    }
  }
  return opaque ? static_cast<double>(matching) / opaque : 0.0;
}

bool red_orange(const QColor& c) { return c.red() > 200 && c.green() < 120 && c.blue() < 80; }
bool green(const QColor& c) { return c.green() > 130 && c.green() > c.red() + 60 && c.green() > c.blue() + 40; }
bool bright_blue(const QColor& c) { return c.blue() > 200 && c.red() < 80 && c.blue() > c.green() + 60; }

// The tile's colour halfway down, between its left edge and the glyph (16
// to 32 units of the 256-unit drawing at every size).
QColor tile(const QImage& image) { return image.pixelColor(image.width() / 16, image.height() / 2); }

TEST(IconResources, EveryNameAndSizeLoads) {
  for (const char* name : NAMES) {
    for (int size : QT_SIZES) {
      const QString path = QString(":/icons/%1-%2.png").arg(name).arg(size);
      SCOPED_TRACE(path.toStdString());
      EXPECT_FALSE(QIcon(path).isNull());
      const QImage image(path);
      ASSERT_FALSE(image.isNull());
      EXPECT_EQ(image.size(), QSize(size, size));
      EXPECT_TRUE(image.hasAlphaChannel());
    }
  }
}

TEST(IconResources, AbsentSizeIsNotThere) {
  // So the check above can fail: a path that was never put in the resource.
  EXPECT_TRUE(QImage(":/icons/live-receiver-48.png").isNull());
}

TEST(IconResources, AlertVariantCarriesARedOrangeBadge) {
  for (int size : QT_SIZES) {
    SCOPED_TRACE(size);
    EXPECT_GT(badge_share(resource("live-receiver-alert", size), red_orange), 0.25);
    EXPECT_EQ(badge_share(resource("live-receiver", size), red_orange), 0.0);
  }
}

TEST(IconResources, RemoteVariantCarriesAGreenBadge) {
  for (int size : QT_SIZES) {
    SCOPED_TRACE(size);
    EXPECT_GT(badge_share(resource("live-receiver-remote", size), green), 0.2);
    EXPECT_EQ(badge_share(resource("live-receiver", size), green), 0.0);
    EXPECT_EQ(badge_share(resource("live-receiver-remote", size), red_orange), 0.0);
  }
}

TEST(IconResources, DetectorIconHasADifferentTile) {
  for (int size : QT_SIZES) {
    SCOPED_TRACE(size);
    const QColor anchor = tile(resource("live-receiver", size));
    const QColor detector = tile(resource("live-receiver-detector", size));
    // A blue tile for the anchor, a dark one for the detector.
    EXPECT_GT(anchor.blue(), 170);
    EXPECT_LT(std::max({detector.red(), detector.green(), detector.blue()}), 110);
  }
}

TEST(IconResources, WatchedDetectorCarriesABlueBadge) {
  for (int size : QT_SIZES) {
    SCOPED_TRACE(size);
    EXPECT_GT(badge_share(resource("live-receiver-detector-watched", size), bright_blue), 0.2);
    EXPECT_EQ(badge_share(resource("live-receiver-detector", size), bright_blue), 0.0);
    EXPECT_EQ(tile(resource("live-receiver-detector-watched", size)), tile(resource("live-receiver-detector", size)));
  }
}

TEST(ThemeIcons, EverySizeIsThere) {
  for (int size : THEME_SIZES) {
    const fs::path file =
        DATA_DIR / "icons" / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "live-receiver.png";
    SCOPED_TRACE(file.string());
    const QImage image(QString::fromStdString(file.string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(size, size));
  }
}

// Mean difference per channel between two images of one size, 0..255.
double mean_difference(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_ARGB32);
  const QImage y = b.convertToFormat(QImage::Format_ARGB32);
  double total = 0;
  for (int row = 0; row < x.height(); ++row) {
    for (int col = 0; col < x.width(); ++col) {
      const QRgb p = x.pixel(col, row);
      const QRgb q = y.pixel(col, row);
      total += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) +
               std::abs(qAlpha(p) - qAlpha(q));
    }
  }
  return total / (4.0 * x.width() * x.height());
}

TEST(IconSources, CommittedPngsAreWhatTheSvgsRenderTo) {
  if (std::system("command -v rsvg-convert >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "rsvg-convert is not installed (librsvg2-bin)";
  }
  char pattern[] = "/tmp/icon-render-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path scratch = pattern;
  for (const char* name : NAMES) {
    const fs::path svg = DATA_DIR / "icons" / (std::string(name) + ".svg");
    const fs::path rendered = scratch / (std::string(name) + ".png");
    const std::string command =
        "rsvg-convert --width 64 --height 64 --format png --output '" + rendered.string() + "' '" + svg.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const QImage fresh(QString::fromStdString(rendered.string()));
    const QImage committed(QString::fromStdString((DATA_DIR / "icons" / (std::string(name) + "-64.png")).string()));
    ASSERT_EQ(fresh.size(), committed.size()) << name;
    // Renderer versions may round a few edge pixels differently; a changed
    // SVG moves whole shapes.
    EXPECT_LT(mean_difference(fresh, committed), 1.0) << name << ": run data/icons/render.sh";
  }
  fs::remove_all(scratch);
}

}  // namespace

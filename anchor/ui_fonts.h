#pragma once
// The extension's one font family, with fallbacks that carry Chinese glyphs
// on desktops without it (Noto Sans CJK on Linux).
#include <QFont>
#include <QStringList>

namespace live::anchor {

inline QFont ui_font(int points, bool bold = false) {
  QFont font;
  font.setFamilies({"Microsoft YaHei", "Noto Sans CJK SC", "Noto Sans SC", "WenQuanYi Micro Hei"});
  font.setPointSize(points);
  font.setBold(bold);
  return font;
}

}  // namespace live::anchor

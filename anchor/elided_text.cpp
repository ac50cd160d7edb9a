#include "anchor/elided_text.h"

#include <QFontMetrics>
#include <QLabel>
#include <QTextLayout>

namespace live::anchor {

void set_elided_line(QLabel* label, const QString& text, int width) {
  const QString shown = QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, width);
  label->setText(shown);
  label->setToolTip(shown == text ? QString() : text);
}

void set_elided_lines(QLabel* label, const QString& text, int width, int max_lines) {
  const QFontMetrics metrics(label->font());
  // Line breaks in the text stay breaks in the layout.
  QString flowing = text;
  flowing.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  flowing.replace('\n', QChar::LineSeparator);
  QTextLayout layout(flowing, label->font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QStringList lines;
  int rest_at = -1;  // where the text that did not fit begins
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    if (lines.size() == max_lines - 1) {
      rest_at = line.textStart();
      break;
    }
    lines << flowing.mid(line.textStart(), line.textLength());
  }
  layout.endLayout();
  bool elided = false;
  if (rest_at >= 0) {
    // The last line takes all that is left, in one line.
    QString rest = flowing.mid(rest_at);
    rest.replace(QChar::LineSeparator, ' ');
    const QString last = metrics.elidedText(rest, Qt::ElideRight, width);
    elided = last != rest;
    lines << last;
  }
  // Each line was cut where the layout broke it: the label must not wrap
  // them again.
  label->setWordWrap(false);
  for (auto& line : lines) {
    while (line.endsWith(QChar::LineSeparator)) line.chop(1);
  }
  label->setText(lines.join('\n'));
  label->setToolTip(elided ? text : QString());
}

}  // namespace live::anchor
